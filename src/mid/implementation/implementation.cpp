// The lowering entry: select the lowering of a plan, finish and analyse the program.
#include "vexa_codegen/mid/implementation.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vexa_codegen/estimate/mid.hpp"
#include "vexa_codegen/mid/implementation/attention.hpp"
#include "vexa_codegen/mid/implementation/gemm.hpp"
#include "vexa_codegen/mid/implementation/layernorm.hpp"

namespace vexa_codegen::mid::implementation {
namespace {

using operators::MidOperator;
using operators::OperatorDispatch;

/// The lowering the plan's dispatch (and, for products, attention and aliases,
/// its operator) selects; nothing for any other combination.
std::optional<MidValueId> lower(Builder& builder, const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                                const TensorType& output) {
  // LayerNorm and TileKernel are chosen on the dispatch alone, and their lowerings re-read the
  // dispatch. Gemm, FlashAttention and Alias also need the operator to be the matching kind. Each
  // test names a different dispatch alternative, so their order does not change which lowering
  // runs.
  const OperatorDispatch& dispatch = plan.dispatch;
  const MidOperator& op = plan.operator_;
  if (dispatch.is<OperatorDispatch::LayerNorm>()) {
    return layernorm::layer_norm(builder, plan, inputs, output);
  }
  if (dispatch.is<OperatorDispatch::TileKernel>()) {
    return tile_kernel(builder, plan, inputs, output);
  }
  if (dispatch.is<OperatorDispatch::Gemm>() && op.is<MidOperator::Gemm>()) {
    return gemm::gemm(builder, plan, inputs, output);
  }
  if (dispatch.is<OperatorDispatch::FlashAttention>() && op.is<MidOperator::FlashAttention>()) {
    return attention::attention(builder, plan, inputs, output);
  }
  if (dispatch.is<OperatorDispatch::Alias>() && (op.is<MidOperator::View>() || op.is<MidOperator::Slice>())) {
    return view_or_slice(builder, plan, inputs, output);
  }
  // For example, a Gemm dispatch paired with a View operator reaches this point, and implement
  // then returns null.
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const MidProgram> implement(const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                                            const TensorType& output) {
  Builder builder;
  // The inputs are registered in order, and the lowerings refer to them as values 0, 1, 2, ... in
  // this same order.
  for (const TensorType& input : inputs) {
    builder.add_input(input);
  }
  // The builder already holds the inputs, and the lowering appends its steps after them. An
  // unsupported plan leaves no program.
  const auto result = lower(builder, plan, inputs, output);
  if (!result) {
    return nullptr;
  }
  // finish consumes the builder and makes the lowering's final value the program's result.
  MidProgram program = std::move(builder).finish(*result);
  // The analysis runs with an empty second argument. Its failure also yields null, so every
  // program returned has cycles and memory filled in.
  const auto analysis = estimate::mid::analyze(program, {});
  if (!analysis) {
    return nullptr;
  }
  // The analysis pair holds the cycle estimate first and the memory estimate second.
  program.cycles = analysis->first;
  program.memory = analysis->second;
  return std::make_shared<const MidProgram>(std::move(program));
}

}  // namespace vexa_codegen::mid::implementation
