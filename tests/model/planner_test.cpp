// Planning whole models: repeats planned once, regions chained, model totals.
#include "vexa_codegen/model/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/model/fold.hpp"

namespace vexa_codegen::model::planner {
namespace {

using graph::ComputeGraph;
using graph::TensorShape;
using graph::ValueId;
using mid::PipelineConfig;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::optimistic::SearchLimits;

// Unwraps a builder result, recording a non-fatal failure carrying the builder's message when it
// holds an error.
template <class T>
T ok(std::expected<T, graph::GraphError> result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : graph::message(result.error()));
  return *std::move(result);
}

// Tile count used for the configuration, the sharded output format and the per-tile memory
// arithmetic below.
constexpr std::uint16_t tiles = 8;

/// A model of `layers` blocks (product, GELU, residual sum) with weights of
/// their own, written with a repeat; a layer normalisation before the
/// layers and a product after them when `ends` is set.
struct Model {
  // The whole model, its layers written as one repeat.
  ComputeGraph graph;
  // The graph's single output, whose format the tests request.
  ValueId output;
};

// With `ends` false the graph is one repeat; with `ends` true it is layer_norm, the repeat and a
// head gemm, which the planner splits into three regions.
Model repeated(std::uint32_t layers, bool ends) {
  Model model;
  ComputeGraph& graph = model.graph;
  ValueId h = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
  std::vector<ValueId> weights;
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    weights.push_back(ok(graph.input("w" + std::to_string(layer), true, TensorShape{{64, 64}})));
  }
  if (ends) {
    const ValueId scale = ok(graph.input("scale", true, TensorShape{{1, 1, 64}}));
    const ValueId bias = ok(graph.input("bias", true, TensorShape{{1, 1, 64}}));
    h = ok(graph.layer_norm(h, scale, bias));
  }
  const auto sequence = ok(graph.value_sequence("w", weights));
  const graph::RepeatOperands operands{.carried = {h}, .invariant = {}, .iterated = {sequence}};
  ComputeGraph body = ok(graph.repeat_body(operands));
  // The carried state, read both by the product and by the residual sum.
  const ValueId state = body.inputs()[0].value;
  const ValueId activated = ok(body.gelu(ok(body.gemm(state, body.inputs()[1].value))));
  // Body of three operations: gemm, gelu and add.
  EXPECT_TRUE(body.set_outputs({ok(body.add(state, activated))}));
  // The repeat returns one result per carried value; there is one here.
  h = ok(graph.repeat(layers, operands, body)).front();
  if (ends) {
    const ValueId head = ok(graph.input("head", true, TensorShape{{64, 64}}));
    h = ok(graph.gemm(h, head));
  }
  EXPECT_TRUE(graph.set_outputs({h}));
  model.output = h;
  return model;
}

// Gives every graph input f16 precision through with_automatic_input; BadRequestsAreNamedErrors
// shows that an input left out of the configuration is refused as a missing boundary input.
PipelineConfig automatic(const ComputeGraph& graph) {
  PipelineConfig config = PipelineConfig::make(tiles);
  for (const graph::GraphInput& input : graph.inputs()) {
    config = std::move(config).with_automatic_input(input.value, Precision::f16());
  }
  return config;
}

// Requests `output` in f16, sharded by rows across all tiles.
std::map<ValueId, TensorFormat> row_sharded(ValueId output) {
  return {{output, TensorFormat{Precision::f16(), Layout::row_sharded(tiles)}}};
}

const SearchLimits limits = SearchLimits::usual(16);

/// The model total recomputed from its regions: each region's conversions
/// into and out of it, and its best candidate `count` times.
mid::CycleEstimate recomputed(const ModelReport& report) {
  // Conversions are counted once per region while the body's best estimate is multiplied; for the
  // repeat alone with three iterations the total is entry conversions plus three times the best
  // candidate plus exit conversions.
  mid::CycleEstimate total;
  for (const RegionPlan& region : report.regions) {
    for (const BoundaryConversion& conversion : region.entry) {
      total += conversion.path.cycles;
    }
    const mid::CycleEstimate& best = region.report.candidates.front().cycles;
    total.optimistic += region.count * best.optimistic;
    total.conservative += region.count * best.conservative;
    for (const BoundaryConversion& conversion : region.exit) {
      total += conversion.path.cycles;
    }
  }
  return total;
}

TEST(PlanModel, PlansTheBodyOnceAndCountsItPerIteration) {
  // Runs once on the repeat alone and once with regions before and after it.
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "with a region before and after" : "the repeat alone");
    const Model model = repeated(3, ends);
    const auto report = plan_model(model.graph, automatic(model.graph), row_sharded(model.output), limits);
    ASSERT_TRUE(report) << message(report.error());
    ASSERT_EQ(report->regions.size(), ends ? 3U : 1U);
    EXPECT_EQ(report->cycles, recomputed(*report));
    // The repeat is the middle region when the model has ends.
    const RegionPlan& loop = report->regions[ends ? 1 : 0];
    EXPECT_EQ(loop.kind, RegionKind::Repeat);
    EXPECT_EQ(loop.count, 3U);
    ASSERT_TRUE(loop.body.has_value());
    EXPECT_EQ(loop.body->operations().size(), 3U);
    // The carried value enters and leaves every iteration in the chosen format.
    const TensorFormat& carried = loop.trials.at(loop.chosen).formats.front();
    // The body receives, returns and computes its carried value in the chosen format, so one
    // iteration's result feeds the next with no conversion between them.
    EXPECT_EQ(loop.request.inputs.at(loop.body->inputs()[0].value), carried);
    EXPECT_EQ(loop.request.outputs.at(loop.body->outputs()[0]), carried);
    EXPECT_EQ(loop.report.candidates.front().values[loop.report.candidates.front().outputs.front()].tensor.format,
              carried);
    // The chosen carried format is the one with the least model total.
    for (const CarriedTrial& trial : loop.trials) {
      // Trials without a model total are skipped.
      if (trial.model) {
        EXPECT_GE(trial.model->optimistic, report->cycles.optimistic);
      }
    }
    EXPECT_EQ(loop.trials.at(loop.chosen).model, report->cycles);
    // The other layers' weights stay on the tiles while one layer runs.
    EXPECT_GE(loop.resident_bytes, 2U * 64 * 64 * 2 / tiles);
    EXPECT_GE(report->memory.total, loop.resident_bytes);
  }
}

TEST(PlanModel, IsTheSameOnOneAndTwoThreads) {
  // The region searches share their caches, used from the workers of each.
  const Model model = repeated(3, true);
  // Only the thread count differs between the two runs.
  const auto one = plan_model(model.graph, automatic(model.graph), row_sharded(model.output), limits,
                              ModelOptions{.diagnostics = nullptr, .threads = 1});
  const auto two = plan_model(model.graph, automatic(model.graph), row_sharded(model.output), limits,
                              ModelOptions{.diagnostics = nullptr, .threads = 2});
  ASSERT_TRUE(one && two);
  // The whole reports must match, not just their totals.
  EXPECT_EQ(*one, *two);
}

TEST(PlanModel, TheCarriedFormatChoiceChangesTheTotal) {
  // Three products in a chain: carrying the state in the product's own left
  // operand order saves packing it in every iteration, for one conversion
  // into the loop and one out of it.
  ComputeGraph graph;
  const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
  std::vector<ValueId> weights;
  for (int layer = 0; layer < 3; ++layer) {
    weights.push_back(ok(graph.input("w" + std::to_string(layer), true, TensorShape{{64, 64}})));
  }
  const auto sequence = ok(graph.value_sequence("w", weights));
  const graph::RepeatOperands operands{.carried = {x}, .invariant = {}, .iterated = {sequence}};
  ComputeGraph body = ok(graph.repeat_body(operands));
  // The body is a single product of the state and the current weight.
  ASSERT_TRUE(body.set_outputs({ok(body.gemm(body.inputs()[0].value, body.inputs()[1].value))}));
  const ValueId y = ok(graph.repeat(3, operands, body)).front();
  ASSERT_TRUE(graph.set_outputs({y}));

  const auto report = plan_model(graph, automatic(graph), row_sharded(y), limits);
  ASSERT_TRUE(report) << message(report.error());
  const RegionPlan& loop = report->regions.front();
  ASSERT_GE(loop.trials.size(), 2U);
  const CarriedTrial& first = loop.trials.front();
  const CarriedTrial& chosen = loop.trials.at(loop.chosen);
  EXPECT_EQ(first.formats.front(), row_sharded(y).begin()->second);  // the format x arrives in
  ASSERT_TRUE(first.model && chosen.model && chosen.iteration);
  // A trial other than the first, arrival format, wins.
  EXPECT_NE(loop.chosen, 0U);
  // The winning trial's model total must be strictly below the first trial's.
  EXPECT_LT(chosen.model->optimistic, first.model->optimistic);
  EXPECT_EQ(*chosen.model, report->cycles);
  // Into the loop and out of it again, around three cheaper iterations.
  EXPECT_EQ(loop.entry.size(), 1U);
  EXPECT_EQ(loop.exit.size(), 1U);
  EXPECT_EQ(report->cycles, recomputed(*report));
  // The body's carried input is requested in the chosen trial's format.
  EXPECT_EQ(loop.request.inputs.at(loop.body->inputs()[0].value), chosen.formats.front());
}

TEST(PlanModel, ABodyArgumentNoOperationReadsIsNoBoundaryInput) {
  // Every iteration receives a shared bias it ignores.
  ComputeGraph graph;
  const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
  const ValueId unused = ok(graph.input("unused", true, TensorShape{{1, 1, 64}}));
  // The unused bias is passed as an invariant operand, so every iteration receives it.
  const graph::RepeatOperands operands{.carried = {x}, .invariant = {unused}, .iterated = {}};
  ComputeGraph body = ok(graph.repeat_body(operands));
  ASSERT_TRUE(body.set_outputs({ok(body.gelu(body.inputs()[0].value))}));
  const ValueId y = ok(graph.repeat(2, operands, body)).front();
  ASSERT_TRUE(graph.set_outputs({y}));
  const auto report = plan_model(graph, automatic(graph), row_sharded(y), limits);
  ASSERT_TRUE(report) << message(report.error());
  // Of the body's two arguments only the carried state is read, so the request lists one input.
  EXPECT_EQ(report->regions.front().request.inputs.size(), 1U);
}

TEST(PlanModel, TheUnrolledModelFoldsIntoTheSamePlan) {
  const Model model = repeated(3, true);
  // Unfolded: layer_norm, three blocks of gemm, gelu and add, and the head gemm, all as plain
  // operations.
  const ComputeGraph unrolled = fold::unfold_repeats(model.graph);
  const fold::Folded folded = fold::fold_repeats(unrolled);
  ASSERT_EQ(folded.runs.size(), 1U);
  const auto looped = plan_model(model.graph, automatic(model.graph), row_sharded(model.output), limits);
  PipelineConfig config = automatic(folded.graph);
  const auto refolded =
      plan_model(folded.graph, config, row_sharded(folded.graph.outputs().front()), limits);
  ASSERT_TRUE(looped && refolded);
  // Refolding must lead to the same model total as the model written with a repeat.
  EXPECT_EQ(refolded->cycles, looped->cycles);
}

TEST(PlanModel, AGraphWithoutRepeatsIsOneRegionPlannedAsTheWholeGraph) {
  const Model model = repeated(2, true);
  // Two layers unfolded leave no repeat in the graph.
  const ComputeGraph unrolled = fold::unfold_repeats(model.graph);
  const PipelineConfig config = automatic(unrolled);
  const auto outputs = row_sharded(unrolled.outputs().front());
  const auto report = plan_model(unrolled, config, outputs, limits);
  const auto whole = mid::optimistic::search::plan_graph(unrolled, config, outputs, limits);
  ASSERT_TRUE(report && whole);
  ASSERT_EQ(report->regions.size(), 1U);
  // With no repeat, the single region's report must equal planning the whole graph directly.
  EXPECT_EQ(report->regions.front().report, *whole);
  // The model total is the best whole-graph candidate's cycles.
  EXPECT_EQ(report->cycles, whole->candidates.front().cycles);
}

TEST(PlanModel, RefusesAModelWhoseWeightsDoNotFitBeforeSearching) {
  const Model model = repeated(3, false);
  PipelineConfig config = automatic(model.graph);
  config.tile_memory_bytes = 52000;  // 3 KiB of weights a tile and 2 KiB of input beside 49152 reserved
  // The request is refused before any region is searched.
  const auto report = plan_model(model.graph, config, row_sharded(model.output), limits);
  ASSERT_FALSE(report);
  const auto* refused = report.error().get_if<ModelError::DoesNotFit>();
  ASSERT_NE(refused, nullptr) << message(report.error());
  // Weights are 3 × 64 × 64 × 2 = 24576 bytes and the input 16 × 64 × 2 = 2048, totalling 26624;
  // over eight tiles that is 3328 a tile, and 49152 + 3328 = 52480 exceeds the 52000 given.
  EXPECT_EQ(refused->total, 3U * 64 * 64 * 2 + 16 * 64 * 2);
  EXPECT_EQ(refused->per_tile, refused->total / tiles);
  EXPECT_EQ(message(report.error()),
            "the model does not fit the tile memory: its inputs hold 26624 bytes, 3328 bytes a tile over 8 tiles, "
            "and a tile holds 52000 bytes of which 49152 are reserved");
}

TEST(PlanModel, BadRequestsAreNamedErrors) {
  const Model model = repeated(2, false);
  {
    SCOPED_TRACE("an input without a format");
    // The bare configuration gives no input a format, and ValueId(0) is x, the first input
    // declared.
    const auto report = plan_model(model.graph, PipelineConfig::make(tiles), row_sharded(model.output), limits);
    ASSERT_FALSE(report);
    EXPECT_EQ(message(report.error()), "invalid model request: missing boundary input ValueId(0)");
  }
  {
    SCOPED_TRACE("an output no operation computes");
    // ValueId(0) is the input x, which no operation computes.
    const auto report = plan_model(model.graph, automatic(model.graph), row_sharded(ValueId{0}), limits);
    ASSERT_FALSE(report);
    EXPECT_EQ(message(report.error()), "invalid model request: output ValueId(0) is computed by no operation");
  }
  {
    SCOPED_TRACE("no outputs");
    // An empty output map is refused as an invalid request.
    const auto report = plan_model(model.graph, automatic(model.graph), {}, limits);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<ModelError::InvalidRequest>());
  }
  {
    SCOPED_TRACE("a repeat that carries nothing");
    ComputeGraph graph;
    const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
    // The only operand is invariant, so the repeat carries nothing.
    const graph::RepeatOperands operands{.carried = {}, .invariant = {x}, .iterated = {}};
    ComputeGraph body = ok(graph.repeat_body(operands));
    (void)ok(body.gelu(body.inputs()[0].value));
    (void)ok(graph.repeat(2, operands, body));
    // The graph's output does not depend on the repeat, yet the repeat is still refused.
    const ValueId y = ok(graph.gelu(x));
    ASSERT_TRUE(graph.set_outputs({y}));
    const auto report = plan_model(graph, automatic(graph), row_sharded(y), limits);
    ASSERT_FALSE(report);
    // The repeat is the graph's first operation, OperationId(0).
    EXPECT_EQ(message(report.error()), "repeat OperationId(0) carries no value; a repeat must carry at least one");
  }
  {
    SCOPED_TRACE("a repeat inside a body");
    ComputeGraph graph;
    const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
    const graph::RepeatOperands outer{.carried = {x}, .invariant = {}, .iterated = {}};
    ComputeGraph body = ok(graph.repeat_body(outer));
    const ValueId activated = ok(body.gelu(body.inputs()[0].value));
    const graph::RepeatOperands inner{.carried = {activated}, .invariant = {}, .iterated = {}};
    ComputeGraph inner_body = ok(body.repeat_body(inner));
    ASSERT_TRUE(inner_body.set_outputs({ok(inner_body.gelu(inner_body.inputs()[0].value))}));
    // Inside the body, gelu is operation 0 and the inner repeat operation 1, the operation the
    // error names.
    ASSERT_TRUE(body.set_outputs(ok(body.repeat(2, inner, inner_body))));
    const ValueId y = ok(graph.repeat(3, outer, body)).front();
    ASSERT_TRUE(graph.set_outputs({y}));
    const auto report = plan_model(graph, automatic(graph), row_sharded(y), limits);
    ASSERT_FALSE(report);
    EXPECT_EQ(message(report.error()),
              "body of repeat OperationId(0): unsupported regional operator OperationId(1); choose a straight-line "
              "region");
  }
}

}  // namespace
}  // namespace vexa_codegen::model::planner
