// The boxes of one side of a conversion, replicas grouped, as the traffic
// measurement keeps them: every distinct box once, with the tiles holding it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vexa_codegen/estimate/traffic.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::estimate::traffic::grouping {

using Words = std::span<const std::uint32_t>;

// Distinct keys made of 32-bit words, stored back to back; each key keeps the
// index of its first insertion. Keys are boxes written as (start, end) per axis,
// optionally preceded by a tile. Lookups take a span, so a key is copied only
// when it is new. The index is an open-addressed table of key numbers (linear
// probing, at most half full), so that an insertion allocates nothing but the
// key's words.
class KeyTable {
 public:
  KeyTable() : slots_(16, empty) {}
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  KeyTable(KeyTable&&) = default;
  KeyTable& operator=(KeyTable&&) = default;

  // The index of `key`, and whether the key was new.
  std::pair<std::size_t, bool> insert(Words key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      const std::size_t held = slots_[slot];
      if (held == empty) {
        const std::size_t index = size();
        words_.insert(words_.end(), key.begin(), key.end());
        offsets_.push_back(static_cast<std::uint32_t>(words_.size()));
        slots_[slot] = index;
        if (2 * size() > slots_.size()) {
          grow();
        }
        return {index, true};
      }
      if (std::ranges::equal(this->key(held), key)) {
        return {held, false};
      }
    }
  }

  // Frees the index: no key is inserted any more, keys are only read.
  void drop_index() {
    slots_.clear();
    slots_.shrink_to_fit();
    words_.shrink_to_fit();
    offsets_.shrink_to_fit();
  }

  [[nodiscard]] Words key(std::size_t index) const {
    return Words(words_).subspan(offsets_[index], offsets_[index + 1] - offsets_[index]);
  }
  [[nodiscard]] std::size_t size() const noexcept { return offsets_.size() - 1; }

 private:
  static constexpr std::size_t empty = static_cast<std::size_t>(-1);

  static std::size_t hash(Words key) noexcept {
    std::size_t seed = key.size();
    for (const std::uint32_t word : key) {
      support::hash_mix(seed, word);
    }
    return seed;
  }

  void grow() {
    std::vector<std::size_t> slots(2 * slots_.size(), empty);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t index = 0; index < size(); ++index) {
      std::size_t slot = hash(key(index)) & mask;
      while (slots[slot] != empty) {
        slot = (slot + 1) & mask;
      }
      slots[slot] = index;
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint32_t> words_;
  std::vector<std::uint32_t> offsets_{0};  // a measurement stays far below 2^32 words (`max_box_comparisons`)
  std::vector<std::size_t> slots_;
};

// The boxes of one side of a conversion, replicas grouped: box i of `boxes` is
// held by the tiles `tiles(i)`, in ascending order (kept back to back, as a
// side is kept for a whole search).
struct BoxGroups {
  KeyTable boxes;
  std::vector<std::uint32_t> tile_offsets{0};
  std::vector<std::uint16_t> tile_list;

  [[nodiscard]] std::span<const std::uint16_t> tiles(std::size_t box) const {
    return std::span<const std::uint16_t>(tile_list).subspan(tile_offsets[box],
                                                             tile_offsets[box + 1] - tile_offsets[box]);
  }
};

// The boxes every tile holds, tile by tile, in ascending order.
class HeldBoxes {
 public:
  explicit HeldBoxes(const BoxGroups& sources) {
    for (std::size_t s = 0; s < sources.boxes.size(); ++s) {
      for (const std::uint16_t tile : sources.tiles(s)) {
        if (offsets_.size() <= std::size_t{tile} + 1) {
          offsets_.resize(std::size_t{tile} + 2, 0);
        }
        ++offsets_[std::size_t{tile} + 1];
      }
    }
    for (std::size_t i = 1; i < offsets_.size(); ++i) {
      offsets_[i] += offsets_[i - 1];
    }
    boxes_.resize(offsets_.empty() ? 0 : offsets_.back());
    std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end());
    for (std::size_t s = 0; s < sources.boxes.size(); ++s) {
      for (const std::uint16_t tile : sources.tiles(s)) {
        boxes_[next[tile]++] = static_cast<std::uint32_t>(s);
      }
    }
  }

  /// One past the highest tile holding a box.
  [[nodiscard]] std::size_t tiles() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }

  [[nodiscard]] std::span<const std::uint32_t> of(std::uint16_t tile) const {
    if (std::size_t{tile} + 1 >= offsets_.size()) {
      return {};
    }
    return std::span<const std::uint32_t>(boxes_).subspan(offsets_[tile], offsets_[tile + 1] - offsets_[tile]);
  }

 private:
  // 32 bits suffice: a layout gives a tile one box, or a flattened layout at
  // most `mid::resolved::max_flat_fragments` in all.
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> boxes_;
};

// Adds to a tile's traffic in `list`, grown to reach the tile.
inline void add_traffic(std::vector<TileTraffic>& list, std::size_t tile, std::uint64_t bytes, std::uint64_t messages) {
  if (list.size() <= tile) {
    list.resize(tile + 1);
  }
  list[tile].bytes = support::sat_add(list[tile].bytes, bytes);
  list[tile].messages = support::sat_add(list[tile].messages, messages);
}

}  // namespace vexa_codegen::estimate::traffic::grouping
