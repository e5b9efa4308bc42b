// The program builder of the lowering.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "mid/implementation/detail.hpp"
#include "vexa_codegen/mid/implementation.hpp"
#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::implementation {

// Identifiers are dense and equal to positions in the value table, so the next one is the current
// table size; the new value starts as its own storage and origin at version zero. The size check
// runs before the cast, so a full table stops the build rather than wrapping to an identifier
// already in use.
MidValueId Builder::append_value(const TensorType& type) {
  if (program_.values.size() >= std::numeric_limits<MidValueId>::max()) {
    support::invariant_failed("program value identifiers are exhausted");
  }
  const auto id = static_cast<MidValueId>(program_.values.size());
  program_.values.push_back(MidValue{.tensor = type, .storage = id, .graph_value = 0, .origin = id, .version = 0});
  return id;
}

void Builder::check_value(MidValueId value) const {
  // Identifiers are plain indices, so anything at or past the table size names no value.
  if (value >= program_.values.size()) {
    support::index_out_of_bounds(program_.values.size(), value);
  }
}

// The input is recorded with an empty name and no flag, and its value comes from the shared
// counter, so inputs added first to an empty builder receive identifiers 0, 1 and so on in the
// order they are added.
MidValueId Builder::add_input(const TensorType& type) {
  const MidValueId id = append_value(type);
  program_.inputs.push_back(MidInput{.name = {}, .value = id, .flag = false});
  return id;
}

MidValueId Builder::emit(const std::vector<MidValueId>& inputs, const TensorType& output,
                         primitive::Primitive primitive) {
  // Every input is checked before the output value is allocated, so a bad identifier stops the
  // build before anything is appended.
  for (const MidValueId input : inputs) {
    check_value(input);
  }
  const MidValueId id = append_value(output);
  program_.operations.push_back(MidOperation{
      .inputs = inputs,
      .outputs = {id},
      .kind = MidOperationKind{MidOperationKind::Primitive{std::move(primitive)}},
      .reserved_slot = std::nullopt,
      .reserved_figures = {},
  });
  return id;
}

// A missing window list becomes one default window per caller operand. This happens before the
// accumulator is appended, so the accumulator gets no window of its own. The accumulator becomes
// the last input and is aliased with output 0: with two operands plus an accumulator the alias is
// (0, 2).
MidValueId Builder::compute(std::vector<MidValueId> inputs, const TensorType& output, const TileKernelSpec& kernel,
                            ComputeOptions options) {
  if (options.windows.empty() && !inputs.empty()) {
    options.windows.assign(inputs.size(), OperandWindow{});
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> aliases;
  if (options.accumulator) {
    inputs.push_back(*options.accumulator);
    aliases.emplace_back(0, inputs.size() - 1);
  }
  return emit(inputs, output,
              primitive::Primitive{primitive::Primitive::Compute{.kernel = kernel,
                                                                 .windows = std::move(options.windows),
                                                                 .axes = std::move(options.axes),
                                                                 .aliases = std::move(aliases)}});
}

MidValueId Builder::cast(MidValueId value, const Precision& target) {
  const TensorType& source = type(value);
  // Equal precision makes the cast a no-op that returns the same identifier and appends nothing.
  if (source.format.precision == target) {
    return value;
  }
  // The copy is taken before compute appends a value, because the reference from type() may not
  // survive the append.
  TensorType cast_type = source;
  cast_type.format.precision = target;
  const TileKernelSpec kernel{TileKernelSpec::Cast{.from = source.format.precision, .to = target}};
  return compute({value}, cast_type, kernel);
}

MidValueId Builder::materialize(MidValueId value, const TensorType& target, const Materialization& how) {
  const TensorType& source = type(value);
  // A nonzero coordinate means a window is read from an offset, so the two shortcuts below are
  // skipped and a rearrange is always emitted, even between equal types.
  const bool moved_origin = std::ranges::any_of(how.origin, [](std::uint32_t coordinate) { return coordinate != 0; });
  if (!moved_origin) {
    if (source == target) {
      return value;
    }
    const layout::TensorFormat& from = source.format;
    const layout::TensorFormat& to = target.format;
    // Types that differ in some other way but agree on precision, order, memory class and
    // distribution are treated as already in place, and no rearrange is emitted.
    if (from.precision == to.precision && from.layout.order == to.layout.order &&
        from.layout.memory_class == to.layout.memory_class && resolved::same_distribution(source, target)) {
      return value;
    }
  }
  return emit(
      {value}, target,
      primitive::Primitive{primitive::Primitive::Rearrange{
          .mapping = primitive::CoordinateMapping{.origin = how.origin, .view = std::nullopt}, .direct = how.direct}});
}

// The returned reference points into the value table and holds only until the next value is
// appended.
const TensorType& Builder::type(MidValueId value) const {
  check_value(value);
  return program_.values[value].tensor;
}

// The builder is consumed. The program gets exactly one output, and its tile footprint is the
// largest tile count over every value, intermediate ones included, not just over the inputs and
// the result.
MidProgram Builder::finish(MidValueId result) && {
  check_value(result);
  program_.outputs = {result};
  std::uint16_t footprint = 0;
  for (const MidValue& value : program_.values) {
    footprint = std::max(footprint, value.tensor.format.layout.tiling.tile_count);
  }
  program_.tile_footprint = footprint;
  return std::move(program_);
}

}  // namespace vexa_codegen::mid::implementation
