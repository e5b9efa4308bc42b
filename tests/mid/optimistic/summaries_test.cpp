#include "vexa_codegen/mid/optimistic/summaries.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mid/optimistic/fixtures.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid::optimistic {
namespace {

using namespace fixtures;
using estimate::memory::MemoryPeaks;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// [2, 512] F16 over two tiles: 1024 bytes per tile, 2048 in all.
const TensorType big = rows({2, 512}, 2);
// [2, 16] F16 over two tiles: 32 bytes per tile, 64 in all.
const TensorType small = rows({2, 16}, 2);
const TensorType small_interleaved = rows({2, 16}, 2, MemoryClass::Vexa21Interleaved);

// A candidate with the sweep that follows it, as a search state keeps them.
struct Tracked {
  DiagnosticMidGraph graph;
  MemorySweep sweep;
};

// v0 (input) -alias-> v1 -alias-> v2; v2 feeds two operator steps, the second
// also reads v3 and writes the interleaved region output v4.
DiagnosticMidGraph alias_chain(TransformKind link) {
  DiagnosticMidGraph graph;
  graph.tiles = 2;
  graph.values = {{big, ValueId{0}}, {big, ValueId{0}}, {big, ValueId{0}}, {small, ValueId{1}},
                  {small_interleaved, ValueId{2}}};
  graph.inputs = {0};
  graph.outputs = {4};
  graph.steps = {
      transform_step(link, big, big, 0, 1, {}, {Assumption::missing_equivalence_rule()}),
      transform_step(link, big, big, 1, 2),
      operator_step(0, {2}, {3}, {10, 20}, program_with_memory(100, 7)),
      operator_step(1, {2, 3}, {4}, {5, 5}, nullptr, {Assumption::missing_kernel("x")}),
  };
  // Stale summaries, all of which refresh must overwrite.
  graph.cycles = {99, 99};
  graph.memory = MemoryPeaks{.standard = 1, .interleaved = 2, .total = 3, .exchange_rows = 4,
                             .maximum_standard_allocation = 5};
  graph.balanced_peak = 6;
  graph.assumptions = {Assumption::missing_cost_model()};
  return graph;
}

TEST(Refresh, AliasesShareTheirSourceStorageWhichLivesToTheLastAliasUse) {
  DiagnosticMidGraph graph = alias_chain(TransformKind::Alias);
  refresh(graph);
  // Time points: 0 {v0}; 1 {v0}; 2 {v0, v3} + program; 3 {v0, v3 | v4}; 4 {| v4}.
  EXPECT_EQ(graph.memory, (MemoryPeaks{.standard = 1024 + 32 + 100,
                                       .interleaved = 32,
                                       .total = 1024 + 32 + 100 + 7,
                                       .exchange_rows = 0,
                                       .maximum_standard_allocation = 1024}));
  EXPECT_EQ(graph.balanced_peak, (2048u + 64 + 64) / 2);
  EXPECT_EQ(graph.cycles, (CycleEstimate{15, 25}));
  EXPECT_EQ(support::dump_value(graph.assumptions), R"({MissingKernel("x"), MissingEquivalenceRule})");
}

TEST(Refresh, ValuesWrittenByOtherTransformsHoldTheirOwnStorage) {
  DiagnosticMidGraph graph = alias_chain(TransformKind::Cast);
  refresh(graph);
  // Time point 0 holds v0 and v1, time point 1 holds v1 and v2.
  EXPECT_EQ(graph.memory.standard, 2048u);
  EXPECT_EQ(graph.memory.total, 2048u);
  EXPECT_EQ(graph.balanced_peak, 2048u);
}

TEST(Refresh, WithoutStepsEveryBoundaryInputIsLiveAtTheOnlyTimePoint) {
  DiagnosticMidGraph graph;
  graph.tiles = 2;
  graph.values = {{big, ValueId{0}}, {small_interleaved, ValueId{1}}, {big, ValueId{2}}};
  graph.inputs = {0, 1};  // value 2 is neither input nor written: never live
  refresh(graph);
  EXPECT_EQ(graph.memory, (MemoryPeaks{.standard = 1024, .interleaved = 32, .total = 1056, .exchange_rows = 0,
                                       .maximum_standard_allocation = 1024}));
  EXPECT_EQ(graph.balanced_peak, (2048u + 64) / 2);
  EXPECT_EQ(graph.cycles, (CycleEstimate{0, 0}));
  EXPECT_TRUE(graph.assumptions.empty());
}

TEST(Refresh, StoredBytesCountEveryAllocatedElementOfEveryReplica) {
  const TensorAxis rows_axis = TensorAxis::trailing(2);
  struct Case {
    const char* name;
    TensorType type;
    std::uint64_t stored;
  };
  const std::vector<Case> cases{
      {"rows over two tiles", rows({4, 16}, 2), 4 * 16 * 2},
      {"two replicas", tensor({2, 16}, layout_of({}, 2, 2)), 2 * 2 * 16 * 2},
      {"padded rows", tensor({3, 16}, layout_of({padded_panel_cut(rows_axis, 2, 2)}, 2)), 4 * 16 * 2},
      {"flattened: the shape's elements",
       tensor({6, 6}, layout_of({AxisTiling{.axis = TensorAxis::flattened(), .parts = 2, .panel = 4}}, 2),
              Precision::f32()),
       6 * 6 * 4},
      {"unresolvable", tensor({4, 16}, layout_of({exact_cut(rows_axis, 4)}, 3)), max64},
  };
  for (const Case& c : cases) {
    DiagnosticMidGraph graph;
    graph.tiles = 1;  // the balanced peak is then the stored bytes themselves
    graph.values = {{c.type, ValueId{0}}};
    graph.inputs = {0};
    refresh(graph);
    EXPECT_EQ(graph.balanced_peak, c.stored) << c.name;
  }
}

TEST(Refresh, AnUnresolvableValueSaturatesTheMemoryFigures) {
  DiagnosticMidGraph graph;
  graph.tiles = 2;
  graph.values = {{small, ValueId{0}},
                  {tensor({4, 16}, layout_of({exact_cut(TensorAxis::trailing(2), 4)}, 3)), ValueId{1}}};
  graph.inputs = {0, 1};
  refresh(graph);
  EXPECT_EQ(graph.memory.standard, max64);
  EXPECT_EQ(graph.memory.total, max64);
  EXPECT_EQ(graph.memory.maximum_standard_allocation, max64);
  EXPECT_EQ(graph.balanced_peak, max64 / 2 + 1);
}

TEST(Refresh, ZeroTilesSpreadOverOne) {
  DiagnosticMidGraph graph;
  graph.tiles = 0;
  graph.values = {{small, ValueId{0}}};
  graph.inputs = {0};
  refresh(graph);
  EXPECT_EQ(graph.balanced_peak, 64u);
}

// A sweep that follows a candidate as it grows (values, then the step that
// writes them, then the outputs) gives after every addition exactly what a
// refresh from scratch gives; a state that was copied keeps its own sweep.
TEST(MemorySweep, FollowingAGrowingCandidateMatchesARefreshFromScratch) {
  for (const TransformKind link : {TransformKind::Alias, TransformKind::Cast}) {
    const DiagnosticMidGraph whole = alias_chain(link);
    Tracked state;
    state.graph.tiles = whole.tiles;
    state.graph.inputs = whole.inputs;
    const auto expect_fresh = [&](const char* when) {
      DiagnosticMidGraph fresh = state.graph;
      refresh(fresh);
      EXPECT_EQ(state.graph, fresh) << dump(link) << ", " << when;
    };
    state.graph.values.push_back(whole.values[0]);
    state.sweep.update(state.graph);
    expect_fresh("inputs only");
    std::size_t written = 1;
    for (const Step& step : whole.steps) {
      while (written <= step.outputs.back()) {
        state.graph.values.push_back(whole.values[written++]);
      }
      state.graph.steps.push_back(step);
      const Tracked before = state;
      state.sweep.update(state.graph);
      expect_fresh("after a step");
      if (step.kind.is<StepKind::Operator>()) {
        // A copy taken before the update brings itself up to date alike.
        Tracked copy = before;
        copy.sweep.update(copy.graph);
        EXPECT_EQ(copy.graph, state.graph) << dump(link);
      }
    }
    state.graph.outputs = whole.outputs;
    state.sweep.update(state.graph);
    expect_fresh("with the outputs");
    // A step after the outputs keeps them live to the new end.
    state.graph.values.push_back({small, ValueId{3}});
    state.graph.steps.push_back(transform_step(TransformKind::Cast, small, small, 3, 5));
    state.sweep.update(state.graph);
    expect_fresh("a step after the outputs");
    EXPECT_EQ(state.sweep.largest_shard(), 1024u);
  }
}

// A candidate that its sweep follows, grown by `values` and `steps`: the
// peaks a growth reads off the sweep without building the grown candidate are
// those that an update of the grown candidate gives.
void expect_peaks_after_growth(const DiagnosticMidGraph& parent_graph, const std::vector<Value>& values,
                               const std::vector<Step>& steps, const std::string& scenario) {
  Tracked parent{.graph = parent_graph, .sweep = {}};
  parent.sweep.update(parent.graph);
  Tracked grown = parent;
  std::vector<estimate::memory::LiveBytes::Bytes> bytes;
  for (const Value& value : values) {
    grown.graph.values.push_back(value);
    bytes.push_back(storage_bytes(value.tensor));
  }
  std::vector<MemorySweep::GrownStep> grown_steps;
  for (const Step& step : steps) {
    grown.graph.steps.push_back(step);
    const auto* transform = step.kind.get_if<StepKind::Transform>();
    const auto* op = step.kind.get_if<StepKind::Operator>();
    const bool with_program = op != nullptr && op->program != nullptr;
    grown_steps.push_back(MemorySweep::GrownStep{
        .inputs = step.inputs,
        .output = step.outputs.front(),
        .alias = transform != nullptr && transform->transform.kind == TransformKind::Alias,
        .standard = with_program ? op->program->memory.standard : 0,
        .interleaved = with_program ? op->program->memory.interleaved : 0});
  }
  grown.sweep.update(grown.graph);
  const MemorySweep::Peaks peaks = parent.sweep.peaks_after(parent.graph, bytes, grown_steps);
  EXPECT_EQ(peaks.memory, grown.graph.memory) << scenario;
  EXPECT_EQ(peaks.balanced_peak, grown.graph.balanced_peak) << scenario;
  EXPECT_EQ(peaks.largest_shard, grown.sweep.largest_shard()) << scenario;
}

TEST(MemorySweep, PeaksAfterAGrowthAreThoseOfTheGrownCandidate) {
  for (const TransformKind link : {TransformKind::Alias, TransformKind::Cast}) {
    const DiagnosticMidGraph whole = alias_chain(link);
    // Cut after every step: the parent keeps the steps before the cut and
    // the values they write, the growth adds the rest (aliases of the
    // parent's storage, readers that lengthen its values' lifetimes).
    for (std::size_t cut = 0; cut <= whole.steps.size(); ++cut) {
      DiagnosticMidGraph parent;
      parent.tiles = whole.tiles;
      parent.inputs = whole.inputs;
      const std::size_t kept_values = cut == 0 ? 1 : whole.steps[cut - 1].outputs.back() + 1;
      std::vector<Value> values;
      for (std::size_t v = 0; v < whole.values.size(); ++v) {
        if (v < kept_values) {
          parent.values.push_back(whole.values[v]);
        } else {
          values.push_back(whole.values[v]);
        }
      }
      std::vector<Step> steps;
      for (std::size_t i = 0; i < whole.steps.size(); ++i) {
        if (i < cut) {
          parent.steps.push_back(whole.steps[i]);
        } else {
          steps.push_back(whole.steps[i]);
        }
      }
      expect_peaks_after_growth(parent, values, steps, dump(link) + ", cut after step " + std::to_string(cut));
    }
    // A parent with an output: it stays live to the grown candidate's end,
    // where two more steps make the peak.
    const TensorType huge = rows({2, 2048}, 2);
    DiagnosticMidGraph parent = whole;
    parent.outputs = {2};
    expect_peaks_after_growth(
        parent, {{small, ValueId{3}}, {huge, ValueId{3}}},
        {transform_step(TransformKind::Cast, small, small, 3, 5), transform_step(TransformKind::Cast, small, huge, 5, 6)},
        dump(link) + ", steps after an output");
  }
}

}  // namespace
}  // namespace vexa_codegen::mid::optimistic
