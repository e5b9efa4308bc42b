// A host program of the installed package: it plans the GELU of a small
// tensor on 8 tiles through the public API only, which also runs the parallel
// pricing of the plans, and says how many candidates the search kept.
#include <cstdlib>
#include <iostream>

#include <vexa_codegen/vexa_codegen.hpp>

int main() {
  using namespace vexa_codegen;
  using mid::layout::Layout;
  using mid::layout::Precision;
  using mid::layout::TensorFormat;

  graph::ComputeGraph graph;
  const auto x = graph.input("x", false, graph::TensorShape{{1, 8, 128}});
  const auto y = x ? graph.gelu(*x) : x;
  if (!y) {
    std::cerr << "the graph was refused\n";
    return EXIT_FAILURE;
  }
  const mid::PipelineConfig config = mid::PipelineConfig::make(8).with_automatic_input(*x, Precision::f16());
  const mid::optimistic::SearchLimits limits{.max_operations = 8,
                                             .beam_width = 16,
                                             .max_conversion_steps = 3,
                                             .max_conversion_paths = 8,
                                             .max_expansions = 2048,
                                             .max_fused_steps = 4};
  const auto report = mid::optimistic::search::plan_graph(
      graph, config, {{*y, TensorFormat{Precision::f16(), Layout::row_sharded(8)}}}, limits);
  if (!report) {
    std::cerr << dump(report.error()) << '\n';
    return EXIT_FAILURE;
  }
  if (report->candidates.empty()) {
    std::cerr << "no candidates\n";
    return EXIT_FAILURE;
  }
  std::cout << "planned: " << report->candidates.size() << " candidates\n";
  return EXIT_SUCCESS;
}
