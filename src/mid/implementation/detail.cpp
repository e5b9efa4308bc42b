/*
 * Small helpers for the lowerings: narrowing a count to 16 bits, finding the tiling entry that
 * resolves to a given axis, building a padded single-axis cut, replacing a type's tiling, and
 * building the origin for a cut along one axis. The functions hold no state and are independent of
 * each other.
 */
#include "mid/implementation/detail.hpp"

#include <limits>
#include <string>
#include <utility>

#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::implementation::detail {

std::optional<std::uint16_t> narrow16(std::uint64_t value) noexcept {
  // For example, 65535 passes through, while 65536 gives nothing.
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

const layout::AxisTiling* entry_on(const layout::TensorTiling& tiling, std::size_t index, std::size_t rank) noexcept {
  for (const layout::AxisTiling& entry : tiling.axes) {
    // Entries whose axis does not resolve at this rank never match, and when several entries land
    // on the same axis only the first is returned.
    if (entry.axis.resolve(rank) == index) {
      return &entry;
    }
  }
  return nullptr;
}

layout::AxisTiling padded_cut(std::uint16_t axis, std::uint16_t parts, std::uint32_t panel,
                              std::optional<std::uint16_t> stride) {
  // The panel also serves as the padding multiple, and groups and shard alignment are fixed at
  // one. For example, padded_cut(2, 4, 16) cuts axis 2 into 4 shards padded to a multiple of 16.
  return layout::AxisTiling{.axis = layout::TensorAxis::leading(axis),
                            .parts = parts,
                            .groups = 1,
                            .panel = panel,
                            .padding_multiple = panel,
                            .shard_alignment = 1,
                            .padding = layout::AxisPadding::Padded,
                            .tile_stride = stride};
}

layout::TensorType with_tiling(layout::TensorType type, layout::TensorTiling tiling) {
  type.format.layout.tiling = std::move(tiling);
  return type;
}

std::vector<std::uint32_t> origin_at(std::size_t rank, std::size_t axis, std::uint32_t start) {
  std::vector<std::uint32_t> origin(rank, 0);
  // An axis outside the rank leaves every coordinate zero, which materialize treats as an unmoved
  // origin.
  if (axis < rank) {
    origin[axis] = start;
  }
  return origin;
}

}  // namespace vexa_codegen::mid::implementation::detail
