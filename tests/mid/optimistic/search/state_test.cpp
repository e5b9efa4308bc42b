/*
 * Tests how a search state appends values and how a candidate graph is scored. State::value
 * appends a value to the graph and returns its index. Score adds the steps' cycle estimates with
 * saturation and takes the memory total and the assumption count from the graph. Scores compare
 * optimistic cycles, then conservative cycles, then memory, then assumptions.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mid/optimistic/fixtures.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid::optimistic::search {
namespace {

using namespace fixtures;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// [2, 512] F16 over two tiles: 1024 bytes per tile, 2048 in all.
const TensorType big = rows({2, 512}, 2);
// [2, 16] F16 over two tiles: 32 bytes per tile, 64 in all.
const TensorType small = rows({2, 16}, 2);

TEST(StateValue, AppendsAValueAndTouchesNothingElse) {
  State state;
  state.graph.tiles = 2;
  state.values[ValueId{7}] = 0;
  state.value(ValueId{7}, big);
  const State before = state;
  // One value is already present, so the new one gets index 1.
  EXPECT_EQ(state.value(ValueId{9}, small), 1u);
  ASSERT_EQ(state.graph.values.size(), 2u);
  EXPECT_EQ(state.graph.values[1], (Value{.tensor = small, .high = ValueId{9}}));
  EXPECT_EQ(state.values, before.values);
  // Removing the appended value must restore the earlier state exactly, which shows no other field
  // changed.
  state.graph.values.pop_back();
  EXPECT_EQ(state, before);
}

TEST(Score, SumsTheStepsNotTheSummaryAndSaturates) {
  DiagnosticMidGraph graph;
  graph.values = {{small, ValueId{0}}, {small, ValueId{1}}, {small, ValueId{2}}};
  // Optimistic cycles are (max64 - 1) + 5, which saturates at max64; conservative cycles are 3 + 4
  // = 7.
  graph.steps = {operator_step(0, {0}, {1}, {max64 - 1, 3}), operator_step(1, {1}, {2}, {5, 4})};
  // These cycles are stale and are ignored; only the steps are summed.
  graph.cycles = {1, 1};
  graph.memory.total = 77;
  graph.assumptions = {Assumption::missing_cost_model(), Assumption::missing_kernel("a")};
  EXPECT_EQ(score(graph), (Score{max64, 7, 77, 2}));
}

TEST(Score, OrdersByCyclesThenMemoryThenAssumptionCount) {
  const auto graph_with = [](std::uint64_t optimistic, std::uint64_t conservative, std::uint64_t total,
                             std::size_t assumptions) {
    DiagnosticMidGraph graph;
    graph.values = {{small, ValueId{0}}, {small, ValueId{1}}};
    graph.steps = {operator_step(0, {0}, {1}, {optimistic, conservative})};
    graph.memory.total = total;
    if (assumptions > 0) {
      graph.assumptions.insert(Assumption::missing_cost_model());
    }
    return graph;
  };
  // The optimistic cycles (10 against 11) decide here, even though every other field is larger on
  // the left.
  EXPECT_LT(score(graph_with(10, 50, 9, 1)), score(graph_with(11, 0, 0, 0)));
  EXPECT_LT(score(graph_with(10, 20, 9, 1)), score(graph_with(10, 21, 0, 0)));
  EXPECT_LT(score(graph_with(10, 20, 8, 1)), score(graph_with(10, 20, 9, 0)));
  EXPECT_LT(score(graph_with(10, 20, 9, 0)), score(graph_with(10, 20, 9, 1)));
  EXPECT_EQ(score(graph_with(10, 20, 9, 1)), score(graph_with(10, 20, 9, 1)));
}

}  // namespace
}  // namespace vexa_codegen::mid::optimistic::search
