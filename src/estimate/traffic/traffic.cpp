#include "vexa_codegen/estimate/traffic.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <unordered_map>
#include <utility>

#include "estimate/traffic/groups.hpp"
#include "estimate/traffic/regular.hpp"
#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/hash.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::estimate::traffic {

using support::sat_add;
using support::sat_mul;
using vexa_codegen::mid::layout::Layout;
using vexa_codegen::mid::layout::Precision;

// The pieces of a measurement. Named rather than anonymous: a `LayoutSide`,
// declared in the header, is made of them.
namespace grouping {

// Groups the fragments of `layout` over `shape` by box; false when the layout
// does not fit the shape.
bool group_fragments(const Layout& layout, const graph::TensorShape& shape, BoxGroups& groups) {
  const auto fragments = layout.shard_extents(shape);
  if (!fragments) {
    return false;
  }
  std::vector<std::uint32_t> key;
  std::vector<std::vector<std::uint16_t>> tiles;
  for (const auto& fragment : *fragments) {
    if (fragment.extents.size() != shape.rank()) {
      support::invariant_failed("fragment rank differs from the tensor rank");
    }
    key.clear();
    for (const auto& extent : fragment.extents) {
      key.push_back(extent.start);
      key.push_back(extent.end);
    }
    const auto [index, added] = groups.boxes.insert(key);
    if (added) {
      tiles.emplace_back();
    }
    std::vector<std::uint16_t>& holders = tiles[index];
    if (holders.empty() || holders.back() != fragment.tile) {
      holders.push_back(fragment.tile);
    }
  }
  for (const std::vector<std::uint16_t>& holders : tiles) {
    groups.tile_list.insert(groups.tile_list.end(), holders.begin(), holders.end());
    groups.tile_offsets.push_back(static_cast<std::uint32_t>(groups.tile_list.size()));
  }
  groups.boxes.drop_index();
  return true;
}

// Writes the intersection of two boxes (as (start, end) words) to `out`;
// false when they are disjoint on some axis.
bool intersect_words(Words a, Words b, std::uint32_t* out) noexcept {
  for (std::size_t i = 0; i < a.size(); i += 2) {
    const std::uint32_t lo = std::max(a[i], b[i]);
    const std::uint32_t hi = std::min(a[i + 1], b[i + 1]);
    if (lo >= hi) {
      return false;
    }
    out[i] = lo;
    out[i + 1] = hi;
  }
  return true;
}

std::uint64_t box_bytes(Words box, std::uint64_t element_bytes) noexcept {
  std::uint64_t bytes = element_bytes;
  for (std::size_t i = 0; i < box.size(); i += 2) {
    bytes = sat_mul(bytes, box[i + 1] - box[i]);
  }
  return bytes;
}

// Source boxes ordered by their start on one axis, with the running largest
// end, so that the boxes that can meet a target box on that axis form one
// contiguous run found by two binary searches. The axis is the one on which
// the source boxes have the most distinct starts (the first such axis on a
// tie): a flattened layout cuts its tensor into one box per row, and indexing
// an axis that few boxes differ on would compare every box with every other.
class SourceIndex {
 public:
  SourceIndex(const KeyTable& boxes, std::size_t rank) : order_(boxes.size()) {
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
    if (rank == 0) {
      return;
    }
    std::size_t most = 0;
    std::vector<std::uint32_t> starts(boxes.size());
    for (std::size_t axis = 0; axis < rank; ++axis) {
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        starts[i] = boxes.key(i)[2 * axis];
      }
      std::ranges::sort(starts);
      const auto unique_end = std::ranges::unique(starts).begin();
      const auto distinct = static_cast<std::size_t>(unique_end - starts.begin());
      if (distinct > most) {
        most = distinct;
        axis_ = axis;
      }
    }
    const std::size_t word = 2 * axis_;
    std::ranges::stable_sort(order_, {}, [&](std::uint32_t i) { return boxes.key(i)[word]; });
    starts_.reserve(order_.size());
    reach_.reserve(order_.size());
    std::uint32_t reach = 0;
    for (const std::size_t i : order_) {
      starts_.push_back(boxes.key(i)[word]);
      reach = std::max(reach, boxes.key(i)[word + 1]);
      reach_.push_back(reach);
    }
  }

  // The source boxes that may overlap `target` on the indexed axis.
  [[nodiscard]] std::span<const std::uint32_t> candidates(Words target) const {
    if (target.empty()) {
      return order_;
    }
    const std::size_t word = 2 * axis_;
    const auto first = std::ranges::upper_bound(reach_, target[word]) - reach_.begin();
    const auto last = std::ranges::lower_bound(starts_, target[word + 1]) - starts_.begin();
    if (first >= last) {
      return {};
    }
    return std::span<const std::uint32_t>(order_).subspan(static_cast<std::size_t>(first),
                                                          static_cast<std::size_t>(last - first));
  }

 private:
  std::vector<std::uint32_t> order_;  // box numbers (a side holds at most 65536 tiles' boxes)
  std::size_t axis_ = 0;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> reach_;
};

// One source box's share of a target box. `words` indexes the piece's transfer
// key in the scratch buffer: the sending tile followed by the intersection.
// `holders` counts the tiles of the target box that already hold the piece.
struct Piece {
  std::size_t source = 0;
  std::size_t words = 0;
  std::uint64_t bytes = 0;
  std::size_t holders = 0;
};

// A sum of byte figures kept exact past 64 bits, so that the part of it that
// stays local and the part that travels can both be read off saturated, as if
// each had been summed with saturation on its own.
class ExactSum {
 public:
  void add(std::uint64_t bytes) noexcept {
    low_ += bytes;
    high_ += low_ < bytes ? 1 : 0;
  }
  // This sum less `part`, a sum of some of its terms.
  [[nodiscard]] ExactSum without(const ExactSum& part) const noexcept {
    ExactSum rest;
    rest.low_ = low_ - part.low_;
    rest.high_ = high_ - part.high_ - (low_ < part.low_ ? 1 : 0);
    return rest;
  }
  [[nodiscard]] std::uint64_t saturated() const noexcept { return high_ != 0 ? support::saturated : low_; }

 private:
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
};

// The comparisons a measurement makes: every source box the index offers for
// a target box, and for every tile of the target box the cheaper of its own
// source boxes and those candidates (see the local accounting below).
std::uint64_t comparisons(const BoxGroups& targets, const SourceIndex& index, const HeldBoxes& held) {
  std::uint64_t count = 0;
  for (std::size_t t = 0; t < targets.boxes.size(); ++t) {
    const std::uint64_t candidates = index.candidates(targets.boxes.key(t)).size();
    count = sat_add(count, candidates);
    for (const std::uint16_t tile : targets.tiles(t)) {
      count = sat_add(count, std::min<std::uint64_t>(held.of(tile).size(), candidates));
    }
  }
  return count;
}

// Whether no two boxes of `boxes` overlap, judged through `index` (an index
// of those same boxes); false, to be safe, when judging would compare more
// than `budget` pairs. When the boxes of both sides are pairwise disjoint, no
// two pieces of a conversion can have the same sender and box: pieces from
// different target boxes lie in different boxes, and pieces of one target box
// from different source boxes too.
bool pairwise_disjoint(const KeyTable& boxes, const SourceIndex& index, std::uint64_t budget) {
  std::uint64_t pairs = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    pairs = sat_add(pairs, index.candidates(boxes.key(i)).size());
  }
  if (pairs > budget) {
    return false;
  }
  std::vector<std::uint32_t> overlap;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Words box = boxes.key(i);
    overlap.resize(box.size());
    for (const std::size_t j : index.candidates(box)) {
      if (j != i && intersect_words(boxes.key(j), box, overlap.data())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace grouping

using namespace grouping;

std::optional<std::vector<std::pair<std::uint16_t, Box>>> layout_extents(const Layout& layout,
                                                                         const graph::TensorShape& shape) {
  const auto fragments = layout.shard_extents(shape);
  if (!fragments) {
    return std::nullopt;
  }
  std::vector<std::pair<std::uint16_t, Box>> boxes;
  boxes.reserve(fragments->size());
  for (const auto& fragment : *fragments) {
    Box box;
    box.reserve(fragment.extents.size());
    for (const auto& extent : fragment.extents) {
      box.emplace_back(extent.start, extent.end);
    }
    boxes.emplace_back(fragment.tile, std::move(box));
  }
  return boxes;
}

std::optional<Box> intersect_ranges(std::span<const Range> a, std::span<const Range> b) {
  if (a.size() != b.size()) {
    return std::nullopt;
  }
  Box box;
  box.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint32_t lo = std::max(a[i].first, b[i].first);
    const std::uint32_t hi = std::min(a[i].second, b[i].second);
    if (lo >= hi) {
      return std::nullopt;
    }
    box.emplace_back(lo, hi);
  }
  return box;
}

// One side of a conversion: its boxes grouped, their index and the boxes
// every tile holds (for the source side), its regular form when it has one,
// and whether no two boxes overlap (a regular side's never do: distinct boxes
// differ on some axis, where their non-empty ranges are disjoint).
struct LayoutSide {
  BoxGroups groups;
  SourceIndex index;
  HeldBoxes held;
  std::optional<regular::RegularSide> regular;
  bool disjoint = false;

  LayoutSide(BoxGroups grouped, std::size_t rank)
      : groups(std::move(grouped)),
        index(groups.boxes, rank),
        held(groups),
        regular(regular::regular_side(groups, held, rank)),
        disjoint(regular.has_value() || pairwise_disjoint(groups.boxes, index, max_box_comparisons)) {}
};

namespace {

// The side of `layout` over `shape`, or null when the layout does not fit it.
std::shared_ptr<const LayoutSide> make_side(const Layout& layout, const graph::TensorShape& shape) {
  BoxGroups groups;
  if (!group_fragments(layout, shape, groups)) {
    return nullptr;
  }
  return std::make_shared<const LayoutSide>(std::move(groups), shape.rank());
}

// The traffic of converting between two sides of one shape, measured piece
// by piece.
ConversionTraffic list_pieces(const graph::TensorShape& shape, const Precision& precision,
                              const LayoutSide& source_side, const LayoutSide& target_side) {
  const BoxGroups& sources = source_side.groups;
  const BoxGroups& targets = target_side.groups;
  const std::uint64_t element_bytes = precision.element_bytes();
  const std::size_t box_words = 2 * shape.rank();
  const SourceIndex& index = source_side.index;
  const HeldBoxes& held = source_side.held;

  // Transfers are told apart by their sender and box only where two pieces
  // could share both; for tilings that cut each side into disjoint boxes,
  // every piece sent is a transfer of its own.
  const bool distinct_pieces = source_side.disjoint && target_side.disjoint;
  ConversionTraffic traffic;
  KeyTable transfers;
  std::vector<Piece> pieces;
  std::vector<std::uint32_t> scratch;
  std::vector<std::uint32_t> piece_words(1 + box_words);
  // The piece of every source box in the current target box, valid where the
  // stamp is the target's number plus one.
  std::vector<std::size_t> piece_of(sources.boxes.size(), 0);
  std::vector<std::size_t> stamp(sources.boxes.size(), 0);
  for (std::size_t t = 0; t < targets.boxes.size(); ++t) {
    const Words target_box = targets.boxes.key(t);
    pieces.clear();
    scratch.clear();
    ExactSum region;
    for (const std::size_t s : index.candidates(target_box)) {
      if (!intersect_words(sources.boxes.key(s), target_box, piece_words.data() + 1)) {
        continue;
      }
      piece_words[0] = sources.tiles(s).front();
      const std::size_t offset = scratch.size();
      scratch.insert(scratch.end(), piece_words.begin(), piece_words.end());
      const std::uint64_t bytes = box_bytes(Words(scratch).subspan(offset + 1, box_words), element_bytes);
      piece_of[s] = pieces.size();
      stamp[s] = t + 1;
      pieces.push_back(Piece{.source = s, .words = offset, .bytes = bytes});
      region.add(bytes);
    }
    traffic.largest_region_bytes = std::max(traffic.largest_region_bytes, region.saturated());
    traffic.largest_region_pieces = std::max<std::uint64_t>(traffic.largest_region_pieces, pieces.size());

    // A tile's local pieces are those of the source boxes it holds itself;
    // everything else of the region travels to it. The tile's own boxes are
    // walked when they are fewer than the pieces (a replicated target meets
    // many pieces on every tile), the pieces otherwise (a flattened source
    // gives one tile many boxes).
    const std::span<const std::uint16_t> receivers = targets.tiles(t);
    for (const std::uint16_t tile : receivers) {
      ExactSum local;
      std::uint64_t local_pieces = 0;
      const auto count_local = [&](Piece& piece) {
        local.add(piece.bytes);
        ++local_pieces;
        ++piece.holders;
      };
      const std::span<const std::uint32_t> own = held.of(tile);
      if (own.size() <= pieces.size()) {
        for (const std::size_t s : own) {
          if (stamp[s] == t + 1) {
            count_local(pieces[piece_of[s]]);
          }
        }
      } else {
        for (Piece& piece : pieces) {
          if (std::ranges::binary_search(sources.tiles(piece.source), tile)) {
            count_local(piece);
          }
        }
      }
      const std::uint64_t remote_bytes = region.without(local).saturated();
      const std::uint64_t remote_pieces = pieces.size() - local_pieces;
      if (remote_bytes != 0 || remote_pieces != 0) {
        add_traffic(traffic.endpoints.receives, tile, remote_bytes, remote_pieces);
      }
      traffic.largest_local_bytes = std::max(traffic.largest_local_bytes, local.saturated());
      traffic.largest_local_pieces = std::max(traffic.largest_local_pieces, local_pieces);
    }

    // The lowest tile holding a piece sends it, once for all the tiles of the
    // target box that lack it.
    for (const Piece& piece : pieces) {
      if (piece.holders < receivers.size()) {
        const Words key = Words(scratch).subspan(piece.words, 1 + box_words);
        if (distinct_pieces || transfers.insert(key).second) {
          add_traffic(traffic.endpoints.sends, static_cast<std::uint16_t>(key[0]), piece.bytes, 1);
        }
      }
    }
  }
  return traffic;
}

// How a measurement may go: in closed form when both sides are regular, or
// piece by piece whatever the sides.
enum class Method : std::uint8_t { ClosedFormWherePossible, PieceByPiece };

// The traffic of converting between two sides of one shape. The budget of
// comparisons is that of the listing whichever way the figures are found, so
// that a conversion has figures or not independently of the method.
std::optional<ConversionTraffic> measure(const graph::TensorShape& shape, const Precision& precision,
                                         const LayoutSide& source_side, const LayoutSide& target_side,
                                         Method method = Method::ClosedFormWherePossible) {
  if (comparisons(target_side.groups, source_side.index, source_side.held) > max_box_comparisons) {
    return std::nullopt;
  }
  if (method == Method::ClosedFormWherePossible && source_side.regular && target_side.regular) {
    if (auto traffic = regular::measure(*source_side.regular, *target_side.regular, shape, precision.element_bytes())) {
      return traffic;
    }
  }
  return list_pieces(shape, precision, source_side, target_side);
}

// The sides of a conversion made afresh, or nothing when either layout does
// not fit the shape.
std::optional<std::pair<std::shared_ptr<const LayoutSide>, std::shared_ptr<const LayoutSide>>> fresh_sides(
    const Layout& source, const Layout& target, const graph::TensorShape& shape) {
  auto source_side = make_side(source, shape);
  auto target_side = source_side != nullptr ? make_side(target, shape) : nullptr;
  if (target_side == nullptr) {
    return std::nullopt;
  }
  return std::pair{std::move(source_side), std::move(target_side)};
}

}  // namespace

struct SideCache::Table {
  struct Key {
    Layout layout;
    graph::TensorShape shape;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept { return support::hash_fields(key.layout, key.shape); }
  };
  std::mutex mutex;
  std::unordered_map<Key, std::shared_ptr<const LayoutSide>, KeyHash> sides;
};

SideCache::SideCache() : table_(std::make_unique<Table>()) {}
SideCache::~SideCache() = default;

std::shared_ptr<const LayoutSide> SideCache::side(const Layout& layout, const graph::TensorShape& shape) {
  Table::Key key{layout, shape};
  {
    const std::scoped_lock lock(table_->mutex);
    if (const auto found = table_->sides.find(key); found != table_->sides.end()) {
      return found->second;
    }
  }
  auto made = make_side(layout, shape);  // outside the lock: it is the slow part
  const std::scoped_lock lock(table_->mutex);
  return table_->sides.try_emplace(std::move(key), std::move(made)).first->second;
}

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, const Precision& precision,
                                                    const Layout& source, const Layout& target) {
  const auto sides = fresh_sides(source, target, shape);
  return sides ? measure(shape, precision, *sides->first, *sides->second) : std::nullopt;
}

std::optional<ConversionTraffic> listed_conversion_traffic(const graph::TensorShape& shape, const Precision& precision,
                                                           const Layout& source, const Layout& target) {
  const auto sides = fresh_sides(source, target, shape);
  return sides ? measure(shape, precision, *sides->first, *sides->second, Method::PieceByPiece) : std::nullopt;
}

bool regular_tiling(const Layout& layout, const graph::TensorShape& shape) {
  const auto side = make_side(layout, shape);
  return side != nullptr && side->regular.has_value();
}

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, const Precision& precision,
                                                    const Layout& source, const Layout& target, SideCache& sides) {
  const auto source_side = sides.side(source, shape);
  const auto target_side = source_side != nullptr ? sides.side(target, shape) : nullptr;
  if (target_side == nullptr) {
    return std::nullopt;
  }
  return measure(shape, precision, *source_side, *target_side);
}

std::string dump(const TileTraffic& traffic) {
  return support::RecordDump("TileTraffic").field("bytes", traffic.bytes).field("messages", traffic.messages).str();
}

std::string dump(const ExchangeEndpointTraffic& traffic) {
  return support::RecordDump("ExchangeEndpointTraffic")
      .field("sends", traffic.sends)
      .field("receives", traffic.receives)
      .str();
}

std::string dump(const ConversionTraffic& traffic) {
  return support::RecordDump("ConversionTraffic")
      .field("endpoints", traffic.endpoints)
      .field("largest_region_bytes", traffic.largest_region_bytes)
      .field("largest_local_bytes", traffic.largest_local_bytes)
      .field("largest_region_pieces", traffic.largest_region_pieces)
      .field("largest_local_pieces", traffic.largest_local_pieces)
      .str();
}

}  // namespace vexa_codegen::estimate::traffic
