/*
 * Turns a parsed JSON request into a PlanRequest. RequestReader::read checks the top-level members
 * and runs the pipeline steps in a fixed order. Along the way it builds graph inputs and
 * operations through the graph builder and records the JSON pointer where each value, operation
 * and sequence was written. It then reads the outputs and the search limits. Names resolve through
 * the Scope chain in scope_: a repeat installs a scope of its own while its body is read and
 * restores the enclosing one afterwards. Every failure becomes an InputError at the offending
 * node, and locate maps a search error back to a pointer using the recorded places.
 */
#include "request/request.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "request/formats.hpp"
#include "request/reader.hpp"
#include "request/text_forms.hpp"

namespace vexa_codegen::request {

using graph::ValueId;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;
using vexa_codegen::support::quote;

// Both flags are read before either fault is checked, and each defaults to false, so an entry with
// neither member gives GemmOptions{false, false}.
Result<graph::GemmOptions> read_gemm_options(const Node& object) {
  const auto transpose_left = optional_bool(object, "transpose_left", false);
  const auto transpose_right = optional_bool(object, "transpose_right", false);
  if (auto fault = first_fault(transpose_left, transpose_right)) {
    return std::unexpected(*fault);
  }
  return graph::GemmOptions{*transpose_left, *transpose_right};
}

// Joins names with ", " between them and none after; {"gemm", "add"} gives "gemm, add", and an
// empty span gives an empty string.
std::string list_names(std::span<const std::string_view> names) {
  std::string text;
  for (const auto name : names) {
    text += text.empty() ? "" : ", ";
    text += name;
  }
  return text;
}

// Reads the whole request or stops at the first fault. The top-level object may hold only the six
// listed members. `pipeline` must exist before any step runs, because every step receives it, even
// the steps that ignore it.
Result<PlanRequest> RequestReader::read() {
  if (auto object = expect_object(root_, {"description", "inputs", "operations", "outputs", "pipeline", "limits"});
      !object) {
    return std::unexpected(object.error());
  }
  // `description` is only checked to be a string; its text is not kept.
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
    // Each step is a member-function pointer called on this reader; the first failing step ends
    // the read with its fault.
    if (auto done = (this->*step)(*pipeline); !done) {
      return std::unexpected(done.error());
    }
  }
  // Outputs come after every step, because they name values that the operations define and their
  // default layout uses tiles_.
  if (auto done = read_outputs(); !done) {
    return std::unexpected(done.error());
  }
  // Limits come last: their defaults scale with the number of operations, repeat bodies included,
  // which is known only once the graph is complete.
  if (auto done = read_limits(); !done) {
    return std::unexpected(done.error());
  }
  return std::move(request_);
}

// `inputs` is optional, unlike `operations`; an absent member adds no inputs. Each entry must be
// an object with at most name, shape and parameter, and entries are added in array order, stopping
// at the first fault.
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

// The name may be empty here so that the builder's own refusal reports it. `parameter` defaults to
// false. Any builder fault is placed at the entry's /name member rather than at the entry itself.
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
  // Records the name, the value and the entry's pointer in the current scope, so later entries can
  // refer to the input and faults can point back at it.
  define(*name, *value, entry);
  return {};
}

// `operations` is required, so a request without it fails here even when it has inputs.
Checked RequestReader::read_operations(const Node&) {
  const auto operations = required(root_, "operations");
  if (!operations) {
    return std::unexpected(operations.error());
  }
  return add_operations(*operations);
}

// Serves both the top-level list and a repeat's body. The graph and the scope that the operations
// land in are whatever scope_ holds at the call. Entries before a failing one stay in the graph.
Checked RequestReader::add_operations(const Node& operations) {
  if (auto is_array = expect_array(operations); !is_array) {
    return is_array;
  }
  for (std::size_t i = 0; i < operations.json().size(); ++i) {
    if (auto added = add_operation(operations.element(i)); !added) {
      return added;
    }
  }
  return {};
}

// Dispatches one entry by its `kind`. Kinds with a `build` method get their name checked here and
// defined after building. Kinds with an `add` method read everything themselves.
Checked RequestReader::add_operation(const Node& entry) {
  // Checked before `kind` is looked up, so a non-object entry gets a clear "expected an object"
  // fault instead of a missing-member one.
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
  // A kind either appends one operation with one result, named by the entry's
  // `name` (`build`), or is read whole (`add`).
  using Build = Result<ValueId> (RequestReader::*)(const Node&);
  using Add = Checked (RequestReader::*)(const Node&);
  // One row per kind. `fields` lists the only members the entry may have. In each row of the table
  // exactly one of `build` and `add` is non-null, and add_operation tests `build` to choose
  // between them.
  struct Kind {
    std::string_view name;
    std::vector<std::string_view> fields;
    Build build;
    Add add;
    bool in_body;  // whether the kind may stand in a repeat's body
  };
  // "input" appears here as well as under the top-level `inputs`, so inputs may also be declared
  // among the operations, though not in a body.
  static const std::array<Kind, 10> kinds{{
      {"input", {"kind", "name", "shape", "parameter"}, nullptr, &RequestReader::add_input, false},
      {"gemm",
       {"kind", "name", "left", "right", "transpose_left", "transpose_right"},
       &RequestReader::gemm,
       nullptr,
       true},
      {"gelu", {"kind", "name", "x"}, &RequestReader::gelu, nullptr, true},
      {"layer_norm", {"kind", "name", "x", "scale", "bias"}, &RequestReader::layer_norm, nullptr, true},
      {"add", {"kind", "name", "left", "right"}, &RequestReader::add, nullptr, true},
      {"view",
       {"kind", "name", "x", "split_axis", "merge_axis", "factor", "reversed"},
       &RequestReader::view,
       nullptr,
       true},
      {"slice", {"kind", "name", "x", "axis", "start", "length"}, &RequestReader::slice, nullptr, true},
      {"flash_attention",
       {"kind", "name", "query", "key", "value", "causal", "scale"},
       &RequestReader::flash_attention,
       nullptr,
       true},
      {"value_sequence", {"kind", "name", "entries"}, nullptr, &RequestReader::add_sequence, false},
      {"repeat",
       {"kind", "name", "count", "carried", "invariant", "iterated", "arguments", "operations", "yields", "results"},
       nullptr,
       &RequestReader::add_repeat,
       true},
  }};
  // Only a repeat's body has an enclosing scope; the top-level scope has none.
  const bool in_body = scope_->enclosing != nullptr;
  const auto found = std::ranges::find(kinds, std::string_view(*kind), &Kind::name);
  // The suggestion lists only kinds allowed where the entry stands. At the top level all ten names
  // appear; inside a body "input" and "value_sequence" are left out.
  if (found == kinds.end()) {
    std::vector<std::string_view> names;
    for (const auto& known : kinds) {
      if (known.in_body || !in_body) {
        names.push_back(known.name);
      }
    }
    return std::unexpected(
        kind_node->fault("unknown operation kind " + quote(*kind) + "; expected one of: " + list_names(names)));
  }
  // A known kind that is barred from bodies gets its own explanation rather than the unknown-kind
  // message.
  if (in_body && !found->in_body) {
    return std::unexpected(kind_node->fault(
        "an entry of kind " + quote(*kind) +
        " cannot stand in a repeat's body: a body sees only its arguments and the values it computes, and "
        "inputs and value sequences are declared at the top level"));
  }
  // Member names are checked against this kind's own list, so a stray member such as "scale" on a
  // gelu entry is refused.
  if (auto object = expect_object(entry, found->fields); !object) {
    return object;
  }
  if (found->build == nullptr) {
    return (this->*found->add)(entry);
  }
  // The name is checked before the operation is built, so a taken name fails without adding
  // anything to the graph.
  const auto name = new_name(entry, /*may_be_empty=*/false);
  if (!name) {
    return std::unexpected(name.error());
  }
  const auto result = (this->*found->build)(entry);
  if (!result) {
    return std::unexpected(result.error());
  }
  // The build has just appended this entry's operation, so the last operation of the current graph
  // is it. Its number maps to the entry's pointer, in the body's map when inside a repeat, for
  // locate to use later.
  scope_->operations->insert_or_assign(graph().operations().back().id.number, entry.pointer());
  define(*name, *result, entry);
  return {};
}

// Wraps a builder result: on failure the builder's message becomes a fault at the whole entry.
Result<ValueId> RequestReader::built(const Node& entry, std::expected<ValueId, graph::GraphError> result) {
  if (!result) {
    return std::unexpected(entry.fault(graph::message(result.error())));
  }
  return *result;
}

// Resolves each key, in order, to a value visible in the current scope; the first missing member
// or unknown name stops it. For keys {"left", "right"}, index 0 holds left's value.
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

// The operands and the transpose flags are all read before the first fault among them is returned.
// Shape checks are left to the builder.
Result<ValueId> RequestReader::gemm(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 2>{"left", "right"});
  const auto options = read_gemm_options(entry);
  if (auto fault = first_fault(values, options)) {
    return std::unexpected(*fault);
  }
  return built(entry, graph().gemm((*values)[0], (*values)[1], *options));
}

Result<ValueId> RequestReader::gelu(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 1>{"x"});
  if (!values) {
    return std::unexpected(values.error());
  }
  return built(entry, graph().gelu((*values)[0]));
}

Result<ValueId> RequestReader::layer_norm(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 3>{"x", "scale", "bias"});
  if (!values) {
    return std::unexpected(values.error());
  }
  return built(entry, graph().layer_norm((*values)[0], (*values)[1], (*values)[2]));
}

Result<ValueId> RequestReader::add(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 2>{"left", "right"});
  if (!values) {
    return std::unexpected(values.error());
  }
  return built(entry, graph().add((*values)[0], (*values)[1]));
}

// Axes and the factor must be unsigned integers of the given widths, and `reversed` defaults to
// false. Whether the axes and factor fit the operand's shape is for the builder to judge.
Result<ValueId> RequestReader::view(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 1>{"x"});
  const auto split_axis = required_unsigned<std::size_t>(entry, "split_axis");
  const auto merge_axis = required_unsigned<std::size_t>(entry, "merge_axis");
  const auto factor = required_unsigned<std::uint32_t>(entry, "factor");
  const auto reversed = optional_bool(entry, "reversed", false);
  if (auto fault = first_fault(values, split_axis, merge_axis, factor, reversed)) {
    return std::unexpected(*fault);
  }
  return built(entry,
               graph().view((*values)[0], graph::view::AxisFactorView{*split_axis, *merge_axis, *factor, *reversed}));
}

// The axis, start and length are read as unsigned values; whether the slice fits inside the
// operand is for the builder to judge.
Result<ValueId> RequestReader::slice(const Node& entry) {
  const auto values = operands(entry, std::array<std::string_view, 1>{"x"});
  const auto axis = required_unsigned<std::size_t>(entry, "axis");
  const auto start = required_unsigned<std::uint32_t>(entry, "start");
  const auto length = required_unsigned<std::uint32_t>(entry, "length");
  if (auto fault = first_fault(values, axis, start, length)) {
    return std::unexpected(*fault);
  }
  return built(entry, graph().slice((*values)[0], graph::AxisSlice{*axis, *start, *length}));
}

// `causal` defaults to false, and the scale defaults to inverse_sqrt_query_width. A number in
// `scale` fixes the scale. The string "inverse_sqrt_query_width" keeps the default, and any other
// value is refused here.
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
      // Converting a double outside the float range to float is undefined in C++, so that case is
      // mapped by hand: 1e39 gives +infinity and -1e39 gives -infinity, while 0.125 becomes
      // 0.125f.
      const float narrowed = std::fabs(wanted) > static_cast<double>(FLT_MAX)
                                 ? std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(wanted))
                                 : static_cast<float>(wanted);
      options.scale = graph::AttentionScale::fixed(narrowed);
    } else if (!scale->json().is_string() || scale->json().get<std::string>() != "inverse_sqrt_query_width") {
      return std::unexpected(scale->expected("a positive number or \"inverse_sqrt_query_width\""));
    }
  }
  return built(entry, graph().flash_attention((*values)[0], (*values)[1], (*values)[2], options));
}

namespace {

// A shape as a request writes it: `[1, 16, 64]`.
std::string shape_text(const graph::TensorShape& shape) {
  // {1, 16, 64} gives "[1, 16, 64]"; a shape with no dimensions gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < shape.dimensions.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(shape.dimensions[i]);
  }
  return text + "]";
}

// "1 carried value", "2 invariant values", ...
std::string counted(std::size_t count, std::string_view singular, std::string_view plural) {
  // Only a count of exactly 1 takes the singular: 1 gives "1 carried value", and 0 gives "0
  // carried values".
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace

// Declares a named value sequence. The name must be new and non-empty, and every entry must name a
// value in scope. The builder decides whether the entries fit together.
Checked RequestReader::add_sequence(const Node& entry) {
  const auto name = new_name(entry, /*may_be_empty=*/false);
  if (!name) {
    return std::unexpected(name.error());
  }
  const auto entries = values_named(entry, "entries", /*needed=*/true);
  if (!entries) {
    return std::unexpected(entries.error());
  }
  const auto id = graph().value_sequence(*name, *entries);
  if (!id) {
    const auto* mismatch = std::get_if<graph::GraphError::SequenceShape>(&id.error().value);
    // Only a shape mismatch with an index inside the list is moved to that element. Any other
    // builder fault stays on the whole entry.
    if (mismatch == nullptr || mismatch->entry >= entries->size()) {
      return std::unexpected(entry.fault(graph::message(id.error())));
    }
    // Names the odd entry and the first entry with their shapes. For entries [a, b] with a [1, 16,
    // 64] and b [1, 8, 64], the fault lands at entries/1 and says b is [1, 8, 64] and a is [1, 16,
    // 64].
    const ValueId first = entries->front();
    const ValueId other = (*entries)[mismatch->entry];
    return std::unexpected(entry.find("entries")
                               ->element(mismatch->entry)
                               .fault(graph::message(id.error()) + ": " + quote(scope_->names->at(other)) + " is " +
                                      shape_text(graph().value_shape(other)->get()) + " and " +
                                      quote(scope_->names->at(first)) + " is " +
                                      shape_text(graph().value_shape(first)->get())));
  }
  // Sequences are kept in request-wide maps, not the scope's names and values. Value lookups
  // therefore never list them, and sequence_named and unused find them there.
  request_.places.sequences.emplace(id->number, *name);
  request_.places.sequence_places.emplace(id->number, entry.pointer());
  scope_->by_name.emplace(*name, *id);
  return {};
}

// Reads a repeat in phases. The name, count and operands are read in the current scope. The
// arguments, body operations and yields are read in a new scope. The results are then named back
// in the current scope, and finally the repeat is built and its results defined.
Checked RequestReader::add_repeat(const Node& entry) {
  // The repeat's name is its result's name unless `results` names the results.
  std::string name;
  // With `results`, the repeat's name is only a label and need not be free. Without it, the name
  // becomes the single result's name, so new_name also checks that it is unused.
  if (entry.find("results")) {
    const auto name_node = required(entry, "name");
    if (!name_node) {
      return std::unexpected(name_node.error());
    }
    auto text = read_string(*name_node);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (text->empty()) {
      return std::unexpected(name_node->fault("a repeat's name must not be empty"));
    }
    name = std::move(*text);
  } else {
    auto text = new_name(entry, /*may_be_empty=*/false);
    if (!text) {
      return std::unexpected(text.error());
    }
    name = std::move(*text);
  }
  const auto count = required_unsigned<std::uint32_t>(entry, "count");
  if (!count) {
    return std::unexpected(count.error());
  }
  // Zero iterations are refused with the builder's own EmptyRepeat message before any operand or
  // body is read.
  if (*count == 0) {
    return std::unexpected(
        entry.find("count")->fault(graph::message(graph::GraphError{graph::GraphError::EmptyRepeat{}})));
  }
  const auto operands = repeat_operands(entry, *count);
  if (!operands) {
    return std::unexpected(operands.error());
  }
  // The body graph is made from the operands; its inputs are the arguments that name_arguments and
  // repeat_yields read later.
  auto body = graph().repeat_body(*operands);
  if (!body) {
    return std::unexpected(entry.fault(graph::message(body.error())));
  }

  // The body is read in a scope of its own, which sees only its arguments and
  // what it computes; its places are kept under the repeat's number.
  BodyPlaces places;
  places.name = name;
  // The scope writes into `places`, so the body's names, value places, operation places and nested
  // bodies outlive this scope. Its enclosing link is the scope that was current before.
  Scope scope{&*body, &places.names, &places.values, &places.operations, &places.bodies, scope_};
  Scope* const enclosing = scope_;
  scope_ = &scope;
  // Reading the body inside a lambda sends every early return through the restore of scope_ below.
  // No fault can leave the reader stuck in the body's scope.
  const auto yields = [&]() -> Result<std::vector<ValueId>> {
    if (auto named = name_arguments(entry, *operands); !named) {
      return std::unexpected(named.error());
    }
    const auto operations = required(entry, "operations");
    if (!operations) {
      return std::unexpected(operations.error());
    }
    if (auto added = add_operations(*operations); !added) {
      return std::unexpected(added.error());
    }
    return repeat_yields(entry, *operands);
  }();
  // Restored before the result is checked, so faults and everything after this point work in the
  // enclosing scope again.
  scope_ = enclosing;
  if (!yields) {
    return std::unexpected(yields.error());
  }
  // A failure to set the body's outputs is reported at `yields`, since those values become the
  // outputs.
  if (auto set = body->set_outputs(*yields); !set) {
    return std::unexpected(entry.find("yields")->fault(graph::message(set.error())));
  }

  // Result names are checked in the enclosing scope, the one they will be defined in; the body's
  // names do not clash with them.
  const auto results = result_names(entry, name, operands->carried.size());
  if (!results) {
    return std::unexpected(results.error());
  }
  const auto values = graph().repeat(*count, *operands, *body);
  if (!values) {
    return std::unexpected(entry.fault(graph::message(values.error())));
  }
  // The repeat has just been appended, so the last operation is it; its number keys both its
  // pointer and its body's places.
  const std::uint32_t number = graph().operations().back().id.number;
  scope_->operations->insert_or_assign(number, entry.pointer());
  scope_->bodies->insert_or_assign(number, std::move(places));
  // Defines one result per carried value, each at its own place; without `results`, that place is
  // the repeat entry's pointer.
  for (std::size_t i = 0; i < values->size(); ++i) {
    define((*results)[i].first, (*values)[i], (*results)[i].second);
  }
  return {};
}

// `carried` must be a non-empty list and `invariant` may be absent, which gives an empty list.
// `iterated` must be a list of value-sequence names.
Result<graph::RepeatOperands> RequestReader::repeat_operands(const Node& entry, std::uint32_t count) {
  auto carried = values_named(entry, "carried", /*needed=*/true);
  if (!carried) {
    return std::unexpected(carried.error());
  }
  if (carried->empty()) {
    // The builder accepts it, but nothing could read the results.
    return std::unexpected(entry.find("carried")->fault("a repeat must carry at least one value"));
  }
  auto invariant = values_named(entry, "invariant", /*needed=*/false);
  if (!invariant) {
    return std::unexpected(invariant.error());
  }
  const auto iterated_node = required(entry, "iterated");
  if (!iterated_node) {
    return std::unexpected(iterated_node.error());
  }
  if (auto is_array = expect_array(*iterated_node); !is_array) {
    return std::unexpected(is_array.error());
  }
  std::vector<graph::ValueSequenceId> iterated;
  for (std::size_t i = 0; i < iterated_node->json().size(); ++i) {
    const Node element = iterated_node->element(i);
    // Checked inside the loop, so a body's repeat with an empty `iterated` list is still accepted.
    if (scope_->enclosing != nullptr) {
      return std::unexpected(
          element.fault("a repeat inside a repeat's body cannot iterate a value sequence: sequences exist only at "
                        "the top level, and the graph builder refuses an inner repeat that iterates one"));
    }
    const auto sequence = sequence_named(element);
    if (!sequence) {
      return std::unexpected(sequence.error());
    }
    // The sequence must supply one entry per iteration: 3 entries for 4 iterations is refused,
    // while 5 entries for 4 iterations passes.
    const std::size_t available = graph().find_sequence(*sequence)->get().entries.size();
    if (available < count) {
      return std::unexpected(element.fault("value sequence " + quote(request_.places.sequences.at(sequence->number)) +
                                           " has " + std::to_string(available) + " entries for " +
                                           std::to_string(count) + " iterations"));
    }
    iterated.push_back(*sequence);
  }
  return graph::RepeatOperands{std::move(*carried), std::move(*invariant), std::move(iterated)};
}

// Gives names to the body's arguments, which are the inputs of the body graph that scope_ now
// holds. With `arguments`, the list must match the argument count exactly, and each name must be
// new and non-empty in the body.
Checked RequestReader::name_arguments(const Node& entry, const graph::RepeatOperands& operands) {
  const std::vector<graph::GraphInput>& arguments = graph().inputs();
  if (const auto written = entry.find("arguments")) {
    if (auto is_array = expect_array(*written); !is_array) {
      return is_array;
    }
    if (written->json().size() != arguments.size()) {
      // For instance, with one carried value, no invariant values and one iterated sequence, three
      // names give "a repeat over 1 carried value, 0 invariant values and 1 iterated sequence has
      // 2 arguments, and "arguments" names 3".
      return std::unexpected(
          written->fault("a repeat over " + counted(operands.carried.size(), "carried value", "carried values") + ", " +
                         counted(operands.invariant.size(), "invariant value", "invariant values") + " and " +
                         counted(operands.iterated.size(), "iterated sequence", "iterated sequences") + " has " +
                         counted(arguments.size(), "argument", "arguments") + ", and \"arguments\" names " +
                         std::to_string(written->json().size())));
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const Node element = written->element(i);
      const auto name = new_name_at(element);
      if (!name) {
        return std::unexpected(name.error());
      }
      define(*name, arguments[i].value, element);
    }
    return {};
  }
  // Each argument takes the name of its operand, at the operand's place.
  const auto& outer_names = *scope_->enclosing->names;
  std::size_t index = 0;
  const auto name_after = [&](const std::string& name, std::string_view key, std::size_t position) -> Checked {
    const Node place = entry.find(key)->element(position);
    // The same outer value passed twice, for example carried [h] and invariant [h], would give two
    // arguments one name; the second is refused with a hint to use "arguments".
    if (auto free = unused(place, name); !free) {
      return std::unexpected(place.fault(free.error().message + "; name the arguments apart with \"arguments\""));
    }
    define(name, arguments[index++].value, place);
    return {};
  };
  for (std::size_t i = 0; i < operands.carried.size(); ++i) {
    if (auto named = name_after(outer_names.at(operands.carried[i]), "carried", i); !named) {
      return named;
    }
  }
  for (std::size_t i = 0; i < operands.invariant.size(); ++i) {
    if (auto named = name_after(outer_names.at(operands.invariant[i]), "invariant", i); !named) {
      return named;
    }
  }
  for (std::size_t i = 0; i < operands.iterated.size(); ++i) {
    // An iterated argument takes its sequence's name, found in the request-wide sequence map
    // rather than a scope.
    if (auto named = name_after(request_.places.sequences.at(operands.iterated[i].number), "iterated", i); !named) {
      return named;
    }
  }
  return {};
}

// Runs in the body's scope, so yields resolve among the body's own values. The body's argument i
// stands for carried value i, and each yield must match its shape.
Result<std::vector<ValueId>> RequestReader::repeat_yields(const Node& entry, const graph::RepeatOperands& operands) {
  const auto written = required(entry, "yields");
  if (!written) {
    return std::unexpected(written.error());
  }
  if (auto is_array = expect_array(*written); !is_array) {
    return std::unexpected(is_array.error());
  }
  const std::size_t carried = operands.carried.size();
  // With 2 carried values and 1 yield, this reports YieldArity{2, 1} at the `yields` member.
  if (written->json().size() != carried) {
    return std::unexpected(written->fault(
        graph::message(graph::GraphError{graph::GraphError::YieldArity{carried, written->json().size()}}) +
        "; \"yields\" names one body value per carried value"));
  }
  std::vector<ValueId> yields;
  for (std::size_t i = 0; i < carried; ++i) {
    const Node element = written->element(i);
    const auto value = value_named(element);
    if (!value) {
      return std::unexpected(value.error());
    }
    // The body's argument i stands for carried value i and has its shape.
    const graph::TensorShape& wanted = graph().inputs()[i].shape;
    const graph::TensorShape& shape = graph().value_shape(*value)->get();
    if (shape != wanted) {
      return std::unexpected(
          element.fault(graph::message(graph::GraphError{graph::GraphError::YieldShape{i}}) + ": " +
                        quote(scope_->names->at(*value)) + " is " + shape_text(shape) + " and the carried value " +
                        quote(scope_->enclosing->names->at(operands.carried[i])) + " is " + shape_text(wanted)));
    }
    yields.push_back(*value);
  }
  return yields;
}

// Pairs each result name with the pointer where it was written. Called after the body's scope is
// gone, so names are checked against the enclosing scope.
Result<std::vector<std::pair<std::string, std::string>>> RequestReader::result_names(const Node& entry,
                                                                                     const std::string& name,
                                                                                     std::size_t carried) {
  std::vector<std::pair<std::string, std::string>> names;
  const auto written = entry.find("results");
  if (!written) {
    // Without `results`, only a repeat carrying exactly one value can name its result by the
    // repeat's own name.
    if (carried != 1) {
      return std::unexpected(entry.fault("missing field \"results\": a repeat that carries " + std::to_string(carried) +
                                         " values names its results, one per carried value"));
    }
    names.emplace_back(name, entry.pointer());
    return names;
  }
  if (auto is_array = expect_array(*written); !is_array) {
    return std::unexpected(is_array.error());
  }
  if (written->json().size() != carried) {
    return std::unexpected(written->fault("a repeat that carries " + counted(carried, "value", "values") + " has " +
                                          counted(carried, "result", "results") + ", and \"results\" names " +
                                          std::to_string(written->json().size())));
  }
  for (std::size_t i = 0; i < carried; ++i) {
    const Node element = written->element(i);
    auto result = new_name_at(element);
    if (!result) {
      return std::unexpected(result.error());
    }
    // Results are defined only after all are read, so unused cannot catch two results with the
    // same name; this list check does, citing where the first one was written.
    if (const auto earlier = std::ranges::find(names, *result, &std::pair<std::string, std::string>::first);
        earlier != names.end()) {
      return std::unexpected(
          element.fault("the name " + quote(*result) + " is already given to the result at " + earlier->second));
    }
    names.emplace_back(std::move(*result), element.pointer());
  }
  return names;
}

// The `name` member of `entry`, which must not name anything already.
Result<std::string> RequestReader::new_name(const Node& entry, bool may_be_empty) {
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
  // unused looks only at the current scope, so a body may reuse a name that the enclosing graph
  // already uses.
  if (auto free = unused(*name_node, *name); !free) {
    return std::unexpected(free.error());
  }
  return name;
}

// For array elements such as `arguments` and `results`, where the node itself is the name string;
// an empty name is always refused here.
Result<std::string> RequestReader::new_name_at(const Node& node) {
  auto name = read_string(node);
  if (!name) {
    return name;
  }
  if (name->empty()) {
    return std::unexpected(node.fault("a value name must not be empty"));
  }
  if (auto free = unused(node, *name); !free) {
    return std::unexpected(free.error());
  }
  return name;
}

// Succeeds only if the current scope has no value or sequence under the name. Otherwise the fault
// cites where the earlier holder was defined: its value place, or its sequence place at the top
// level.
Checked RequestReader::unused(const Node& node, const std::string& name) const {
  const auto earlier = scope_->by_name.find(name);
  if (earlier == scope_->by_name.end()) {
    return {};
  }
  if (const auto* value = std::get_if<ValueId>(&earlier->second)) {
    return std::unexpected(node.fault("the name " + quote(name) + " is already given to the value defined at " +
                                      scope_->values->at(*value)));
  }
  const auto sequence = std::get<graph::ValueSequenceId>(earlier->second);
  return std::unexpected(node.fault("the name " + quote(name) + " is already given to the value sequence defined at " +
                                    request_.places.sequence_places.at(sequence.number)));
}

// Updates the three scope maps together: by_name for lookup, names for messages, values for
// places. Callers check the name with unused first.
void RequestReader::define(const std::string& name, ValueId value, const std::string& place) {
  scope_->by_name.emplace(name, value);
  scope_->names->emplace(value, name);
  scope_->values->emplace(value, place);
}

// On a miss, the fault lists every value name in the current scope. If an enclosing scope knows
// the name, it adds that outer values reach a body only as repeat arguments.
Result<ValueId> RequestReader::value_named(const Node& node) {
  const auto name = read_string(node);
  if (!name) {
    return std::unexpected(name.error());
  }
  if (const auto found = scope_->by_name.find(*name); found != scope_->by_name.end()) {
    if (const auto* value = std::get_if<ValueId>(&found->second)) {
      return *value;
    }
    return std::unexpected(node.fault(quote(*name) + " is a value sequence, not a value; a sequence is read only " +
                                      "by a repeat that iterates it (\"iterated\")"));
  }
  // The listing follows the iteration order of the scope's name map and reads "none" when the
  // scope has no values yet.
  std::string known;
  for (const auto& [id, known_name] : *scope_->names) {
    known += (known.empty() ? "" : ", ") + quote(known_name);
  }
  std::string message =
      "unknown value " + quote(*name) + "; values defined before this point: " + (known.empty() ? "none" : known);
  // Walks outward through every enclosing scope and stops at the first that defines the name, so
  // the hint is added at most once.
  for (const Scope* outer = scope_->enclosing; outer != nullptr; outer = outer->enclosing) {
    if (outer->by_name.contains(*name)) {
      message += "; a repeat's body sees only its arguments and the values it computes, so " + quote(*name) +
                 " of an enclosing graph reaches it only as an argument of the repeat";
      break;
    }
  }
  return std::unexpected(node.fault(std::move(message)));
}

// Mirrors value_named for sequences. The list of known sequences comes from the request-wide map,
// since sequences exist only at the top level.
Result<graph::ValueSequenceId> RequestReader::sequence_named(const Node& node) {
  const auto name = read_string(node);
  if (!name) {
    return std::unexpected(name.error());
  }
  if (const auto found = scope_->by_name.find(*name); found != scope_->by_name.end()) {
    if (const auto* sequence = std::get_if<graph::ValueSequenceId>(&found->second)) {
      return *sequence;
    }
    return std::unexpected(node.fault(quote(*name) + " is a value, not a value sequence; an entry of kind " +
                                      "\"value_sequence\" groups values into one"));
  }
  std::string known;
  for (const auto& [id, known_name] : request_.places.sequences) {
    known += (known.empty() ? "" : ", ") + quote(known_name);
  }
  return std::unexpected(
      node.fault("unknown value sequence " + quote(*name) +
                 "; value sequences defined before this point: " + (known.empty() ? "none" : known)));
}

// An absent member gives an empty list unless `needed`. In that case required's own missing-member
// fault is reused, so the wording matches other missing fields.
Result<std::vector<ValueId>> RequestReader::values_named(const Node& entry, std::string_view key, bool needed) {
  std::vector<ValueId> values;
  const auto member = entry.find(key);
  if (!member) {
    if (needed) {
      return std::unexpected(required(entry, key).error());
    }
    return values;
  }
  if (auto is_array = expect_array(*member); !is_array) {
    return std::unexpected(is_array.error());
  }
  for (std::size_t i = 0; i < member->json().size(); ++i) {
    const auto value = value_named(member->element(i));
    if (!value) {
      return std::unexpected(value.error());
    }
    values.push_back(*value);
  }
  return values;
}

// Looks in the top-level scope whatever scope_ holds, and accepts the name only if it resolves to
// a value that is one of the graph's inputs; a computed value's name fails.
Result<ValueId> RequestReader::graph_input_named(const Node& entry, const std::string& name) {
  const auto found = top_.by_name.find(name);
  const auto* value = found == top_.by_name.end() ? nullptr : std::get_if<ValueId>(&found->second);
  const auto& inputs = request_.graph.inputs();
  if (value == nullptr ||
      std::ranges::none_of(inputs, [&](const graph::GraphInput& input) { return input.value == *value; })) {
    return std::unexpected(entry.fault(quote(name) + " is not a graph input"));
  }
  return *value;
}

// Each output is either a value name or an object with value, precision and layout. The plain form
// gets f16 with a row-sharded layout over tiles_. The graph's outputs follow the array order.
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
    TensorFormat format{Precision::f16(), Layout::row_sharded(tiles_)};
    // For the plain form the entry itself is the name node, so faults about the name point at the
    // array element.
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
    // Naming a value twice is refused, citing the earlier output's pointer.
    if (request_.outputs.contains(*value)) {
      return std::unexpected(name_node->fault("the value " + quote(request_.places.names.at(*value)) +
                                              " is already an output at " + request_.places.outputs.at(*value)));
    }
    request_.outputs.emplace(*value, std::move(format));
    request_.places.outputs.emplace(*value, entry.pointer());
    order.push_back(*value);
  }
  // Faults from setting the graph's outputs are placed at the whole `outputs` member.
  if (auto set = request_.graph.set_outputs(order); !set) {
    return std::unexpected(outputs->fault(graph::message(set.error())));
  }
  return {};
}

namespace {

// The operations of `operations` with those of every repeat's body: a region
// of the model planner may be a body longer than the top-level list.
std::size_t all_operations(const std::vector<graph::Operation>& operations) {
  std::size_t count = operations.size();
  for (const graph::Operation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
      count += all_operations(repeat->repeat.body.operations);
    }
  }
  return count;
}

}  // namespace

// Defaults come from SearchLimits::usual over all operations, bodies included. Only the six listed
// keys may override them.
Checked RequestReader::read_limits() {
  auto& limits = request_.limits;
  limits = optimistic::SearchLimits::usual(all_operations(request_.graph.operations()));
  const auto node = root_.find("limits");
  if (!node) {
    return {};
  }
  if (auto object = expect_object(*node, {"max_operations", "beam_width", "max_conversion_steps",
                                          "max_conversion_paths", "max_expansions", "max_fused_steps"});
      !object) {
    return object;
  }
  for (const auto& [key, field] :
       {std::pair{"max_operations", &limits.max_operations}, std::pair{"beam_width", &limits.beam_width},
        std::pair{"max_conversion_steps", &limits.max_conversion_steps},
        std::pair{"max_conversion_paths", &limits.max_conversion_paths},
        std::pair{"max_expansions", &limits.max_expansions}, std::pair{"max_fused_steps", &limits.max_fused_steps}}) {
    // The current default is passed as the fallback, so an absent key keeps the usual value and a
    // present one replaces it.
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

// Returns the place of the first output, in map order, whose shape and format fail validation;
// outputs without a known shape are skipped.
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

// One reader per document; read builds and returns the whole request.
std::expected<PlanRequest, InputError> read_request(const Json& document) { return RequestReader(document).read(); }

// Maps a search error to the JSON pointer most likely at fault; an empty string means no place is
// known. InvalidRequest texts are matched exactly, so any other text gives no place.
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
  // Blames the empty operation list first, then a zero tile count, and otherwise the limits.
  if (text == "empty region or invalid/exceeded search limits") {
    if (request.graph.operations().empty()) {
      return "/operations";
    }
    return request.config.tiles == 0 ? "/pipeline/tiles" : "/limits";
  }
  if (text == "invalid conversion endpoints or search limits") {
    // The step limit is blamed only when it exceeds 4; otherwise no place is given.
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

}  // namespace vexa_codegen::request
