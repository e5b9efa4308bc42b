/*
 * Tests the generation of parallel GEMM plans that split the contraction across tiles.
 * parallel_grid_proxies lists candidate grids with estimates, and parallel_grid_frontier prunes
 * them. parallel_reduction_candidates_for_orientation expands the surviving grids into
 * OperatorPlan variants, prices them through a cost model when more than the retention limit are
 * generated, logs one debug event and can reuse a ProductPlanCache. packed_gemm_output rewrites a
 * plan to store its result in groups. The ParallelCandidatesTest fixture holds a small two-tile
 * product that tests adjust before each generate call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "mid/candidates/fixtures.hpp"
#include "vexa_codegen/mid/candidates.hpp"
#include "vexa_codegen/mid/candidates/product_cache.hpp"
#include "vexa_codegen/mid/catalogue.hpp"

namespace vexa_codegen::mid::candidates {
namespace {

using layout::AmpOrder;
using layout::AxisPadding;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorAxis;
using operators::GemmDistribution;
using operators::LocalOperandStaging;
using operators::OperatorDispatch;
using operators::ReductionStaging;
using testing::ChosenCostModel;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::f16_gemm;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::shape;

/// Operands [M, K] and [K, N]; their layouts do not matter to the generator.
std::vector<TensorType> product_operands(std::uint32_t m, std::uint32_t k, std::uint32_t n) {
  return {testing::tensor({m, k}, Layout::row_sharded(1)), testing::tensor({k, n}, Layout::row_sharded(1))};
}

// Names the three partition fields and leaves the estimates and idle_tiles at their defaults.
ParallelGridProxy grid(std::uint16_t rows, std::uint16_t columns, std::uint16_t inner) {
  return ParallelGridProxy{.row_partitions = rows, .column_partitions = columns, .inner_partitions = inner};
}

// Compares only the partition counts and ignores the estimates, so a grid can be found without
// knowing its costs.
bool same_grid(const ParallelGridProxy& left, const ParallelGridProxy& right) {
  return left.row_partitions == right.row_partitions && left.column_partitions == right.column_partitions &&
         left.inner_partitions == right.inner_partitions;
}

// ---------------------------------------------------------------------------
// Proxies and frontier

TEST(ParallelGridProxiesTest, EnumeratesTheGridsOfA128By1024By1024ProductOn64Tiles) {
  // An f16 product on 64 tiles; the operand layouts don't affect the result.
  const auto proxies = parallel_grid_proxies(f16_gemm, 64, product_operands(128, 1024, 1024), GemmOrientation::Normal);
  const auto find = [&](std::uint16_t rows, std::uint16_t columns, std::uint16_t inner) {
    return std::ranges::find_if(proxies, [&](const auto& p) { return same_grid(p, grid(rows, columns, inner)); });
  };
  // R = 2, Nc = 32, P = 1: 128 rows, 32 contraction blocks and 2 column blocks per part.
  ASSERT_NE(find(1, 32, 2), proxies.end());
  // Full equality also pins the three leading estimates and the idle count (0, since 1 x 32 x 2 =
  // 64 tiles).
  EXPECT_EQ(*find(1, 32, 2), (ParallelGridProxy{43008, 4416, 172032, 0, 1, 32, 2}));
  // R = 3, Nc = 21, P = 1 uses 63 tiles: 22 contraction blocks and 4 column blocks per part.
  ASSERT_NE(find(1, 21, 3), proxies.end());
  EXPECT_EQ(*find(1, 21, 3), (ParallelGridProxy{59136, 3928, 151552, 1, 1, 21, 3}));
  // R = 2, Nc = 1, P = 32: 1048576 weight bytes exceed the interleaved memory.
  EXPECT_EQ(find(32, 1, 2), proxies.end());
  // Every grid occupies at least half of the tiles; generation runs by R, then Nc.
  for (const ParallelGridProxy& proxy : proxies) {
    // At most 32 of the 64 tiles may stay idle.
    EXPECT_LE(proxy.idle_tiles, 32U) << dump(proxy);
    // Every proxy splits the contraction at least in two.
    EXPECT_GE(proxy.inner_partitions, 2U);
  }
  // Ordered by inner partitions first and column partitions second.
  EXPECT_TRUE(std::ranges::is_sorted(proxies, {}, [](const ParallelGridProxy& p) {
    return std::pair{p.inner_partitions, p.column_partitions};
  }));
}

TEST(ParallelGridProxiesTest, NothingSplitsAContractionOfOneBlock) {
  // A contraction of 16 elements is a single block, so no grid exists.
  EXPECT_THAT(parallel_grid_proxies(f16_gemm, 64, product_operands(128, 16, 1024), GemmOrientation::Normal), IsEmpty());
  ChosenCostModel model;
  const PipelineConfig config = PipelineConfig::make(64);
  // Without a grid the plan generator returns nothing either.
  EXPECT_THAT(parallel_reduction_candidates(MidOperator{f16_gemm}, 64, product_operands(128, 16, 1024),
                                            shape({128, 1024}), config, model, std::nullopt, {}),
              IsEmpty());
  // Operands of rank 1 are no product.
  EXPECT_THAT(
      parallel_grid_proxies(
          f16_gemm, 64, {testing::tensor({64}, Layout::row_sharded(1)), testing::tensor({64}, Layout::row_sharded(1))},
          GemmOrientation::Normal),
      IsEmpty());
}

// Within one inner split, a proxy with a larger first estimate is dropped (11 against 10), while
// equal ones are all kept. A proxy with another inner split survives even though it is worse.
TEST(ParallelGridFrontierTest, KeepsTiesAndOrdersThemByPartitions) {
  ParallelGridProxy tie_a{10, 10, 10, 0, 4, 1, 2};
  ParallelGridProxy tie_b{10, 10, 10, 0, 2, 2, 2};
  ParallelGridProxy beaten{11, 10, 10, 0, 1, 4, 2};
  ParallelGridProxy other_inner{20, 20, 20, 0, 1, 1, 4};  // worse, but a different reduction split
  ParallelGridProxy faster{9, 10, 10, 0, 8, 1, 2};        // arrives last and beats the ties
  EXPECT_THAT(parallel_grid_frontier({beaten, tie_a, tie_b, other_inner}), ElementsAre(tie_b, tie_a, other_inner));
  // faster arrives last yet still removes both ties, so pruning does not depend on arrival order.
  EXPECT_THAT(parallel_grid_frontier({tie_a, beaten, tie_b, other_inner, faster}), ElementsAre(faster, other_inner));
}

// ---------------------------------------------------------------------------
// Plan variants

class ParallelCandidatesTest : public ::testing::Test {
 protected:
  // Runs generation on the fixture's state; its diagnostics go to receiver_ for later inspection.
  std::vector<OperatorPlan> generate(GemmOrientation orientation, std::optional<GemmPlanConstraint> constraint = {}) {
    return parallel_reduction_candidates_for_orientation(MidOperator{f16_gemm}, tiles_, operands_, result_, config_,
                                                         model_, orientation, constraint, {},
                                                         GenerationContext{.diagnostics = &receiver_});
  }

  // Two tiles over a contraction of 32 leave only the inner split of 2.
  std::uint16_t tiles_ = 2;
  // [4, 32] x [32, 16] on two tiles: the only grid splits the contraction in two.
  std::vector<TensorType> operands_ = product_operands(4, 32, 16);
  graph::TensorShape result_ = shape({4, 16});
  PipelineConfig config_ = PipelineConfig::make(2);
  ChosenCostModel model_;
  testing::RecordingReceiver receiver_;
};

TEST_F(ParallelCandidatesTest, VariantsNestGridClassSpreadOrderStagingAndReduction) {
  const std::vector<OperatorPlan> normal = generate(GemmOrientation::Normal);
  // Two weight classes x spreads (1, 1) and (2, 1) x two reduction stagings.
  ASSERT_EQ(normal.size(), 8U);
  EXPECT_EQ(model_.calls(), 0U);  // at most the keep limit: returned unpriced

  // The row tiling shared by the streamed operand and the result.
  AxisTiling even_rows{
      .axis = TensorAxis::trailing(2), .parts = 1, .panel = 2, .padding_multiple = 2, .padding = AxisPadding::Padded};
  // The streamed [4, 32] operand is in Left order, and its 32-wide contraction axis is cut into 2
  // parts of 16, one per tile.
  Layout streamed;
  streamed.order = ElementOrder::amp(AmpOrder::Left);
  streamed.tiling = {{AxisTiling{.axis = TensorAxis::trailing(1),
                                 .parts = 2,
                                 .panel = 16,
                                 .padding_multiple = 16,
                                 .padding = AxisPadding::Padded},
                      even_rows},
                     2,
                     1};
  // The weights go in 16 x 16 block-major storage in standard memory for the first variant.
  Layout weights = Layout::block_major_matrix_storage(16, 16, 1, 2, 1, MemoryClass::Vexa21Standard);
  Layout result;
  result.order = ElementOrder::amp(AmpOrder::Left);
  result.memory_class = MemoryClass::Vexa21Interleaved;
  // Set after even_rows was copied into streamed, so only the result's row tiling carries a tile
  // stride.
  even_rows.tile_stride = 1;
  // The result is one uncut part in interleaved memory.
  result.tiling = {{AxisTiling{.axis = TensorAxis::trailing(1),
                               .parts = 1,
                               .panel = 16,
                               .padding_multiple = 16,
                               .padding = AxisPadding::Padded,
                               .tile_stride = 1},
                    even_rows},
                   1,
                   1};
  // A complete reduction staging over 2 inner partitions, with 16-element chunks and column
  // blocks.
  const OperatorDispatch dispatch{
      OperatorDispatch::Gemm{.inner_chunk = 16,
                             .output_column_block = 16,
                             .distribution = GemmDistribution{ReductionStaging::complete(), 1, 1, 2, 1, 1},
                             .orientation = GemmOrientation::Normal}};
  // The first variant equals a plan built by hand through catalogue::gemm_plan.
  EXPECT_EQ(normal[0], catalogue::gemm_plan(MidOperator{f16_gemm}, {streamed, weights, result}, 16, dispatch));

  // (weight memory, result row spread, streamed reduction)
  using Summary = std::tuple<MemoryClass, std::uint16_t, bool>;
  std::vector<Summary> order;
  for (const OperatorPlan& plan : normal) {
    const auto& distribution = *plan.dispatch.get_if<OperatorDispatch::Gemm>()->distribution;
    order.emplace_back(plan.storage.operands[1].format.layout.memory_class, distribution.result_row_partitions,
                       distribution.reduction_staging == ReductionStaging::streamed());
  }
  const auto standard = MemoryClass::Vexa21Standard;
  const auto interleaved = MemoryClass::Vexa21Interleaved;
  // Weight memory is the outermost loop, then the result row spread; the reduction staging varies
  // fastest, complete before streamed.
  EXPECT_EQ(order, (std::vector<Summary>{{standard, 1, false},
                                         {standard, 1, true},
                                         {standard, 2, false},
                                         {standard, 2, true},
                                         {interleaved, 1, false},
                                         {interleaved, 1, true},
                                         {interleaved, 2, false},
                                         {interleaved, 2, true}}));

  // Swapped products also try weights staged to match the remote operand.
  const std::vector<OperatorPlan> swapped = generate(GemmOrientation::Swapped);
  // Twice the normal count: each variant comes both with Direct weights and with weights staged to
  // match the remote operand.
  ASSERT_EQ(swapped.size(), 16U);
  EXPECT_EQ(swapped[0].storage.operands[0].staging, LocalOperandStaging::Direct);
  EXPECT_EQ(swapped[2].storage.operands[0].staging, LocalOperandStaging::MatchRemote);
  // The output of a swapped product is in TransposedLeft order.
  EXPECT_EQ(swapped[0].storage.output.format.layout.order, ElementOrder::amp(AmpOrder::TransposedLeft));
}

TEST_F(ParallelCandidatesTest, GridsWithRowsAndColumnsAlsoTryColumnMajorTileOrder) {
  // [4, 32] x [32, 32] on 8 tiles: the grid P = 2, Nc = 2, R = 2 beats P = 4, Nc = 1.
  tiles_ = 8;
  operands_ = product_operands(4, 32, 32);
  result_ = shape({4, 32});
  config_ = PipelineConfig::make(8);
  const std::vector<OperatorPlan> normal = generate(GemmOrientation::Normal);
  // Per weight class: spread (1, 1) in two tile orders and (2, 1) in one, two reductions each.
  ASSERT_EQ(normal.size(), 12U);
  // Reads the tile stride of each output axis, with 0 standing for an unset stride.
  const auto strides = [](const OperatorPlan& plan) {
    std::vector<std::uint16_t> found;
    for (const AxisTiling& tiling : plan.storage.output.format.layout.tiling.axes) {
      found.push_back(tiling.tile_stride.value_or(0));
    }
    return found;
  };
  EXPECT_THAT(strides(normal[0]), ElementsAre(1, 2));  // row-fastest numbering
  EXPECT_THAT(strides(normal[2]), ElementsAre(2, 1));  // column-major numbering
  // Tile numbering changes only the output layout, not the dispatch.
  EXPECT_EQ(normal[0].dispatch, normal[2].dispatch);
  // normal[4] is the first variant with the (2, 1) spread.
  const auto& spread = *normal[4].dispatch.get_if<OperatorDispatch::Gemm>()->distribution;
  EXPECT_EQ(spread.result_row_partitions, 2U);
  EXPECT_EQ(spread.result_column_partitions, 1U);
}

TEST_F(ParallelCandidatesTest, RetentionChoosesAmongManyVariantsAndTheEventCountsThem) {
  config_.retained_gemm_plans = 0;  // keeps max(1, 0) = 1
  const std::vector<OperatorPlan> kept = generate(GemmOrientation::Normal);
  // No plan lowers, so all cost the same: the first variant is kept, and its
  // twin with the weights in interleaved memory comes along.
  ASSERT_EQ(kept.size(), 2U);
  // All 8 variants exceed the limit of one, so each is priced once.
  EXPECT_EQ(model_.calls(), 8U);
  EXPECT_EQ(kept[0].dispatch, kept[1].dispatch);
  EXPECT_EQ(kept[1].storage.operands[1].format.layout.memory_class, MemoryClass::Vexa21Interleaved);
  // Generation reports exactly one debug event, whose fields count grids and variants at each
  // stage.
  const auto events = receiver_.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, support::DiagnosticLevel::Debug);
  EXPECT_EQ(events[0].message, "retained parallel GEMM candidates");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : events[0].fields) {
    fields.emplace_back(field.name, field.value);
  }
  EXPECT_THAT(fields, ElementsAre(std::pair{"orientation", "Normal"}, std::pair{"generated_grids", "1"},
                                  std::pair{"proxy_frontier_grids", "1"}, std::pair{"generated_variants", "8"},
                                  std::pair{"generated_grouped_variants", "0"},
                                  std::pair{"retained_grouped_variants", "0"}, std::pair{"retained_variants", "2"}));
}

// A search's cache answers a repeated request (the same shapes with operands
// in other layouts) with the same plans and the same event, without pricing
// again; a request that differs in a shape is generated anew.
TEST_F(ParallelCandidatesTest, ACacheAnswersTheSameShapesInOtherLayoutsAlike) {
  // A limit of 1 makes generation price its variants, so the call counts below show whether
  // pricing ran again.
  config_.retained_gemm_plans = 0;
  ProductPlanCache cache;
  const auto generate_with = [&](const std::vector<TensorType>& operands, const graph::TensorShape& result) {
    return parallel_reduction_candidates_for_orientation(
        MidOperator{f16_gemm}, tiles_, operands, result, config_, model_, GemmOrientation::Normal, std::nullopt, {},
        GenerationContext{.diagnostics = &receiver_, .products = &cache});
  };
  // The uncached baseline; priced records how many pricing calls one full generation makes.
  const std::vector<OperatorPlan> uncached = generate(GemmOrientation::Normal);
  const std::size_t priced = model_.calls();
  const std::vector<OperatorPlan> first = generate_with(operands_, result_);
  EXPECT_EQ(first, uncached);
  // The cache starts empty, so the first cached request is priced in full.
  EXPECT_EQ(model_.calls(), 2 * priced);

  std::vector<TensorType> elsewhere = operands_;
  // Only the layout of operand 0 changes; the shapes stay the same.
  elsewhere[0].format.layout = Layout::row_sharded(2);
  EXPECT_EQ(generate_with(elsewhere, result_), uncached);
  EXPECT_EQ(model_.calls(), 2 * priced);  // answered from the cache

  const auto events = receiver_.events();
  // One event per generation, and the cache replays the same fields.
  ASSERT_EQ(events.size(), 3U);
  for (const auto& event : events) {
    EXPECT_EQ(event.message, events[0].message);
    ASSERT_EQ(event.fields.size(), events[0].fields.size());
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
      EXPECT_EQ(event.fields[i].name, events[0].fields[i].name);
      EXPECT_EQ(event.fields[i].value, events[0].fields[i].value);
    }
  }

  // Twice the rows: another request.
  generate_with(product_operands(8, 32, 16), shape({8, 16}));
  // A different shape misses the cache and prices again.
  EXPECT_GT(model_.calls(), 2 * priced);
}

TEST_F(ParallelCandidatesTest, AConstraintSelectsItsGridOrientationAndStagings) {
  // Fixes every choice of one swapped plan on the single two-tile grid.
  GemmPlanConstraint constraint{.source_operation = 0,
                                .orientation = GemmOrientation::Swapped,
                                .row_partitions = 1,
                                .column_partitions = 1,
                                .inner_partitions = 2,
                                .result_row_partitions = 1,
                                .result_column_partitions = 1,
                                .output_column_block = 16,
                                .weight_memory_class = MemoryClass::Vexa21Interleaved,
                                .reduction_staging = ReductionStaging::streamed(),
                                .local_weight_staging = LocalOperandStaging::MatchRemote};
  // The constraint asks for Swapped, so generating Normal yields nothing.
  EXPECT_THAT(generate(GemmOrientation::Normal, constraint), IsEmpty());
  const std::vector<OperatorPlan> swapped = generate(GemmOrientation::Swapped, constraint);
  ASSERT_EQ(swapped.size(), 1U);
  // The only plan left meets every field of the constraint.
  EXPECT_TRUE(satisfies_gemm_constraint(swapped[0], constraint));
  constraint.row_partitions = 2;  // not a grid of this product
  EXPECT_THAT(generate(GemmOrientation::Swapped, constraint), IsEmpty());
}

TEST_F(ParallelCandidatesTest, GroupedOutputsKeepOnlyUnspreadResults) {
  // Grouping the output by 2 stores the result as a transposed 64 x 16 block-major matrix.
  config_.gemm_output_grouping = 2;
  const std::vector<OperatorPlan> normal = generate(GemmOrientation::Normal);
  ASSERT_EQ(normal.size(), 4U);  // the (2, 1) spreads yield no packed plan
  for (const OperatorPlan& plan : normal) {
    const auto& distribution = *plan.dispatch.get_if<OperatorDispatch::Gemm>()->distribution;
    // Every plan kept here has result_row_partitions 1.
    EXPECT_EQ(distribution.result_row_partitions, 1U);
    EXPECT_EQ(plan.storage.output.format.layout.order,
              ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)));
  }
}

// ---------------------------------------------------------------------------
// Packed outputs

TEST(PackedGemmOutputTest, AlignsRowsAndColumnsAndStoresTheResultInGroups) {
  const PipelineConfig config = PipelineConfig::make(2);
  ChosenCostModel model;
  const std::vector<OperatorPlan> variants = parallel_reduction_candidates_for_orientation(
      MidOperator{f16_gemm}, 2, product_operands(4, 32, 16), shape({4, 16}), config, model, GemmOrientation::Swapped,
      std::nullopt, {});
  ASSERT_FALSE(variants.empty());
  const OperatorPlan& plan = variants[0];
  // The first swapped variant on two tiles can be packed.
  const auto packed = packed_gemm_output(plan, shape({4, 16}));
  ASSERT_TRUE(packed.has_value());
  // Swapped: the streamed operand is operand 1, its rows are the last axis.
  const auto alignment = [](const Layout& layout, TensorAxis axis) {
    return std::ranges::find(layout.tiling.axes, axis, &AxisTiling::axis)->shard_alignment;
  };
  // Shard alignments: 16 along the streamed operand's rows, and 64 along the second-last axis of
  // operand 0. The output is aligned to 16 on its last axis and to 64 on its second-last axis.
  EXPECT_EQ(alignment(packed->storage.operands[1].format.layout, TensorAxis::trailing(1)), 16U);
  EXPECT_EQ(alignment(packed->storage.operands[0].format.layout, TensorAxis::trailing(2)), 64U);
  EXPECT_EQ(alignment(packed->storage.output.format.layout, TensorAxis::trailing(1)), 16U);
  EXPECT_EQ(alignment(packed->storage.output.format.layout, TensorAxis::trailing(2)), 64U);
  EXPECT_EQ(packed->storage.output.format.layout.order, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
  // Packing changes only storage; the dispatch is kept.
  EXPECT_EQ(packed->dispatch, plan.dispatch);

  // Each of the following breaks one condition, and packing is refused: f32 multiply precision, a
  // column spread of 2, a dropped output axis tiling, or a rank-1 result shape.
  OperatorPlan f32 = plan;
  std::get<MidOperator::Gemm>(f32.operator_.value).multiply = Precision::f32();
  EXPECT_FALSE(packed_gemm_output(f32, shape({4, 16})).has_value());
  OperatorPlan spread = plan;
  std::get<OperatorDispatch::Gemm>(spread.dispatch.value).distribution->result_column_partitions = 2;
  EXPECT_FALSE(packed_gemm_output(spread, shape({4, 16})).has_value());
  OperatorPlan uncut = plan;
  uncut.storage.output.format.layout.tiling.axes.pop_back();
  EXPECT_FALSE(packed_gemm_output(uncut, shape({4, 16})).has_value());
  EXPECT_FALSE(packed_gemm_output(plan, shape({16})).has_value());
}

}  // namespace
}  // namespace vexa_codegen::mid::candidates
