// Conversion traffic in closed form, for sides that cut every axis on its own.
//
// Most layouts (every named layout, every product grid) give a tile, along each
// tensor axis, a set of ranges that depends on that axis alone, and give the
// tile the boxes of all combinations of them. Call the ranges a tile holds along
// one axis its class on that axis, and its classes on all axes its cell. A side
// is regular when
// - every tile holds exactly the boxes its cell combines;
// - along every axis, the non-empty ranges of all classes are pairwise disjoint
//   (so a non-empty box belongs to one cell alone);
// - every combination of classes is the cell of some tile.
// Then every figure of a conversion between two regular sides factors axis by
// axis: the bytes a target box meets are the product over axes of the elements
// its ranges share with the source ranges, and sums over boxes are products of
// sums over ranges. The measurement needs the overlaps of ranges along each
// axis (linear in the ranges) and a pass over the tiles and the cells, instead
// of one intersection per pair of boxes, which for a transposition over 1024
// tiles is a million.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "estimate/traffic/groups.hpp"
#include "vexa_codegen/estimate/traffic.hpp"
#include "vexa_codegen/graph/shape.hpp"

namespace vexa_codegen::estimate::traffic::regular {

/// The classes of one axis: class c holds the ranges
/// `ranges[offsets[c] .. offsets[c + 1])`, ascending.
struct AxisClasses {
  std::vector<Range> ranges;
  std::vector<std::uint32_t> offsets{0};

  [[nodiscard]] std::size_t count() const noexcept { return offsets.size() - 1; }
  [[nodiscard]] std::span<const Range> of(std::size_t c) const {
    return std::span<const Range>(ranges).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }
};

/// A regular side. A cell is numbered by its classes in mixed radix, the last
/// axis varying fastest.
struct RegularSide {
  static constexpr std::uint32_t no_cell = ~std::uint32_t{0};

  std::vector<AxisClasses> axes;         ///< one per tensor axis
  std::vector<std::uint32_t> tile_cell;  ///< per tile: its cell, or `no_cell` when it holds nothing
  std::vector<std::uint16_t> cell_tile;  ///< per cell: the lowest tile holding it
  std::vector<std::uint32_t> strides;    ///< per axis: the step of its class in the cell number

  /// The class of `cell` on `axis`.
  [[nodiscard]] std::size_t class_of(std::uint32_t cell, std::size_t axis) const noexcept {
    return cell / strides[axis] % axes[axis].count();
  }
};

/// The regular form of a side whose boxes are `groups` (boxes of `rank` axes),
/// held tile by tile as `held` lists them, or nothing when the side is not
/// regular. Tensors without axes have none.
[[nodiscard]] std::optional<RegularSide> regular_side(const grouping::BoxGroups& groups,
                                                      const grouping::HeldBoxes& held, std::size_t rank);

/// The traffic of converting a tensor of `shape` with elements of
/// `element_bytes` bytes between two regular sides of it, or nothing when the
/// tensor's bytes do not fit 64 bits (figures might then saturate, which the
/// closed form does not follow). The figures are exactly those the
/// measurement by pieces gives.
[[nodiscard]] std::optional<ConversionTraffic> measure(const RegularSide& source, const RegularSide& target,
                                                       const graph::TensorShape& shape, std::uint64_t element_bytes);

}  // namespace vexa_codegen::estimate::traffic::regular
