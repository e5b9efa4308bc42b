/*
 * Reads a plan request from its JSON document into a PlanRequest: the graph built operation by
 * operation, its inputs and outputs with their formats, the pipeline settings and the search
 * limits. RequestReader walks the document in a fixed order; each step returns a Checked or a
 * Result, and the first fault ends the read with an InputError that carries a JSON pointer to the
 * member at fault. While reading, by_name_ maps names to graph values, and places records where in
 * the document each value, operation and output was given. locate later uses those places to point
 * a search error back at the part of the request that caused it.
 */
#include "request.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "formats.hpp"
#include "request_reader.hpp"
#include "text_forms.hpp"

namespace vexa_plan {

using graph::ValueId;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;
using vexa_codegen::support::quote;

// Both flags default to false when they are absent. If either read fails, first_fault yields an
// error and it is returned.
Result<graph::GemmOptions> read_gemm_options(const Node& object) {
  const auto transpose_left = optional_bool(object, "transpose_left", false);
  const auto transpose_right = optional_bool(object, "transpose_right", false);
  if (auto fault = first_fault(transpose_left, transpose_right)) {
    return std::unexpected(*fault);
  }
  return graph::GemmOptions{*transpose_left, *transpose_right};
}

// Joins the names with ", ", with no separator before the first; an empty span gives an empty
// string. Example: {"gemm", "gelu"} gives "gemm, gelu".
std::string list_names(std::span<const std::string_view> names) {
  std::string text;
  for (const auto name : names) {
    text += text.empty() ? "" : ", ";
    text += name;
  }
  return text;
}

// The root may hold only the six listed members. description is checked to be a string but is not
// stored here. pipeline is required before any step runs, because every step in the table below is
// called with it.
Result<PlanRequest> RequestReader::read() {
  if (auto object = expect_object(root_, {"description", "inputs", "operations", "outputs", "pipeline", "limits"});
      !object) {
    return std::unexpected(object.error());
  }
  if (const auto description = root_.find("description")) {
    if (auto text = read_string(*description); !text) {
      return std::unexpected(text.error());
    }
  }
  const auto pipeline = required(root_, "pipeline");
  if (!pipeline) {
    return std::unexpected(pipeline.error());
  }
  // In this order each step finds what it needs: the tile count gives the
  // default layouts, and the graph defines the names that the pipeline
  // settings and the outputs refer to.
  for (const auto step : {&RequestReader::read_tiles, &RequestReader::read_inputs, &RequestReader::read_operations,
                          &RequestReader::read_settings, &RequestReader::read_input_formats,
                          &RequestReader::read_gemm_constraints, &RequestReader::read_catalogue}) {
    // Each step is a member-function pointer called on this reader. The first step that fails ends
    // the read, and the steps after it are not tried.
    if (auto done = (this->*step)(*pipeline); !done) {
      return std::unexpected(done.error());
    }
  }
  // Outputs and limits are read only once the graph is complete: outputs name values that the
  // operations define, and the usual limits depend on the operation count.
  if (auto done = read_outputs(); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = read_limits(); !done) {
    return std::unexpected(done.error());
  }
  // request_ is moved out, so after this the reader's own copy is left moved-from.
  return std::move(request_);
}

// The pipeline node is ignored, because inputs are read from the root. A missing inputs member is
// not an error, since an input can also be given as an operation of kind input. Each entry may
// hold only name, shape and parameter.
Checked RequestReader::read_inputs(const Node&) {
  const auto inputs = root_.find("inputs");
  if (!inputs) {
    return {};
  }
  if (auto is_array = expect_array(*inputs); !is_array) {
    return is_array;
  }
  for (std::size_t i = 0; i < inputs->json().size(); ++i) {
    const Node entry = inputs->element(i);
    if (auto object = expect_object(entry, {"name", "shape", "parameter"}); !object) {
      return object;
    }
    if (auto added = add_input(entry); !added) {
      return added;
    }
  }
  return {};
}

// An input may have an empty name; the graph builder then refuses it in its own words. parameter
// defaults to false. A refusal by the builder is reported at the entry's name member.
Checked RequestReader::add_input(const Node& entry) {
  const auto name = new_name(entry, /*may_be_empty=*/true);
  if (!name) {
    return std::unexpected(name.error());
  }
  const auto shape_node = required(entry, "shape");
  if (!shape_node) {
    return std::unexpected(shape_node.error());
  }
  const auto shape = read_shape(*shape_node);
  if (!shape) {
    return std::unexpected(shape.error());
  }
  const auto parameter = optional_bool(entry, "parameter", false);
  if (!parameter) {
    return std::unexpected(parameter.error());
  }
  const auto value = request_.graph.input(*name, *parameter, *shape);
  if (!value) {
    return std::unexpected(InputError{entry.pointer() + "/name", graph::message(value.error())});
  }
  define(*name, *value, entry);
  return {};
}

// Unlike inputs, operations is required. Entries are added in document order, so an operation can
// refer only to values that are defined earlier in the document.
Checked RequestReader::read_operations(const Node&) {
  const auto operations = required(root_, "operations");
  if (!operations) {
    return std::unexpected(operations.error());
  }
  if (auto is_array = expect_array(*operations); !is_array) {
    return is_array;
  }
  for (std::size_t i = 0; i < operations->json().size(); ++i) {
    if (auto added = add_operation(operations->element(i)); !added) {
      return added;
    }
  }
  return {};
}

// The table gives, for each kind, the members an entry of that kind may hold and the reader method
// that builds it. An input has no builder and goes through add_input, so inputs may be mixed in
// among operations. An unknown kind is refused with the list of all eight kinds.
Checked RequestReader::add_operation(const Node& entry) {
  if (!entry.json().is_object()) {
    return std::unexpected(entry.expected("an object"));
  }
  const auto kind_node = required(entry, "kind");
  if (!kind_node) {
    return std::unexpected(kind_node.error());
  }
  const auto kind = read_string(*kind_node);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  using Build = Result<ValueId> (RequestReader::*)(const Node&);
  struct Kind {
    std::string_view name;
    std::vector<std::string_view> fields;
    Build build;
  };
  static const std::array<Kind, 8> kinds{{
      {"input", {"kind", "name", "shape", "parameter"}, nullptr},
      {"gemm", {"kind", "name", "left", "right", "transpose_left", "transpose_right"}, &RequestReader::gemm},
      {"gelu", {"kind", "name", "x"}, &RequestReader::gelu},
      {"layer_norm", {"kind", "name", "x", "scale", "bias"}, &RequestReader::layer_norm},
      {"add", {"kind", "name", "left", "right"}, &RequestReader::add},
      {"view", {"kind", "name", "x", "split_axis", "merge_axis", "factor", "reversed"}, &RequestReader::view},
      {"slice", {"kind", "name", "x", "axis", "start", "length"}, &RequestReader::slice},
      {"flash_attention",
       {"kind", "name", "query", "key", "value", "causal", "scale"},
       &RequestReader::flash_attention},
  }};
  const auto found = std::ranges::find(kinds, std::string_view(*kind), &Kind::name);
  if (found == kinds.end()) {
    std::vector<std::string_view> names;
    for (const auto& known : kinds) {
      names.push_back(known.name);
    }
    return std::unexpected(
        kind_node->fault("unknown operation kind " + quote(*kind) + "; expected one of: " + list_names(names)));
  }
  // The allowed members are checked before the name, so a misspelt member is reported ahead of any
  // other fault in the entry.
  if (auto object = expect_object(entry, found->fields); !object) {
    return object;
  }
  if (found->build == nullptr) {
    return add_input(entry);
  }
  // The name is read and checked before anything is built, so a duplicate name is refused without
  // adding an operation to the graph.
  const auto name = new_name(entry, /*may_be_empty=*/false);
  if (!name) {
    return std::unexpected(name.error());
  }
  const auto result = (this->*found->build)(entry);
  if (!result) {
    return std::unexpected(result.error());
  }
  // The operation just built is the last one in the graph, so its number is mapped to the entry's
  // pointer; locate later uses this mapping for an unsupported operation. define runs only after
  // building, so an operation cannot use its own name as an operand.
  request_.places.operations.insert_or_assign(request_.graph.operations().back().id.number, entry.pointer());
  define(*name, *result, entry);
  return {};
}

// A graph builder error becomes an input fault at the whole entry, carrying the builder's message.
Result<ValueId> RequestReader::built(const Node& entry, std::expected<ValueId, graph::GraphError> result) {
  if (!result) {
    return std::unexpected(entry.fault(graph::message(result.error())));
  }
  return *result;
}

// Each key is read in turn as a value name. The first missing member or unknown name stops the
// read. Example: for {"left", "right"}, if right names a value that has not been defined, the
// fault points at right and lists the values defined so far.
template <std::size_t N>
Result<std::array<ValueId, N>> RequestReader::operands(const Node& entry, const std::array<std::string_view, N>& keys) {
  std::array<ValueId, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto member = required(entry, keys[i]);
    if (!member) {
      return std::unexpected(member.error());
    }
    const auto value = value_named(*member);
    if (!value) {
      return std::unexpected(value.error());
    }
    values[i] = *value;
  }
  return values;
}

// Operands and options are both read before either one is checked, and first_fault reports a fault
// from whichever read failed.
Result<ValueId> RequestReader::gemm(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 2>{"left", "right"});
  const auto options = read_gemm_options(entry);
  if (auto fault = first_fault(values, options)) {
    return std::unexpected(*fault);
  }
  return built(entry, request_.graph.gemm((*values)[0], (*values)[1], *options));
}

Result<ValueId> RequestReader::gelu(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 1>{"x"});
  if (!values) {
    return std::unexpected(values.error());
  }
  return built(entry, request_.graph.gelu((*values)[0]));
}

Result<ValueId> RequestReader::layer_norm(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 3>{"x", "scale", "bias"});
  if (!values) {
    return std::unexpected(values.error());
  }
  return built(entry, request_.graph.layer_norm((*values)[0], (*values)[1], (*values)[2]));
}

Result<ValueId> RequestReader::add(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 2>{"left", "right"});
  if (!values) {
    return std::unexpected(values.error());
  }
  return built(entry, request_.graph.add((*values)[0], (*values)[1]));
}

// split_axis, merge_axis and factor are required unsigned numbers, with factor limited to 32 bits.
// reversed defaults to false. Whether the view fits the operand's shape is left to the graph
// builder.
Result<ValueId> RequestReader::view(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 1>{"x"});
  const auto split_axis = required_unsigned<std::size_t>(entry, "split_axis");
  const auto merge_axis = required_unsigned<std::size_t>(entry, "merge_axis");
  const auto factor = required_unsigned<std::uint32_t>(entry, "factor");
  const auto reversed = optional_bool(entry, "reversed", false);
  if (auto fault = first_fault(values, split_axis, merge_axis, factor, reversed)) {
    return std::unexpected(*fault);
  }
  return built(entry, request_.graph.view((*values)[0],
                                          graph::view::AxisFactorView{*split_axis, *merge_axis, *factor, *reversed}));
}

// start and length are read as 32-bit unsigned numbers. Whether the slice lies within the shape is
// left to the graph builder, whose refusal built reports at the entry.
Result<ValueId> RequestReader::slice(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 1>{"x"});
  const auto axis = required_unsigned<std::size_t>(entry, "axis");
  const auto start = required_unsigned<std::uint32_t>(entry, "start");
  const auto length = required_unsigned<std::uint32_t>(entry, "length");
  if (auto fault = first_fault(values, axis, start, length)) {
    return std::unexpected(*fault);
  }
  return built(entry, request_.graph.slice((*values)[0], graph::AxisSlice{*axis, *start, *length}));
}

// The scale defaults to the inverse square root of the query width. A number sets a fixed scale,
// the string "inverse_sqrt_query_width" keeps the default, and any other value is refused.
Result<ValueId> RequestReader::flash_attention(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 3>{"query", "key", "value"});
  const auto causal = optional_bool(entry, "causal", false);
  if (auto fault = first_fault(values, causal)) {
    return std::unexpected(*fault);
  }
  graph::AttentionOptions options{*causal, graph::AttentionScale::inverse_sqrt_query_width()};
  if (const auto scale = entry.find("scale")) {
    if (scale->json().is_number()) {
      // A double beyond the float range has no float value; it becomes an
      // infinity, which the builder refuses like any other unusable scale.
      const double wanted = scale->json().get<double>();
      // Example: a scale of 1e39 lies beyond FLT_MAX and becomes positive infinity, while 0.125 is
      // narrowed exactly.
      const float narrowed = std::fabs(wanted) > static_cast<double>(FLT_MAX)
                                 ? std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(wanted))
                                 : static_cast<float>(wanted);
      options.scale = graph::AttentionScale::fixed(narrowed);
    } else if (!scale->json().is_string() || scale->json().get<std::string>() != "inverse_sqrt_query_width") {
      return std::unexpected(scale->expected("a positive number or \"inverse_sqrt_query_width\""));
    }
  }
  return built(entry, request_.graph.flash_attention((*values)[0], (*values)[1], (*values)[2], options));
}

// The `name` member of `entry`, which must not name a value already.
Result<std::string> RequestReader::new_name(const Node& entry, bool may_be_empty) {
  // A missing name and a name that is not a string are both refused before any of the checks
  // below.
  const auto name_node = required(entry, "name");
  if (!name_node) {
    return std::unexpected(name_node.error());
  }
  auto name = read_string(*name_node);
  if (!name) {
    return name;
  }
  // An empty input name is refused by the graph builder in its own words.
  if (name->empty() && !may_be_empty) {
    return std::unexpected(name_node->fault("a value name must not be empty"));
  }
  // A duplicate name is refused with the place of the earlier definition, taken from
  // places.values. This works because define records a name in by_name_ and in places at the same
  // time.
  if (const auto earlier = by_name_.find(*name); earlier != by_name_.end()) {
    return std::unexpected(name_node->fault("the name " + quote(*name) + " is already given to the value defined at " +
                                            request_.places.values.at(earlier->second)));
  }
  return name;
}

// The three maps are filled together, so a name, its value and its place stay in step. emplace
// does not overwrite an entry that already exists.
void RequestReader::define(const std::string& name, ValueId value, const Node& entry) {
  by_name_.emplace(name, value);
  request_.places.names.emplace(value, name);
  request_.places.values.emplace(value, entry.pointer());
}

// For an unknown name, every value defined so far is listed, in the order of places.names. Only
// values defined earlier are in that map, which is why the message says "before this point".
Result<ValueId> RequestReader::value_named(const Node& node) {
  const auto name = read_string(node);
  if (!name) {
    return std::unexpected(name.error());
  }
  if (const auto found = by_name_.find(*name); found != by_name_.end()) {
    return found->second;
  }
  std::string known;
  for (const auto& [id, known_name] : request_.places.names) {
    known += (known.empty() ? "" : ", ") + quote(known_name);
  }
  return std::unexpected(node.fault("unknown value " + quote(*name) +
                                    "; values defined before this point: " + (known.empty() ? "none" : known)));
}

// A name counts only if it resolves to a value that is among the graph's inputs; an operation
// result with that name is refused.
Result<ValueId> RequestReader::graph_input_named(const Node& entry, const std::string& name) {
  const auto found = by_name_.find(name);
  const auto& inputs = request_.graph.inputs();
  if (found == by_name_.end() ||
      std::ranges::none_of(inputs, [&](const graph::GraphInput& input) { return input.value == found->second; })) {
    return std::unexpected(entry.fault(quote(name) + " is not a graph input"));
  }
  return found->second;
}

// Each output is either a bare value name or an object holding value, precision and layout. For a
// bare name the fault points at the entry itself; for an object it points at the value member. A
// value listed twice is refused with the place of its first listing. set_outputs receives the
// values in document order.
Checked RequestReader::read_outputs() {
  const auto outputs = required(root_, "outputs");
  if (!outputs) {
    return std::unexpected(outputs.error());
  }
  if (auto is_array = expect_array(*outputs); !is_array) {
    return is_array;
  }
  std::vector<ValueId> order;
  for (std::size_t i = 0; i < outputs->json().size(); ++i) {
    const Node entry = outputs->element(i);
    // This is the default format for a bare name. tiles_ was set earlier by read_tiles, which is
    // why outputs are read after the pipeline.
    TensorFormat format{Precision::f16(), Layout::row_sharded(tiles_)};
    std::optional<Node> name_node = entry;
    if (entry.json().is_object()) {
      auto read = read_format(entry, tiles_, {"value", "precision", "layout"});
      if (!read) {
        return std::unexpected(read.error());
      }
      format = std::move(*read);
      const auto value_node = required(entry, "value");
      if (!value_node) {
        return std::unexpected(value_node.error());
      }
      name_node = *value_node;
    } else if (!entry.json().is_string()) {
      return std::unexpected(
          entry.expected("a value name or an object { \"value\": ..., \"precision\": ..., "
                         "\"layout\": ... }"));
    }
    const auto value = value_named(*name_node);
    if (!value) {
      return std::unexpected(value.error());
    }
    if (request_.outputs.contains(*value)) {
      return std::unexpected(name_node->fault("the value " + quote(request_.places.names.at(*value)) +
                                              " is already an output at " + request_.places.outputs.at(*value)));
    }
    request_.outputs.emplace(*value, std::move(format));
    request_.places.outputs.emplace(*value, entry.pointer());
    order.push_back(*value);
  }
  // A graph-level refusal is reported at the outputs array as a whole.
  if (auto set = request_.graph.set_outputs(order); !set) {
    return std::unexpected(outputs->fault(graph::message(set.error())));
  }
  return {};
}

// Limits start from the usual values for the graph's operation count. Any member that is left out
// keeps its usual value, and each member that is given must be an unsigned number. Example:
// {"beam_width": 8} changes only beam_width and leaves max_expansions at its usual value.
Checked RequestReader::read_limits() {
  auto& limits = request_.limits;
  limits = optimistic::SearchLimits::usual(request_.graph.operations().size());
  const auto node = root_.find("limits");
  if (!node) {
    return {};
  }
  if (auto object = expect_object(*node, {"max_operations", "beam_width", "max_conversion_steps",
                                          "max_conversion_paths", "max_expansions", "max_fused_steps"});
      !object) {
    return object;
  }
  // Each key is paired with a pointer to its field, so one loop reads all six and uses the field's
  // current value as the default.
  for (const auto& [key, field] :
       {std::pair{"max_operations", &limits.max_operations}, std::pair{"beam_width", &limits.beam_width},
        std::pair{"max_conversion_steps", &limits.max_conversion_steps},
        std::pair{"max_conversion_paths", &limits.max_conversion_paths},
        std::pair{"max_expansions", &limits.max_expansions}, std::pair{"max_fused_steps", &limits.max_fused_steps}}) {
    const auto value = optional_unsigned<std::size_t>(*node, key, *field);
    if (!value) {
      return std::unexpected(value.error());
    }
    *field = *value;
  }
  return {};
}

namespace {

// The boundary format in which the whole-graph search receives `input`.
TensorFormat boundary_format(const PlanRequest& request, ValueId input) {
  // An explicit format in config.input_formats takes precedence. Otherwise the automatic precision
  // is used if there is one, else f16, and the layout is always row-sharded over config.tiles.
  const auto& config = request.config;
  if (const auto fixed = config.input_formats.find(input); fixed != config.input_formats.end()) {
    return fixed->second;
  }
  const auto automatic = config.automatic_inputs.find(input);
  return TensorFormat{automatic != config.automatic_inputs.end() ? automatic->second : Precision::f16(),
                      Layout::row_sharded(config.tiles)};
}

// The first graph input that an operation reads and whose boundary format the
// pipeline cannot hold.
std::string locate_input_format(const PlanRequest& request) {
  // Inputs that no operation reads are skipped, as are those whose boundary format is valid for
  // the tile count. For the first input left, the place of its explicit format is preferred, then
  // that of its automatic setting, then the place where the input itself was defined. An empty
  // string means no such input was found.
  const auto& graph = request.graph;
  for (const auto& input : graph.inputs()) {
    const bool used = std::ranges::any_of(graph.operations(), [&](const graph::Operation& operation) {
      return std::ranges::find(operation.inputs, input.value) != operation.inputs.end();
    });
    if (!used || optimistic::valid_tensor(layout::TensorType{input.shape, boundary_format(request, input.value)},
                                          request.config.tiles)) {
      continue;
    }
    for (const auto* places : {&request.places.input_formats, &request.places.automatic_inputs}) {
      if (const auto found = places->find(input.value); found != places->end()) {
        return found->second;
      }
    }
    return request.places.values.at(input.value);
  }
  return {};
}

// The first output whose format is invalid for its shape and the tile count. Outputs whose shape
// the graph cannot give are skipped, and outputs are visited in the order request.outputs holds
// them, not in document order.
std::string locate_output_format(const PlanRequest& request) {
  for (const auto& [value, format] : request.outputs) {
    const auto shape = request.graph.value_shape(value);
    if (shape && !optimistic::valid_tensor(layout::TensorType{shape->get(), format}, request.config.tiles)) {
      return request.places.outputs.at(value);
    }
  }
  return {};
}

}  // namespace

// A reader is built around the document and read once.
std::expected<PlanRequest, InputError> read_request(const Json& document) { return RequestReader(document).read(); }

// Maps a search error to a JSON pointer into the request, or to an empty string when no place can
// be named. An unsupported operation uses the place recorded by add_operation. An invalid request
// is recognised only by its exact message text, so any other text gives an empty pointer.
std::string locate(const optimistic::SearchError& error, const PlanRequest& request) {
  using optimistic::SearchError;
  if (const auto* unsupported = error.get_if<SearchError::UnsupportedOperation>()) {
    const auto found = request.places.operations.find(unsupported->operation.number);
    return found != request.places.operations.end() ? found->second : std::string();
  }
  const auto* invalid = error.get_if<SearchError::InvalidRequest>();
  if (invalid == nullptr) {
    return {};
  }
  const std::string_view text = invalid->text;
  // Example: with operations present and tiles 0 this gives "/pipeline/tiles"; with 8 tiles it
  // points at "/limits".
  if (text == "empty region or invalid/exceeded search limits") {
    if (request.graph.operations().empty()) {
      return "/operations";
    }
    return request.config.tiles == 0 ? "/pipeline/tiles" : "/limits";
  }
  if (text == "invalid conversion endpoints or search limits") {
    // Only a max_conversion_steps above 4 is named; otherwise no place is given.
    return request.limits.max_conversion_steps > 4 ? "/limits/max_conversion_steps" : std::string();
  }
  if (text == "outputs must include every escaping regional result") {
    return "/outputs";
  }
  if (text == "invalid input format") {
    return locate_input_format(request);
  }
  if (text == "invalid output format") {
    return locate_output_format(request);
  }
  return {};
}

}  // namespace vexa_plan
