// Plan validation over borrowed tensor types: the rules every plan keeps
// (the matrix-product rules are in gemm.cpp).
#include <algorithm>
#include <bit>

#include "mid/operators/check/check.hpp"

namespace vexa_codegen::mid::operators::check {

// Borrows the view's resolution when it carries one. Otherwise it resolves the layout against the
// shape and keeps the result in owned_. If resolving fails, resolution_ stays null.
Resolution::Resolution(const TypeView& view) {
  if (view.resolution != nullptr) {
    resolution_ = view.resolution;
    return;
  }
  if (auto resolved = view.layout().resolve(*view.shape)) {
    owned_.emplace(std::move(*resolved));
    // resolution_ points into this object's own optional, which is why copying is deleted: a copy
    // would point into the source.
    resolution_ = &*owned_;
  }
}

// Returns false when there are no axes or no extents.
bool has_empty_shard(const resolved::ResolvedLayout& layout) noexcept {
  return std::ranges::any_of(layout.axes, [](const resolved::ResolvedAxis& axis) {
    return std::ranges::any_of(axis.extents,
                               [](const layout::ShardExtent& extent) { return extent.start == extent.end; });
  });
}

namespace {

// Every operand lives on as many tiles as the result.
PlanCheck equal_tile_counts(std::span<const TypeView> operands, const TypeView& output) {
  // With no operands, all_of is true and the check passes.
  const bool equal = std::ranges::all_of(
      operands, [&](const TypeView& operand) { return operand.tile_count() == output.tile_count(); });
  return equal ? PlanCheck::Valid : PlanCheck::TileCountMismatch;
}

// The kernel of a tile-kernel dispatch, or null for any other dispatch.
const TileKernelSpec* tile_kernel(const OperatorDispatch& dispatch) {
  const auto* tile = dispatch.get_if<OperatorDispatch::TileKernel>();
  return tile != nullptr ? &tile->kernel : nullptr;
}

template <class Kernel>
bool runs_kernel(const OperatorDispatch& dispatch) {
  // False for any dispatch that is not a tile kernel.
  const TileKernelSpec* kernel = tile_kernel(dispatch);
  return kernel != nullptr && kernel->is<Kernel>();
}

// A view or a slice: no computation, one operand whose reshaped or cut shape is
// the result's, in the result's precision.
template <class Geometry>
PlanCheck validate_alias(const OperatorPlan& plan, const Geometry& geometry, std::span<const TypeView> operands,
                         const TypeView& output) {
  // The dispatch kind is checked before the arity, so a wrong dispatch reports DispatchMismatch
  // even when the operand count is also wrong.
  if (!plan.dispatch.is<OperatorDispatch::Alias>()) {
    return PlanCheck::DispatchMismatch;
  }
  if (operands.size() != 1) {
    return PlanCheck::WrongArity;
  }
  const TypeView& operand = operands.front();
  const std::optional<graph::TensorShape> shape = geometry.output_shape(*operand.shape);
  // The geometry may reject the operand's shape (an empty optional). That case, a different shape
  // or a precision change all count as a geometry mismatch.
  const bool fits = shape && *shape == *output.shape && operand.format->precision == output.format->precision;
  return fits ? PlanCheck::Valid : PlanCheck::GeometryMismatch;
}

// Blocked attention over a query in `Amp(Left)`, keys in `Amp(TransposedRight)`
// and values in block-major matrix order, producing a row-major result on the
// query's tiles.
PlanCheck validate_blocked_attention(const MidOperator::FlashAttention& attention,
                                     const OperatorDispatch::FlashAttention& dispatch,
                                     std::span<const TypeView> operands, const TypeView& output) {
  if (operands.size() != 3) {
    return PlanCheck::WrongArity;
  }
  const TypeView& query = operands[0];
  const TypeView& key = operands[1];
  const TypeView& value = operands[2];
  const auto* value_order = value.layout().order.as_block_major();
  // The block must be a non-zero multiple of 64, and any block other than 64 also needs
  // unaligned_block: 128 passes only with that flag, and 96 never passes. Tile counts are compared
  // only in the pairs output/query and key/value.
  const bool valid = !attention.options.causal && attention.accumulate == AccumulationPrecision::F32 &&
                     dispatch.block != 0 && dispatch.block % 64 == 0 &&
                     (dispatch.block == 64 || dispatch.unaligned_block) && dispatch.output_parameter != 0 &&
                     dispatch.value_parameter != 0 && query.layout().order.is_amp(layout::AmpOrder::Left) &&
                     key.layout().order.is_amp(layout::AmpOrder::TransposedRight) && value_order != nullptr &&
                     !value_order->is_transposed() && output.layout().order.is_row_major() &&
                     output.tile_count() == query.tile_count() && key.tile_count() == value.tile_count();
  return valid ? PlanCheck::Valid : PlanCheck::GeometryMismatch;
}

PlanCheck validate_attention(const MidOperator::FlashAttention& attention, const OperatorDispatch& dispatch,
                             std::span<const TypeView> operands, const TypeView& output) {
  // A blocked-attention dispatch takes the blocked rules. Anything else must be a fused attention
  // tile kernel whose scale, causality and accumulation match the operator exactly.
  if (const auto* blocked = dispatch.get_if<OperatorDispatch::FlashAttention>()) {
    return validate_blocked_attention(attention, *blocked, operands, output);
  }
  const TileKernelSpec* kernel = tile_kernel(dispatch);
  const auto* fused = kernel != nullptr ? kernel->get_if<TileKernelSpec::Attention>() : nullptr;
  if (fused == nullptr || fused->scale != attention.options.scale || fused->causal != attention.options.causal ||
      fused->accumulate != attention.accumulate) {
    return PlanCheck::DispatchMismatch;
  }
  return equal_tile_counts(operands, output);
}

}  // namespace

PlanCheck validate(const OperatorPlan& plan, std::span<const TypeView> operands, const TypeView& output) {
  // The count is checked against the plan's operand storage before any other rule.
  if (operands.size() != plan.storage.operands.size()) {
    return PlanCheck::WrongArity;
  }
  // Every dispatch but a tile kernel works on the result's shards as they are
  // laid out, so the result must resolve and every shard must hold data.
  std::optional<Resolution> output_resolution;
  // The output is resolved only for dispatches other than tile kernels. For a tile kernel,
  // output_resolution stays empty.
  if (!plan.dispatch.is<OperatorDispatch::TileKernel>()) {
    output_resolution.emplace(output);
    if (output_resolution->get() == nullptr || has_empty_shard(*output_resolution->get())) {
      return PlanCheck::UnresolvedOutput;
    }
  }
  const OperatorDispatch& dispatch = plan.dispatch;
  const MidOperator& op = plan.operator_;
  if (op.is<MidOperator::Gelu>()) {
    return runs_kernel<TileKernelSpec::Gelu>(dispatch) ? equal_tile_counts(operands, output)
                                                       : PlanCheck::DispatchMismatch;
  }
  if (op.is<MidOperator::LayerNorm>()) {
    const bool fits = dispatch.is<OperatorDispatch::LayerNorm>() || runs_kernel<TileKernelSpec::LayerNorm>(dispatch);
    return fits ? equal_tile_counts(operands, output) : PlanCheck::DispatchMismatch;
  }
  if (op.is<MidOperator::Add>()) {
    return runs_kernel<TileKernelSpec::Add>(dispatch) ? equal_tile_counts(operands, output)
                                                      : PlanCheck::DispatchMismatch;
  }
  if (const auto* view = op.get_if<MidOperator::View>()) {
    return validate_alias(plan, view->view, operands, output);
  }
  if (const auto* slice = op.get_if<MidOperator::Slice>()) {
    return validate_alias(plan, slice->slice, operands, output);
  }
  if (const auto* attention = op.get_if<MidOperator::FlashAttention>()) {
    return validate_attention(*attention, dispatch, operands, output);
  }
  // std::get throws std::bad_variant_access for any operator alternative not handled above.
  const auto& gemm = std::get<MidOperator::Gemm>(op.value);
  // For a tile-kernel dispatch this passes null, but validate_gemm rejects a non-Gemm dispatch
  // before it reads the resolution.
  return validate_gemm(plan, gemm, operands, output, output_resolution ? output_resolution->get() : nullptr);
}

}  // namespace vexa_codegen::mid::operators::check
