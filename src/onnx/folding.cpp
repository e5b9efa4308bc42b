/*
 * Evaluates the small tensors an ONNX graph computes from initializers and static shapes, holding
 * every element as a double in row-major order. Folder::run visits the nodes once in list order,
 * and evaluate dispatches on the op type to the helpers above. Each helper returns nothing
 * whenever a case is outside plain shape arithmetic. Each value found is written back into
 * loaded.tensors as an initializer, so later nodes and the importer see it as a constant. Every
 * result is capped at folded_elements elements, checked before its data is allocated.
 */
#include "onnx/folding.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numeric>
#include <string_view>
#include <utility>

namespace vexa_codegen::onnx::detail {
namespace {

// Shape arithmetic is small; anything larger than this is left alone.
constexpr std::size_t folded_elements = 65536;

// The elements of a tensor of extents `dims`, or more than `folded_elements`
// when that is too many (or an extent is negative).
std::size_t count_of(std::span<const std::int64_t> dims) {
  // The running count saturates at folded_elements + 1, which keeps each product small enough that
  // it cannot overflow a 64-bit size_t. For example, extents {300, 300} give 300, then min(90000,
  // 65537) = 65537. An empty extent list gives 1 (a scalar), and a zero extent gives 0.
  std::size_t count = 1;
  for (const std::int64_t dim : dims) {
    if (dim < 0 || static_cast<std::uint64_t>(dim) > folded_elements) {
      return folded_elements + 1;
    }
    count = std::min(count * static_cast<std::size_t>(dim), folded_elements + 1);
  }
  return count;
}

// Applies operation elementwise under ONNX multidirectional broadcasting: the shorter shape is
// padded with leading 1s, each axis must match or be 1 on one side, and an extent-1 axis is
// repeated. For left {3,1} and right {4}, right becomes {1,4} and the result is {3,4}.
std::optional<Values> broadcast_binary(const Values& left, const Values& right,
                                       const std::function<double(double, double)>& operation) {
  const std::size_t rank = std::max(left.dims.size(), right.dims.size());
  const auto padded = [&](const Values& values) {
    std::vector<std::int64_t> dims(rank - values.dims.size(), 1);
    dims.insert(dims.end(), values.dims.begin(), values.dims.end());
    return dims;
  };
  const auto left_dims = padded(left);
  const auto right_dims = padded(right);
  Values result;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (left_dims[axis] != right_dims[axis] && left_dims[axis] != 1 && right_dims[axis] != 1) {
      return std::nullopt;
    }
    result.dims.push_back(left_dims[axis] == 1 ? right_dims[axis] : left_dims[axis]);
  }
  const std::size_t count = count_of(result.dims);
  if (count > folded_elements) {
    return std::nullopt;
  }
  const auto out_strides = strides_of(result.dims);
  const auto left_strides = strides_of(left_dims);
  const auto right_strides = strides_of(right_dims);
  result.data.resize(count);
  // Each output coordinate is flat divided by the axis's output stride, modulo its extent. Adding
  // coordinate times the input stride only on axes whose input extent is not 1 pins broadcast axes
  // to their single element.
  for (std::size_t flat = 0; flat < count; ++flat) {
    std::size_t left_index = 0;
    std::size_t right_index = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const std::size_t coordinate = flat / out_strides[axis] % static_cast<std::size_t>(result.dims[axis]);
      left_index += left_dims[axis] == 1 ? 0 : coordinate * left_strides[axis];
      right_index += right_dims[axis] == 1 ? 0 : coordinate * right_strides[axis];
    }
    result.data[flat] = operation(left.data[left_index], right.data[right_index]);
  }
  return result;
}

// The result's extents are the data's before the axis, then all of the indices' extents, then the
// data's after the axis. For each outer position and each index in turn, one contiguous block of
// inner elements is copied. For data {2,3}, axis 1 and indices [2,-1], both indices pick column 2,
// giving {2,2}.
std::optional<Values> gather(const Values& data, const Values& indices, std::int64_t axis_attribute) {
  const auto axis = normal_axis(axis_attribute, data.dims.size());
  if (!axis) {
    return std::nullopt;
  }
  const auto extent = data.dims[*axis];
  Values result;
  result.dims.assign(data.dims.begin(), data.dims.begin() + static_cast<std::ptrdiff_t>(*axis));
  result.dims.insert(result.dims.end(), indices.dims.begin(), indices.dims.end());
  result.dims.insert(result.dims.end(), data.dims.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, data.dims.end());
  if (count_of(result.dims) > folded_elements) {
    return std::nullopt;
  }
  const std::size_t outer = count_of(std::span(data.dims).first(*axis));
  const std::size_t inner = count_of(std::span(data.dims).subspan(*axis + 1));
  for (std::size_t o = 0; o < outer; ++o) {
    for (const double raw : indices.data) {
      // A negative index counts from the end once, so -1 with extent 3 is 2. Anything still
      // outside [0, extent) abandons the fold rather than being clamped.
      const auto index = to_integer(raw) < 0 ? to_integer(raw) + extent : to_integer(raw);
      if (index < 0 || index >= extent) {
        return std::nullopt;
      }
      const std::size_t base = (o * static_cast<std::size_t>(extent) + static_cast<std::size_t>(index)) * inner;
      result.data.insert(result.data.end(), data.data.begin() + static_cast<std::ptrdiff_t>(base),
                         data.data.begin() + static_cast<std::ptrdiff_t>(base + inner));
    }
  }
  return result;
}

// Every part must have the first part's rank and extents on every axis but the concatenation axis,
// where the extents add up. The data is interleaved: for each position over the axes before it,
// each part contributes its block in turn. Parts {2,3} and {2,1} on axis 1 give {2,4}, taking 3
// elements then 1 per row.
std::optional<Values> concat(std::span<const Values* const> parts, std::int64_t axis_attribute) {
  if (parts.empty()) {
    return std::nullopt;
  }
  const auto axis = normal_axis(axis_attribute, parts.front()->dims.size());
  if (!axis) {
    return std::nullopt;
  }
  Values result{parts.front()->dims, {}};
  // The axis extent restarts at 0 so the loop below sums every part's extent, the first part's
  // included.
  result.dims[*axis] = 0;
  for (const Values* part : parts) {
    for (std::size_t other = 0; other < result.dims.size(); ++other) {
      if (part->dims.size() != result.dims.size() || (other != *axis && part->dims[other] != result.dims[other])) {
        return std::nullopt;
      }
    }
    result.dims[*axis] += part->dims[*axis];
  }
  if (count_of(result.dims) > folded_elements) {
    return std::nullopt;
  }
  const std::size_t outer = count_of(std::span(result.dims).first(*axis));
  for (std::size_t o = 0; o < outer; ++o) {
    for (const Values* part : parts) {
      const std::size_t chunk = count_of(std::span(part->dims).subspan(*axis));
      result.data.insert(result.data.end(), part->data.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                         part->data.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
    }
  }
  return result;
}

// `Slice` with constant starts, ends, axes and steps.
std::optional<Values> slice(const Values& data, const Values& starts, const Values& ends, const Values* axes,
                            const Values* steps) {
  // Axes not named keep begin 0, step 1 and their full extent. A negative start or end is shifted
  // once by the extent and clamped to [0, extent], and the output extent is the ceiling of (end -
  // begin) / step. With extent 10, start -3, end 100 and step 2: begin is 7, end is 10, and the
  // extent is (10 - 7 + 1) / 2 = 2, reading elements 7 and 9.
  const std::size_t rank = data.dims.size();
  std::vector<std::int64_t> begin(rank, 0);
  std::vector<std::int64_t> step(rank, 1);
  Values result{data.dims, {}};
  if (starts.data.size() != ends.data.size() || (axes != nullptr && axes->data.size() != starts.data.size()) ||
      (steps != nullptr && steps->data.size() != starts.data.size())) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < starts.data.size(); ++i) {
    // Without axes, entry i slices axis i.
    const auto axis = normal_axis(axes != nullptr ? to_integer(axes->data[i]) : static_cast<std::int64_t>(i), rank);
    const std::int64_t stride = steps != nullptr ? to_integer(steps->data[i]) : 1;
    if (!axis || stride <= 0) {
      return std::nullopt;  // reversed slices are not shape arithmetic
    }
    const std::int64_t extent = data.dims[*axis];
    const auto clamp = [&](double raw) {
      const double value = raw < 0 ? raw + static_cast<double>(extent) : raw;
      return static_cast<std::int64_t>(std::clamp(value, 0.0, static_cast<double>(extent)));
    };
    begin[*axis] = clamp(starts.data[i]);
    const std::int64_t end = clamp(ends.data[i]);
    step[*axis] = stride;
    result.dims[*axis] = end > begin[*axis] ? (end - begin[*axis] + stride - 1) / stride : 0;
  }
  const std::size_t count = count_of(result.dims);
  if (count > folded_elements) {
    return std::nullopt;
  }
  const auto in_strides = strides_of(data.dims);
  const auto out_strides = strides_of(result.dims);
  result.data.resize(count);
  for (std::size_t flat = 0; flat < count; ++flat) {
    std::size_t source = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const auto coordinate =
          static_cast<std::int64_t>(flat / out_strides[axis] % static_cast<std::size_t>(result.dims[axis]));
      source += static_cast<std::size_t>(begin[axis] + coordinate * step[axis]) * in_strides[axis];
    }
    result.data[flat] = data.data[source];
  }
  return result;
}

// `Unsqueeze` and `Squeeze`: the axes come as an input from opset 13 on.
std::optional<Values> squeezed(const Values& data, const Values* axes_values, bool insert) {
  std::vector<std::int64_t> axes;
  if (axes_values != nullptr) {
    for (const double axis : axes_values->data) {
      axes.push_back(to_integer(axis));
    }
  }
  // Only extents of 1 are added or removed, so the row-major data is copied unchanged.
  Values result{{}, data.data};
  if (insert) {
    // Unsqueeze axes are normalized against the output rank, and a repeated axis is rejected. For
    // extents {3,4} and axes [0,-1], the rank is 4, positions 0 and 3 get 1, and the result is
    // {1,3,4,1}.
    const std::size_t rank = data.dims.size() + axes.size();
    std::vector<bool> inserted(rank, false);
    for (const std::int64_t axis : axes) {
      const auto normal = normal_axis(axis, rank);
      if (!normal || inserted[*normal]) {
        return std::nullopt;
      }
      inserted[*normal] = true;
    }
    std::size_t next = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      result.dims.push_back(inserted[axis] ? 1 : data.dims[next++]);
    }
    return result;
  }
  // With no axes, every axis of extent 1 is removed. Otherwise each named axis must have extent 1,
  // or the fold is abandoned.
  std::vector<bool> removed(data.dims.size(), axes.empty());
  if (axes.empty()) {
    for (std::size_t axis = 0; axis < data.dims.size(); ++axis) {
      removed[axis] = data.dims[axis] == 1;
    }
  }
  for (const std::int64_t axis : axes) {
    const auto normal = normal_axis(axis, data.dims.size());
    if (!normal || data.dims[*normal] != 1) {
      return std::nullopt;
    }
    removed[*normal] = true;
  }
  for (std::size_t axis = 0; axis < data.dims.size(); ++axis) {
    if (!removed[axis]) {
      result.dims.push_back(data.dims[axis]);
    }
  }
  return result;
}

// The integer types truncate toward zero, Bool maps any nonzero value to 1, and the float types
// round through single precision. Any other type code leaves the value as it is.
double cast(double value, std::int32_t type) {
  switch (type) {
    case Int64:
    case Int32:
    case Int16:
    case Int8:
    case Uint8:
    case Uint16:
    case Uint32:
    case Uint64:
      return std::trunc(value);
    case Bool:
      return value != 0 ? 1 : 0;
    case Float:
    case Float16:
    case Bfloat16:
      return static_cast<double>(static_cast<float>(value));
    default:
      return value;
  }
}

// The same eight integer type codes that cast truncates; Div uses this to choose integer division.
bool is_integer(std::int32_t type) {
  return type == Int64 || type == Int32 || type == Int16 || type == Int8 || type == Uint8 || type == Uint16 ||
         type == Uint32 || type == Uint64;
}

struct Folder {
  Loaded& loaded;

  const Values* known(const std::string& name) const {
    // An empty name is an omitted optional input, which never has a value.
    if (name.empty()) {
      return nullptr;
    }
    const auto found = loaded.tensors.find(name);
    // A tensor is known only when its data fills its extents. Because count_of saturates, a tensor
    // of more than folded_elements + 1 elements never matches and is never folded through.
    return found != loaded.tensors.end() && found->second.values &&
                   found->second.values->data.size() == count_of(found->second.values->dims)
               ? &*found->second.values
               : nullptr;
  }

  std::int32_t element_type(const std::string& name) const {
    const auto found = loaded.tensors.find(name);
    return found != loaded.tensors.end() ? found->second.element_type : Undefined;
  }

  std::optional<Values> constant_attribute(const Node& node) const {
    // The first of these attributes, in the attributes' iteration order, decides. A scalar gets
    // empty extents and a list gets one axis of its length.
    for (const auto& [name, attribute] : node.attributes) {
      if (name == "value" && attribute.tensor) {
        return attribute.tensor;
      }
      if (name == "value_float" && attribute.number) {
        return Values{{}, {*attribute.number}};
      }
      if (name == "value_int" && attribute.integer) {
        return Values{{}, {static_cast<double>(*attribute.integer)}};
      }
      if (name == "value_ints" || name == "value_floats") {
        Values values{{static_cast<std::int64_t>(attribute.integers.size())}, {}};
        for (const std::int64_t value : attribute.integers) {
          values.data.push_back(static_cast<double>(value));
        }
        return values;
      }
    }
    return std::nullopt;
  }

  std::optional<Values> evaluate(const Node& node) const {
    const std::string_view op = node.op_type;
    if (op == "Constant") {
      return constant_attribute(node);
    }
    if (op == "Shape") {
      // Shape reads the input's static shape, not its values, so it folds even when the input's
      // data is unknown. start and end are shifted by the rank when negative and clamped to [0,
      // rank]: with rank 4 and start -2, the result holds extents 2 and 3.
      const auto found = loaded.tensors.find(node.inputs.front());
      if (found == loaded.tensors.end() || !found->second.shape) {
        return std::nullopt;
      }
      const Tensor& input = found->second;
      const auto rank = static_cast<std::int64_t>(input.shape->size());
      const auto bound = [&](std::int64_t value) {
        return std::clamp(value < 0 ? value + rank : value, std::int64_t{0}, rank);
      };
      const std::int64_t start = bound(integer_attribute(node, "start", 0));
      const std::int64_t end = bound(integer_attribute(node, "end", rank));
      Values values{{std::max<std::int64_t>(end - start, 0)}, {}};
      for (std::int64_t axis = start; axis < end; ++axis) {
        values.data.push_back(static_cast<double>((*input.shape)[static_cast<std::size_t>(axis)]));
      }
      return values;
    }
    std::vector<const Values*> inputs;
    for (const std::string& name : node.inputs) {
      inputs.push_back(known(name));
    }
    const auto present = [&](std::size_t index) { return index < inputs.size() && inputs[index] != nullptr; };
    // Inputs before first_optional must be known. A later input may be missing only when its name
    // is empty, since a named input without a value cannot be folded. So a Slice whose named axes
    // input is not constant stays unfolded.
    const auto all_present = [&](std::size_t first_optional) {
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] == nullptr && (i < first_optional || !node.inputs[i].empty())) {
          return false;
        }
      }
      return inputs.size() >= first_optional;
    };
    if ((op == "Identity" || op == "Neg" || op == "Sqrt") && all_present(1)) {
      Values values = *inputs[0];
      if (op == "Neg") {
        std::ranges::transform(values.data, values.data.begin(), std::negate<>());
      } else if (op == "Sqrt") {
        std::ranges::transform(values.data, values.data.begin(), [](double x) { return std::sqrt(x); });
      }
      return values;
    }
    if (op == "Cast" && all_present(1)) {
      Values values = *inputs[0];
      const auto to = static_cast<std::int32_t>(integer_attribute(node, "to", Undefined));
      std::ranges::transform(values.data, values.data.begin(), [&](double x) { return cast(x, to); });
      return values;
    }
    if (op == "Gather" && all_present(2)) {
      return gather(*inputs[0], *inputs[1], integer_attribute(node, "axis", 0));
    }
    if ((op == "Unsqueeze" || op == "Squeeze") && all_present(1)) {
      return squeezed(*inputs[0], present(1) ? inputs[1] : nullptr, op == "Unsqueeze");
    }
    // Every Concat input is required.
    if (op == "Concat" && all_present(inputs.size())) {
      return concat(inputs, integer_attribute(node, "axis", 0));
    }
    if (op == "Slice" && all_present(3)) {
      return slice(*inputs[0], *inputs[1], *inputs[2], present(3) ? inputs[3] : nullptr,
                   present(4) ? inputs[4] : nullptr);
    }
    if (op == "Reshape" && all_present(2)) {
      auto dims = reshaped(inputs[0]->dims, inputs[1]->data);
      return dims ? std::optional<Values>(Values{std::move(*dims), inputs[0]->data}) : std::nullopt;
    }
    if (op == "ConstantOfShape" && all_present(1)) {
      Values values{{}, {}};
      // The input's values are the output extents. The fill comes from a one-element value tensor,
      // and is 0 when the attribute is absent or has another size.
      for (const double dim : inputs[0]->data) {
        values.dims.push_back(to_integer(dim));
      }
      const auto attribute = node.attributes.find("value");
      const double fill =
          attribute != node.attributes.end() && attribute->second.tensor && attribute->second.tensor->data.size() == 1
              ? attribute->second.tensor->data.front()
              : 0.0;
      const std::size_t count = count_of(values.dims);
      if (count > folded_elements) {
        return std::nullopt;
      }
      values.data.assign(count, fill);
      return values;
    }
    if ((op == "Add" || op == "Sub" || op == "Mul" || op == "Div") && all_present(2)) {
      // Integer semantics apply when the output or the first input has an integer element type.
      // Division then truncates toward zero and gives 0 for a zero divisor, so 7 / -2 gives -3.
      const bool integer =
          is_integer(element_type(node.outputs.front())) || is_integer(element_type(node.inputs.front()));
      const std::function<double(double, double)> operation = [&]() -> std::function<double(double, double)> {
        if (op == "Add") {
          return std::plus<>();
        }
        if (op == "Sub") {
          return std::minus<>();
        }
        if (op == "Mul") {
          return std::multiplies<>();
        }
        return [integer](double a, double b) { return integer ? (b == 0 ? 0.0 : std::trunc(a / b)) : a / b; };
      }();
      return broadcast_binary(*inputs[0], *inputs[1], operation);
    }
    return std::nullopt;
  }

  void run() {
    loaded.folded.assign(loaded.nodes.size(), false);
    for (std::size_t i = 0; i < loaded.nodes.size(); ++i) {
      const Node& node = loaded.nodes[i];
      // Only nodes of the default domain, written empty or as ai.onnx, are folded.
      if (!node.domain.empty() && node.domain != "ai.onnx") {
        continue;
      }
      // This runs before the single-output test and before evaluation, so the reshape's output
      // shape is set even when its data is not constant.
      if (node.op_type == "Reshape" && node.inputs.size() >= 2) {
        fill_reshape_shape(node);
      }
      if (node.outputs.size() != 1 || node.outputs.front().empty()) {
        continue;
      }
      auto values = evaluate(node);
      if (!values || values->data.size() != count_of(values->dims)) {
        continue;
      }
      // operator[] creates the output's entry when none exists. Setting initializer lets later
      // nodes' known() and the importer's constant test treat the output as a constant. Because
      // each node is seen once, a node folds only when its producers come earlier in the list.
      Tensor& output = loaded.tensors[node.outputs.front()];
      output.shape = values->dims;
      output.values = std::move(values);
      output.initializer = true;
      // Shape always yields integers, so its output gets Int64 when its type was not known.
      if (output.element_type == Undefined && node.op_type == "Shape") {
        output.element_type = Int64;
      }
      loaded.folded[i] = true;
    }
  }

  void fill_reshape_shape(const Node& node) {
    Tensor& output = loaded.tensors[node.outputs.front()];
    const auto input = loaded.tensors.find(node.inputs[0]);
    const Values* target = known(node.inputs[1]);
    // An inferred output shape is never overwritten. The target must be a known constant, and the
    // input's shape must be static.
    if (output.shape || input == loaded.tensors.end() || !input->second.shape || target == nullptr) {
      return;
    }
    if (auto dims = reshaped(*input->second.shape, target->data)) {
      output.shape = std::move(dims);
      if (output.element_type == Undefined) {
        output.element_type = input->second.element_type;
      }
    }
  }
};

}  // namespace

// The input's element total is computed first, giving up on any failed checked_product. The first
// -1 is held as a placeholder 1 and later set to what is left. A 0 copies the input's extent on
// the same axis, and a second -1 or any other negative fails. For input {2,3,4} and target [0,-1],
// the 0 copies 2 and the -1 becomes 24 / 2 = 12.
std::optional<std::vector<std::int64_t>> reshaped(std::span<const std::int64_t> input, std::span<const double> target) {
  std::int64_t total = 1;
  for (const std::int64_t dim : input) {
    const auto product = checked_product(total, dim);
    if (!product) {
      return std::nullopt;
    }
    total = *product;
  }
  std::vector<std::int64_t> dims;
  std::optional<std::size_t> inferred;
  std::int64_t known = 1;
  for (std::size_t axis = 0; axis < target.size(); ++axis) {
    const std::int64_t dim = to_integer(target[axis]);
    if (dim == -1 && !inferred) {
      inferred = axis;
      dims.push_back(1);
      continue;
    }
    if (dim < 0 || (dim == 0 && axis >= input.size())) {
      return std::nullopt;
    }
    dims.push_back(dim == 0 ? input[axis] : dim);
    const auto product = checked_product(known, dims.back());
    if (!product) {
      return std::nullopt;
    }
    known = *product;
  }
  if (inferred) {
    // With an inferred axis, the other extents must divide the total exactly, and a zero among
    // them leaves it undetermined. Without one, they must multiply to the total.
    if (known == 0 || total % known != 0) {
      return std::nullopt;
    }
    dims[*inferred] = total / known;
  } else if (known != total) {
    return std::nullopt;
  }
  return dims;
}

void fold_constants(Loaded& loaded) { Folder{loaded}.run(); }

}  // namespace vexa_codegen::onnx::detail
