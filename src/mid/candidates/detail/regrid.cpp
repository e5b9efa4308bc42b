// Re-gridding: catalogue plans whose tilings are replaced by a grid of tiles
// over the axes of the operation's actual result shape.
#include <array>

#include "mid/candidates/detail/detail.hpp"
#include "vexa_codegen/mid/implementation.hpp"
#include "vexa_codegen/support/arithmetic.hpp"

namespace vexa_codegen::mid::candidates::detail {
namespace {

/// `layout` with the tiling in which operand `type` of a tile kernel must lie
/// to serve the result `result`; nothing when there is no such tiling.
std::optional<Layout> pointwise_layout(Layout layout, const TensorType& type, const TensorType& result) {
  // The operand's tiling comes from the pointwise rule for this result. Only the tiling is
  // replaced; order and memory class stay those of the passed layout.
  auto tiling = implementation::pointwise_input_tiling(type, result);
  if (!tiling) {
    return std::nullopt;
  }
  layout.tiling = std::move(*tiling);
  return layout;
}

// Operands beyond the shorter of the two lists keep the plan's own layouts.
std::size_t shared_operands(const OperatorPlan& plan, const std::vector<TensorType>& operand_types) {
  return std::min(plan.storage.operands.size(), operand_types.size());
}

}  // namespace

std::optional<OperatorPlan> regrid(const OperatorPlan& plan, const std::vector<TensorType>& operand_types,
                                   const TensorShape& result_shape, bool with_partials) {
  const auto& extents = result_shape.dimensions;
  const std::size_t rank = extents.size();
  const std::uint16_t tiles = plan.storage.output.format.layout.tiling.tile_count;
  // Tile strides and the rank-relative axes are 16-bit, so ranks above 65535 are rejected as well.
  if (rank == 0 || rank > max16 || extents.back() == 0 || tiles == 0) {
    return std::nullopt;
  }
  // Elements per 8 bytes become the panel and padding unit of the last axis. For example, 2-byte
  // elements give 4.
  const auto per_unit = static_cast<std::uint32_t>(8 / plan.storage.output.format.precision.element_bytes());

  // Leading axes from the second-last outwards; unit axes other than the
  // second-last and empty axes are not cut.
  std::vector<AxisTiling> axes;
  std::uint64_t used = 1;
  // Visits k = rank-2 down to 0, so the innermost leading axis gets stride 1 and each outer axis
  // strides over the parts already placed.
  for (std::size_t k = rank - 1; k-- > 0;) {
    const std::uint32_t extent = extents[k];
    // The second-last axis always gets a tiling, even when its extent is 1, so the result keeps a
    // row tiling.
    if (extent == 0 || (extent == 1 && k != rank - 2)) {
      continue;
    }
    // Cuts each axis into as many parts as the tiles left over allow. For example, 16 tiles and
    // result [3, 8, 64] give axis 1 8 parts (used 8), then axis 0 min(16/8, 3) = 2 parts (used
    // 16).
    const std::uint64_t parts = std::min<std::uint64_t>(tiles / used, extent);
    axes.push_back(AxisTiling{.axis = TensorAxis::trailing(static_cast<std::uint16_t>(rank - k)),
                              .parts = static_cast<std::uint16_t>(parts),
                              .tile_stride = static_cast<std::uint16_t>(used)});
    used *= parts;
  }
  // With partials the last axis stays whole. Otherwise it takes the tiles left, at most one per
  // 8-byte unit. Continuing the example with 2-byte elements: min(ceil(64/4), 16/16) = 1.
  const std::uint64_t last_parts =
      with_partials ? 1 : std::min<std::uint64_t>(support::ceil_div(extents.back(), per_unit), tiles / used);
  // Multiplying by last_parts makes the last axis vary fastest (stride 1) and the leading axes
  // step over it.
  for (AxisTiling& tiling : axes) {
    tiling.tile_stride = static_cast<std::uint16_t>(*tiling.tile_stride * last_parts);
  }
  axes.push_back(AxisTiling{.axis = TensorAxis::trailing(1),
                            .parts = static_cast<std::uint16_t>(last_parts),
                            .panel = per_unit,
                            .padding_multiple = per_unit,
                            .tile_stride = 1});

  Layout grid;
  grid.order = ElementOrder::row_major();
  grid.tiling.axes = std::move(axes);
  // This can be fewer tiles than the catalogue plan had when the extents are small, as with [1, 1,
  // 4] and 16 tiles.
  grid.tiling.tile_count = static_cast<std::uint16_t>(used * last_parts);
  grid.tiling.replication = 1;
  grid.memory_class = layout::MemoryClass::Vexa21Standard;

  OperatorPlan regridded = plan;
  regridded.storage.output.format.layout = grid;
  const TensorType result{result_shape, regridded.storage.output.format};
  for (std::size_t j = 0; j < shared_operands(plan, operand_types); ++j) {
    // When no pointwise tiling exists, the operand takes the result grid itself rather than
    // dropping the plan.
    regridded.storage.operands[j].format.layout = pointwise_layout(grid, operand_types[j], result).value_or(grid);
  }
  return regridded;
}

std::vector<OperatorPlan> partial_variants(const OperatorPlan& regridded, const std::vector<TensorType>& operand_types,
                                           const TensorShape& result_shape, std::uint16_t original_tiles) {
  std::vector<OperatorPlan> variants;
  const std::size_t rank = result_shape.rank();
  if (rank == 0) {
    return variants;
  }
  const std::uint32_t last_extent = result_shape.dimensions.back();
  const std::uint16_t grid_tiles = regridded.storage.output.format.layout.tiling.tile_count;
  for (const std::uint16_t partials : std::array<std::uint16_t, 5>{2, 4, 8, 16, 32}) {
    // The last extent must split into partials pieces of a multiple of 4, and the catalogue plan
    // must have had at least partials times the grid's tiles. For example, a last extent of 256
    // and 64 original tiles over a 2-tile grid admit 32 partials, since 256 % 128 == 0 and 64/32
    // >= 2.
    if (last_extent % (4U * partials) != 0 || original_tiles / partials < grid_tiles) {
      continue;
    }
    OperatorPlan variant = regridded;
    variant.dispatch = OperatorDispatch{OperatorDispatch::LayerNorm{partials}};
    Layout& result_layout = variant.storage.output.format.layout;
    bool valid = true;
    for (AxisTiling& tiling : result_layout.tiling.axes) {
      const auto position = tiling.axis.resolve(rank);
      if (!position) {
        valid = false;
        break;
      }
      // The last axis carries the partials. Every other axis's stride is scaled by partials so the
      // partials of one row sit in consecutive tiles.
      if (*position == rank - 1) {
        tiling.parts = partials;
      } else if (tiling.tile_stride) {
        const std::uint64_t stride = std::uint64_t{*tiling.tile_stride} * partials;
        valid = valid && stride <= max16;
        tiling.tile_stride = static_cast<std::uint16_t>(stride);
      }
    }
    const std::uint64_t tiles = std::uint64_t{grid_tiles} * partials;
    // Variants whose axes cannot be resolved, or whose tile count or stride overflows 16 bits, are
    // skipped rather than truncated.
    if (!valid || tiles > max16) {
      continue;
    }
    result_layout.tiling.tile_count = static_cast<std::uint16_t>(tiles);
    const TensorType result{result_shape, variant.storage.output.format};
    // Unlike regrid, an operand with no pointwise tiling drops the whole variant.
    for (std::size_t j = 0; valid && j < shared_operands(variant, operand_types); ++j) {
      auto layout = pointwise_layout(result_layout, operand_types[j], result);
      valid = layout.has_value();
      if (valid) {
        variant.storage.operands[j].format.layout = std::move(*layout);
      }
    }
    if (valid) {
      variants.push_back(std::move(variant));
    }
  }
  return variants;
}

}  // namespace vexa_codegen::mid::candidates::detail
