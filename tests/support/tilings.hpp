// Axis tilings for the tests, named by what their numbers mean, so that a
// table of layouts reads the same in every test program: a cut of an axis
// into shards of whole elements or of whole panels, exact or padded, with or
// without an explicit tile stride.
#pragma once

#include <cstdint>
#include <optional>

#include "vexa_codegen/mid/layout.hpp"

namespace vexa_codegen::testing {

inline mid::layout::TensorAxis leading(std::uint16_t index) { return mid::layout::TensorAxis::leading(index); }
inline mid::layout::TensorAxis trailing(std::uint16_t index) { return mid::layout::TensorAxis::trailing(index); }

/// `axis` cut into `parts` shards of whole elements; nothing is padded.
inline mid::layout::AxisTiling exact_cut(mid::layout::TensorAxis axis, std::uint16_t parts) {
  return mid::layout::AxisTiling{.axis = axis, .parts = parts};
}

/// `exact_cut` whose shard index steps by `tile_stride` in the tile numbering
/// (none: the default numbering).
inline mid::layout::AxisTiling exact_cut_with_stride(mid::layout::TensorAxis axis, std::uint16_t parts,
                                                     std::optional<std::uint16_t> tile_stride) {
  mid::layout::AxisTiling tiling = exact_cut(axis, parts);
  tiling.tile_stride = tile_stride;
  return tiling;
}

/// `axis` cut into `parts` shards of whole panels of `panel` elements; the
/// extent must already be a whole number of panels.
inline mid::layout::AxisTiling panel_cut(mid::layout::TensorAxis axis, std::uint16_t parts, std::uint32_t panel) {
  return mid::layout::AxisTiling{.axis = axis, .parts = parts, .panel = panel, .padding_multiple = panel};
}

/// `panel_cut` whose extent is padded up to a whole number of panels.
inline mid::layout::AxisTiling padded_panel_cut(mid::layout::TensorAxis axis, std::uint16_t parts,
                                                std::uint32_t panel) {
  mid::layout::AxisTiling tiling = panel_cut(axis, parts, panel);
  tiling.padding = mid::layout::AxisPadding::Padded;
  return tiling;
}

/// `padded_panel_cut` whose shard index steps by `tile_stride` in the tile
/// numbering (none: the default numbering).
inline mid::layout::AxisTiling padded_panel_cut_with_stride(mid::layout::TensorAxis axis, std::uint16_t parts,
                                                            std::uint32_t panel,
                                                            std::optional<std::uint16_t> tile_stride) {
  mid::layout::AxisTiling tiling = padded_panel_cut(axis, parts, panel);
  tiling.tile_stride = tile_stride;
  return tiling;
}

}  // namespace vexa_codegen::testing
