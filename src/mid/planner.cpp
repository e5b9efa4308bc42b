/*
 * Compares plan costs and checks whether a plan fits in tile memory. `PlanMetrics` gathers the
 * optimistic cycle count and five memory peaks, and `dominates` compares two metrics figure by
 * figure. `plan_fits_operator_memory` sizes the plan's operand and result tensors against the
 * configured capacity.
 */
#include "vexa_codegen/mid/planner.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "vexa_codegen/estimate/memory.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid::planner {
namespace {

// A fixed order of the six figures, so that `dominates` can compare them pairwise.
std::array<std::uint64_t, 6> figures(const PlanMetrics& m) {
  return {m.cycles, m.standard, m.interleaved, m.total, m.exchange_rows, m.maximum_standard_allocation};
}

}  // namespace

PlanMetrics PlanMetrics::of(const MidProgram& program) noexcept { return of(program.cycles, program.memory); }

PlanMetrics PlanMetrics::of(const CycleEstimate& cycles, const estimate::memory::MemoryPeaks& memory) noexcept {
  // Only the optimistic cycle count enters; the conservative count is dropped.
  return {cycles.optimistic, memory.standard,      memory.interleaved,
          memory.total,      memory.exchange_rows, memory.maximum_standard_allocation};
}

// Unpriced metrics have saturated cycles and zero memory. A priced plan therefore dominates one
// only if all its memory figures are zero too.
PlanMetrics PlanMetrics::unpriced() noexcept { return {support::saturated, 0, 0, 0, 0, 0}; }

bool PlanMetrics::dominates(const PlanMetrics& other) const noexcept {
  const auto mine = figures(*this);
  const auto theirs = figures(other);
  // Dominance means every figure is less than or equal and the two are not identical. Example:
  // {10, 5, …} against {12, 5, …} with the rest equal dominates, while identical arrays dominate
  // neither way.
  return mine != theirs && std::ranges::equal(mine, theirs, std::less_equal<>{});
}

bool plan_fits_operator_memory(const operators::OperatorPlan& plan, const std::vector<layout::TensorType>& inputs,
                               const graph::TensorShape& output, const PipelineConfig& config) {
  // These are the operand and result types as the plan lays them out.
  const auto [operands, result] = plan.tensor_types(inputs, output);
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  // Keeps the largest single tensor per memory class, not a sum. Example: operands at 100 and 300
  // standard bytes plus a result at 200 give 300.
  const auto account = [&](const layout::TensorType& type) {
    const auto [type_standard, type_interleaved] = estimate::memory::tensor_memory(type);
    standard = std::max(standard, type_standard);
    interleaved = std::max(interleaved, type_interleaved);
  };
  std::ranges::for_each(operands, account);
  account(result);
  // Saturating sums make an overflow compare as too large instead of wrapping.
  const std::uint64_t needed = support::sat_add(support::sat_add(interleaved, standard), config.reserved_bytes);
  // Both the interleaved limit and the total capacity must hold.
  return interleaved <= vexa21_interleaved_memory_bytes && needed <= config.tile_memory_capacity();
}

std::string dump(const PlanMetrics& metrics) {
  return support::RecordDump("PlanMetrics")
      .field("cycles", metrics.cycles)
      .field("standard", metrics.standard)
      .field("interleaved", metrics.interleaved)
      .field("total", metrics.total)
      .field("exchange_rows", metrics.exchange_rows)
      .field("maximum_standard_allocation", metrics.maximum_standard_allocation)
      .str();
}

}  // namespace vexa_codegen::mid::planner
