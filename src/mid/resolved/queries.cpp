// Queries on a resolved layout: per-axis shard sizes, the per-tile fragments,
// the largest per-tile element count, and the equality of two distributions.
#include <algorithm>
#include <limits>
#include <utility>

#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid::resolved {
namespace {

constexpr std::uint64_t max_u16 = std::numeric_limits<std::uint16_t>::max();

// A zero multiple accepts only a size of zero, so the modulo never divides by zero.
bool is_multiple(std::uint32_t size, std::uint32_t m) { return m == 0 ? size == 0 : size % m == 0; }

// The product of the unpadded extents, saturating.
std::uint64_t element_count(std::span<const std::uint32_t> shape) {
  // Starts at 1, so an empty shape counts one element; `sat_mul` saturates instead of wrapping
  // when the extents overflow.
  std::uint64_t count = 1;
  for (const std::uint32_t extent : shape) {
    count = support::sat_mul(count, extent);
  }
  return count;
}

// One panel run of a flattened layout: the panels of `panel` elements are dealt
// out to the tiles like the panels of one axis.
struct FlatRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Every tile gets `base` panels and the first `extra` tiles one more. For example, 10 panels over
// 4 tiles gives base 2 and extra 2, so tiles 0 to 3 start at panels 0, 3, 6 and 8 and end at 3, 6,
// 8 and 10. When there are fewer panels than tiles, the later tiles get an empty range.
// `tile_count` must not be 0.
FlatRange flat_range(std::uint64_t panels, std::uint64_t panel, std::uint16_t tile_count, std::uint16_t tile) {
  const std::uint64_t base = panels / tile_count;
  const std::uint64_t extra = panels % tile_count;
  const std::uint64_t first = tile * base + std::min<std::uint64_t>(extra, tile);
  const std::uint64_t count = base + (tile < extra ? 1 : 0);
  return {first * panel, (first + count) * panel};
}

// The rows of a last axis of `width` elements that the non-empty flat range
// `range` touches: the first and the last.
std::pair<std::uint64_t, std::uint64_t> flat_rows(FlatRange range, std::uint64_t width) {
  // The last row is the one that holds element `end - 1`. For width 4 and range [6, 13), the first
  // row is 6/4 = 1 and the last is 13/4 + 1 - 1 = 3.
  return {range.begin / width, range.end / width + (range.end % width != 0 ? 1 : 0) - 1};
}

// Cuts the flat element range [range.begin, range.end) of `tile` at row
// boundaries of the last axis, one fragment per row.
void append_flat_fragments(std::span<const std::uint32_t> shape, FlatRange range, std::uint16_t tile,
                           std::vector<Fragment>& fragments) {
  // A tile with no panels adds no fragment at all.
  if (range.begin >= range.end) {
    return;
  }
  const std::size_t leading = shape.size() - 1;
  const std::uint64_t width = shape.back();
  const auto [first_row, last_row] = flat_rows(range, width);

  // The digits of the first row in the mixed radix of the leading extents, last
  // leading axis least significant; later rows advance them by carrying.
  std::vector<std::uint32_t> digits(leading, 0);
  // Splits `first_row` into digits, last leading axis first. For shape {2, 3, 4}, row 4 becomes
  // digits (1, 1), because 1*3 + 1 = 4.
  std::uint64_t rest = first_row;
  for (std::size_t k = leading; k-- > 0;) {
    digits[k] = static_cast<std::uint32_t>(rest % shape[k]);
    rest /= shape[k];
  }

  // Each row becomes one fragment. Each leading axis gets the one-index extent [d, d+1), and the
  // last axis gets the slice of the row that the range covers.
  for (std::uint64_t row = first_row; row <= last_row; ++row) {
    Fragment& fragment = fragments.emplace_back();
    fragment.tile = tile;
    fragment.extents.reserve(shape.size());
    for (std::size_t k = 0; k < leading; ++k) {
      fragment.extents.push_back(ShardExtent{.start = digits[k],
                                             .end = digits[k] + 1,
                                             .allocated_end = digits[k] + 1,
                                             .axis = static_cast<std::uint16_t>(k)});
    }
    // Only the first row can start inside the row, and only the last row can end inside it. For
    // width 4 and range [6, 13): row 1 is [2, 4), row 2 is [0, 4) and row 3 is [0, 1). When `end`
    // is a multiple of the width, `tail` is 0 and the last row runs to the full width.
    const std::uint64_t tail = range.end % width;
    const auto start = static_cast<std::uint32_t>(row == first_row ? range.begin % width : 0);
    const auto end = static_cast<std::uint32_t>(row == last_row && tail != 0 ? tail : width);
    fragment.extents.push_back(
        ShardExtent{.start = start, .end = end, .allocated_end = end, .axis = static_cast<std::uint16_t>(leading)});

    // Adds one to the digits, carrying into the axis before when a digit reaches its extent. The
    // wrap past the last row is never read.
    for (std::size_t k = leading; k-- > 0;) {
      if (++digits[k] < shape[k]) {
        break;
      }
      digits[k] = 0;
    }
  }
}

}  // namespace

// Compares allocated sizes, so padding counts; no extents gives 0.
std::uint32_t ResolvedAxis::maximum_extent() const noexcept {
  std::uint32_t largest = 0;
  for (const ShardExtent& extent : extents) {
    largest = std::max(largest, extent.allocated_size());
  }
  return largest;
}

// No extents gives 0 rather than the uint32 maximum the loop starts from.
std::uint32_t ResolvedAxis::minimum_extent() const noexcept {
  if (extents.empty()) {
    return 0;
  }
  std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
  for (const ShardExtent& extent : extents) {
    smallest = std::min(smallest, extent.allocated_size());
  }
  return smallest;
}

bool ResolvedAxis::extents_are_multiple_of(std::uint32_t m) const noexcept {
  return std::ranges::all_of(extents,
                             [m](const ShardExtent& extent) { return is_multiple(extent.allocated_size(), m); });
}

// The last shard may hold a partial panel. With one shard or none, the result is true whatever `m`
// is.
bool ResolvedAxis::complete_panels_except_tail(std::uint32_t m) const noexcept {
  if (extents.size() <= 1) {
    return true;
  }
  return std::all_of(extents.begin(), extents.end() - 1,
                     [m](const ShardExtent& extent) { return is_multiple(extent.allocated_size(), m); });
}

// The distinct allocated sizes, in ascending order.
std::vector<std::uint32_t> ResolvedAxis::extent_sizes() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(extents.size());
  for (const ShardExtent& extent : extents) {
    sizes.push_back(extent.allocated_size());
  }
  std::ranges::sort(sizes);
  const auto duplicates = std::ranges::unique(sizes);
  sizes.erase(duplicates.begin(), duplicates.end());
  return sizes;
}

// The shard a tile holds on an axis is (tile / stride) mod the number of shards. For stride 2, 3
// shards and tile 5, that is (5/2) % 3 = 2. The check comes before the division so that a zero
// stride or an empty axis never reaches it.
std::expected<std::vector<Fragment>, LayoutError> ResolvedLayout::shard_extents() const {
  std::vector<Fragment> fragments;
  if (!flattened) {
    fragments.reserve(tile_count);
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
      Fragment& fragment = fragments.emplace_back();
      fragment.tile = static_cast<std::uint16_t>(tile);
      fragment.extents.reserve(axes.size());
      for (const ResolvedAxis& axis : axes) {
        if (axis.extents.empty() || axis.stride == 0) {
          return std::unexpected(LayoutError{LayoutError::InvalidTiling{}});
        }
        fragment.extents.push_back(axis.extents[(tile / axis.stride) % axis.extents.size()]);
      }
    }
    return fragments;
  }

  if (shape.empty() || flat_panel == 0 || tile_count == 0) {
    return std::unexpected(LayoutError{LayoutError::InvalidTiling{}});
  }
  // The last axis index has to fit in the 16-bit `axis` field of `ShardExtent`.
  if (shape.size() - 1 > max_u16) {
    return std::unexpected(LayoutError{LayoutError::ExtentOverflow{layout::TensorAxis::flattened()}});
  }
  // Any element count of zero gives zero panels, so every range is empty and `flat_rows` never
  // divides by a zero width.
  const std::uint64_t panels = element_count(shape) / flat_panel;
  // Counted before any is built: a tensor of billions of short rows would
  // otherwise exhaust the memory one fragment at a time.
  std::uint64_t count = 0;
  // The limit is tested after every tile, so counting stops as soon as it is passed. This also
  // keeps `count` far from overflow.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const FlatRange range = flat_range(panels, flat_panel, tile_count, tile);
    if (range.begin < range.end) {
      const auto [first_row, last_row] = flat_rows(range, shape.back());
      count += last_row - first_row + 1;
      if (count > max_flat_fragments) {
        return std::unexpected(LayoutError{LayoutError::ExtentOverflow{layout::TensorAxis::flattened()}});
      }
    }
  }
  fragments.reserve(static_cast<std::size_t>(count));
  // Recomputes the same ranges as the counting pass, so the reservation is exact.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    append_flat_fragments(shape, flat_range(panels, flat_panel, tile_count, tile), tile, fragments);
  }
  return fragments;
}

std::uint64_t ResolvedLayout::maximum_tile_elements() const noexcept {
  if (flattened) {
    if (flat_panel == 0 || tile_count == 0) {
      return support::saturated;
    }
    const std::uint64_t panels = element_count(shape) / flat_panel;
    // One more panel for the tiles that get the extra. For example, panel 8 with 10 panels over 4
    // tiles gives 8 * ceil(10/4) = 24.
    return support::sat_mul(flat_panel, support::ceil_div(panels, tile_count));
  }
  // Takes the product of the per-axis maxima, which saturates. An axis with no extents makes the
  // product 0.
  std::uint64_t elements = 1;
  for (const ResolvedAxis& axis : axes) {
    elements = support::sat_mul(elements, axis.maximum_extent());
  }
  return elements;
}

bool same_distribution(const layout::TensorType& a, const layout::TensorType& b) {
  // Checks shape and tile count before the costlier resolutions.
  if (a.shape != b.shape || a.format.layout.tiling.tile_count != b.format.layout.tiling.tile_count) {
    return false;
  }
  const auto left = a.format.layout.resolve(a.shape);
  const auto right = b.format.layout.resolve(b.shape);
  // A failed resolution or a flattened one never counts as the same distribution.
  if (!left || !right || left->tile_count != right->tile_count || left->flattened || right->flattened ||
      left->axes.size() != right->axes.size()) {
    return false;
  }
  for (std::size_t j = 0; j < left->axes.size(); ++j) {
    const ResolvedAxis& x = left->axes[j];
    const ResolvedAxis& y = right->axes[j];
    // Strides are compared only for an axis with more than one shard, because with a single shard
    // every tile holds the same extent whatever the stride.
    if (x.extents != y.extents || (x.extents.size() > 1 && x.stride != y.stride)) {
      return false;
    }
  }
  return true;
}

std::string dump(const ResolvedAxis& axis) {
  return support::RecordDump("ResolvedAxis").field("extents", axis.extents).field("stride", axis.stride).str();
}

std::string dump(const Fragment& fragment) {
  return support::RecordDump("Fragment").field("tile", fragment.tile).field("extents", fragment.extents).str();
}

std::string dump(const ResolvedLayout& layout) {
  return support::RecordDump("ResolvedLayout")
      .field("padded_shape", layout.padded_shape)
      .field("shape", layout.shape)
      .field("axes", layout.axes)
      .field("flattened", layout.flattened)
      .field("flat_panel", layout.flat_panel)
      .field("tile_count", layout.tile_count)
      .field("replication", layout.replication)
      .str();
}

}  // namespace vexa_codegen::mid::resolved

namespace vexa_codegen::mid::layout {

std::expected<std::vector<resolved::Fragment>, LayoutError> Layout::shard_extents(
    const graph::TensorShape& shape) const {
  // A resolution error is passed on unchanged; otherwise the fragments come from the resolved
  // layout.
  auto resolution = resolve(shape);
  if (!resolution) {
    return std::unexpected(resolution.error());
  }
  return resolution->shard_extents();
}

}  // namespace vexa_codegen::mid::layout
