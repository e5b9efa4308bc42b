/*
 * Turns the bytes of an ONNX model into the `Loaded` tables the importer works from. It parses the
 * protocol buffer and checks the default opset. It checks each external weight file and replaces
 * symbolic dimensions with the extents in `ImportOptions`. It checks each node's inputs, outputs
 * and definition order, then runs the ONNX checker on files whose opset and IR version it knows. A
 * loop then runs shape inference, reads the tables, folds constants and writes folded values back
 * into the graph as initializers, repeating until a round replaces nothing or the round limit is
 * reached. The small numeric and shape helpers defined at the end are used outside this file as
 * well.
 */
#include "onnx/loaded.hpp"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include "onnx/text.hpp"

#include "onnx/folding.hpp"

namespace vexa_codegen::onnx::detail {
namespace {

namespace proto = ::onnx;

// The ONNX library checks and infers shapes for the opsets and IR versions
// it knows; a newer file is read without its checker (our own checks below
// still run) and with node-level inference errors ignored.
constexpr std::int64_t checked_opset = 17;
constexpr std::int64_t checked_ir_version = 8;

// Values are kept for initializers and constants up to this many elements:
// what the patterns read (scalars, shapes, masks) is far smaller, and
// weights are never needed for their values.
constexpr std::int64_t kept_elements = std::int64_t{1} << 22;

// Rounds of inference and folding at most: each folds what the shapes of
// the round before made known (the head split's reshape, then the shapes
// read from its result, ...).
constexpr std::size_t folding_rounds = 16;

// Wraps any `ImportError` alternative in `std::unexpected`, so each check can write `return
// fail(...)` whatever value type its `std::expected` carries.
std::unexpected<ImportError> fail(auto alternative) { return std::unexpected(ImportError{std::move(alternative)}); }

// Decodes an IEEE half-precision bit pattern. For example 0x3c00 has exponent 15 and mantissa 0,
// giving ldexp(1024, 15 - 25) = 1.0.
float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = (bits >> 15) & 1u;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = bits & 0x3ffu;
  float magnitude = 0;
  if (exponent == 0) {
    // Subnormals and zero have no implicit leading bit: the value is mantissa * 2^-24, so 0x0001
    // gives 2^-24.
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    // Exponent 31 is infinity when the mantissa is zero, and NaN otherwise.
    magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  } else {
    // Adds the implicit leading bit (0x400); the shift of -25 is the bias of 15 plus the 10
    // mantissa bits.
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  // The sign is applied last, so 0x8000 yields negative zero.
  return sign != 0 ? -magnitude : magnitude;
}

// Multiplies the extents. An empty `dims` (a scalar) gives 1 and any zero extent gives 0. A
// negative extent, or a product above the int64 maximum, gives nothing. For example {2, 3, 4}
// gives 24.
std::optional<std::int64_t> element_count(std::span<const std::int64_t> dims) {
  std::int64_t count = 1;
  for (const std::int64_t dim : dims) {
    // The division guards the multiplication against overflow; testing `dim != 0` first keeps it
    // from dividing by zero.
    if (dim < 0 || (dim != 0 && count > std::numeric_limits<std::int64_t>::max() / dim)) {
      return std::nullopt;
    }
    count *= dim;
  }
  return count;
}

// Reads `count` little-endian elements of `Raw` from `raw` and converts each with `convert`.
template <class Raw, class Convert>
std::optional<std::vector<double>> from_raw(const std::string& raw, std::int64_t count, Convert convert) {
  // The raw bytes must match the element count exactly; both too few and too many bytes are
  // refused.
  if (raw.size() != static_cast<std::size_t>(count) * sizeof(Raw)) {
    return std::nullopt;
  }
  std::vector<double> data(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < data.size(); ++i) {
    Raw element;
    // `memcpy` is used because `raw` gives no alignment for `Raw`.
    std::memcpy(&element, raw.data() + i * sizeof(Raw), sizeof(Raw));
    data[i] = convert(element);
  }
  return data;
}

// Reads a repeated protobuf field, which must hold exactly `count` entries.
template <class Field, class Convert>
std::optional<std::vector<double>> from_field(const Field& field, std::int64_t count, Convert convert) {
  if (field.size() != count) {
    return std::nullopt;
  }
  std::vector<double> data;
  data.reserve(static_cast<std::size_t>(count));
  for (const auto& element : field) {
    data.push_back(convert(element));
  }
  return data;
}

// The values of `tensor` as doubles, nothing when its element type is not
// one the importer reads, or an error text when its data do not fill its shape.
std::expected<std::optional<std::vector<double>>, std::string> tensor_data(const proto::TensorProto& tensor,
                                                                           std::int64_t count) {
  const auto same = [](auto element) { return static_cast<double>(element); };
  // A Float16 tensor without raw data stores each bit pattern in an `int32_data` entry, so only
  // its low 16 bits are decoded.
  const auto half = [](auto bits) { return static_cast<double>(half_to_float(static_cast<std::uint16_t>(bits))); };
  const bool raw = tensor.has_raw_data();
  std::optional<std::vector<double>> data;
  switch (tensor.data_type()) {
    case Float:
      data = raw ? from_raw<float>(tensor.raw_data(), count, same) : from_field(tensor.float_data(), count, same);
      break;
    case Double:
      data = raw ? from_raw<double>(tensor.raw_data(), count, same) : from_field(tensor.double_data(), count, same);
      break;
    case Float16:
      data =
          raw ? from_raw<std::uint16_t>(tensor.raw_data(), count, half) : from_field(tensor.int32_data(), count, half);
      break;
    case Int64:
      data =
          raw ? from_raw<std::int64_t>(tensor.raw_data(), count, same) : from_field(tensor.int64_data(), count, same);
      break;
    case Int32:
      data =
          raw ? from_raw<std::int32_t>(tensor.raw_data(), count, same) : from_field(tensor.int32_data(), count, same);
      break;
    // Booleans and unsigned bytes share the one-byte layout and both read as numbers.
    case Bool:
    case Uint8:
      data =
          raw ? from_raw<std::uint8_t>(tensor.raw_data(), count, same) : from_field(tensor.int32_data(), count, same);
      break;
    case Int8:
      data = raw ? from_raw<std::int8_t>(tensor.raw_data(), count, same) : from_field(tensor.int32_data(), count, same);
      break;
    default:
      // Other element types (Bfloat16 among them) are not an error: the caller keeps the shape
      // without values.
      return std::optional<std::vector<double>>{};
  }
  if (!data) {
    // An empty `data` here can only come from a size mismatch in `from_raw` or `from_field`.
    return std::unexpected(format("its data do not hold the {} elements of its shape", count));
  }
  return data;
}

// An external data location must name a file below the model's folder:
// relative, without `..`, and present with the bytes the tensor claims.
std::expected<void, ImportError> check_external(const proto::TensorProto& tensor, const std::filesystem::path& folder) {
  std::string location;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool has_length = false;
  // A key given twice keeps its last value. An offset or length error reports whatever location
  // was read so far, which may be empty.
  for (const auto& entry : tensor.external_data()) {
    const auto number = [&](std::uint64_t& out) {
      try {
        // `std::stoull` throws both on text that is not a number and on values out of range;
        // either one counts as not a number.
        out = std::stoull(entry.value());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (entry.key() == "location") {
      location = entry.value();
    } else if (entry.key() == "offset" && !number(offset)) {
      return fail(ImportError::ExternalData{tensor.name(), location, "has an offset that is not a number"});
    } else if (entry.key() == "length") {
      if (!number(length)) {
        return fail(ImportError::ExternalData{tensor.name(), location, "has a length that is not a number"});
      }
      has_length = true;
    }
  }
  const std::filesystem::path relative(location);
  if (location.empty()) {
    return fail(ImportError::ExternalData{tensor.name(), location, "is not given"});
  }
  // Rejects any absolute path, drive or root prefix, and `..` component. "weights/w.bin" passes,
  // while "../w.bin" and "/w.bin" fail.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory() ||
      std::ranges::any_of(relative, [](const std::filesystem::path& part) { return part == ".."; })) {
    return fail(ImportError::ExternalData{tensor.name(), location, "is not a path below the model's folder"});
  }
  if (folder.empty()) {
    return fail(ImportError::ExternalData{tensor.name(), location, "cannot be read: the model came without a folder"});
  }
  std::error_code error;
  // The `error_code` overload does not throw; a file that is missing or not regular sets `error`.
  const auto size = std::filesystem::file_size(folder / relative, error);
  if (error) {
    return fail(ImportError::ExternalData{tensor.name(), location, "is missing"});
  }
  const std::vector<std::int64_t> dims(tensor.dims().begin(), tensor.dims().end());
  const auto count = element_count(dims);
  // Without a length key only the offset is checked against the file size. `count` is only
  // required to be computable, not compared to the bytes.
  const std::uint64_t needed = has_length ? length : 0;
  // `offset > size` is tested first so that `size - offset` cannot wrap around. For example, with
  // size 100, offset 40 and length 80, 80 > 60 fails.
  if (!count || offset > size || needed > size - offset) {
    return fail(ImportError::ExternalData{tensor.name(), location,
                                          format("holds {} bytes, fewer than the tensor needs", size)});
  }
  return {};
}

// The inputs (and one output) that every node of an op type the importer
// reads must have, named: the checker refuses fewer for the opsets it knows,
// and a newer file is checked here.
struct Arity {
  std::string_view op_type;
  std::size_t inputs = 0;
};

// `check_arity` looks up `op_type` in this table. Constant needs no input but still needs a named
// output. Slice counts its data, starts and ends.
constexpr Arity arities[] = {
    {"Add", 2},
    {"Cast", 1},
    {"Concat", 1},
    {"Constant", 0},
    {"ConstantOfShape", 1},
    {"Div", 2},
    {"Dropout", 1},
    {"Erf", 1},
    {"Flatten", 1},
    {"Gather", 2},
    {"Gelu", 1},
    {"Gemm", 2},
    {"Identity", 1},
    {"LayerNormalization", 2},
    {"MatMul", 2},
    {"Mul", 2},
    {"Neg", 1},
    {"Pow", 2},
    {"ReduceMean", 1},
    {"Reshape", 2},
    {"Shape", 1},
    {"Slice", 3},
    {"Softmax", 1},
    {"Split", 1},
    {"Sqrt", 1},
    {"Squeeze", 1},
    {"Sub", 2},
    {"Tanh", 1},
    {"Transpose", 1},
    {"Unsqueeze", 1},
    {"Where", 3},
};

// Nodes outside the default domain, and op types not in `arities`, pass unchecked. For the others,
// the first `inputs` entries and the first output must be non-empty. For example, Where with
// inputs {"c", "", "y"} fails.
std::expected<void, ImportError> check_arity(const Node& node) {
  if (!node.domain.empty() && node.domain != "ai.onnx") {
    return {};
  }
  const auto* arity = std::ranges::find(arities, node.op_type, &Arity::op_type);
  if (arity == std::end(arities)) {
    return {};
  }
  const bool inputs_named =
      node.inputs.size() >= arity->inputs &&
      std::all_of(node.inputs.begin(), node.inputs.begin() + static_cast<std::ptrdiff_t>(arity->inputs),
                  [](const std::string& input) { return !input.empty(); });
  if (!inputs_named || node.outputs.empty() || node.outputs.front().empty()) {
    return fail(ImportError::Invalid{
        format("node {} ({}) needs {} named inputs and a named output", node.name, node.op_type, arity->inputs)});
  }
  return {};
}

// Takes the version of the first import for the default domain, written as empty or "ai.onnx". A
// model without one gives 0, which `load` then compares against its supported range.
std::int64_t default_opset(const proto::ModelProto& model) {
  for (const auto& import : model.opset_import()) {
    if (import.domain().empty() || import.domain() == "ai.onnx") {
      return import.version();
    }
  }
  return 0;
}

// Sets every symbolic dimension of `type` that `dims` names; a dimension it
// does not name is cleared when `clear_unknown`, and reported otherwise.
std::expected<void, ImportError> set_dims(proto::TypeProto& type, const std::string& input,
                                          const ImportOptions& options, bool clear_unknown,
                                          std::set<std::string, std::less<>>& used) {
  // A type that is not a tensor, or has no shape, has nothing to set.
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) {
    return {};
  }
  auto& shape = *type.mutable_tensor_type()->mutable_shape();
  for (int axis = 0; axis < shape.dim_size(); ++axis) {
    auto& dim = *shape.mutable_dim(axis);
    if (dim.has_dim_value()) {
      continue;
    }
    // A dimension with neither a value nor a name is looked up under the empty name, which never
    // matches.
    const std::string param = dim.has_dim_param() ? dim.dim_param() : std::string();
    // `used` records each option name that matched, so `load` can keep only those in
    // `loaded.dims`.
    if (const auto given = options.dims.find(param); !param.empty() && given != options.dims.end()) {
      used.insert(param);
      dim.set_dim_value(given->second);
    } else if (clear_unknown) {
      dim.clear_dim_param();
    } else {
      // The error names the input, the dimension (or "(unnamed)") and its axis.
      return fail(ImportError::Dimension{input, param.empty() ? "(unnamed)" : param, static_cast<std::size_t>(axis)});
    }
  }
  return {};
}

// Gives a shape only when every extent is known and non-negative. A rank-0 shape gives an empty
// vector.
std::optional<std::vector<std::int64_t>> static_shape(const proto::TypeProto& type) {
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) {
    return std::nullopt;
  }
  std::vector<std::int64_t> shape;
  for (const auto& dim : type.tensor_type().shape().dim()) {
    if (!dim.has_dim_value() || dim.dim_value() < 0) {
      return std::nullopt;
    }
    shape.push_back(dim.dim_value());
  }
  return shape;
}

// Reads a tensor's dims and, when it is small enough and of a readable type, its values. Callers
// treat the values as present only when `data.size()` equals the element count. That way a
// zero-element tensor (empty data, count 0) counts as complete, while shape-only results do not.
std::expected<Values, ImportError> values_of(const proto::TensorProto& tensor, const std::string& where) {
  Values values{{tensor.dims().begin(), tensor.dims().end()}, {}};
  const auto count = element_count(values.dims);
  if (!count) {
    return fail(ImportError::Shape{tensor.name(), where, "its shape has a negative or too large extent"});
  }
  if (*count > kept_elements) {
    // Above `kept_elements` (2^22) the data are not decoded at all.
    return values;  // shape only
  }
  auto data = tensor_data(tensor, *count);
  if (!data) {
    return fail(ImportError::Invalid{format("tensor {} ({}): {}", tensor.name(), where, data.error())});
  }
  if (*data) {
    values.data = std::move(**data);
  }
  return values;
}

// Fills the one member that matches the attribute's type; other attribute types leave every member
// empty.
Attribute attribute_of(const proto::AttributeProto& attribute, const std::string& where) {
  Attribute result;
  switch (attribute.type()) {
    case proto::AttributeProto::INT:
      result.integer = attribute.i();
      break;
    case proto::AttributeProto::FLOAT:
      result.number = attribute.f();
      break;
    case proto::AttributeProto::INTS:
      result.integers.assign(attribute.ints().begin(), attribute.ints().end());
      break;
    case proto::AttributeProto::STRING:
      result.text = attribute.s();
      break;
    case proto::AttributeProto::TENSOR:
      // A tensor attribute is kept only when its values are complete; errors from `values_of` are
      // dropped here rather than reported.
      if (auto values = values_of(attribute.t(), where); values && values->data.size() == element_count(values->dims)) {
        result.tensor = std::move(*values);
      }
      break;
    default:
      break;
  }
  return result;
}

// The node `index` of a graph without its attributes; a node without a name
// is called by its place.
Node node_of(const proto::NodeProto& source, int index) {
  // A nameless node at index 3 is called "(node 3)". Attributes are left empty for `read_tables`
  // to fill.
  return {source.name().empty() ? format("(node {})", index) : source.name(),
          source.op_type(),
          source.domain(),
          {source.input().begin(), source.input().end()},
          {source.output().begin(), source.output().end()},
          {}};
}

// Checks what the importer relies on before the ONNX library reads the
// graph: every node of an op type it reads has its inputs and output, every
// input is defined before it is read, and no tensor is defined twice.
std::expected<void, ImportError> check_structure(const proto::GraphProto& graph,
                                                 const std::set<std::string, std::less<>>& initializer_names) {
  // Only initializers and graph inputs are defined at the start. Because nodes are visited in
  // order, a node reading the output of a later node fails, so the graph must already be
  // topologically sorted.
  std::set<std::string, std::less<>> defined(initializer_names);
  for (const auto& input : graph.input()) {
    defined.insert(input.name());
  }
  for (int i = 0; i < graph.node_size(); ++i) {
    const auto& source = graph.node(i);
    const Node node = node_of(source, i);
    if (auto checked = check_arity(node); !checked) {
      return std::unexpected(checked.error());
    }
    for (const std::string& input : node.inputs) {
      // Empty input names mark omitted optional inputs and are skipped.
      if (!input.empty() && !defined.contains(input)) {
        return fail(ImportError::Invalid{
            format("node {} ({}) reads {}, which no earlier node or input defines", node.name, node.op_type, input)});
      }
    }
    for (const std::string& output : node.outputs) {
      // `insert` reports false for a name already present, so an output that reuses an
      // initializer, an input or an earlier output fails.
      if (!output.empty() && !defined.insert(output).second) {
        return fail(ImportError::Invalid{
            format("node {} ({}) writes {}, which is already defined", node.name, node.op_type, output)});
      }
    }
  }
  return {};
}

// The tables of `loaded` read from `graph` after shape inference: inputs,
// typed values, outputs, initializers and nodes.
std::expected<void, ImportError> read_tables(const proto::GraphProto& graph,
                                             const std::set<std::string, std::less<>>& initializer_names,
                                             Loaded& loaded) {
  // The tensor table: inputs, initializers, then every typed value.
  const auto add_typed = [&](const proto::ValueInfoProto& info) {
    // `operator[]` creates the entry or reuses an earlier one. A shape that is not fully static
    // leaves an earlier shape in place.
    Tensor& tensor = loaded.tensors[info.name()];
    if (info.type().has_tensor_type()) {
      tensor.element_type = info.type().tensor_type().elem_type();
      if (auto shape = static_shape(info.type())) {
        tensor.shape = std::move(shape);
      }
    }
    return &tensor;
  };
  for (const auto& input : graph.input()) {
    // A graph input that also names an initializer is treated as an initializer, not as an input
    // to be fed.
    if (!initializer_names.contains(input.name())) {
      add_typed(input)->graph_input = true;
      loaded.inputs.push_back(input.name());
    }
  }
  for (const auto& info : graph.value_info()) {
    add_typed(info);
  }
  for (const auto& output : graph.output()) {
    add_typed(output)->graph_output = true;
    loaded.outputs.push_back(output.name());
  }
  // Initializers are read after the inferred entries, so their declared type and dims override any
  // inferred ones.
  for (const auto& initializer : graph.initializer()) {
    Tensor& tensor = loaded.tensors[initializer.name()];
    tensor.initializer = true;
    tensor.element_type = initializer.data_type();
    tensor.shape.emplace(initializer.dims().begin(), initializer.dims().end());
    // External initializers keep their shape but no values; their bytes are never read here.
    if (initializer.data_location() != proto::TensorProto::EXTERNAL) {
      auto values = values_of(initializer, "initializer");
      if (!values) {
        return std::unexpected(values.error());
      }
      // Values are stored only when complete, so `tensor.values` is unset for large or unreadable
      // initializers.
      if (values->data.size() == element_count(values->dims)) {
        tensor.values = std::move(*values);
      }
    }
  }

  for (int i = 0; i < graph.node_size(); ++i) {
    const auto& source = graph.node(i);
    Node node = node_of(source, i);
    for (const auto& attribute : source.attribute()) {
      // `emplace` keeps the first of two attributes with the same name.
      node.attributes.emplace(attribute.name(), attribute_of(attribute, node.name));
    }
    for (const std::string& output : node.outputs) {
      if (!output.empty()) {
        // Every named output gets an entry even without an inferred type, so lookups with `at`,
        // such as the one in `write_back`, find it.
        loaded.tensors[output];
      }
    }
    loaded.nodes.push_back(std::move(node));
  }
  return {};
}

// Replaces every node that folded to a constant of a type written plainly
// (float, double, 32- and 64-bit integers, booleans) by an initializer of its
// value; says whether it replaced any.
bool write_back(proto::GraphProto& graph, const Loaded& loaded) {
  std::vector<proto::TensorProto> constants;
  std::set<int> replaced;
  for (std::size_t i = 0; i < loaded.nodes.size(); ++i) {
    const Node& node = loaded.nodes[i];
    // `folded` runs parallel to `nodes`. Constant nodes are skipped so that a round in which only
    // they fold replaces nothing and ends the loop in `load`.
    if (!loaded.folded[i] || node.op_type == "Constant") {
      continue;
    }
    const Tensor& tensor = loaded.tensors.at(node.outputs.front());
    const std::int32_t type = tensor.element_type;
    // Folded values of other types (Float16, Int8, Uint8 and the rest) stay as nodes.
    if (!tensor.values || (type != Float && type != Double && type != Int64 && type != Int32 && type != Bool)) {
      continue;
    }
    proto::TensorProto constant;
    constant.set_name(node.outputs.front());
    constant.set_data_type(type);
    for (const std::int64_t dim : tensor.values->dims) {
      constant.add_dims(dim);
    }
    for (const double value : tensor.values->data) {
      switch (type) {
        case Float:
          constant.add_float_data(static_cast<float>(value));
          break;
        case Double:
          constant.add_double_data(value);
          break;
        case Int64:
          constant.add_int64_data(to_integer(value));
          break;
        default:
          // Int32 and Bool both go to `int32_data`, clamped to the int32 range, so 3e9 is written
          // as 2147483647.
          constant.add_int32_data(static_cast<std::int32_t>(
              std::clamp(to_integer(value), std::int64_t{INT32_MIN}, std::int64_t{INT32_MAX})));
          break;
      }
    }
    constants.push_back(std::move(constant));
    // Node indices in `loaded` match those of `graph` because `read_tables` pushes one node for
    // each graph node, in order, and the graph has not changed since.
    replaced.insert(static_cast<int>(i));
  }
  if (replaced.empty()) {
    return false;
  }
  // Rebuilds the node list without the replaced nodes. Later nodes now read the same names from
  // the new initializers.
  proto::GraphProto kept;
  for (int i = 0; i < graph.node_size(); ++i) {
    if (!replaced.contains(i)) {
      *kept.add_node() = graph.node(i);
    }
  }
  graph.mutable_node()->Swap(kept.mutable_node());
  for (auto& constant : constants) {
    *graph.add_initializer() = std::move(constant);
  }
  return true;
}

}  // namespace

// NaN gives 0. Other values are clamped to ±2^62 so that the cast is defined, then truncated
// toward zero: -2.7 gives -2 and 1e30 gives 2^62.
std::int64_t to_integer(double value) noexcept {
  constexpr double bound = 4611686018427387904.0;  // 2^62
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -bound, bound)));
}

std::optional<std::int64_t> checked_product(std::int64_t left, std::int64_t right) noexcept {
  std::int64_t product = 0;
  // A GCC/Clang builtin that reports whether the exact product fits in int64.
  if (__builtin_mul_overflow(left, right, &product)) {
    return std::nullopt;
  }
  return product;
}

// Maps a possibly negative axis into [0, rank). With rank 3, -1 gives 2, while 3 and -4 give
// nothing. With rank 0 every axis gives nothing.
std::optional<std::size_t> normal_axis(std::int64_t axis, std::size_t rank) noexcept {
  const auto signed_rank = static_cast<std::int64_t>(rank);
  if (axis < -signed_rank || axis >= signed_rank) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

// Row-major element strides: {2, 3, 4} gives {12, 4, 1}, and empty dims give an empty vector.
std::vector<std::size_t> strides_of(std::span<const std::int64_t> dims) {
  std::vector<std::size_t> strides(dims.size(), 1);
  // Walks from the last axis down to axis 1, each step filling the stride one axis to the left.
  for (std::size_t axis = dims.size(); axis-- > 1;) {
    strides[axis - 1] = strides[axis] * static_cast<std::size_t>(dims[axis]);
  }
  return strides;
}

std::int64_t integer_attribute(const Node& node, std::string_view name, std::int64_t fallback) {
  const auto found = node.attributes.find(name);
  // Falls back when the attribute is absent or was not stored as an INT.
  return found != node.attributes.end() && found->second.integer ? *found->second.integer : fallback;
}

bool is_float(std::int32_t type) noexcept {
  return type == Float || type == Float16 || type == Double || type == Bfloat16;
}

// An unknown shape prints "?", rank 0 prints "[]", and {2, 3} prints "[2, 3]".
std::string shape_text(const std::optional<std::vector<std::int64_t>>& shape) {
  if (!shape) {
    return "?";
  }
  std::string text = "[";
  for (std::size_t i = 0; i < shape->size(); ++i) {
    text += format("{}{}", i == 0 ? "" : ", ", (*shape)[i]);
  }
  return text + "]";
}

std::expected<Loaded, ImportError> load(std::span<const std::byte> bytes, const ImportOptions& options,
                                        const std::filesystem::path& folder) {
  // `ParseFromArray` takes its size as an `int`, so larger inputs are refused before parsing.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(ImportError::NotOnnx{"the file is larger than 2 GiB; keep its weights as external data"});
  }
  proto::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(ImportError::NotOnnx{"the protocol buffer cannot be parsed (not a model, or truncated)"});
  }
  if (!model.has_graph()) {
    return fail(ImportError::NotOnnx{"the file holds no graph"});
  }
  Loaded loaded;
  loaded.opset = default_opset(model);
  if (loaded.opset < first_opset || loaded.opset > last_opset) {
    return fail(ImportError::UnsupportedOpset{loaded.opset});
  }
  auto& graph = *model.mutable_graph();
  // External data locations are checked before anything else reads the graph.
  for (const auto& tensor : graph.initializer()) {
    if (tensor.data_location() == proto::TensorProto::EXTERNAL) {
      if (auto checked = check_external(tensor, folder); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }

  // Symbolic dimensions: every one of an input must be given; elsewhere
  // (outputs, intermediate shapes an exporter wrote) they are set where given
  // and left to the inference otherwise.
  std::set<std::string, std::less<>> initializer_names;
  for (const auto& tensor : graph.initializer()) {
    initializer_names.insert(tensor.name());
  }
  std::set<std::string, std::less<>> used;
  // Inputs that are also initializers keep their shapes as they stand.
  for (auto& input : *graph.mutable_input()) {
    if (initializer_names.contains(input.name())) {
      continue;
    }
    // For real inputs every symbolic dimension must be given; `clear_unknown` is false, so a
    // missing one ends the load.
    if (auto set = set_dims(*input.mutable_type(), input.name(), options, false, used); !set) {
      return std::unexpected(set.error());
    }
  }
  for (auto* infos : {graph.mutable_output(), graph.mutable_value_info()}) {
    for (auto& info : *infos) {
      (void)set_dims(*info.mutable_type(), info.name(), options, true, used);
    }
  }
  // Only option dimensions that matched somewhere are recorded.
  for (const auto& [dimension, extent] : options.dims) {
    if (used.contains(dimension)) {
      loaded.dims.emplace(dimension, extent);
    }
  }

  if (auto checked = check_structure(graph, initializer_names); !checked) {
    return std::unexpected(checked.error());
  }
  // Both the opset and the IR version must be within what the library checks; otherwise the
  // checker is skipped and inference errors on nodes are ignored.
  const bool known = loaded.opset <= checked_opset && model.ir_version() <= checked_ir_version;
  try {
    if (known) {
      // The checker throws on an invalid model; its message becomes an `Invalid` error.
      proto::checker::check_model(model);
    }
  } catch (const std::exception& error) {
    return fail(ImportError::Invalid{error.what()});
  }
  // Shapes are inferred, constants folded and written back as initializers,
  // and shapes inferred again, until nothing more folds: a reshape's target
  // computed from shapes becomes a constant the inference reads. (The ONNX
  // library's own propagation of such values is not used: it is not robust
  // against every file.)
  for (std::size_t round = 0;; ++round) {
    try {
      // The second argument is the error mode (1 throws on node errors, 0 ignores them). The first
      // and third are passed as false, the third being data propagation.
      proto::shape_inference::InferShapes(model, proto::OpSchemaRegistry::Instance(),
                                          proto::ShapeInferenceOptions(false, known ? 1 : 0, false));
    } catch (const std::exception& error) {
      return fail(ImportError::Invalid{error.what()});
    }
    // The tables are rebuilt from scratch each round because the previous round may have replaced
    // nodes with initializers; opset and dims are carried over.
    Loaded tables;
    tables.opset = loaded.opset;
    tables.dims = loaded.dims;
    if (auto read = read_tables(graph, initializer_names, tables); !read) {
      return std::unexpected(read.error());
    }
    fold_constants(tables);
    // Rounds count from 0, so inference runs at most 17 times and `write_back` at most 16. The
    // tables of the last round are returned even if more could fold.
    if (round == folding_rounds || !write_back(graph, tables)) {
      return tables;
    }
  }
}

}  // namespace vexa_codegen::onnx::detail
