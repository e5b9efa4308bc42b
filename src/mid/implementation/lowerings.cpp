// The tile-kernel, view and slice lowerings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mid/implementation/detail.hpp"
#include "vexa_codegen/mid/implementation.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::implementation {

// Materializes an operand into the output's grid. An input of the output's shape takes the
// output's tiling unchanged. For a broadcast input, cuts of the output's axes that the input
// lacks, or has with size 1, become replication.
std::optional<MidValueId> detail::prepare_pointwise(Builder& builder, MidValueId operand,
                                                    const layout::TensorType& output) {
  const TensorType& type = builder.type(operand);
  auto tiling = pointwise_input_tiling(type, output);
  // There is no tiling when the input has a higher rank than the output, or when the output's
  // tiling strides or entries fail to regrid.
  if (!tiling) {
    return std::nullopt;
  }
  const TensorType target = with_tiling(type, std::move(*tiling));
  return builder.materialize(operand, target);
}

std::optional<MidValueId> tile_kernel(Builder& builder, const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                                      const TensorType& output) {
  // A dispatch that is not TileKernel gives nothing.
  const auto* dispatch = plan.dispatch.get_if<operators::OperatorDispatch::TileKernel>();
  if (dispatch == nullptr) {
    return std::nullopt;
  }
  std::vector<MidValueId> operands;
  operands.reserve(inputs.size());
  // Every input is prepared, and value i is input i as registered by implement. The first failure
  // abandons the whole lowering.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto prepared = detail::prepare_pointwise(builder, static_cast<MidValueId>(i), output);
    if (!prepared) {
      return std::nullopt;
    }
    operands.push_back(*prepared);
  }

  // The step may overwrite an operand only when that operand already has the
  // exact result type; the plan's aliases are tried in the order listed.
  std::optional<MidValueId> accumulator;
  if (plan.storage.output_aliases) {
    for (const std::uint16_t position : *plan.storage.output_aliases) {
      // Positions past the operand count are skipped, the first operand with the exact output type
      // wins, and no accumulator is used if none matches.
      if (position < operands.size() && builder.type(operands[position]) == output) {
        accumulator = operands[position];
        break;
      }
    }
  }

  // The tile-local attention kernel always writes 32-bit results.
  TensorType compute_type = output;
  if (dispatch->kernel.is<TileKernelSpec::Attention>()) {
    compute_type.format.precision = Precision::f32();
  }
  // compute_type matches output except in precision. The cast then returns the attention kernel's
  // 32-bit result to the output's precision, and for other kernels it targets the precision the
  // result already has.
  const MidValueId result = builder.compute(operands, compute_type, dispatch->kernel, {.accumulator = accumulator});
  return builder.cast(result, output.format.precision);
}

std::optional<MidValueId> view_or_slice(Builder& builder, const OperatorPlan& plan,
                                        const std::vector<TensorType>& inputs, const TensorType& output) {
  // The source is input 0, and checked_at enforces that at least one input exists.
  const TensorType& source = support::checked_at(inputs, 0);
  primitive::CoordinateMapping mapping;
  if (const auto* view = plan.operator_.get_if<operators::MidOperator::View>()) {
    mapping.view = view->view;
  } else if (const auto* slice = plan.operator_.get_if<operators::MidOperator::Slice>()) {
    const std::size_t rank = source.shape.rank();
    // A slice axis past the source's rank is reported through support::index_out_of_bounds before
    // any origin is built.
    if (slice->slice.axis >= rank) {
      support::index_out_of_bounds(rank, slice->slice.axis);
    }
    // The slice keeps its start only as an origin on its axis. Its extent comes from the output
    // type.
    mapping.origin = detail::origin_at(rank, slice->slice.axis, slice->slice.start);
  } else {
    // An Alias dispatch with any other operator emits nothing.
    return std::nullopt;
  }
  // A single indirect rearrangement reads value 0, the first input, into the output type.
  return builder.emit({0}, output,
                      primitive::Primitive{primitive::Primitive::Rearrange{.mapping = mapping, .direct = false}});
}

}  // namespace vexa_codegen::mid::implementation
