// The summaries of a candidate program: its cycle sum, the union of its
// assumptions and its memory peaks, recomputed from its values and steps.
//
// Both the region search (after every change to a beam entry) and fusion (after
// fusing a candidate's groups) bring a candidate's summaries up to date, so
// they sit here, below both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "vexa_codegen/estimate/live_bytes.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::mid::optimistic {

/// Recomputes `graph`'s summaries from its values and steps: the cycle sum,
/// the union of the assumptions, the memory peaks over the execution (values
/// live from the step that writes them, or from the start for boundary inputs,
/// to their last reader, or to the end for outputs; a value written by an
/// alias transform shares its source's storage and extends its lifetime; an
/// operator step adds its program's own standard and interleaved peaks while it
/// runs) and the balanced peak (the bytes of the live values spread evenly over
/// the tiles). A value whose layout does not resolve counts as the largest
/// 64-bit number of bytes. `memory.exchange_rows` is left zero.
void refresh(DiagnosticMidGraph& graph);

/// The bytes `tensor` holds over all tiles (every shard, padding and replicas
/// included), which the balanced peak spreads over the tiles, and the bytes of
/// its largest shard; the largest 64-bit number for both when its layout does
/// not resolve.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> stored_and_per_tile_bytes(const layout::TensorType& tensor);

/// What `tensor` holds while it is live: `stored_and_per_tile_bytes` and
/// whether the interleaved memory holds it.
[[nodiscard]] estimate::memory::LiveBytes::Bytes storage_bytes(const layout::TensorType& tensor);

/// The memory sweep behind a candidate's summaries (see `refresh`), kept so
/// that a candidate which only grew (values, steps and outputs appended) is
/// brought up to date by reading what was added, not the whole candidate.
/// Lifetimes only grow as a candidate grows, so the bytes live at every time
/// point only grow too, and each storage adds its bytes to the time points its
/// lifetime newly covers.
class MemorySweep {
 public:
  /// Brings the summaries of `graph` up to date: a new sweep recomputes them
  /// from scratch; a sweep that has updated `graph` before reads only the
  /// values, steps and outputs appended since (and the graph must not have
  /// changed otherwise).
  void update(DiagnosticMidGraph& graph);

  /// The bytes of the largest shard of any value of the graph as last updated
  /// (the largest 64-bit number for a layout that does not resolve).
  [[nodiscard]] std::uint64_t largest_shard() const noexcept { return largest_shard_; }

  /// A step a candidate would append: what it reads, the one value it writes,
  /// whether it is an alias transform and the memory of the program it runs.
  struct GrownStep {
    std::span<const std::size_t> inputs;
    std::size_t output = 0;
    bool alias = false;
    std::uint64_t standard = 0;
    std::uint64_t interleaved = 0;
  };
  /// The memory summaries of a candidate, as `update` leaves them.
  struct Peaks {
    estimate::memory::MemoryPeaks memory;
    std::uint64_t balanced_peak = 0;
    std::uint64_t largest_shard = 0;

    friend bool operator==(const Peaks&, const Peaks&) = default;
  };
  /// The memory summaries `update` would give `graph`, which this sweep has
  /// brought up to date, after appending values of `values` bytes
  /// (`stored_and_per_tile_bytes` of each) and then `steps`, each writing one
  /// of those values; neither the graph nor the sweep changes, and nothing is
  /// allocated once the calling thread's scratch space has grown to the size.
  [[nodiscard]] Peaks peaks_after(const DiagnosticMidGraph& graph,
                                  std::span<const estimate::memory::LiveBytes::Bytes> values,
                                  std::span<const GrownStep> steps) const;

 private:
  // A value's own lifetime (for the first value of a storage, the lifetime of
  // the storage it shares with its aliases), its storage's first value, its
  // bytes and the time points whose sums already hold them.
  struct Storage {
    std::size_t first = std::numeric_limits<std::size_t>::max();
    std::size_t last = 0;
    std::size_t root = 0;
    estimate::memory::LiveBytes::Bytes bytes;
    estimate::memory::LiveBytes::Counted counted;
  };

  std::vector<Storage> storages_;
  estimate::memory::LiveBytes live_;
  // The peaks over the time points before each point (memory and balanced
  // peak), as the last update left them.
  std::vector<Peaks> before_;
  std::size_t steps_ = 0;
  std::uint64_t largest_shard_ = 0;
  bool started_ = false;
};

}  // namespace vexa_codegen::mid::optimistic
