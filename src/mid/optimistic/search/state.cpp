/*
 * Grows a search state's graph by one value and scores a graph by summing its steps' cycle
 * estimates, then pairing them with its memory total and assumption count.
 */
#include <utility>

#include "vexa_codegen/mid/optimistic/search.hpp"

namespace vexa_codegen::mid::optimistic::search {

std::size_t State::value(vexa_codegen::graph::ValueId high, layout::TensorType tensor) {
  graph.values.push_back(Value{.tensor = std::move(tensor), .high = high});
  return graph.values.size() - 1;
}

Score score(const DiagnosticMidGraph& graph) {
  CycleEstimate sum;
  for (const Step& step : graph.steps) {
    sum += step.cycles;
  }
  return {sum.optimistic, sum.conservative, graph.memory.total, graph.assumptions.size()};
}

}  // namespace vexa_codegen::mid::optimistic::search
