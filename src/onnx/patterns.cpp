/*
 * Matches the nodes of a loaded ONNX model against the operations the code generator plans: single
 * operations, aliases, views, slices, GELU and layer norm written out as formulas, and multi-head
 * attention. Matcher first indexes the node that writes each tensor and the nodes that read it.
 * run then walks the nodes from last to first, so a pattern is tried at the node that ends it and
 * claims its upstream nodes before the loop reaches them. Each attempt builds a Draft that close
 * checks, rejecting it when an inner result escapes the pattern; success marks the nodes taken and
 * records the tensors read as values. Nodes that fit nothing keep a reason, preferring one noted
 * by a larger pattern that recognised them, and matches come back in file order of their last
 * node.
 */
#include "onnx/patterns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include "onnx/text.hpp"

namespace vexa_codegen::onnx::detail {
namespace {

using Shape = std::vector<std::int64_t>;

// Constants are compared with the tolerance of their float32 spelling.
bool near(double value, double expected) {
  // The tolerance is relative with a floor of 1: near 0.5 it allows 1e-5 and near √2 about 1.4e-5,
  // so 0.70710677, the float32 spelling of 1/√2, matches 1/√2 computed in double.
  return std::abs(value - expected) <= 1e-5 * std::max(1.0, std::abs(expected));
}

// A fill value that masks a score out: minus infinity or a large negative number.
bool masks_out(double value) { return value <= -1e4; }

// The largest tensor whose elements the packed-projection check traces.
constexpr std::size_t traced_elements = std::size_t{1} << 24;

// The elements of a tensor of extents `dims`, or `traced_elements` + 1 when
// there are more than that.
std::size_t bounded_count(std::span<const std::int64_t> dims) {
  // Each extent is cut to 2^24 + 1 before multiplying and the running count is cut after, so no
  // product exceeds (2^24 + 1)², far inside 64 bits: extents [4096, 8192] give 4096, then 2^25,
  // reported as 2^24 + 1. A zero extent gives 0.
  std::size_t count = 1;
  for (const std::int64_t dim : dims) {
    count = std::min(count * static_cast<std::size_t>(std::min<std::int64_t>(dim, traced_elements + 1)),
                     traced_elements + 1);
  }
  return count;
}

/// A pattern under construction: the nodes it takes and what they become.
struct Draft {
  // Indices of the nodes the pattern absorbs; close adds the last node, so an empty set with no
  // steps claims that node alone.
  std::set<std::size_t> nodes;
  std::vector<Step> steps;
  // Pairs (forwarded, source): the first tensor is the second under another name, with no
  // operation between them.
  std::vector<std::pair<std::string, std::string>> aliases;
  // Pairs (renamed, stored) from gemm: a constant weight used as its transpose, named with a .T
  // suffix after the stored tensor.
  std::vector<std::pair<std::string, std::string>> transposed;
};

using Attempt = std::expected<Draft, std::string>;

// Holds the graph indexes and the per-node verdicts of one matching pass; the verdicts build up as
// run walks backwards, and the pattern checks read them.
class Matcher {
 public:
  // Indexes the graph once: producer_ maps each named output to its node, a name written twice
  // keeping the later node, and consumers_ maps each named input to every node that reads it.
  // Empty names, which mark omitted optional tensors, go into neither.
  explicit Matcher(const Loaded& loaded) : model_(loaded), taken_(loaded.nodes.size(), false) {
    for (std::size_t i = 0; i < model_.nodes.size(); ++i) {
      for (const std::string& output : model_.nodes[i].outputs) {
        if (!output.empty()) {
          producer_[output] = i;
        }
      }
      for (const std::string& input : model_.nodes[i].inputs) {
        if (!input.empty()) {
          consumers_[input].insert(i);
        }
      }
    }
  }

  Matching run() {
    Matching matching;
    std::vector<std::pair<std::size_t, Match>> found;  // by last node
    // Walking backwards means a pattern is first tried at the node that ends it; the upstream
    // nodes it claims are then skipped when the loop reaches them.
    for (std::size_t i = model_.nodes.size(); i-- > 0;) {
      // Folded nodes compute constants that are already known, so they need no pattern and get no
      // reason either.
      if (taken_[i] || model_.folded[i]) {
        continue;
      }
      auto attempt = match_at(i);
      if (!attempt) {
        // A reason noted while a larger pattern recognised this node explains more than the
        // generic error from its own op type, so it takes precedence.
        unmapped_[i] = notes_.contains(i) ? notes_.at(i) : attempt.error();
        continue;
      }
      for (const std::size_t node : attempt->nodes) {
        taken_[node] = true;
        unmapped_.erase(node);
      }
      // Recording every tensor a step or an alias reads lets read_only_by_taken keep a
      // rearrangement whose output some pattern still reads as a value.
      for (const Step& step : attempt->steps) {
        operands_.insert(step.operands.begin(), step.operands.end());
      }
      for (const auto& [forwarded, source] : attempt->aliases) {
        operands_.insert(source);
      }
      // A pattern with neither steps nor aliases drops its nodes: they stay taken but produce no
      // Match.
      if (!attempt->steps.empty() || !attempt->aliases.empty()) {
        found.emplace_back(i, Match{{attempt->nodes.begin(), attempt->nodes.end()},
                                    std::move(attempt->steps),
                                    std::move(attempt->aliases),
                                    std::move(attempt->transposed)});
      }
    }
    // found was filled from the last node down; sorting by that index returns the matches in file
    // order, and each index occurs once, so the order is fixed.
    std::ranges::sort(found, {}, &std::pair<std::size_t, Match>::first);
    for (auto& [last, match] : found) {
      matching.matches.push_back(std::move(match));
    }
    matching.unmapped = std::move(unmapped_);
    return matching;
  }

 private:
  // -- Reading the model -----------------------------------------------------

  const Node& node(std::size_t index) const { return model_.nodes[index]; }

  const Tensor* tensor(std::string_view name) const {
    const auto found = model_.tensors.find(name);
    return found != model_.tensors.end() ? &found->second : nullptr;
  }

  const Shape* shape(std::string_view name) const {
    const Tensor* found = tensor(name);
    return found != nullptr && found->shape ? &*found->shape : nullptr;
  }

  /// The node that writes `name` when it is one a pattern may take: not yet
  /// taken, of the default domain, and not one that computes a constant.
  std::optional<std::size_t> producer(std::string_view name) const {
    // Only taken and folded nodes are excluded here; the op type and domain are checked by
    // produced_by.
    const auto found = producer_.find(std::string(name));
    if (found == producer_.end() || taken_[found->second] || model_.folded[found->second]) {
      return std::nullopt;
    }
    return found->second;
  }

  /// The producer of `name` when its op type is `op_type`.
  std::optional<std::size_t> produced_by(std::string_view name, std::string_view op_type) const {
    const auto index = producer(name);
    return index && node(*index).op_type == op_type && is_default_domain(node(*index)) ? index : std::nullopt;
  }

  static bool is_default_domain(const Node& node) { return node.domain.empty() || node.domain == "ai.onnx"; }

  /// The values of a constant tensor (an initializer or a folded one).
  const Values* constant(std::string_view name) const {
    const Tensor* found = tensor(name);
    // An initializer whose value list is empty counts as no constant, so callers may read
    // data.front() of any result, as slice does for its axes and steps.
    return found != nullptr && found->initializer && found->values && !found->values->data.empty() ? &*found->values
                                                                                                   : nullptr;
  }

  /// The one value of a constant that holds one element.
  std::optional<double> scalar(std::string_view name) const {
    const Values* values = constant(name);
    // Any shape holding one element qualifies, rank 0, [1] or [1, 1]; the dims are not looked at.
    return values != nullptr && values->data.size() == 1 ? std::optional(values->data.front()) : std::nullopt;
  }

  bool is_float_tensor(std::string_view name) const {
    const Tensor* found = tensor(name);
    return found != nullptr && is_float(found->element_type);
  }

  std::optional<double> number_attribute(const Node& n, std::string_view name) const {
    const auto found = n.attributes.find(name);
    return found != n.attributes.end() ? found->second.number : std::nullopt;
  }

  const std::vector<std::int64_t>* integers_attribute(const Node& n, std::string_view name) const {
    const auto found = n.attributes.find(name);
    return found != n.attributes.end() && !found->second.integers.empty() ? &found->second.integers : nullptr;
  }

  /// The operand of a two-input node other than the one `which` accepts,
  /// trying both orders: {accepted, other}.
  template <class Accept>
  std::optional<std::pair<std::string, std::string>> either(const Node& n, Accept accept) const {
    // When both operands are accepted the first input wins, so for Mul(0.5, 0.5) the result is
    // {inputs[0], inputs[1]}.
    if (n.inputs.size() != 2) {
      return std::nullopt;
    }
    if (accept(n.inputs[0])) {
      return std::pair{n.inputs[0], n.inputs[1]};
    }
    if (accept(n.inputs[1])) {
      return std::pair{n.inputs[1], n.inputs[0]};
    }
    return std::nullopt;
  }

  /// For a node of `op_type` with a scalar constant operand near `value`:
  /// the other operand.
  std::optional<std::string> with_constant(std::size_t index, std::string_view op_type, double value) const {
    const Node& n = node(index);
    if (n.op_type != op_type) {
      return std::nullopt;
    }
    // The constant may sit on either side even for a Div, so callers that need it as the divisor
    // check the operand order themselves, as erf_argument does.
    const auto pair = either(n, [&](const std::string& name) {
      const auto found = scalar(name);
      return found && near(*found, value);
    });
    return pair ? std::optional(pair->second) : std::nullopt;
  }

  // try_emplace keeps the first reason given for a node; later searches never overwrite it.
  void note(std::size_t index, const std::string& reason) { notes_.try_emplace(index, reason); }

  // -- Closing a pattern -----------------------------------------------------

  /// Checks that every tensor a draft's nodes write, but for those of the
  /// last node, is read only by the draft's own nodes and is no graph output.
  Attempt close(Draft draft, std::size_t last) const {
    // Adding the last node here lets callers pass an empty draft to claim a single node with no
    // steps.
    draft.nodes.insert(last);
    for (const std::size_t index : draft.nodes) {
      // A node claimed by a pattern found earlier in the pass cannot join a second one.
      if (taken_[index]) {
        return std::unexpected(format("node {} is already part of another pattern", node(index).name));
      }
      // The last node's outputs are the pattern's results, so they may be graph outputs and may
      // have readers anywhere.
      if (index == last) {
        continue;
      }
      for (const std::string& output : node(index).outputs) {
        if (output.empty()) {
          continue;
        }
        const Tensor* written = tensor(output);
        if (written != nullptr && written->graph_output) {
          return std::unexpected(format("{} is a graph output inside the pattern", output));
        }
        if (const auto readers = consumers_.find(output); readers != consumers_.end()) {
          for (const std::size_t reader : readers->second) {
            // A folded reader only computes a constant that is already known, so its reading an
            // inner tensor needs no runtime value.
            if (!draft.nodes.contains(reader) && !model_.folded[reader]) {
              return std::unexpected(format("{} is read outside the pattern, by {}", output, node(reader).name));
            }
          }
        }
      }
    }
    return draft;
  }

  /// The checks every operand of an operation passes: a float tensor of a
  /// static shape.
  std::optional<std::string> operand_problem(std::string_view name) const {
    const Tensor* found = tensor(name);
    if (found == nullptr || !found->shape) {
      return format("the shape of {} is not known", name);
    }
    if (!is_float(found->element_type)) {
      return format("{} holds no floating-point values", name);
    }
    return std::nullopt;
  }

  /// One operation over the operands of `index`, named after its output.
  Attempt single(std::size_t index, graph::OperationKind kind, std::vector<std::string> operands) const {
    // Every operand is checked before the step is built; the step writes the node's first output,
    // and the node's other outputs get no step.
    for (const std::string& operand : operands) {
      if (auto problem = operand_problem(operand)) {
        return std::unexpected(*problem);
      }
    }
    Draft draft;
    draft.steps.push_back(Step{std::move(kind), std::move(operands), node(index).outputs.front()});
    return close(std::move(draft), index);
  }

  Attempt alias(std::size_t index) const {
    Draft draft;
    // Forwards the node's first output to its first input; Identity, a float-to-float Cast, an
    // inference Dropout and a reshape that keeps the shape end here.
    draft.aliases.emplace_back(node(index).outputs.front(), node(index).inputs.front());
    return close(std::move(draft), index);
  }

  // -- The patterns ----------------------------------------------------------

  Attempt match_at(std::size_t index) {
    const Node& n = node(index);
    if (!is_default_domain(n)) {
      return std::unexpected(format("the domain {} is not one the importer reads", n.domain));
    }
    // Nodes whose results nobody reads are claimed with no step before their op type is
    // considered, so even an op type no pattern maps is dropped when unread.
    if (unread(index)) {
      return close({}, index);  // nothing reads its results: it is left out
    }
    const std::string_view op = n.op_type;
    const bool rearranges =
        op == "Reshape" || op == "Flatten" || op == "Transpose" || op == "Unsqueeze" || op == "Squeeze";
    // Because later nodes are matched first, a Gather that took the source of a packed projection
    // leaves its Reshape/Transpose chain read only by taken nodes; the chain then unwinds here one
    // node per loop step, each dropped rather than mapped.
    if (rearranges && read_only_by_taken(index)) {
      return close({}, index);  // a rearrangement only patterns read through, such as a packed projection's
    }
    if (op == "MatMul") {
      return matmul(index);
    }
    if (op == "Gemm") {
      return gemm(index);
    }
    if (op == "Add") {
      // An Add is first tried as the end of a layer norm written out; only when that fails is it a
      // plain element-wise add.
      if (auto found = decomposed_layer_norm(index)) {
        return std::move(*found);
      }
      return single(index, graph::OperationKind::add(), n.inputs);
    }
    if (op == "LayerNormalization") {
      return layer_norm(index);
    }
    if (op == "Mul") {
      // A Mul never maps alone here: it must end a GELU formula, while the Mul inside a
      // written-out layer norm is reached from the final Add.
      if (auto found = gelu_formula(index)) {
        return std::move(*found);
      }
      return std::unexpected(std::string(
          "an element-wise product is mapped only inside GELU or layer norm, and this one is part of neither"));
    }
    if (op == "Gelu") {
      return single(index, graph::OperationKind::gelu(), {n.inputs.front()});
    }
    if (op == "Reshape" || op == "Flatten") {
      if (op == "Reshape") {
        // A Reshape may be the head merge that ends attention; that larger pattern is tried before
        // the plain view.
        if (auto found = attention(index)) {
          return std::move(*found);
        }
      }
      return reshape(index);
    }
    if (op == "Identity") {
      return alias(index);
    }
    if (op == "Dropout") {
      return dropout(index);
    }
    if (op == "Cast") {
      // Between two float types the cast is forwarded as an alias, with no operation of its own.
      if (is_float_tensor(n.inputs.front()) && is_float_tensor(n.outputs.front())) {
        return alias(index);
      }
      return std::unexpected(std::string("a cast to or from a type that is not a float"));
    }
    if (op == "Split") {
      return split(index);
    }
    if (op == "Slice") {
      return slice(index);
    }
    if (op == "Gather") {
      return gather(index);
    }
    // A Transpose reaches this point only when some reader still needs its output; if it moves
    // only extent-1 axes, reshape maps it as the view or alias its shapes allow.
    if (op == "Transpose" && only_regroups(index)) {
      return reshape(index);  // it moves only axes of extent 1: the elements keep their order
    }
    if (op == "Transpose" || op == "Unsqueeze" || op == "Squeeze") {
      return std::unexpected(
          format("a {} that moves data is mapped only as the head split and merge around "
                 "attention or inside a packed projection",
                 op));
    }
    if (op == "Softmax") {
      return std::unexpected(std::string("a softmax is mapped only inside attention"));
    }
    return std::unexpected(format("no pattern maps {}", op));
  }

  /// Whether nothing reads any result of `index` and none is a graph output.
  bool unread(std::size_t index) const {
    // An empty output name is ignored; a named one counts as unread only when no node lists it as
    // an input and it is no graph output.
    return std::ranges::all_of(node(index).outputs, [&](const std::string& output) {
      const Tensor* written = tensor(output);
      return output.empty() || ((written == nullptr || !written->graph_output) && !consumers_.contains(output));
    });
  }

  // Each output must be no graph output, not read as a value by any taken pattern's steps or
  // aliases, and read only by taken or folded nodes; an output with no readers passes that last
  // test.
  bool read_only_by_taken(std::size_t index) const {
    return std::ranges::all_of(node(index).outputs, [&](const std::string& output) {
      const Tensor* written = tensor(output);
      if (written != nullptr && written->graph_output) {
        return false;
      }
      const auto readers = consumers_.find(output);
      return !operands_.contains(output) &&
             (readers == consumers_.end() || std::ranges::all_of(readers->second, [&](std::size_t reader) {
                return taken_[reader] || model_.folded[reader];
              }));
    });
  }

  Attempt matmul(std::size_t index) const {
    const Node& n = node(index);
    for (const std::string& operand : n.inputs) {
      // Only operands of known shape are tested for rank here; an unknown shape is refused by
      // operand_problem inside single.
      if (const Shape* operand_shape = shape(operand); operand_shape != nullptr && operand_shape->size() < 2) {
        return std::unexpected(format("{} is a vector; a matrix product needs matrices", operand));
      }
    }
    return single(index, graph::OperationKind::gemm(), n.inputs);
  }

  Attempt gemm(std::size_t index) const {
    const Node& n = node(index);
    // Missing alpha and beta default to 1, as in ONNX Gemm; beta matters only when a bias input C
    // is present. Both are compared exactly, not with near.
    const double alpha = number_attribute(n, "alpha").value_or(1.0);
    const double beta = number_attribute(n, "beta").value_or(1.0);
    const bool has_bias = n.inputs.size() > 2 && !n.inputs[2].empty();
    if (alpha != 1.0) {
      return std::unexpected(format("alpha is {}; a matrix product is mapped with alpha 1 only", alpha));
    }
    if (has_bias && beta != 1.0) {
      return std::unexpected(format("beta is {}; a bias is mapped with beta 1 only", beta));
    }
    graph::GemmOptions options{integer_attribute(n, "transA", 0) != 0, integer_attribute(n, "transB", 0) != 0};
    std::vector<std::string> operands{n.inputs[0], n.inputs[1]};
    Draft draft;
    // A weight stored transposed is a constant: it is planned as its
    // transpose, which the compiler writes once, instead of as a product of
    // a transposed operand.
    for (auto [operand, flag] :
         {std::pair{&operands[0], &options.transpose_left}, std::pair{&operands[1], &options.transpose_right}}) {
      // Worked case: Gemm(X, W, b) with transB = 1 and W a constant [out, in] becomes gemm(X, W.T)
      // into Y.product and add(Y.product, b) into Y, with (W.T, W) recorded in transposed.
      const Shape* stored = shape(*operand);
      // Only a 2-D constant is renamed; a transposed runtime operand keeps its flag for the gemm
      // step.
      if (*flag && constant(*operand) != nullptr && stored != nullptr && stored->size() == 2) {
        draft.transposed.emplace_back(*operand + ".T", *operand);
        *operand += ".T";
        *flag = false;
      }
    }
    // The stored names are checked, not the .T names, since only the stored tensors exist in the
    // model; an empty optional bias is skipped.
    for (const std::string& operand : n.inputs) {
      if (auto problem = operand.empty() ? std::nullopt : operand_problem(operand)) {
        return std::unexpected(*problem);
      }
    }
    const std::string& output = n.outputs.front();
    // With a bias the product gets a name derived from the output, and the add writes the node's
    // own output.
    const std::string product = has_bias ? output + ".product" : output;
    draft.steps.push_back(Step{graph::OperationKind::gemm(options), operands, product});
    if (has_bias) {
      draft.steps.push_back(Step{graph::OperationKind::add(), {product, n.inputs[2]}, output});
    }
    return close(std::move(draft), index);
  }

  Attempt layer_norm(std::size_t index) const {
    const Node& n = node(index);
    const Shape* x = shape(n.inputs.front());
    const std::int64_t axis = integer_attribute(n, "axis", -1);
    if (x == nullptr) {
      return std::unexpected(format("the shape of {} is not known", n.inputs.front()));
    }
    // Only the last axis is accepted: for a rank-3 input, axis -1 or 2 passes and axis 1 is
    // refused.
    if (axis != -1 && axis != static_cast<std::int64_t>(x->size()) - 1) {
      return std::unexpected(format("it normalises from axis {}; a layer norm normalises the last axis only", axis));
    }
    // The scale is inputs[1]; a missing or empty bias input refuses the match.
    if (n.inputs.size() < 3 || n.inputs[2].empty()) {
      return std::unexpected(std::string("it has no bias; a layer norm is mapped with scale and bias"));
    }
    // Outputs 1 and 2 hold the statistics; the mapped step writes only output 0, so any reader of
    // them fails the match.
    for (std::size_t output = 1; output < n.outputs.size(); ++output) {
      if (!n.outputs[output].empty() && consumers_.contains(n.outputs[output])) {
        return std::unexpected(
            format("its statistic {} is read; only the normalised output is mapped", n.outputs[output]));
      }
    }
    return single(index, graph::OperationKind::layer_norm(), {n.inputs[0], n.inputs[1], n.inputs[2]});
  }

  /// Whether a ReduceMean keeps its axis and reduces exactly the last one.
  std::expected<void, std::string> reduces_last_axis(std::size_t index) const {
    const Node& n = node(index);
    const Shape* x = shape(n.inputs.front());
    std::vector<std::int64_t> axes;
    // Axes come from the attribute or, when it is absent, from a constant second input; with
    // neither the list stays empty and the check below fails.
    if (const auto* attribute = integers_attribute(n, "axes")) {
      axes = *attribute;
    } else if (n.inputs.size() > 1 && constant(n.inputs[1]) != nullptr) {
      for (const double axis : constant(n.inputs[1])->data) {
        axes.push_back(to_integer(axis));
      }
    }
    // keepdims defaults to 1 and must stay 1; for x [2, 16, 64], axes [-1] or [2] pass while axes
    // [1, 2] or keepdims 0 fail.
    if (x == nullptr || integer_attribute(n, "keepdims", 1) != 1 || axes.size() != 1 ||
        (axes.front() != -1 && axes.front() != static_cast<std::int64_t>(x->size()) - 1)) {
      std::string listed;
      for (const std::int64_t axis : axes) {
        listed += format("{}{}", listed.empty() ? "" : ", ", axis);
      }
      return std::unexpected(
          format("reduces over axes [{}], where a layer norm takes the mean over the last axis "
                 "alone, keeping it",
                 listed));
    }
    return {};
  }

  // Add(Mul(Div(Sub(x, ReduceMean(x)), Sqrt(Add(ReduceMean(Pow(Sub, 2)), eps))), gamma), beta)
  std::optional<Draft> decomposed_layer_norm(std::size_t root) {
    Draft draft;
    const auto constant_operand = [&](const std::string& name) { return constant(name) != nullptr; };
    // The chain is read backwards from the root: the constant operand of the final Add is beta,
    // and the other operand must come from the Mul whose constant operand is gamma.
    const auto beta = either(node(root), constant_operand);
    const auto scaled = beta ? producer(beta->second) : std::nullopt;
    if (!scaled || node(*scaled).op_type != "Mul") {
      return std::nullopt;
    }
    const auto gamma = either(node(*scaled), constant_operand);
    const auto divided = gamma ? produced_by(gamma->second, "Div") : std::nullopt;
    if (!divided) {
      return std::nullopt;
    }
    const Node& division = node(*divided);
    // The Div's numerator must be the centred x and its denominator the square root of variance
    // plus epsilon.
    const auto centred = produced_by(division.inputs[0], "Sub");
    const auto root_of = produced_by(division.inputs[1], "Sqrt");
    if (!centred || !root_of) {
      return std::nullopt;
    }
    const auto variance_plus = producer(node(*root_of).inputs.front());
    // Any one-element constant on either side of the Add is taken as epsilon.
    const auto epsilon =
        variance_plus && node(*variance_plus).op_type == "Add"
            ? either(node(*variance_plus), [&](const std::string& name) { return scalar(name).has_value(); })
            : std::nullopt;
    const auto variance = epsilon ? produced_by(epsilon->second, "ReduceMean") : std::nullopt;
    const auto squared = variance ? producer(node(*variance).inputs.front()) : std::nullopt;
    if (!squared) {
      return std::nullopt;
    }
    const Node& square = node(*squared);
    const std::string& centred_name = node(*centred).outputs.front();
    // The square may be Pow(centred, 2) or Mul(centred, centred); either way it must read the same
    // Sub output that the Div divides.
    const bool is_square = (square.op_type == "Pow" && square.inputs[0] == centred_name && scalar(square.inputs[1]) &&
                            near(*scalar(square.inputs[1]), 2.0)) ||
                           (square.op_type == "Mul" && square.inputs.size() == 2 && square.inputs[0] == centred_name &&
                            square.inputs[1] == centred_name);
    const Node& subtraction = node(*centred);
    const auto mean = produced_by(subtraction.inputs[1], "ReduceMean");
    // The mean subtracted must be taken over the very tensor it is subtracted from.
    if (!is_square || !mean || node(*mean).inputs.front() != subtraction.inputs[0]) {
      return std::nullopt;
    }
    // Once the structure is recognised, a reduction over the wrong axes leaves a reason on every
    // member, so each node reports why the written-out norm was not mapped instead of its generic
    // error.
    for (const std::size_t reduction : {*mean, *variance}) {
      if (auto last = reduces_last_axis(reduction); !last) {
        for (const std::size_t member :
             {*mean, *centred, *squared, *variance, *variance_plus, *root_of, *divided, *scaled, root}) {
          note(member, format("part of a layer norm written out, but its {} {}", node(reduction).name, last.error()));
        }
        return std::nullopt;
      }
    }
    const std::string& x = subtraction.inputs[0];
    if (operand_problem(x) || operand_problem(gamma->first) || operand_problem(beta->first)) {
      return std::nullopt;
    }
    // The root is added by close; the Sub output read by both the square and the Div stays inside
    // the draft, so close accepts it.
    draft.nodes = {*mean, *centred, *squared, *variance, *variance_plus, *root_of, *divided, *scaled};
    draft.steps.push_back(
        Step{graph::OperationKind::layer_norm(), {x, gamma->first, beta->first}, node(root).outputs.front()});
    auto closed = close(std::move(draft), root);
    return closed ? std::optional(std::move(*closed)) : std::nullopt;
  }

  /// For `one_plus` = Add(f(argument), 1) with f the op type `function`: the
  /// Add's producer chain {add, f} and f's input.
  std::optional<std::pair<std::vector<std::size_t>, std::string>> one_plus(const std::string& name,
                                                                           std::string_view function) const {
    // Example: for 1 + erf(a) written Add(Erf(a), 1), this gives {Add, Erf} and a; the 1 may be
    // either operand, within near's tolerance.
    const auto add = producer(name);
    if (!add) {
      return std::nullopt;
    }
    const auto inner = with_constant(*add, "Add", 1.0);
    const auto applied = inner ? produced_by(*inner, function) : std::nullopt;
    if (!applied) {
      return std::nullopt;
    }
    return std::pair{std::vector{*add, *applied}, node(*applied).inputs.front()};
  }

  /// The GELU formula ending at the Mul `root`: x · (1 + f(...)) · 0.5 in the
  /// orders exporters write, with f = erf(x / √2) or tanh(√(2/π)(x + 0.044715 x³)).
  std::optional<Draft> gelu_formula(std::size_t root) {
    // Erf is tried first; each attempt checks the whole chain, so a Tanh formula fails the Erf try
    // at one_plus and then matches on the second pass.
    for (const std::string_view function : {"Erf", "Tanh"}) {
      if (auto found = gelu_with(root, function)) {
        return found;
      }
    }
    return std::nullopt;
  }

  // Example: Mul(Mul(x, Add(Erf(Div(x, 1.4142135)), 1)), 0.5) matches with 0.5 on the whole
  // product, taking the inner Mul, Add, Erf and Div with the root.
  std::optional<Draft> gelu_with(std::size_t root, std::string_view function) {
    const Node& final_product = node(root);
    if (final_product.inputs.size() != 2) {
      return std::nullopt;
    }
    // The three places the factor 0.5 appears: on the whole product, on x,
    // or on the (1 + f) factor.
    struct Reading {
      std::string x;
      std::string one_plus;
      std::vector<std::size_t> nodes;
    };
    std::vector<Reading> readings;
    // First form: 0.5 on the whole product, root = Mul(Mul(a, b), 0.5); since either of a and b
    // may be x, both assignments are tried.
    if (const auto whole = with_constant(root, "Mul", 0.5); whole) {
      if (const auto inner = produced_by(*whole, "Mul")) {
        const Node& product = node(*inner);
        if (product.inputs.size() == 2) {
          readings.push_back({product.inputs[0], product.inputs[1], {*inner}});
          readings.push_back({product.inputs[1], product.inputs[0], {*inner}});
        }
      }
    }
    // Second form: one side of the root is Mul(y, 0.5); either y is x and the other side is 1 + f,
    // or y is 1 + f and the other side is x.
    for (std::size_t side = 0; side < 2; ++side) {
      const std::string& half_side = final_product.inputs[side];
      const std::string& other = final_product.inputs[1 - side];
      if (const auto half = producer(half_side)) {
        if (const auto halved = with_constant(*half, "Mul", 0.5)) {
          readings.push_back({*halved, other, {*half}});  // (0.5 x) · (1 + f)
          readings.push_back({other, *halved, {*half}});  // x · ((1 + f) · 0.5)
        }
      }
    }
    // Readings that fail a check are skipped; the first that closes wins, and one that close
    // rejects falls through to the next.
    for (const Reading& reading : readings) {
      const auto chain = one_plus(reading.one_plus, function);
      if (!chain) {
        continue;
      }
      const bool argument_fits =
          function == "Erf" ? erf_argument(chain->second, reading.x) : tanh_argument(chain->second, reading.x);
      if (!argument_fits || operand_problem(reading.x)) {
        continue;
      }
      Draft draft;
      draft.nodes.insert(reading.nodes.begin(), reading.nodes.end());
      draft.nodes.insert(chain->first.begin(), chain->first.end());
      // Adds the nodes of f's argument down to x, such as the Div of x / √2.
      collect_argument_nodes(chain->second, reading.x, draft.nodes);
      draft.steps.push_back(Step{graph::OperationKind::gelu(), {reading.x}, final_product.outputs.front()});
      if (auto closed = close(std::move(draft), root)) {
        return std::move(*closed);
      }
    }
    return std::nullopt;
  }

  // erf's argument: x / √2 or x · (1/√2).
  bool erf_argument(const std::string& argument, const std::string& x) const {
    const auto scaled = producer(argument);
    if (!scaled) {
      return false;
    }
    const auto divided = with_constant(*scaled, "Div", std::sqrt(2.0));
    const auto multiplied = with_constant(*scaled, "Mul", 1.0 / std::sqrt(2.0));
    // For the Div, x must be the numerator, so √2 / x is refused; for the Mul, 1/√2 may be either
    // operand.
    return (divided && *divided == x && node(*scaled).inputs[0] == x) || (multiplied && *multiplied == x);
  }

  // tanh's argument: √(2/π) · (x + 0.044715 · x³), x³ as Pow(x, 3).
  bool tanh_argument(const std::string& argument, const std::string& x) const {
    const auto scaled = producer(argument);
    // √(2/π) ≈ 0.7978846 may be either operand of the outer Mul; its other operand must be the Add
    // of x and the weighted cube.
    const auto sum_name = scaled ? with_constant(*scaled, "Mul", std::sqrt(2.0 / std::numbers::pi)) : std::nullopt;
    const auto sum = sum_name ? produced_by(*sum_name, "Add") : std::nullopt;
    if (!sum) {
      return false;
    }
    // either gives {x, other} when one operand of the Add is x; the other must be Mul(cube,
    // 0.044715) with cube = Pow(x, 3).
    const auto cubic = either(node(*sum), [&](const std::string& name) { return name == x; });
    const auto weighted = cubic ? producer(cubic->second) : std::nullopt;
    const auto cube_name = weighted ? with_constant(*weighted, "Mul", 0.044715) : std::nullopt;
    const auto cube = cube_name ? produced_by(*cube_name, "Pow") : std::nullopt;
    return cube && node(*cube).inputs[0] == x && scalar(node(*cube).inputs[1]) &&
           near(*scalar(node(*cube).inputs[1]), 3.0);
  }

  // The nodes between `argument` and x (found by the argument checks above).
  void collect_argument_nodes(const std::string& argument, const std::string& x, std::set<std::size_t>& nodes) const {
    // A depth-first walk from the argument that stops at x, skips constant inputs and adds each
    // takeable producer once; a producer already in the set is not walked again, and a taken or
    // folded one ends its branch. For tanh it collects the outer Mul, the Add, the 0.044715 Mul
    // and the Pow.
    std::vector<std::string> pending{argument};
    while (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      if (name == x) {
        continue;
      }
      const auto index = producer(name);
      if (!index || !nodes.insert(*index).second) {
        continue;
      }
      for (const std::string& input : node(*index).inputs) {
        if (constant(input) == nullptr) {
          pending.push_back(input);
        }
      }
    }
  }

  Attempt dropout(std::size_t index) const {
    const Node& n = node(index);
    // The optional third input is training_mode; when present it must be a constant 0, and when
    // absent the node is taken as inference. The ratio input is not read.
    if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
      const auto training = scalar(n.inputs[2]);
      if (!training || *training != 0) {
        return std::unexpected(std::string("a dropout in training mode is no inference"));
      }
    }
    return alias(index);
  }

  /// Whether the Transpose `index` keeps the order of the axes longer than 1,
  /// so that it changes the shape but not the order of the elements.
  bool only_regroups(std::size_t index) const {
    const Shape* from = shape(node(index).inputs.front());
    const auto* perm = integers_attribute(node(index), "perm");
    if (from == nullptr || perm == nullptr || perm->size() != from->size()) {
      return false;
    }
    // Only axes of extent above 1 must keep increasing order; extent-1 axes may move anywhere.
    // From [1, 8, 1, 64], perm [0, 2, 1, 3] visits the long axes 1 then 3 and passes; perm [0, 3,
    // 2, 1] visits 3 before 1 and fails.
    std::int64_t last = -1;
    for (const std::int64_t axis : *perm) {
      if (axis < 0 || axis >= static_cast<std::int64_t>(from->size())) {
        return false;
      }
      if ((*from)[static_cast<std::size_t>(axis)] != 1) {
        if (axis < last) {
          return false;
        }
        last = axis;
      }
    }
    return true;
  }

  /// A reshape that keeps the rank and moves one factor between two axes is
  /// a view; one that changes nothing forwards its input.
  Attempt reshape(std::size_t index) const {
    const Node& n = node(index);
    const Shape* from = shape(n.inputs.front());
    const Shape* to = shape(n.outputs.front());
    if (from == nullptr || to == nullptr) {
      return std::unexpected(std::string("its shapes are not known"));
    }
    // Equal static shapes make the reshape a plain alias.
    if (*from == *to) {
      return alias(index);
    }
    std::vector<std::size_t> changed;
    // Axes are compared by position; when the rank changes the list is not used.
    for (std::size_t axis = 0; axis < std::min(from->size(), to->size()); ++axis) {
      if ((*from)[axis] != (*to)[axis]) {
        changed.push_back(axis);
      }
    }
    if (from->size() == to->size() && changed.size() == 2) {
      const std::size_t a = changed[0];
      const std::size_t b = changed[1];
      // view_of shrinks `divided` by a whole factor that `multiplied` grows by: [2, 12, 64] to [2,
      // 3, 256] gives factor 4 from axis 1 to axis 2, and a regrouping Transpose of [1, 8, 1, 64]
      // to [1, 1, 8, 64] gives factor 8 from axis 1 to axis 2.
      const auto view_of = [&](std::size_t divided,
                               std::size_t multiplied) -> std::optional<graph::view::AxisFactorView> {
        const std::int64_t before = (*from)[divided];
        const std::int64_t after = (*to)[divided];
        // A zero target extent is refused before dividing, and an uneven division means no whole
        // factor exists.
        if (after == 0 || before % after != 0) {
          return std::nullopt;
        }
        const std::int64_t factor = before / after;
        // checked_product gives nothing on overflow, which never equals an extent, so an
        // overflowing product fails the comparison.
        if (factor > std::numeric_limits<std::uint32_t>::max() ||
            checked_product((*from)[multiplied], factor) != (*to)[multiplied]) {
          return std::nullopt;
        }
        return graph::view::AxisFactorView{divided, multiplied, static_cast<std::uint32_t>(factor), false};
      };
      auto view = view_of(a, b);
      // The factor may move either way between the two axes, so the reverse direction is tried
      // when the first fails.
      if (!view) {
        view = view_of(b, a);
      }
      if (view) {
        return single(index, graph::OperationKind::view(*view), {n.inputs.front()});
      }
    }
    return std::unexpected(
        format("it reshapes {} to {}; a view keeps the rank and moves one factor between two "
               "axes",
               shape_text(*from), shape_text(*to)));
  }

  /// Slices of one axis: `Split` into its outputs.
  Attempt split(std::size_t index) const {
    const Node& n = node(index);
    const Shape* from = shape(n.inputs.front());
    if (from == nullptr) {
      return std::unexpected(std::string("its shapes are not known"));
    }
    // axis defaults to 0 and may count from the end.
    const auto axis = normal_axis(integer_attribute(n, "axis", 0), from->size());
    if (!axis) {
      return std::unexpected(std::string("its axis lies outside its input"));
    }
    Draft draft;
    std::int64_t start = 0;
    // Each output takes the next run of the axis: parts of extents 64, 64 and 128 start at 0, 64
    // and 128. start advances even for parts given no step, so later slices stay aligned.
    for (const std::string& output : n.outputs) {
      const Shape* part = shape(output);
      if (part == nullptr || part->size() != from->size()) {
        return std::unexpected(format("the shape of {} is not known", output));
      }
      const std::int64_t length = (*part)[*axis];
      // Only parts that are read get a slice step; an unread or zero-length part gets none.
      if (!output.empty() && length > 0 && consumers_.contains(output)) {
        draft.steps.push_back(Step{graph::OperationKind::slice(graph::AxisSlice{
                                       *axis, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)}),
                                   {n.inputs.front()},
                                   output});
      }
      start += length;
    }
    // The source is checked after the loop, so an unknown part shape is reported before a
    // non-float input.
    if (auto problem = operand_problem(n.inputs.front())) {
      return std::unexpected(*problem);
    }
    return close(std::move(draft), index);
  }

  /// A `Slice` of one axis with step 1 is a slice; its output's shape gives
  /// the length, its start the first element.
  Attempt slice(std::size_t index) const {
    const Node& n = node(index);
    const Shape* from = shape(n.inputs.front());
    const Shape* to = shape(n.outputs.front());
    const Values* starts = n.inputs.size() > 1 ? constant(n.inputs[1]) : nullptr;
    const Values* axes = n.inputs.size() > 3 && !n.inputs[3].empty() ? constant(n.inputs[3]) : nullptr;
    const Values* steps = n.inputs.size() > 4 && !n.inputs[4].empty() ? constant(n.inputs[4]) : nullptr;
    // Starts must be a one-element constant; axes and steps are optional but must be constants
    // when given. Ends are never read, since the output's static shape already gives the length.
    if (from == nullptr || to == nullptr || from->size() != to->size() || starts == nullptr ||
        starts->data.size() != 1 || (n.inputs.size() > 3 && !n.inputs[3].empty() && axes == nullptr) ||
        (n.inputs.size() > 4 && !n.inputs[4].empty() && steps == nullptr)) {
      return std::unexpected(std::string("its bounds are not constants of one axis"));
    }
    // Without axes the slice runs along axis 0; only the first axis value is read.
    const auto axis = normal_axis(axes != nullptr ? to_integer(axes->data.front()) : 0, from->size());
    if (!axis || (steps != nullptr && steps->data.front() != 1)) {
      return std::unexpected(std::string("it is not a contiguous range of one axis"));
    }
    const auto extent = static_cast<double>((*from)[*axis]);
    const double raw = starts->data.front();
    // A negative start counts from the end and the result is clamped to the axis: on an extent of
    // 10, a start of -4 gives 6 and a start of 15 gives 10.
    const auto start = static_cast<std::int64_t>(std::clamp(raw < 0 ? raw + extent : raw, 0.0, extent));
    const std::int64_t length = (*to)[*axis];
    // The length is the output's extent on the axis; a zero extent selects nothing and is refused.
    if (length <= 0) {
      return std::unexpected(std::string("it selects nothing"));
    }
    return single(index,
                  graph::OperationKind::slice(
                      graph::AxisSlice{*axis, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)}),
                  {n.inputs.front()});
  }

  /// A `Gather` of a constant index from a rearrangement of a tensor (the
  /// `Reshape`/`Unsqueeze`/`Transpose`/`Squeeze` chain of a packed
  /// projection) is a slice of that tensor when every element it picks lies
  /// where the slice would find it: checked element by element.
  Attempt gather(std::size_t index) const {
    const Node& n = node(index);
    const auto picked = scalar(n.inputs[1]);
    // The index must be a one-element constant of rank 0 or 1; an index known only at run time
    // cannot be a static slice.
    if (!picked || constant(n.inputs[1])->dims.size() > 1) {
      return std::unexpected(
          std::string("an embedding lookup (a Gather of indices known only at run time) runs on the host"));
    }
    std::vector<std::size_t> chain;
    std::string source = n.inputs[0];
    // Walks back through takeable rearrangements to the first tensor that is none; that tensor is
    // the slice's source, and the chain's nodes are not claimed here.
    while (const auto step = producer(source)) {
      const std::string_view op = node(*step).op_type;
      if (op != "Reshape" && op != "Unsqueeze" && op != "Squeeze" && op != "Transpose") {
        break;
      }
      chain.push_back(*step);
      source = node(*step).inputs.front();
    }
    const Shape* source_shape = shape(source);
    if (source_shape == nullptr) {
      return std::unexpected(std::string("its shapes are not known"));
    }
    const std::size_t count = bounded_count(*source_shape);
    // The trace keeps a double per element, so sources above 2^24 elements are refused.
    if (count > traced_elements) {
      return std::unexpected(std::string("its input is too large to check as a slice"));
    }
    // Trace where every element comes from through the chain, then the Gather.
    Values traced{*source_shape, std::vector<double>(count)};
    for (std::size_t i = 0; i < count; ++i) {
      traced.data[i] = static_cast<double>(i);
    }
    // The chain was collected from the Gather backwards, so it is replayed in reverse, from the
    // source forward.
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
      const Shape* out = shape(node(*step).outputs.front());
      if (out == nullptr) {
        return std::unexpected(std::string("its shapes are not known"));
      }
      if (node(*step).op_type == "Transpose") {
        const auto* perm = integers_attribute(node(*step), "perm");
        auto moved = perm != nullptr ? transposed(traced, *perm) : std::nullopt;
        if (!moved) {
          return std::unexpected(std::string("a transpose of its chain has no permutation"));
        }
        traced = std::move(*moved);
      } else {
        // Reshape, Squeeze and Unsqueeze keep row-major order, so only the dims change, provided
        // the element count agrees.
        if (bounded_count(*out) != traced.data.size()) {
          return std::unexpected(std::string("its chain's shapes do not hold its elements"));
        }
        traced.dims = *out;  // the others keep the element order
      }
    }
    const Shape* out = shape(n.outputs.front());
    const auto axis = normal_axis(integer_attribute(n, "axis", 0), traced.dims.size());
    if (out == nullptr || !axis) {
      return std::unexpected(std::string("its shapes are not known"));
    }
    // Worked case: source [1, 2, 6], Reshape [1, 2, 3, 2], Transpose perm [2, 0, 1, 3] to [3, 1,
    // 2, 2], Gather index 1 on axis 0 to [1, 2, 2]: the picks are 2, 3, 8 and 9, the slice of
    // source axis 2 from 2 of length 2.
    const auto slice = as_slice(traced, *axis, to_integer(*picked), *source_shape, *out);
    if (!slice) {
      return std::unexpected(std::string("the elements it picks are no contiguous range of one axis of ") + source);
    }
    // The slice reads the source itself; the chain's nodes are then read only by this taken Gather
    // and are dropped when the loop reaches them, unless something else reads them.
    return single(index, graph::OperationKind::slice(*slice), {source});
  }

  static std::optional<Values> transposed(const Values& values, const std::vector<std::int64_t>& perm) {
    if (perm.size() != values.dims.size()) {
      return std::nullopt;
    }
    Values result{std::vector<std::int64_t>(perm.size()), std::vector<double>(values.data.size())};
    // Output axis a takes the extent of input axis perm[a]; any entry outside [0, rank) refuses
    // the permutation.
    for (std::size_t axis = 0; axis < perm.size(); ++axis) {
      if (perm[axis] < 0 || static_cast<std::size_t>(perm[axis]) >= perm.size()) {
        return std::nullopt;
      }
      result.dims[axis] = values.dims[static_cast<std::size_t>(perm[axis])];
    }
    const auto in_strides = strides_of(values.dims);
    const auto out_strides = strides_of(result.dims);
    // Each output element is split into coordinates by the output strides and re-summed with the
    // input stride of the axis it came from: dims [2, 3] with perm [1, 0] give output element 1,
    // at (0, 1), from input element 3.
    for (std::size_t flat = 0; flat < result.data.size(); ++flat) {
      std::size_t source = 0;
      for (std::size_t axis = 0; axis < perm.size(); ++axis) {
        const std::size_t coordinate = flat / out_strides[axis] % static_cast<std::size_t>(result.dims[axis]);
        source += coordinate * in_strides[static_cast<std::size_t>(perm[axis])];
      }
      result.data[flat] = values.data[source];
    }
    return result;
  }

  /// The slice of `source` that gathering index `picked` of `axis` from
  /// `traced` (source element numbers) amounts to, when it is one.
  static std::optional<graph::AxisSlice> as_slice(const Values& traced, std::size_t axis, std::int64_t picked,
                                                  const Shape& source, const Shape& out) {
    const std::int64_t extent = traced.dims[axis];
    // A negative index counts from the end of the gathered axis.
    const std::int64_t at = picked < 0 ? picked + extent : picked;
    // The Gather's output must have the source's rank, so the chain has to add the axis a rank-0
    // index removes.
    if (at < 0 || at >= extent || out.size() != source.size() || traced.data.empty()) {
      return std::nullopt;
    }
    std::optional<std::size_t> sliced;
    // Exactly one axis may differ between source and output; it is the sliced axis, and no
    // differing axis at all is refused.
    for (std::size_t a = 0; a < source.size(); ++a) {
      if (source[a] != out[a]) {
        if (sliced) {
          return std::nullopt;
        }
        sliced = a;
      }
    }
    if (!sliced) {
      return std::nullopt;
    }
    // The picked elements, in order: those of index `at` on `axis`.
    std::size_t inner = 1;
    for (std::size_t a = axis + 1; a < traced.dims.size(); ++a) {
      inner *= static_cast<std::size_t>(traced.dims[a]);
    }
    const std::size_t outer = traced.data.size() / (inner * static_cast<std::size_t>(extent));
    std::vector<std::size_t> picks;
    picks.reserve(outer * inner);
    for (std::size_t o = 0; o < outer; ++o) {
      for (std::size_t i = 0; i < inner; ++i) {
        picks.push_back(static_cast<std::size_t>(
            traced.data[(o * static_cast<std::size_t>(extent) + static_cast<std::size_t>(at)) * inner + i]));
      }
    }
    std::size_t out_elements = 1;
    for (const std::int64_t dim : out) {
      out_elements *= static_cast<std::size_t>(dim);
    }
    // The picks must fill the output exactly.
    if (picks.size() != out_elements || picks.empty()) {
      return std::nullopt;
    }
    // Source coordinates of the first pick give the start; every pick must
    // then be the source element at the out coordinate shifted by it.
    std::size_t source_inner = 1;
    for (std::size_t a = *sliced + 1; a < source.size(); ++a) {
      source_inner *= static_cast<std::size_t>(source[a]);
    }
    // The first pick's coordinate on the sliced axis is the start: pick 2 in source [1, 2, 6],
    // with source_inner 1, gives 2 % 6 = 2.
    const std::size_t start =
        picks.empty() ? 0 : picks.front() / source_inner % static_cast<std::size_t>(source[*sliced]);
    const auto out_strides = strides_of(out);
    const auto source_strides = strides_of(source);
    // Each pick must equal the source element at its output coordinates shifted by start on the
    // sliced axis; any mismatch means the picks are no contiguous range.
    for (std::size_t flat = 0; flat < picks.size(); ++flat) {
      std::size_t expected = 0;
      for (std::size_t a = 0; a < out.size(); ++a) {
        const std::size_t coordinate = flat / out_strides[a] % static_cast<std::size_t>(out[a]);
        expected += (coordinate + (a == *sliced ? start : 0)) * source_strides[a];
      }
      if (picks[flat] != expected) {
        return std::nullopt;
      }
    }
    return graph::AxisSlice{*sliced, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(out[*sliced])};
  }

  // -- Attention -------------------------------------------------------------

  /// A head split: Transpose(perm [0,2,1,3]) of Reshape(x, [B, S, H, D]) of a
  /// rank-3 x [B, S, H·D]; for the key, the transpose may be [0,2,3,1], or
  /// [0,2,1,3] followed by [0,1,3,2]. Gives x, H and the nodes.
  struct HeadSplit {
    std::string x;
    // The extent of the Reshape's third axis, between 1 and the largest uint32.
    std::int64_t heads = 0;
    std::vector<std::size_t> nodes;
    std::string last;  ///< the tensor the split ends in (names the view)
  };

  std::optional<HeadSplit> head_split(const std::string& name, bool key) const {
    auto last = producer(name);
    if (!last || node(*last).op_type != "Transpose") {
      return std::nullopt;
    }
    std::vector<std::size_t> nodes{*last};
    const std::vector<std::int64_t> split{0, 2, 1, 3};
    const auto perm_of = [&](std::size_t index) {
      const auto* perm = integers_attribute(node(index), "perm");
      return perm != nullptr ? *perm : std::vector<std::int64_t>{};
    };
    std::size_t transpose = *last;
    // For a key, perm [0, 1, 3, 2] is only the second half of the two-Transpose form; the
    // Transpose before it must have perm [0, 2, 1, 3].
    if (key && perm_of(*last) == std::vector<std::int64_t>{0, 1, 3, 2}) {
      const auto before = produced_by(node(*last).inputs.front(), "Transpose");
      if (!before || perm_of(*before) != split) {
        return std::nullopt;
      }
      transpose = *before;
      nodes.push_back(transpose);
    } else if (perm_of(*last) != (key ? std::vector<std::int64_t>{0, 2, 3, 1} : split)) {
      return std::nullopt;
    }
    const auto reshape = produced_by(node(transpose).inputs.front(), "Reshape");
    if (!reshape) {
      return std::nullopt;
    }
    nodes.push_back(*reshape);
    const std::string& x = node(*reshape).inputs.front();
    const Shape* from = shape(x);
    const Shape* to = shape(node(*reshape).outputs.front());
    // x [B, S, E] must be reshaped to [B, S, H, D] with H · D = E: x [1, 16, 64] to [1, 16, 4, 16]
    // gives 4 heads. An overflowing product yields nothing and fails the comparison.
    if (from == nullptr || to == nullptr || from->size() != 3 || to->size() != 4 || (*to)[0] != (*from)[0] ||
        (*to)[1] != (*from)[1] || checked_product((*to)[2], (*to)[3]) != (*from)[2] || (*to)[2] <= 0 ||
        (*to)[2] > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    return HeadSplit{x, (*to)[2], std::move(nodes), name};
  }

  /// An optional scale by a scalar constant: Mul(t, c) or Div(t, c).
  /// Gives the tensor scaled, the factor and the node, or the tensor itself.
  std::tuple<std::string, double, std::optional<std::size_t>> unscaled(const std::string& name) const {
    const auto index = producer(name);
    if (index && (node(*index).op_type == "Mul" || node(*index).op_type == "Div")) {
      const Node& n = node(*index);
      const auto factor = either(n, [&](const std::string& operand) { return scalar(operand).has_value(); });
      // A Mul takes the constant on either side, a Div only when the constant is the divisor,
      // since c / t is no scale of t.
      if (factor && (n.op_type == "Mul" || factor->first == n.inputs[1])) {
        const double value = *scalar(factor->first);
        // A zero factor is left as no scale. Div(q, 8) gives factor 0.125.
        if (value != 0) {
          return {factor->second, n.op_type == "Mul" ? value : 1.0 / value, index};
        }
      }
    }
    return {name, 1.0, std::nullopt};
  }

  /// Whether `values` is [.., S, S] (leading extents 1) with `keep(i, j)`
  /// true exactly where a causal mask lets a score through.
  static bool causal_pattern(const Values& values, std::int64_t length, const std::function<bool(double, bool)>& fits) {
    // Leading extents must all be 1; element (i, j) sits at i · S + j and is kept when j ≤ i, so
    // for S = 3 the kept cells are the lower triangle with its diagonal.
    const auto& dims = values.dims;
    if (dims.size() < 2 || dims[dims.size() - 1] != length || dims[dims.size() - 2] != length ||
        std::any_of(dims.begin(), dims.end() - 2, [](std::int64_t dim) { return dim != 1; })) {
      return false;
    }
    for (std::int64_t i = 0; i < length; ++i) {
      for (std::int64_t j = 0; j < length; ++j) {
        if (!fits(values.data[static_cast<std::size_t>(i * length + j)], j <= i)) {
          return false;
        }
      }
    }
    return true;
  }

  /// An optional causal mask on the scores: Where(tril, s, -inf),
  /// Where(triu, -inf, s) or Add(s, mask of 0 and -inf). Gives the scores
  /// before it and the node, or an error when a mask is there but not causal.
  std::expected<std::pair<std::string, std::optional<std::size_t>>, std::string> unmasked(const std::string& name,
                                                                                          std::int64_t length) const {
    const auto index = producer(name);
    // Scores with no takeable producer have no mask to strip.
    if (!index) {
      return std::pair{name, std::optional<std::size_t>{}};
    }
    const Node& n = node(*index);
    if (n.op_type == "Where" && n.inputs.size() == 3) {
      const Values* condition = constant(n.inputs[0]);
      // Scores in inputs[1] need a condition nonzero exactly where kept, as a lower triangle;
      // scores in inputs[2] need it nonzero exactly where masked. The other branch must be one
      // value of at most -1e4, and the scores must be no constant.
      for (const std::size_t scores : {std::size_t{1}, std::size_t{2}}) {
        const auto fill = scalar(n.inputs[3 - scores]);
        const bool keep_where_true = scores == 1;
        if (condition != nullptr && fill && masks_out(*fill) && constant(n.inputs[scores]) == nullptr &&
            causal_pattern(*condition, length,
                           [&](double value, bool keep) { return (value != 0) == (keep == keep_where_true); })) {
          return std::pair{n.inputs[scores], index};
        }
      }
      // A Where that fits neither form is an error rather than no mask, so attention is refused
      // with this reason.
      return std::unexpected(std::string("its mask is not a causal constant"));
    }
    if (n.op_type == "Add") {
      // The first constant operand of the Add is taken as the mask; an Add of two runtime tensors
      // is left alone as no mask.
      const auto mask = either(n, [&](const std::string& operand) { return constant(operand) != nullptr; });
      if (!mask) {
        return std::pair{name, std::optional<std::size_t>{}};
      }
      if (causal_pattern(*constant(mask->first), length,
                         [](double value, bool keep) { return keep ? value == 0 : masks_out(value); })) {
        return std::pair{mask->second, index};
      }
      return std::unexpected(std::string("its mask is not a causal constant"));
    }
    // Any other producer is no mask, so its output is taken as the scores.
    return std::pair{name, std::optional<std::size_t>{}};
  }

  /// Attention ending at the head-merge Reshape `root`:
  /// Reshape(Transpose[0,2,1,3](MatMul(Softmax(mask(scale(MatMul(q, kᵀ)))), v))).
  std::optional<Draft> attention(std::size_t root) {
    const Node& merge = node(root);
    // The pattern is read backwards from the head merge: Transpose [0, 2, 1, 3], the MatMul of
    // probabilities and values, then the Softmax on that MatMul's first input.
    const auto merged = produced_by(merge.inputs.front(), "Transpose");
    const auto* merge_perm = merged ? integers_attribute(node(*merged), "perm") : nullptr;
    if (merge_perm == nullptr || *merge_perm != std::vector<std::int64_t>{0, 2, 1, 3}) {
      return std::nullopt;
    }
    const auto weighted = produced_by(node(*merged).inputs.front(), "MatMul");
    const auto softmax = weighted ? produced_by(node(*weighted).inputs[0], "Softmax") : std::nullopt;
    if (!softmax) {
      return std::nullopt;
    }
    const Shape* scores_shape = shape(node(*softmax).inputs.front());
    const std::int64_t softmax_axis = integer_attribute(node(*softmax), "axis", -1);
    if (scores_shape == nullptr || scores_shape->size() != 4) {
      return std::nullopt;
    }
    // A recognised structure with a softmax over another axis notes the reason on these four
    // nodes, so each reports it when it stays unmapped.
    if (softmax_axis != -1 && softmax_axis != 3) {
      const std::string reason =
          format("part of attention, but its softmax is over axis {}, not the last one", softmax_axis);
      for (const std::size_t member : {*softmax, *weighted, *merged, root}) {
        note(member, reason);
      }
      return std::nullopt;
    }
    // S is the last extent of the scores, which a causal mask must match.
    const std::int64_t length = (*scores_shape)[3];
    const auto masked = unmasked(node(*softmax).inputs.front(), length);
    if (!masked) {
      // unmasked fails only after it has found a producer, so the dereference here always has a
      // value.
      note(*producer(node(*softmax).inputs.front()), "part of attention, but " + masked.error());
      return std::nullopt;
    }
    // Scale factors may sit on the scores, the query and the key; each is peeled off separately,
    // and their product is the attention scale.
    const auto [scores, score_scale, score_scaler] = unscaled(masked->first);
    const auto product = produced_by(scores, "MatMul");
    if (!product) {
      return std::nullopt;
    }
    const auto [query_heads, query_scale, query_scaler] = unscaled(node(*product).inputs[0]);
    const auto [key_heads, key_scale, key_scaler] = unscaled(node(*product).inputs[1]);
    const auto query = head_split(query_heads, false);
    const auto key = head_split(key_heads, true);
    const auto value = head_split(node(*weighted).inputs[1], false);
    const Shape* merged_shape = shape(merge.outputs.front());
    // All three head splits must give the same H, and the merged output must have the query
    // input's [B, S, E] shape.
    if (!query || !key || !value || query->heads != key->heads || query->heads != value->heads ||
        merged_shape == nullptr || shape(query->x) == nullptr || *merged_shape != *shape(query->x)) {
      return std::nullopt;
    }
    const double scale = score_scale * query_scale * key_scale;
    const std::int64_t width = (*shape(query->x))[2] / query->heads;
    graph::AttentionOptions options;
    options.causal = masked->second.has_value();
    // Example: E = 64 and H = 4 give width 16; a Div of the scores by 4 gives scale 0.25 = 1/√16,
    // which becomes inverse_sqrt_query_width(), while any other value becomes a fixed float
    // factor.
    options.scale = near(scale, 1.0 / std::sqrt(static_cast<double>(width)))
                        ? graph::AttentionScale::inverse_sqrt_query_width()
                        : graph::AttentionScale::fixed(static_cast<float>(scale));
    // A causal mask needs square scores: the query length on axis 2 must equal S.
    if (options.causal && (*scores_shape)[2] != length) {
      return std::nullopt;
    }
    for (const std::string* operand : {&query->x, &key->x, &value->x}) {
      if (operand_problem(*operand)) {
        return std::nullopt;
      }
    }
    Draft draft;
    for (const HeadSplit* split : {&*query, &*key, &*value}) {
      draft.nodes.insert(split->nodes.begin(), split->nodes.end());
    }
    // The scalers and the mask node are optional and join the draft only when present.
    for (const auto& member : {query_scaler, key_scaler, score_scaler, masked->second}) {
      if (member) {
        draft.nodes.insert(*member);
      }
    }
    draft.nodes.insert({*product, *softmax, *weighted, *merged});
    const auto heads = static_cast<std::uint32_t>(query->heads);
    // The field order is that of reshape's view_of: axis 2 divided by H and axis 0 multiplied by
    // it; each input x gets one such view into the tensor its head split ends in.
    const graph::view::AxisFactorView split{2, 0, heads, false};
    for (const HeadSplit* part : {&*query, &*key, &*value}) {
      draft.steps.push_back(Step{graph::OperationKind::view(split), {part->x}, part->last});
    }
    // Flash attention writes the weighted MatMul's output name, and the last view writes the
    // Reshape's output, so the tensors between keep their model names.
    const std::string& attended = node(*weighted).outputs.front();
    draft.steps.push_back(
        Step{graph::OperationKind::flash_attention(options), {query->last, key->last, value->last}, attended});
    draft.steps.push_back(Step{
        graph::OperationKind::view(graph::view::AxisFactorView{2, 0, heads, true}), {attended}, merge.outputs.front()});
    auto closed = close(std::move(draft), root);
    return closed ? std::optional(std::move(*closed)) : std::nullopt;
  }

  // Borrowed: the Matcher must not outlive the model it was built from.
  const Loaded& model_;
  // Per node: claimed by a pattern found so far in this pass.
  std::vector<bool> taken_;
  std::map<std::string, std::size_t, std::less<>> producer_;
  std::map<std::string, std::set<std::size_t>, std::less<>> consumers_;
  // The first reason noted per node by a larger pattern that recognised it; run prefers it over
  // the node's own error.
  std::map<std::size_t, std::string> notes_;
  // The reason for each node left unmapped, moved out into the Matching at the end of run.
  std::map<std::size_t, std::string> unmapped_;
  std::set<std::string, std::less<>> operands_;  ///< tensors the taken patterns read as values
};

}  // namespace

// Each call builds a fresh Matcher, since run leaves nodes taken and moves its reasons out.
Matching match_patterns(const Loaded& loaded) { return Matcher(loaded).run(); }

}  // namespace vexa_codegen::onnx::detail
