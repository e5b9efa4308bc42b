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
    return {saturated, saturated};
  }
  const std::uint64_t element_bytes = tensor.format.precision.element_bytes();
  return {sat_mul(sizes->allocated_elements, element_bytes), sat_mul(sizes->maximum_tile_elements, element_bytes)};
}

void refresh(DiagnosticMidGraph& graph) { MemorySweep{}.update(graph); }

void MemorySweep::update(DiagnosticMidGraph& graph) {
  if (!started_) {
    graph.cycles = CycleEstimate{};
    graph.assumptions.clear();
    started_ = true;
  }
  const auto at = [this](std::size_t index) -> Storage& { return support::checked_at(storages_, index); };

  // The values added: each holds storage of its own until an alias step says otherwise.
  for (std::size_t v = storages_.size(); v < graph.values.size(); ++v) {
    const layout::TensorType& tensor = graph.values[v].tensor;
    const auto [stored, per_tile] = stored_and_per_tile_bytes(tensor);
    storages_.push_back(
        Storage{.root = v,
                .bytes = {.spread = stored,
                          .per_tile = per_tile,
                          .interleaved = tensor.format.layout.memory_class == layout::MemoryClass::Vexa21Interleaved},
                .counted = {}});
    largest_shard_ = std::max(largest_shard_, per_tile);
  }

  // Lifetimes: boundary inputs from the start, values from the step that
  // writes them to their last reader, region outputs to the end. An alias
  // occupies its source's storage, which lives as long as any value sharing it.
  for (const std::size_t input : graph.inputs) {
    at(input).first = 0;
  }
  const std::size_t step_count = graph.steps.size();
  live_.extend(step_count + 1);
  for (std::size_t i = steps_; i < step_count; ++i) {
    const Step& step = graph.steps[i];
    if (const auto* op = step.kind.get_if<StepKind::Operator>(); op != nullptr && op->program != nullptr) {
      live_.at(i).step_standard = op->program->memory.standard;
      live_.at(i).step_interleaved = op->program->memory.interleaved;
    }
    for (const std::size_t output : step.outputs) {
      Storage& storage = at(output);
      storage.first = i;
      storage.last = i;
    }
    for (const std::size_t input : step.inputs) {
      Storage& storage = at(input);
      storage.last = std::max(storage.last, i);
    }
    const auto* transform = step.kind.get_if<StepKind::Transform>();
    if (transform != nullptr && transform->transform.kind == TransformKind::Alias && !step.inputs.empty()) {
      const std::size_t root = storages_[step.inputs.front()].root;
      for (const std::size_t output : step.outputs) {
        storages_[output].root = root;
      }
    }
    graph.cycles += step.cycles;
    graph.assumptions.insert(step.assumptions.begin(), step.assumptions.end());
  }
  steps_ = step_count;
  for (const std::size_t output : graph.outputs) {
    at(output).last = step_count;
  }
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
      live_.live(storage.counted, storage.first, storage.last, storage.bytes);
    }
  }

  // The peaks over the time points; an operator step adds its program's own
  // memory while it runs.
  graph.memory = estimate::memory::MemoryPeaks{};
  graph.balanced_peak = 0;
  const std::uint64_t tiles = std::max<std::uint64_t>(graph.tiles, 1);
  for (const estimate::memory::LiveBytes::Point& point : live_.points()) {
    const std::uint64_t standard = sat_add(point.standard, point.step_standard);
    const std::uint64_t interleaved = sat_add(point.interleaved, point.step_interleaved);
    estimate::memory::MemoryPeaks& peaks = graph.memory;
    peaks.standard = std::max(peaks.standard, standard);
    peaks.interleaved = std::max(peaks.interleaved, interleaved);
    peaks.total = std::max(peaks.total, sat_add(standard, interleaved));
    peaks.maximum_standard_allocation = std::max(peaks.maximum_standard_allocation, point.largest);
    graph.balanced_peak = std::max(graph.balanced_peak, support::ceil_div(point.spread, tiles));
  }
}

}  // namespace vexa_codegen::mid::optimistic
