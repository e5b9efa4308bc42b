// The bytes live at every point of a program's execution.
//
// Both the search (a candidate's memory peaks, brought up to date as the
// candidate grows) and program analysis (the peaks of one lowered program)
// sweep storages over time points: each storage holds its bytes at every point
// of its lifetime, and the peaks are read off the sums per point. `LiveBytes`
// is that sweep. Lifetimes may grow between calls (a candidate's values gain
// readers): a storage then adds its bytes only to the points its lifetime newly
// covers, so keeping a sweep up to date costs what was added, not the whole
// program again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexa_codegen::estimate::memory {

class LiveBytes {
 public:
  /// What one storage holds while it is live.
  struct Bytes {
    std::uint64_t spread = 0;    ///< bytes over all tiles, for the balanced peak
    std::uint64_t per_tile = 0;  ///< bytes on one tile
    bool interleaved = false;    ///< whether the tile's interleaved memory holds them
  };
  /// The points whose sums hold a storage's bytes; the caller keeps one per
  /// storage, starting empty.
  struct Counted {
    std::size_t first = 1;  // nothing counted while first > last
    std::size_t last = 0;
  };
  /// The sums at one time point, and the memory of the step that runs at it
  /// (an operator's program, a primitive's scratch), which the caller sets;
  /// all saturate.
  struct Point {
    std::uint64_t spread = 0;
    std::uint64_t standard = 0;     ///< per-tile bytes of standard memory
    std::uint64_t interleaved = 0;  ///< per-tile bytes of interleaved memory
    std::uint64_t largest = 0;      ///< the largest standard storage
    std::uint64_t step_standard = 0;
    std::uint64_t step_interleaved = 0;
  };

  /// Lengthens the time line to `count` points (it never shortens).
  void extend(std::size_t count);

  /// A storage is live from point `first` to point `last` inclusive with
  /// `bytes`; `counted` is what its earlier lifetimes added, updated here. A
  /// storage given again must have the same bytes and a lifetime that covers
  /// its earlier one: only the points newly covered gain its bytes. An empty
  /// lifetime (`first` > `last`) adds nothing. Points past the time line are an
  /// invariant failure.
  void live(Counted& counted, std::size_t first, std::size_t last, const Bytes& bytes);

  [[nodiscard]] std::span<const Point> points() const noexcept { return points_; }
  [[nodiscard]] Point& at(std::size_t point);

  /// Adds `bytes` to the sums of `point`.
  static void hold(Point& point, const Bytes& bytes) noexcept;

  /// Calls `cover(from, to)` for each range of points (at most two) that a
  /// lifetime from `first` to `last` covers beyond what `counted` counts, as
  /// `live` would add them.
  template <class Cover>
  static void uncovered(const Counted& counted, std::size_t first, std::size_t last, Cover&& cover) {
    if (first > last) {
      return;
    }
    if (counted.first > counted.last) {
      cover(first, last);
      return;
    }
    if (first < counted.first) {
      cover(first, counted.first - 1);
    }
    if (last > counted.last) {
      cover(counted.last + 1, last);
    }
  }

 private:
  void add(const Bytes& bytes, std::size_t from, std::size_t to);

  std::vector<Point> points_;
};

}  // namespace vexa_codegen::estimate::memory
