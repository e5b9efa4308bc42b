/*
 * Builds the small pieces that candidate generators share: row-sharded and flat row-major layouts
 * in standard memory, a row partition count clamped to the tile count, alignment-8 operand
 * requirements and alias plans. PlanList keeps three parallel containers: plans in insertion
 * order, their hashes, and a multimap from hash to position. contains examines only plans with an
 * equal hash and compares them with ==, so push_unique appends only when no equal plan is listed,
 * while push appends without any check.
 */
#include "mid/candidates/detail/detail.hpp"

#include <algorithm>
#include <functional>

namespace vexa_codegen::mid::candidates::detail {

Layout row_layout(std::uint16_t parts, TensorAxis axis) {
  Layout layout;
  layout.order = ElementOrder::row_major();
  layout.tiling.axes = {AxisTiling{.axis = axis, .parts = parts}};
  layout.tiling.tile_count = parts;
  layout.tiling.replication = 1;
  layout.memory_class = layout::MemoryClass::Vexa21Standard;
  return layout;
}

Layout flat_layout(std::uint16_t tiles, std::uint32_t unit) {
  Layout layout;
  layout.order = ElementOrder::row_major();
  layout.tiling.axes = {
      AxisTiling{.axis = TensorAxis::flattened(), .parts = tiles, .panel = unit, .padding_multiple = unit}};
  layout.tiling.tile_count = tiles;
  layout.tiling.replication = 1;
  layout.memory_class = layout::MemoryClass::Vexa21Standard;
  return layout;
}

std::uint16_t row_partitions_for(const TensorShape& shape, std::uint16_t tiles) {
  const auto& extents = shape.dimensions;
  // The row extent is the second-last dimension. For example, [4, 6, 10] gives 6, [10] gives 10
  // and a rank-0 shape gives 1.
  const std::uint64_t extent = extents.size() >= 2 ? extents[extents.size() - 2] : extents.empty() ? 1 : extents[0];
  // Clamps to the tile count, and never goes below 1. For example, extent 6 with 16 tiles gives 6,
  // and extent 0 or 0 tiles gives 1. Extents above 65535 saturate before the comparison.
  return std::max<std::uint16_t>(1, static_cast<std::uint16_t>(std::min<std::uint64_t>(tiles, saturate16(extent))));
}

OperandRequirement requirement_at_8(TensorFormat format, bool streamed) {
  return OperandRequirement{.format = std::move(format),
                            .alignment = 8,
                            .stream_panel = 0,
                            .staging = operators::LocalOperandStaging::Direct,
                            .streamed = streamed};
}

OperatorPlan alias_plan(const TensorFormat& operand_format, const Layout& result_layout, MidOperator operator_) {
  OperatorPlan plan;
  plan.storage.operands = {requirement_at_8(operand_format)};
  plan.storage.output = requirement_at_8(TensorFormat{operand_format.precision, result_layout});
  plan.dispatch = OperatorDispatch{OperatorDispatch::Alias{}};
  plan.operator_ = std::move(operator_);
  return plan;
}

bool PlanList::contains(const OperatorPlan& plan, std::size_t hash) const {
  const auto [first, last] = positions_.equal_range(hash);
  // Hash collisions are resolved by comparing with ==, so distinct plans that share a hash both
  // count as separate entries.
  return std::any_of(first, last, [&](const auto& entry) { return plans_[entry.second] == plan; });
}

void PlanList::push(OperatorPlan plan, std::size_t hash) {
  // The index recorded is the position the plan is about to take, so positions_, plans_ and
  // hashes_ stay in step. Reordering these lines would record the wrong index.
  positions_.emplace(hash, plans_.size());
  plans_.push_back(std::move(plan));
  hashes_.push_back(hash);
}

bool PlanList::push_unique(OperatorPlan plan, std::size_t hash) {
  if (contains(plan, hash)) {
    return false;
  }
  push(std::move(plan), hash);
  return true;
}

}  // namespace vexa_codegen::mid::candidates::detail
