// Whole models: the realistic encoder block (128 tokens, width 768, 12 heads
// of 64, MLP 3072) as an n-layer model on 1024 tiles with the block's usual
// limits (beam 16, 2048 plans, one thread), planned as a repeat, unrolled and
// folded, and unrolled as one region, with the model's optimistic cycles, the
// region searches run and the peak resident memory as counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "graphs.hpp"
#include "memory.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/model/fold.hpp"
#include "vexa_codegen/model/planner.hpp"

namespace vexa_codegen::bench {
namespace {

constexpr EncoderSize realistic{.tokens = 128, .width = 768, .heads = 12, .hidden = 3072, .tiles = 1024};

mid::optimistic::SearchLimits block_limits(std::uint32_t layers) {
  return mid::optimistic::SearchLimits::usual(17 * std::size_t{layers});
}

void plan_model(benchmark::State& state, bool repeated, bool fold) {
  const auto layers = static_cast<std::uint32_t>(state.range(0));
  const Problem problem = encoder_model(realistic, layers, repeated);
  reset_peak_memory();
  for (auto _ : state) {
    // Folding is part of what a caller with an unrolled model pays.
    const model::fold::Folded folded = fold ? model::fold::fold_repeats(problem.graph) : model::fold::Folded{};
    const graph::ComputeGraph& graph = fold ? folded.graph : problem.graph;
    auto config = problem.config;
    auto outputs = problem.outputs;
    if (fold) {
      config = mid::PipelineConfig::make(realistic.tiles);
      for (const auto& input : graph.inputs()) {
        config = std::move(config).with_automatic_input(input.value, mid::layout::Precision::f16());
      }
      outputs = {{graph.outputs().front(), problem.outputs.begin()->second}};
    }
    auto report = model::planner::plan_model(graph, config, outputs, block_limits(layers),
                                             model::planner::ModelOptions{.diagnostics = nullptr, .threads = 1});
    if (!report) {
      state.SkipWithError(model::message(report.error()).c_str());
      return;
    }
    state.counters["optimistic_cycles"] = static_cast<double>(report->cycles.optimistic);
    state.counters["region_searches"] = static_cast<double>(report->searches);
    benchmark::DoNotOptimize(report);
  }
  state.counters["peak_rss_mb"] = static_cast<double>(peak_memory()) / (1024.0 * 1024.0);
}

void BM_PlanModelRepeat(benchmark::State& state) { plan_model(state, true, false); }
BENCHMARK(BM_PlanModelRepeat)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(12)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PlanModelUnrolledFolded(benchmark::State& state) { plan_model(state, false, true); }
BENCHMARK(BM_PlanModelUnrolledFolded)->ArgName("layers")->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(1);

// 48 layers of F16 weights outgrow 1024 tiles: refused before any search.
void BM_PlanModelRefused(benchmark::State& state) {
  const Problem problem = encoder_model(realistic, 48, true);
  for (auto _ : state) {
    auto report = model::planner::plan_model(problem.graph, problem.config, problem.outputs, block_limits(48));
    if (report) {
      state.SkipWithError("the 48-layer model was not refused");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_PlanModelRefused)->Unit(benchmark::kMillisecond);

// Today's only way without the model planner: the unrolled layers as one region.
void BM_PlanModelUnrolledOneRegion(benchmark::State& state) {
  const auto layers = static_cast<std::uint32_t>(state.range(0));
  const Problem problem = encoder_model(realistic, layers, false);
  reset_peak_memory();
  for (auto _ : state) {
    auto report =
        mid::optimistic::search::plan_graph(problem.graph, problem.config, problem.outputs, block_limits(layers),
                                            mid::optimistic::search::SearchOptions{.threads = 1});
    if (!report) {
      state.SkipWithError(mid::optimistic::dump(report.error()).c_str());
      return;
    }
    state.counters["optimistic_cycles"] = static_cast<double>(report->candidates.front().cycles.optimistic);
    benchmark::DoNotOptimize(report);
  }
  state.counters["peak_rss_mb"] = static_cast<double>(peak_memory()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PlanModelUnrolledOneRegion)->ArgName("layers")->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vexa_codegen::bench
