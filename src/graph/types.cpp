/*
 * Gives the graph data types their text dumps, equality operators, hashes and error messages, plus
 * two small payload helpers. Dumps are built with support::RecordDump for records and
 * support::positional for wrapper-like values, and they nest. Dumping an Operation dumps its
 * OperationKind, whose Repeat payload dumps a Region, which dumps its operations in turn. Equality
 * on Region, Repeat and Operation compares the listed fields one by one, so Repeat bodies are
 * compared recursively through Region. The std::hash specialisations pass fields to
 * support::hash_fields, and GraphError has both a user-facing message and a structural dump.
 */
#include "vexa_codegen/graph/types.hpp"

#include <array>
#include <bit>
#include <string_view>
#include <utility>

#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::graph {

namespace {

/// Names of the alternatives of `OperationKind`, in declaration order.
constexpr std::array<std::string_view, 8> operation_kind_names = {"Gemm", "Gelu",  "LayerNorm",      "Add",
                                                                  "View", "Slice", "FlashAttention", "Repeat"};
// The static_assert checks only the count: the table has one name per alternative of
// OperationKind's variant, so indexing it by value.index() in dump(OperationKind) stays in range.
// An alternative added without a name fails to compile. Keeping the names in declaration order is
// left to hand.
static_assert(operation_kind_names.size() == std::variant_size_v<decltype(OperationKind::value)>);

}  // namespace

// ---------------------------------------------------------------------------
// Identifiers

std::string dump(const ValueId& id) { return support::positional("ValueId", id.number); }
std::string dump(const OperationId& id) { return support::positional("OperationId", id.number); }
std::string dump(const ValueSequenceId& id) { return support::positional("ValueSequenceId", id.number); }

// ---------------------------------------------------------------------------
// Operation payloads

AttentionScale AttentionScale::fixed(float scale) noexcept { return value_bits(std::bit_cast<std::uint32_t>(scale)); }

// Returns the input shape with only the sliced axis's extent replaced by length. It returns
// nullopt when the slice is empty, when start + length overflows 32 bits, when the axis is outside
// the rank, or when the window runs past that dimension. Example: dims [4, 10], axis 1, start 6,
// length 4 gives end 10 ≤ 10, so the result is [4, 4]. Start 7 gives end 11 > 10, so the result is
// nullopt.
std::optional<TensorShape> AxisSlice::output_shape(const TensorShape& input) const {
  std::uint32_t end = 0;
  // __builtin_add_overflow writes the sum to end and reports wraparound, so a start near
  // UINT32_MAX cannot wrap into a small end that passes the bound check. Short-circuiting puts the
  // rank check before dimensions[axis] is read.
  if (length == 0 || __builtin_add_overflow(start, length, &end) || axis >= input.rank() ||
      input.dimensions[axis] < end) {
    return std::nullopt;
  }
  // Copying the input keeps every other axis unchanged.
  TensorShape output = input;
  output.dimensions[axis] = length;
  return output;
}

std::string dump(const GemmOptions& options) {
  return support::RecordDump("GemmOptions")
      .field("transpose_left", options.transpose_left)
      .field("transpose_right", options.transpose_right)
      .str();
}

std::string dump(const AttentionScale& scale) {
  // A ValueBits scale prints its raw bit pattern. Any other alternative prints the fixed name
  // InverseSqrtQueryWidth.
  if (const auto* bits = std::get_if<AttentionScale::ValueBits>(&scale.value)) {
    return support::positional("ValueBits", bits->bits);
  }
  return "InverseSqrtQueryWidth";
}

std::string dump(const AttentionOptions& options) {
  return support::RecordDump("AttentionOptions").field("causal", options.causal).field("scale", options.scale).str();
}

std::string dump(const AxisSlice& slice) {
  return support::RecordDump("AxisSlice")
      .field("axis", slice.axis)
      .field("start", slice.start)
      .field("length", slice.length)
      .str();
}

// ---------------------------------------------------------------------------
// Inputs and value sequences

std::string dump(const GraphInput& input) {
  return support::RecordDump("GraphInput")
      .field("name", input.name)
      .field("shape", input.shape)
      .field("value", input.value)
      .field("is_parameter", input.is_parameter)
      .str();
}

std::string dump(const ValueSequence& sequence) {
  return support::RecordDump("ValueSequence")
      .field("name", sequence.name)
      .field("entries", sequence.entries)
      .field("id", sequence.id)
      .str();
}

// ---------------------------------------------------------------------------
// Operations and regions

bool operator==(const Region& left, const Region& right) {
  // value_shapes is part of equality, so two regions with the same operations but different
  // recorded shapes compare unequal.
  return left.arguments == right.arguments && left.operations == right.operations && left.yields == right.yields &&
         left.value_shapes == right.value_shapes;
}

// body is compared with Region's operator==, so repeats nested inside a body are compared
// recursively.
bool operator==(const Repeat& left, const Repeat& right) {
  return left.count == right.count && left.carried_inputs == right.carried_inputs &&
         left.invariant_inputs == right.invariant_inputs && left.iterated_inputs == right.iterated_inputs &&
         left.body == right.body;
}

// std::variant's operator== needs == on every alternative. This alternative forwards to the Repeat
// comparison above.
bool operator==(const OperationKind::Repeat& left, const OperationKind::Repeat& right) {
  return left.repeat == right.repeat;
}

// Variants compare equal only when they hold the same alternative and that alternative's payloads
// compare equal.
bool operator==(const OperationKind& left, const OperationKind& right) { return left.value == right.value; }

bool operator==(const Operation& left, const Operation& right) {
  // id is compared too, so two structurally identical operations with different ids are not equal.
  return left.id == right.id && left.inputs == right.inputs && left.results == right.results && left.kind == right.kind;
}

// Each factory wraps its payload in the matching alternative, so callers never spell the variant
// type.
OperationKind OperationKind::gemm(GemmOptions options) { return {Gemm{options}}; }
OperationKind OperationKind::gelu() { return {Gelu{}}; }
OperationKind OperationKind::layer_norm() { return {LayerNorm{}}; }
OperationKind OperationKind::add() { return {Add{}}; }
OperationKind OperationKind::view(graph::view::AxisFactorView view) { return {View{view}}; }
OperationKind OperationKind::slice(graph::AxisSlice slice) { return {Slice{slice}}; }
OperationKind OperationKind::flash_attention(graph::AttentionOptions options) { return {FlashAttention{options}}; }
// The Repeat is taken by value and moved in, so its body Region is not copied a second time.
OperationKind OperationKind::repeat(graph::Repeat repeat) { return {Repeat{std::move(repeat)}}; }

std::string dump(const Region& region) {
  return support::RecordDump("Region")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("value_shapes", region.value_shapes)
      .str();
}

std::string dump(const Repeat& repeat) {
  return support::RecordDump("Repeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body)
      .str();
}

std::string dump(const OperationKind& kind) {
  // The name comes from the variant index, which relies on the table being in declaration order.
  const std::string_view name = operation_kind_names[kind.value.index()];
  return std::visit(
      [name](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        // Gemm and FlashAttention share one branch because both keep their payload in a member
        // named options. Each payload is printed after the alternative's name.
        if constexpr (std::is_same_v<Alternative, OperationKind::Gemm> ||
                      std::is_same_v<Alternative, OperationKind::FlashAttention>) {
          return support::positional(name, alternative.options);
        } else if constexpr (std::is_same_v<Alternative, OperationKind::View>) {
          return support::positional(name, alternative.view);
        } else if constexpr (std::is_same_v<Alternative, OperationKind::Slice>) {
          return support::positional(name, alternative.slice);
        } else if constexpr (std::is_same_v<Alternative, OperationKind::Repeat>) {
          return support::positional(name, alternative.repeat);
        } else {
          // Payload-free alternatives, such as Gelu, print only their name, for example "Gelu".
          return std::string(name);
        }
      },
      kind.value);
}

std::string dump(const Operation& operation) {
  return support::RecordDump("Operation")
      .field("id", operation.id)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind)
      .str();
}

// ---------------------------------------------------------------------------
// Errors

std::string message(const GraphError& error) {
  // Produces readable text, whereas dump(GraphError) gives the structural form. Example:
  // ShortSequence with available 3 and required 5 ends in "has 3 entries for 5 iterations".
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, GraphError::EmptyName>) {
          return "graph name must not be empty";
        } else if constexpr (std::is_same_v<Alternative, GraphError::UnknownValue>) {
          return "value " + dump(alternative.value) + " is not available in this operation list";
        } else if constexpr (std::is_same_v<Alternative, GraphError::UnknownSequence>) {
          return "value sequence " + dump(alternative.sequence) + " does not exist";
        } else if constexpr (std::is_same_v<Alternative, GraphError::EmptyRepeat>) {
          return "repeat count must be nonzero";
        } else if constexpr (std::is_same_v<Alternative, GraphError::ShortSequence>) {
          return "value sequence " + dump(alternative.sequence) + " has " + std::to_string(alternative.available) +
                 " entries for " + std::to_string(alternative.required) + " iterations";
        } else if constexpr (std::is_same_v<Alternative, GraphError::YieldArity>) {
          return "repeat body yielded " + std::to_string(alternative.actual) + " values for " +
                 std::to_string(alternative.expected) + " carried values";
        } else if constexpr (std::is_same_v<Alternative, GraphError::InvalidShape>) {
          return "operation has invalid shapes: " + alternative.text;
        } else if constexpr (std::is_same_v<Alternative, GraphError::SequenceShape>) {
          return "value sequence entry " + std::to_string(alternative.entry) +
                 " has a different shape from its first entry";
        } else {
          // The static_assert in the final branch makes this compile only while YieldShape is the
          // one alternative left. A new GraphError alternative then stops the build instead of
          // silently getting the YieldShape text.
          static_assert(std::is_same_v<Alternative, GraphError::YieldShape>);
          return "repeat yield " + std::to_string(alternative.index) + " does not have the shape of carried value " +
                 std::to_string(alternative.index);
        }
      },
      error.value);
}

// Unit errors dump as a bare name, single-field errors as positional wrappers, and errors with
// several fields as records.
std::string dump(const GraphError& error) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, GraphError::EmptyName>) {
          return "EmptyName";
        } else if constexpr (std::is_same_v<Alternative, GraphError::UnknownValue>) {
          return support::positional("UnknownValue", alternative.value);
        } else if constexpr (std::is_same_v<Alternative, GraphError::UnknownSequence>) {
          return support::positional("UnknownSequence", alternative.sequence);
        } else if constexpr (std::is_same_v<Alternative, GraphError::EmptyRepeat>) {
          return "EmptyRepeat";
        } else if constexpr (std::is_same_v<Alternative, GraphError::ShortSequence>) {
          return support::RecordDump("ShortSequence")
              .field("sequence", alternative.sequence)
              .field("available", alternative.available)
              .field("required", alternative.required)
              .str();
        } else if constexpr (std::is_same_v<Alternative, GraphError::YieldArity>) {
          return support::RecordDump("YieldArity")
              .field("expected", alternative.expected)
              .field("actual", alternative.actual)
              .str();
        } else if constexpr (std::is_same_v<Alternative, GraphError::InvalidShape>) {
          return support::positional("InvalidShape", alternative.text);
        } else if constexpr (std::is_same_v<Alternative, GraphError::SequenceShape>) {
          return support::RecordDump("SequenceShape").field("entry", alternative.entry).str();
        } else {
          // As in message(), a new alternative must get its own branch before this one compiles.
          static_assert(std::is_same_v<Alternative, GraphError::YieldShape>);
          return support::RecordDump("YieldShape").field("index", alternative.index).str();
        }
      },
      error.value);
}

}  // namespace vexa_codegen::graph

// Both transpose flags are hashed, the same fields that dump(GemmOptions) prints.
std::size_t std::hash<vexa_codegen::graph::GemmOptions>::operator()(
    const vexa_codegen::graph::GemmOptions& options) const noexcept {
  return vexa_codegen::support::hash_fields(options.transpose_left, options.transpose_right);
}

std::size_t std::hash<vexa_codegen::graph::AttentionScale>::operator()(
    const vexa_codegen::graph::AttentionScale& scale) const noexcept {
  // The alternative first, then its payload, so that no bit pattern collides
  // with the unit alternative by construction.
  const auto* bits = std::get_if<vexa_codegen::graph::AttentionScale::ValueBits>(&scale.value);
  // bits is null exactly when the scale holds the other alternative, which hashes only its index.
  return bits != nullptr ? vexa_codegen::support::hash_fields(scale.value.index(), bits->bits)
                         : vexa_codegen::support::hash_fields(scale.value.index());
}

std::size_t std::hash<vexa_codegen::graph::AttentionOptions>::operator()(
    const vexa_codegen::graph::AttentionOptions& options) const noexcept {
  return vexa_codegen::support::hash_fields(options.causal, options.scale);
}

std::size_t std::hash<vexa_codegen::graph::AxisSlice>::operator()(
    const vexa_codegen::graph::AxisSlice& slice) const noexcept {
  // All three slice fields feed the hash, matching the fields that output_shape reads.
  return vexa_codegen::support::hash_fields(slice.axis, slice.start, slice.length);
}
