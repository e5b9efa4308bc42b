/*
 * Prices tensors in bytes and follows a graph's memory use over its steps. MemorySweep keeps one
 * storage record per value, with a lifetime and root storage, plus a live-bytes table with one
 * point per step and one more after the last. `update` processes only the values and steps added
 * since its previous call, accumulating cycles and assumptions and storing the peaks before each
 * point. `peaks_after` prices a hypothetical growth without changing the sweep: it recomputes the
 * lifetimes the growth touches and rescans points from the first changed one, starting from the
 * stored prefix peaks. `refresh` runs a fresh sweep over the whole graph.
 */
#include "vexa_codegen/mid/optimistic/summaries.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::optimistic {

using support::sat_add;
using support::sat_mul;
using support::saturated;

std::pair<std::uint64_t, std::uint64_t> stored_and_per_tile_bytes(const layout::TensorType& tensor) {
  const auto sizes = resolved::shard_sizes(tensor.format.layout, tensor.shape);
  if (!sizes) {
    // A layout whose shard sizes cannot be resolved is priced at the saturated value, which the
    // saturating sums and maxima downstream keep at the top.
    return {saturated, saturated};
  }
  const std::uint64_t element_bytes = tensor.format.precision.element_bytes();
  // Stored bytes count every allocated element across tiles; per-tile bytes count the largest
  // tile's elements.
  return {sat_mul(sizes->allocated_elements, element_bytes), sat_mul(sizes->maximum_tile_elements, element_bytes)};
}

estimate::memory::LiveBytes::Bytes storage_bytes(const layout::TensorType& tensor) {
  const auto [stored, per_tile] = stored_and_per_tile_bytes(tensor);
  return {.spread = stored,
          .per_tile = per_tile,
          .interleaved = tensor.format.layout.memory_class == layout::MemoryClass::Vexa21Interleaved};
}

namespace {

using estimate::memory::LiveBytes;
using estimate::memory::MemoryPeaks;

// The peaks of `peaks` and `balanced` raised to the sums at `point`; an
// operator step adds its program's own memory while it runs.
void raise_peaks(const LiveBytes::Point& point, std::uint64_t tiles, MemoryPeaks& peaks, std::uint64_t& balanced) {
  // The step's own program memory is nonzero only at points where `update` or `peaks_after` set it
  // for an operator step.
  const std::uint64_t standard = sat_add(point.standard, point.step_standard);
  const std::uint64_t interleaved = sat_add(point.interleaved, point.step_interleaved);
  peaks.standard = std::max(peaks.standard, standard);
  peaks.interleaved = std::max(peaks.interleaved, interleaved);
  peaks.total = std::max(peaks.total, sat_add(standard, interleaved));
  peaks.maximum_standard_allocation = std::max(peaks.maximum_standard_allocation, point.largest);
  // Balanced peak spreads the bytes evenly across tiles, rounded up: 10 spread bytes on 4 tiles
  // gives 3.
  balanced = std::max(balanced, support::ceil_div(point.spread, tiles));
}

}  // namespace

void refresh(DiagnosticMidGraph& graph) { MemorySweep{}.update(graph); }

void MemorySweep::update(DiagnosticMidGraph& graph) {
  // Totals reset only on the first call; later calls add only new steps, so the graph must only
  // grow between calls, because storages and steps resume from the previous sizes.
  if (!started_) {
    graph.cycles = CycleEstimate{};
    graph.assumptions.clear();
    started_ = true;
  }
  const auto at = [this](std::size_t index) -> Storage& { return support::checked_at(storages_, index); };

  // The values added: each holds storage of its own until an alias step says otherwise.
  for (std::size_t v = storages_.size(); v < graph.values.size(); ++v) {
    const LiveBytes::Bytes bytes = storage_bytes(graph.values[v].tensor);
    storages_.push_back(Storage{.root = v, .bytes = bytes, .counted = {}});
    // The largest per-tile shard is a running maximum over every value seen.
    largest_shard_ = std::max(largest_shard_, bytes.per_tile);
  }

  // Lifetimes: boundary inputs from the start, values from the step that
  // writes them to their last reader, region outputs to the end. An alias
  // occupies its source's storage, which lives as long as any value sharing it.
  for (const std::size_t input : graph.inputs) {
    at(input).first = 0;
  }
  const std::size_t step_count = graph.steps.size();
  // One point per step plus a final point after the last step, where region outputs stay live.
  live_.extend(step_count + 1);
  for (std::size_t i = steps_; i < step_count; ++i) {
    const Step& step = graph.steps[i];
    if (const auto* op = step.kind.get_if<StepKind::Operator>(); op != nullptr && op->program != nullptr) {
      live_.at(i).step_standard = op->program->memory.standard;
      live_.at(i).step_interleaved = op->program->memory.interleaved;
    }
    for (const std::size_t output : step.outputs) {
      Storage& storage = at(output);
      // Writing a value restarts its lifetime at this step.
      storage.first = i;
      storage.last = i;
    }
    for (const std::size_t input : step.inputs) {
      Storage& storage = at(input);
      storage.last = std::max(storage.last, i);
    }
    const auto* transform = step.kind.get_if<StepKind::Transform>();
    if (transform != nullptr && transform->transform.kind == TransformKind::Alias && !step.inputs.empty()) {
      // The input's root was set when its own writer was processed earlier, so an alias of an
      // alias resolves to the first storage.
      const std::size_t root = storages_[step.inputs.front()].root;
      for (const std::size_t output : step.outputs) {
        storages_[output].root = root;
      }
    }
    // Only steps new to this call add cycles and assumptions, so totals are not counted twice.
    graph.cycles += step.cycles;
    graph.assumptions.insert(step.assumptions.begin(), step.assumptions.end());
  }
  steps_ = step_count;
  for (const std::size_t output : graph.outputs) {
    at(output).last = step_count;
  }
  // An alias's lifetime extends its root's, since the shared storage lives while any value on it
  // does.
  for (std::size_t v = 0; v < storages_.size(); ++v) {
    if (const Storage& alias = storages_[v]; alias.root != v) {
      Storage& shared = storages_[alias.root];
      shared.first = std::min(shared.first, alias.first);
      shared.last = std::max(shared.last, alias.last);
    }
  }

  // Every storage adds its bytes to the time points its lifetime newly covers.
  for (std::size_t v = 0; v < storages_.size(); ++v) {
    Storage& storage = storages_[v];
    if (storage.root == v) {  // else it shares another value's storage
      // The counted range lets the table add bytes only for points not already covered, so
      // repeated updates do not count a storage twice.
      live_.live(storage.counted, storage.first, storage.last, storage.bytes);
    }
  }

  // The peaks over the time points.
  Peaks peaks;
  // At least one tile, so the balanced division never divides by zero.
  const std::uint64_t tiles = std::max<std::uint64_t>(graph.tiles, 1);
  before_.clear();
  for (const LiveBytes::Point& point : live_.points()) {
    // Entry t holds the peaks over points before t, so there is one more entry than there are
    // points; `peaks_after` resumes from these.
    before_.push_back(peaks);
    raise_peaks(point, tiles, peaks.memory, peaks.balanced_peak);
  }
  before_.push_back(peaks);
  graph.memory = peaks.memory;
  graph.balanced_peak = peaks.balanced_peak;
}

MemorySweep::Peaks MemorySweep::peaks_after(const DiagnosticMidGraph& graph, std::span<const LiveBytes::Bytes> values,
                                            std::span<const GrownStep> steps) const {
  // The lifetimes the growth changes, as `update` would leave them: those of
  // the values added (after the sweep's storages) and of the sweep's storages
  // it touches, listed as they are met. The scratch lists keep their space.
  struct Lifetime {
    std::size_t value = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t root = 0;
  };
  struct Range {
    std::size_t from = 0;
    std::size_t to = 0;
    const LiveBytes::Bytes* bytes = nullptr;
  };
  // Thread-local scratch lets const calls on one sweep from several threads avoid sharing lists,
  // while keeping capacity between calls.
  thread_local std::vector<Lifetime> added;
  thread_local std::vector<Lifetime> touched;
  thread_local std::vector<Range> ranges;
  const std::size_t known = storages_.size();
  // Incremental pricing is only valid when the sweep has processed exactly this graph's values and
  // steps.
  if (!started_ || graph.values.size() != known || graph.steps.size() != steps_) {
    support::invariant_failed("a growth of a graph the sweep does not follow");
  }
  added.clear();
  touched.clear();
  ranges.clear();
  for (std::size_t v = 0; v < values.size(); ++v) {
    // Added values start with no real lifetime; the step that writes each one sets its start and
    // end.
    added.push_back(Lifetime{.value = known + v, .first = std::numeric_limits<std::size_t>::max(), .root = known + v});
  }
  // A parent value's lifetime is copied into `touched` on first use, so the sweep's own records
  // are never modified.
  const auto at = [&](std::size_t value) -> Lifetime& {
    if (value >= known) {
      return support::checked_at(added, value - known);
    }
    const auto found = std::ranges::find(touched, value, &Lifetime::value);
    if (found != touched.end()) {
      return *found;
    }
    const Storage& storage = storages_[value];
    return touched.emplace_back(
        Lifetime{.value = value, .first = storage.first, .last = storage.last, .root = storage.root});
  };

  const std::size_t step_count = steps_ + steps.size();
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const std::size_t i = steps_ + s;
    const GrownStep& step = steps[s];
    Lifetime& output = at(step.output);
    output.first = i;
    output.last = i;
    for (const std::size_t input : step.inputs) {
      Lifetime& read = at(input);
      read.last = std::max(read.last, i);
    }
    if (step.alias && !step.inputs.empty()) {
      // The root is resolved through `at`, so an alias of an added value or of a parent alias
      // reaches the first storage.
      const std::size_t root = at(step.inputs.front()).root;
      at(step.output).root = root;
    }
  }
  for (const std::size_t output : graph.outputs) {
    at(output).last = step_count;
  }
  // An alias whose lifetime changed lengthens its storage's; the others are
  // in their storage's lifetime already.
  for (auto* lifetimes : {&touched, &added}) {
    // Indexing and copying the lifetime matter here, because `at` can append to `touched` during
    // the loop; appended entries are also visited since the size is reread.
    for (std::size_t a = 0; a < lifetimes->size(); ++a) {
      const Lifetime alias = (*lifetimes)[a];
      if (alias.root != alias.value) {
        Lifetime& shared = at(alias.root);
        shared.first = std::min(shared.first, alias.first);
        shared.last = std::max(shared.last, alias.last);
      }
    }
  }

  // The bytes each storage adds to the time points its lifetime newly covers.
  std::size_t first_changed = steps_;
  const auto newly_live = [&](const Lifetime& lifetime, const LiveBytes::Counted& counted,
                              const LiveBytes::Bytes& bytes) {
    if (lifetime.root != lifetime.value) {
      return;
    }
    LiveBytes::uncovered(counted, lifetime.first, lifetime.last, [&](std::size_t from, std::size_t to) {
      ranges.push_back(Range{.from = from, .to = to, .bytes = &bytes});
      first_changed = std::min(first_changed, from);
    });
  };
  for (const Lifetime& lifetime : touched) {
    const Storage& storage = storages_[lifetime.value];
    newly_live(lifetime, storage.counted, storage.bytes);
  }
  for (const Lifetime& lifetime : added) {
    // Added values have nothing counted yet, so their whole lifetime is newly live.
    newly_live(lifetime, {}, values[lifetime.value - known]);
  }

  // The points before the first that changes keep their sums.
  const std::span<const LiveBytes::Point> points = live_.points();
  const std::size_t unchanged = std::min(first_changed, points.size());
  // Resuming from the stored prefix: if the first change is at point 3, peaks over points 0 to 2
  // come from `before_[3]` and only points 3 onward are summed again.
  Peaks peaks = before_[unchanged];
  const std::uint64_t tiles = std::max<std::uint64_t>(graph.tiles, 1);
  // Covers the new steps' points beyond the table; those points start empty and receive only the
  // new ranges.
  const std::size_t point_count = std::max(points.size(), step_count + 1);
  for (std::size_t t = unchanged; t < point_count; ++t) {
    LiveBytes::Point point = t < points.size() ? points[t] : LiveBytes::Point{};
    if (t >= steps_ && t < step_count) {
      point.step_standard = steps[t - steps_].standard;
      point.step_interleaved = steps[t - steps_].interleaved;
    }
    // Every range is checked at every rescanned point, so the cost grows with both.
    for (const Range& range : ranges) {
      if (range.from <= t && t <= range.to) {
        LiveBytes::hold(point, *range.bytes);
      }
    }
    raise_peaks(point, tiles, peaks.memory, peaks.balanced_peak);
  }
  // The largest shard also includes the added values' per-tile bytes.
  peaks.largest_shard = largest_shard_;
  for (const LiveBytes::Bytes& bytes : values) {
    peaks.largest_shard = std::max(peaks.largest_shard, bytes.per_tile);
  }
  return peaks;
}

}  // namespace vexa_codegen::mid::optimistic
