/*
 * Lowers a layer norm into two tile-kernel steps over the output's grid. The first three inputs
 * are each materialized into the output's tiling. A moments kernel reads only the first of them
 * and writes a 32-bit tensor of shape (leading axes, partials, 2), with one partial per shard.
 * That tensor is then rematerialized with the partial axis uncut and replicated, so every tile of
 * a row sees all of that row's partials. An apply kernel finally combines the three prepared
 * inputs with those row moments, and any failed check along the way yields nothing.
 */
#include "vexa_codegen/mid/implementation/layernorm.hpp"
#include "vexa_codegen/support/invariant.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mid/implementation/detail.hpp"

namespace vexa_codegen::mid::implementation::layernorm {
namespace {

/// The moments' type: `output`'s leading axes followed by (partials, 2), 32-bit,
/// on `output`'s grid with every axis named from the front and the partial axis
/// dealt out one partial at a time.
std::optional<TensorType> moments_type(const TensorType& output, std::uint16_t partials) {
  const std::size_t rank = output.shape.rank();
  TensorType moments = output;
  // The last axis gives way to (partials, 2), so the rank grows by one. For example, an output of
  // [8, 4096] with 4 partials gives moments of [8, 4, 2].
  moments.shape.dimensions.pop_back();
  moments.shape.dimensions.push_back(partials);
  moments.shape.dimensions.push_back(2);
  moments.format.precision = Precision::f32();
  for (layout::AxisTiling& entry : moments.format.layout.tiling.axes) {
    // Each entry is resolved against the output's rank, not the new rank, and then renamed from
    // the front. Without the rename, a trailing(1) entry would land on the new size-2 axis instead
    // of the partial axis.
    const auto axis = entry.axis.resolve(rank);
    const auto index = axis ? detail::narrow16(*axis) : std::nullopt;
    // An entry that names no axis of the output, or an index that does not fit 16 bits, makes the
    // type unbuildable.
    if (!index) {
      return std::nullopt;
    }
    entry.axis = layout::TensorAxis::leading(*index);
    // The entry that cut the output's last axis now cuts the partial axis, and panel 1 deals one
    // partial to each shard.
    if (*axis == rank - 1) {
      entry.panel = 1;
    }
  }
  return moments;
}

/// The moments without the cut of the partial axis, each row's partials held
/// by every tile of the row.
std::optional<TensorType> gathered_type(TensorType moments, std::size_t partial_axis, std::uint16_t partials) {
  layout::TensorTiling& tiling = moments.format.layout.tiling;
  const std::size_t rank = moments.shape.rank();
  // Every entry on the partial axis is dropped, so no tile holds only part of a row's partials.
  std::erase_if(tiling.axes, [&](const layout::AxisTiling& entry) { return entry.axis.resolve(rank) == partial_axis; });
  // Each dropped cut becomes replication, multiplied in 64 bits so that an overflow past 16 bits
  // is caught. For example, replication 1 with 4 partials gives 4.
  const auto replication = detail::narrow16(std::uint64_t{tiling.replication} * partials);
  if (!replication) {
    return std::nullopt;
  }
  tiling.replication = *replication;
  return moments;
}

}  // namespace

std::optional<MidValueId> layer_norm(Builder& builder, const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                                     const TensorType& output) {
  // A dispatch that is not LayerNorm gives nothing, even when the router sends it here.
  const auto* dispatch = plan.dispatch.get_if<operators::OperatorDispatch::LayerNorm>();
  if (dispatch == nullptr) {
    return std::nullopt;
  }
  const std::uint16_t partials = dispatch->partials;
  const std::size_t rank = output.shape.rank();
  // The last dimension must split into partials pieces of whole multiples of 4 elements. For
  // example, 4096 with 4 partials passes because 4096 % 16 is 0, while 4100 fails because 4100 %
  // 16 is 4. A single partial, or a scalar output, is also rejected.
  if (partials < 2 || rank == 0 || output.shape.dimensions.back() % (4U * partials) != 0) {
    return std::nullopt;
  }
  std::vector<MidValueId> prepared;
  for (MidValueId operand = 0; operand < 3; ++operand) {
    // This is only a bounds check that inputs 0 to 2 exist, and the element read is discarded. Any
    // further inputs are ignored.
    static_cast<void>(support::checked_at(inputs, operand));
    const auto value = detail::prepare_pointwise(builder, operand, output);
    if (!value) {
      return std::nullopt;
    }
    prepared.push_back(*value);
  }
  const auto moments = moments_type(output, partials);
  if (!moments) {
    return std::nullopt;
  }
  const auto gathered = gathered_type(*moments, rank - 1, partials);
  if (!gathered) {
    return std::nullopt;
  }
  // The partial moments come from the first prepared input alone.
  const MidValueId partial_moments =
      builder.compute({prepared[0]}, *moments, TileKernelSpec{TileKernelSpec::LayerNormMoments{}});
  // Materializing into the gathered type performs the exchange that gives each tile all of its
  // row's partials.
  const MidValueId row_moments = builder.materialize(partial_moments, *gathered);
  prepared.push_back(row_moments);
  // The apply kernel receives four operands in a fixed order: the three prepared inputs, then the
  // row moments.
  return builder.compute(prepared, output, TileKernelSpec{TileKernelSpec::LayerNormApply{.partials = partials}});
}

}  // namespace vexa_codegen::mid::implementation::layernorm
