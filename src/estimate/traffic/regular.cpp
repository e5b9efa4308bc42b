#include "estimate/traffic/regular.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace vexa_codegen::estimate::traffic::regular {

using grouping::add_traffic;
using grouping::BoxGroups;
using grouping::HeldBoxes;

namespace {

// The ranges of `boxes` along `axis`, ascending and distinct.
void axis_ranges(const BoxGroups& groups, std::span<const std::uint32_t> boxes, std::size_t axis,
                 std::vector<Range>& ranges) {
  ranges.clear();
  for (const std::size_t box : boxes) {
    const auto key = groups.boxes.key(box);
    ranges.emplace_back(key[2 * axis], key[2 * axis + 1]);
  }
  std::ranges::sort(ranges);
  ranges.erase(std::ranges::unique(ranges).begin(), ranges.end());
}

// Whether the non-empty ranges of all classes are pairwise disjoint: a range
// two classes share, or two ranges that overlap, make the axis irregular.
bool disjoint_classes(const AxisClasses& classes) {
  std::vector<Range> ranges;
  std::ranges::copy_if(classes.ranges, std::back_inserter(ranges), [](const Range& r) { return r.first < r.second; });
  std::ranges::sort(ranges);
  return std::ranges::adjacent_find(ranges, [](const Range& a, const Range& b) { return b.first < a.second; }) ==
         ranges.end();
}

}  // namespace

std::optional<RegularSide> regular_side(const BoxGroups& groups, const HeldBoxes& held, std::size_t rank) {
  if (rank == 0) {
    return std::nullopt;
  }
  const std::size_t tiles = held.tiles();
  const auto boxes_of = [&](std::size_t tile) { return held.of(static_cast<std::uint16_t>(tile)); };

  // The class of every holding tile on every axis, classes numbered in order
  // of first appearance.
  RegularSide side;
  side.axes.resize(rank);
  std::vector<std::uint32_t> tile_classes(tiles * rank, 0);
  std::vector<Range> ranges;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    AxisClasses& classes = side.axes[axis];
    std::map<std::vector<Range>, std::uint32_t> known;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      if (boxes_of(tile).empty()) {
        continue;
      }
      axis_ranges(groups, boxes_of(tile), axis, ranges);
      const auto [found, added] = known.try_emplace(ranges, static_cast<std::uint32_t>(known.size()));
      if (added) {
        classes.ranges.insert(classes.ranges.end(), ranges.begin(), ranges.end());
        classes.offsets.push_back(static_cast<std::uint32_t>(classes.ranges.size()));
      }
      tile_classes[tile * rank + axis] = found->second;
    }
    if (!disjoint_classes(classes)) {
      return std::nullopt;
    }
  }

  // A tile holds the boxes its cell combines when it holds as many distinct
  // boxes as the combinations: each of its boxes is one of them.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const std::size_t holds = boxes_of(tile).size();
    if (holds == 0) {
      continue;
    }
    std::size_t combinations = 1;
    for (std::size_t axis = 0; axis < rank && combinations <= holds; ++axis) {
      combinations *= side.axes[axis].of(tile_classes[tile * rank + axis]).size();
    }
    if (combinations != holds) {
      return std::nullopt;
    }
  }

  // Every combination of classes must be some tile's cell; there are then at
  // most as many cells as tiles.
  side.strides.assign(rank, 1);
  std::size_t cells = 1;
  for (std::size_t axis = rank; axis-- > 0;) {
    side.strides[axis] = static_cast<std::uint32_t>(cells);
    cells *= side.axes[axis].count();
    if (cells > tiles) {
      return std::nullopt;
    }
  }
  side.tile_cell.assign(tiles, RegularSide::no_cell);
  side.cell_tile.assign(cells, 0);
  std::vector<bool> seen(cells, false);
  std::size_t distinct = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    if (boxes_of(tile).empty()) {
      continue;
    }
    std::uint32_t cell = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      cell += tile_classes[tile * rank + axis] * side.strides[axis];
    }
    side.tile_cell[tile] = cell;
    if (!seen[cell]) {
      seen[cell] = true;
      side.cell_tile[cell] = static_cast<std::uint16_t>(tile);
      ++distinct;
    }
  }
  if (distinct != cells) {
    return std::nullopt;
  }
  return side;
}

namespace {

// What the ranges of a target class share with those of a source class along
// one axis: elements and meeting pairs in all, and the most elements and
// pairs one target range of the class shares with the source class.
struct ClassOverlap {
  std::uint32_t target = 0;
  std::uint32_t source = 0;
  std::uint64_t elements = 0;
  std::uint64_t pieces = 0;
  std::uint64_t most_elements = 0;
  std::uint64_t most_pieces = 0;
};

// The overlaps of one axis.
struct AxisOverlaps {
  std::vector<ClassOverlap> pairs;  // by target, then source class; only pairs that meet
  // Per target class: what its ranges share with every source range.
  std::vector<std::uint64_t> region_elements;
  std::vector<std::uint64_t> region_pieces;
  // Per source class: what its ranges share with every target range.
  std::vector<std::uint64_t> sent_elements;
  std::vector<std::uint64_t> sent_pieces;
  // The most one target range shares with every source range.
  std::uint64_t most_region_elements = 0;
  std::uint64_t most_region_pieces = 0;

  [[nodiscard]] const ClassOverlap* find(std::size_t target, std::size_t source) const {
    const auto found = std::ranges::lower_bound(pairs, std::pair{target, source}, {}, [](const ClassOverlap& o) {
      return std::pair<std::size_t, std::size_t>{o.target, o.source};
    });
    return found != pairs.end() && found->target == target && found->source == source ? &*found : nullptr;
  }
};

// The non-empty ranges of every class, ascending, with their class.
std::vector<std::pair<Range, std::uint32_t>> tagged_ranges(const AxisClasses& classes) {
  std::vector<std::pair<Range, std::uint32_t>> tagged;
  for (std::size_t c = 0; c < classes.count(); ++c) {
    for (const Range& range : classes.of(c)) {
      if (range.first < range.second) {
        tagged.emplace_back(range, static_cast<std::uint32_t>(c));
      }
    }
  }
  std::ranges::sort(tagged);
  return tagged;
}

// Both lists of ranges are disjoint and ascending, so the source ranges that
// meet one target range follow each other, and the walk is linear in the
// ranges and the meetings.
AxisOverlaps axis_overlaps(const AxisClasses& target_classes, const AxisClasses& source_classes) {
  AxisOverlaps overlaps;
  overlaps.region_elements.assign(target_classes.count(), 0);
  overlaps.region_pieces.assign(target_classes.count(), 0);
  overlaps.sent_elements.assign(source_classes.count(), 0);
  overlaps.sent_pieces.assign(source_classes.count(), 0);
  const auto targets = tagged_ranges(target_classes);
  const auto sources = tagged_ranges(source_classes);
  // What the current target range shares, per source class met; `met_at`
  // locates a class's entry, valid where `met_by` is the range's stamp.
  std::vector<ClassOverlap> met;
  std::vector<std::size_t> met_at(source_classes.count(), 0);
  std::vector<std::size_t> met_by(source_classes.count(), 0);
  std::size_t met_stamp = 0;
  std::size_t first = 0;
  for (const auto& [target, target_class] : targets) {
    ++met_stamp;
    while (first < sources.size() && sources[first].first.second <= target.first) {
      ++first;
    }
    met.clear();
    std::uint64_t elements = 0;
    std::uint64_t pieces = 0;
    for (std::size_t s = first; s < sources.size() && sources[s].first.first < target.second; ++s) {
      const auto& [source, source_class] = sources[s];
      const std::uint64_t shared = std::min(source.second, target.second) - std::max(source.first, target.first);
      elements += shared;
      ++pieces;
      overlaps.sent_elements[source_class] += shared;
      ++overlaps.sent_pieces[source_class];
      if (met_by[source_class] != met_stamp) {
        met_by[source_class] = met_stamp;
        met_at[source_class] = met.size();
        met.push_back(ClassOverlap{target_class, source_class});
      }
      ClassOverlap& share = met[met_at[source_class]];
      share.elements += shared;
      ++share.pieces;
    }
    overlaps.region_elements[target_class] += elements;
    overlaps.region_pieces[target_class] += pieces;
    overlaps.most_region_elements = std::max(overlaps.most_region_elements, elements);
    overlaps.most_region_pieces = std::max(overlaps.most_region_pieces, pieces);
    for (ClassOverlap& share : met) {
      share.most_elements = share.elements;
      share.most_pieces = share.pieces;
      overlaps.pairs.push_back(share);
    }
  }
  // One entry per pair of classes: the sums summed, the most of one range kept.
  std::ranges::sort(overlaps.pairs, {}, [](const ClassOverlap& o) { return std::pair{o.target, o.source}; });
  std::vector<ClassOverlap> merged;
  for (const ClassOverlap& pair : overlaps.pairs) {
    if (!merged.empty() && merged.back().target == pair.target && merged.back().source == pair.source) {
      ClassOverlap& into = merged.back();
      into.elements += pair.elements;
      into.pieces += pair.pieces;
      into.most_elements = std::max(into.most_elements, pair.most_elements);
      into.most_pieces = std::max(into.most_pieces, pair.most_pieces);
    } else {
      merged.push_back(pair);
    }
  }
  overlaps.pairs = std::move(merged);
  return overlaps;
}

// Whether the tensor's bytes fit 64 bits: every figure of a conversion is at
// most that (a tile's boxes, and the pieces of a conversion, are disjoint).
bool bytes_fit(const graph::TensorShape& shape, std::uint64_t element_bytes) {
  std::uint64_t bytes = element_bytes;
  for (const std::uint32_t extent : shape.dimensions) {
    if (extent == 0) {
      return true;
    }
    if (bytes > std::numeric_limits<std::uint64_t>::max() / extent) {
      return false;
    }
    bytes *= extent;
  }
  return true;
}

// The four figures a target cell and a source cell share: elements and pieces
// in all, and the most elements and pieces of one target box. Zero when they
// do not meet on some axis.
struct CellShare {
  std::uint64_t elements = 0;
  std::uint64_t pieces = 0;
  std::uint64_t most_elements = 0;
  std::uint64_t most_pieces = 0;
};

CellShare cell_share(const std::vector<AxisOverlaps>& axes, const RegularSide& target, std::uint32_t target_cell,
                     const RegularSide& source, std::uint32_t source_cell) {
  CellShare share{1, 1, 1, 1};
  for (std::size_t axis = 0; axis < axes.size(); ++axis) {
    const ClassOverlap* overlap =
        axes[axis].find(target.class_of(target_cell, axis), source.class_of(source_cell, axis));
    if (overlap == nullptr) {
      return {};
    }
    share.elements *= overlap->elements;
    share.pieces *= overlap->pieces;
    share.most_elements *= overlap->most_elements;
    share.most_pieces *= overlap->most_pieces;
  }
  return share;
}

}  // namespace

std::optional<ConversionTraffic> measure(const RegularSide& source, const RegularSide& target,
                                         const graph::TensorShape& shape, std::uint64_t element_bytes) {
  const std::size_t rank = shape.rank();
  if (!bytes_fit(shape, element_bytes) || source.axes.size() != rank || target.axes.size() != rank) {
    return std::nullopt;
  }
  std::vector<AxisOverlaps> axes;
  axes.reserve(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    axes.push_back(axis_overlaps(target.axes[axis], source.axes[axis]));
  }

  // The largest region is that of the target box whose ranges share the most
  // on every axis: every combination of target ranges is a box.
  ConversionTraffic traffic;
  traffic.largest_region_bytes = element_bytes;
  traffic.largest_region_pieces = 1;
  for (const AxisOverlaps& overlaps : axes) {
    traffic.largest_region_bytes *= overlaps.most_region_elements;
    traffic.largest_region_pieces *= overlaps.most_region_pieces;
  }

  // What every target cell's boxes meet of the whole source.
  const std::size_t target_cells = target.cell_tile.size();
  std::vector<std::uint64_t> region_elements(target_cells, 1);
  std::vector<std::uint64_t> region_pieces(target_cells, 1);
  for (std::uint32_t cell = 0; cell < target_cells; ++cell) {
    for (std::size_t axis = 0; axis < rank; ++axis) {
      region_elements[cell] *= axes[axis].region_elements[target.class_of(cell, axis)];
      region_pieces[cell] *= axes[axis].region_pieces[target.class_of(cell, axis)];
    }
  }

  // A tile receives what its target boxes meet of the source less what it
  // holds itself. A target cell all of whose tiles hold one source cell is
  // sent nothing of that cell; `common` is that source cell, else `no_cell`.
  constexpr std::uint32_t unseen = RegularSide::no_cell - 1;  // cells number fewer than tiles
  std::vector<std::uint32_t> common(target_cells, unseen);
  for (std::size_t tile = 0; tile < target.tile_cell.size(); ++tile) {
    const std::uint32_t cell = target.tile_cell[tile];
    if (cell == RegularSide::no_cell) {
      continue;
    }
    const std::uint32_t held = tile < source.tile_cell.size() ? source.tile_cell[tile] : RegularSide::no_cell;
    common[cell] = common[cell] == unseen || common[cell] == held ? held : RegularSide::no_cell;
    const CellShare local = held == RegularSide::no_cell ? CellShare{} : cell_share(axes, target, cell, source, held);
    const std::uint64_t remote_bytes = element_bytes * (region_elements[cell] - local.elements);
    const std::uint64_t remote_pieces = region_pieces[cell] - local.pieces;
    if (remote_bytes != 0 || remote_pieces != 0) {
      add_traffic(traffic.endpoints.receives, tile, remote_bytes, remote_pieces);
    }
    traffic.largest_local_bytes = std::max(traffic.largest_local_bytes, element_bytes * local.most_elements);
    traffic.largest_local_pieces = std::max(traffic.largest_local_pieces, local.most_pieces);
  }

  // The lowest tile of a source cell sends its pieces of every target box
  // once, except to target cells that hold it on every tile.
  const std::size_t source_cells = source.cell_tile.size();
  std::vector<std::uint64_t> kept_elements(source_cells, 0);
  std::vector<std::uint64_t> kept_pieces(source_cells, 0);
  for (std::uint32_t cell = 0; cell < target_cells; ++cell) {
    if (common[cell] < source_cells) {
      const CellShare kept = cell_share(axes, target, cell, source, common[cell]);
      kept_elements[common[cell]] += kept.elements;
      kept_pieces[common[cell]] += kept.pieces;
    }
  }
  for (std::uint32_t cell = 0; cell < source_cells; ++cell) {
    std::uint64_t elements = 1;
    std::uint64_t pieces = 1;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      elements *= axes[axis].sent_elements[source.class_of(cell, axis)];
      pieces *= axes[axis].sent_pieces[source.class_of(cell, axis)];
    }
    if (pieces != kept_pieces[cell]) {
      add_traffic(traffic.endpoints.sends, source.cell_tile[cell], element_bytes * (elements - kept_elements[cell]),
                  pieces - kept_pieces[cell]);
    }
  }
  return traffic;
}

}  // namespace vexa_codegen::estimate::traffic::regular
