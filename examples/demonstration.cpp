/*
 * Builds the demonstration problem and runs its search. The graph is fixed, so any builder error
 * goes through `built` to `refused`, which reports an invariant failure rather than returning one.
 * `demonstration` declares the graph, marks every input as automatic F16, and replaces the
 * catalogue's matrix-product plans with one 8-bit family. `plan_demonstration` rebuilds the
 * problem and plans it under `demonstration_limits`.
 */
#include "examples/demonstration.hpp"

#include <string>
#include <utility>

#include "vexa_codegen/mid/catalogue.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::examples {
namespace {

using graph::TensorShape;
using graph::ValueId;
using mid::catalogue::OperatorCandidate;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

// The graph is fixed, so the builder refusing it is a fault of this file.
[[noreturn]] void refused(const graph::GraphError& error) {
  support::invariant_failed("the demonstration graph is refused: " + graph::message(error));
}

template <class T>
T built(std::expected<T, graph::GraphError> result) {
  if (!result) {
    refused(result.error());
  }
  return std::move(*result);
}

void built(std::expected<void, graph::GraphError> result) {
  if (!result) {
    refused(result.error());
  }
}

}  // namespace

Problem demonstration() {
  Problem problem;
  auto& g = problem.graph;
  const ValueId x = built(g.input("x", false, TensorShape{{1, 8, 128}}));
  const ValueId scale = built(g.input("scale", true, TensorShape{{1, 1, 128}}));
  const ValueId bias = built(g.input("bias", true, TensorShape{{1, 1, 128}}));
  const ValueId normalised = built(g.layer_norm(x, scale, bias));
  const ValueId w0 = built(g.parameter("w0", {128, 128}));
  const ValueId w1 = built(g.parameter("w1", {128, 128}));
  // Both products read the same normalised value, so the search must place it once for two
  // consumers.
  const ValueId first = built(g.gemm(normalised, w0));
  const ValueId second = built(g.gemm(normalised, w1));
  built(g.set_outputs({first, second}));

  auto& config = problem.config;
  config = mid::PipelineConfig::make(64);
  for (const auto& input : g.inputs()) {
    config = std::move(config).with_automatic_input(input.value, Precision::f16());
  }
  // Every matrix-product plan of the catalogue gives way to the 8-bit family.
  std::erase_if(config.operator_candidates, [](const OperatorCandidate& candidate) {
    const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>();
    // The predicate removes every non-Concrete candidate as well as every concrete Gemm plan,
    // leaving only concrete plans of other operators.
    return concrete == nullptr || concrete->candidate.plan.operator_.is<mid::operators::MidOperator::Gemm>();
  });
  // The single Gemm candidate left is a family with F8 (f8f143(-4)) operands and F16 accumulation,
  // with no transposes.
  config.operator_candidates.push_back(OperatorCandidate::gemm_family(
      {graph::GemmOptions{false, false}, Precision::f8f143(-4), mid::operators::AccumulationPrecision::F16, 64}));

  const TensorFormat output{Precision::f16(), Layout::row_sharded(64)};
  // Both products share one output format: F16, row-sharded over the 64 tiles.
  problem.outputs = {{first, output}, {second, output}};
  return problem;
}

std::expected<mid::optimistic::SearchReport, mid::optimistic::SearchError> plan_demonstration(std::uint16_t threads) {
  // Each call builds the problem anew and plans it on `threads` workers.
  const Problem problem = demonstration();
  return mid::optimistic::search::plan_graph(problem.graph, problem.config, problem.outputs, demonstration_limits,
                                             mid::optimistic::search::SearchOptions{.threads = threads});
}

}  // namespace vexa_codegen::examples
