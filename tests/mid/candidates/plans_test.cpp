/*
 * Checks how operator plans are enumerated for mid-level graph operations. Most cases build an
 * Operation with operation_of and operand TensorTypes from the fixtures, then call plans() through
 * PlansTest::enumerate, which supplies the fixture's PipelineConfig, ChosenCostModel and
 * RecordingReceiver. Each case edits config_ (tile count, catalogue, variant, filter, flattening,
 * grouping or constraint settings) before enumerating, because enumerate reads config_ at call
 * time. The assertions pin plan counts, plan order, dispatch payloads, operand and output layouts,
 * and diagnostics. The last groups call enumeration helpers directly: operator_matches,
 * independent_parameter_storage, resolved_output_aliasing and SupportCache.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mid/candidates/fixtures.hpp"
#include "vexa_codegen/mid/candidates.hpp"
#include "vexa_codegen/mid/candidates/support_cache.hpp"
#include "vexa_codegen/mid/catalogue.hpp"
#include "vexa_codegen/mid/resolved.hpp"

namespace vexa_codegen::mid::candidates {
namespace {

using catalogue::CandidateLayouts;
using catalogue::ConcreteOperatorCandidate;
using catalogue::OperatorCandidate;
using graph::Operation;
using graph::OperationId;
using graph::OperationKind;
using graph::ValueId;
using layout::AmpOrder;
using layout::AxisPadding;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using operators::OperatorDispatch;
using operators::ProductGrid;
using testing::ChosenCostModel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::shape;
using testing::tensor;

// Inputs are ValueIds 0 to operands-1, and the single output is ValueId 100, so the output id
// stays apart from the inputs for up to 100 operands. The id defaults to 0. The constraint case
// passes 3 so that it equals the constraint's source_operation.
Operation operation_of(OperationKind kind, std::size_t operands, std::uint32_t id = 0) {
  Operation operation{OperationId{id}, {}, {ValueId{100}}, std::move(kind)};
  for (std::uint32_t i = 0; i < operands; ++i) {
    operation.inputs.push_back(ValueId{i});
  }
  return operation;
}

/// A layout cutting one axis into `parts` shards over as many tiles.
Layout cut(TensorAxis axis, std::uint16_t parts) {
  // Only the first tiling axis of row_sharded(parts) is retargeted, so this relies on row_sharded
  // producing at least one tiling axis.
  Layout layout = Layout::row_sharded(parts);
  layout.tiling.axes[0].axis = axis;
  return layout;
}

/// The flat layout of `tiles` tiles with panels of `unit` elements.
Layout flat(std::uint16_t tiles, std::uint32_t unit) {
  Layout layout = Layout::row_sharded(tiles);
  // The panel and the padding multiple both equal unit. For example, flat(4, 4) is four tiles
  // holding 4-element panels of the flattened tensor, which is the form the gelu cases expect.
  layout.tiling.axes[0] =
      AxisTiling{.axis = TensorAxis::flattened(), .parts = tiles, .panel = unit, .padding_multiple = unit};
  return layout;
}

const OperatorDispatch::FlashAttention& attention_dispatch(const OperatorPlan& plan) {
  // The get_if result is dereferenced without a check. Call this only on plans whose dispatch
  // holds FlashAttention.
  return *plan.dispatch.get_if<OperatorDispatch::FlashAttention>();
}

OperationKind attention_kind() {
  return OperationKind::flash_attention(
      graph::AttentionOptions{false, graph::AttentionScale::inverse_sqrt_query_width()});
}

// Shared fixture: config_, model_ and receiver_ persist across the enumerate calls within one
// case, so later calls see every earlier edit to config_.
class PlansTest : public ::testing::Test {
 protected:
  std::vector<OperatorPlan> enumerate(const Operation& operation, const std::vector<TensorType>& operands,
                                      const graph::TensorShape& result, std::vector<bool> parameters = {}) {
    // No case passes anything in the empty argument slot, and the parameter flags default to an
    // empty vector.
    return plans(operation, operands, parameters, result, config_, model_, {},
                 GenerationContext{.diagnostics = &receiver_});
  }
  void use_catalogue(std::vector<OperatorCandidate> candidates) { config_.operator_candidates = std::move(candidates); }

  // Defaults to 64 tiles, which the slice, view and gelu comments count against, for example
  // min(64, 128) rows.
  PipelineConfig config_ = PipelineConfig::make(64);
  ChosenCostModel model_;
  testing::RecordingReceiver receiver_;
};

// ---------------------------------------------------------------------------
// Attention

class AttentionPlansTest : public PlansTest {
 protected:
  // Sixteen tiles and an empty catalogue, so no catalogue entries add to the counts checked below.
  AttentionPlansTest() {
    config_ = PipelineConfig::make(16);
    use_catalogue({});
  }
  std::vector<OperatorPlan> enumerate_heads(std::uint32_t query_length, std::uint32_t key_length) {
    // Query, key and value tensors, each holding 2 heads of width 64. The query has query_length
    // rows, and the key and value have key_length rows each.
    const std::vector<TensorType> operands{tensor({2, query_length, 64}, Layout::row_sharded(1)),
                                           tensor({2, key_length, 64}, Layout::row_sharded(1)),
                                           tensor({2, key_length, 64}, Layout::row_sharded(1))};
    return enumerate(operation_of(attention_kind(), 3), operands, shape({2, query_length, 64}));
  }
};

TEST_F(AttentionPlansTest, TwoHeadsOnSixteenTilesGiveTheBlock64PlanAndTheGridsOfTheFreeBlockPlan) {
  const std::vector<OperatorPlan> listed = enumerate_heads(128, 256);
  // qp = min(128, 16 / 2) = 8 and kp = min(ceil(256 / 64), 8) = 4. The free-block
  // plan expands into (4 score grids + none) x (10 value grids + none).
  ASSERT_EQ(listed.size(), 1U + 5U * 11U);
  const OperatorPlan& aligned = listed[0];
  EXPECT_EQ(attention_dispatch(aligned),
            (OperatorDispatch::FlashAttention{std::nullopt, std::nullopt, 64, 64, 64, false}));
  // The query layout adds the amp-left order to attention_output(2, 8), where 8 is qp. The key
  // uses attention_key(2, 4), where 4 is kp. The value stores that same key layout block-major,
  // while the output keeps plain attention_output(2, 8).
  Layout query = Layout::attention_output(2, 8);
  query.order = ElementOrder::amp(AmpOrder::Left);
  Layout value = Layout::attention_key(2, 4);
  value.order = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  ASSERT_EQ(aligned.storage.operands.size(), 3U);
  EXPECT_EQ(aligned.storage.operands[0].format.layout, query);
  EXPECT_EQ(aligned.storage.operands[1].format.layout, Layout::attention_key(2, 4));
  EXPECT_EQ(aligned.storage.operands[2].format.layout, value);
  // Every operand of the block-64 plan is streamed.
  EXPECT_TRUE(std::ranges::all_of(aligned.storage.operands, &operators::OperandRequirement::streamed));
  EXPECT_EQ(aligned.storage.output.format.layout, Layout::attention_output(2, 8));

  // The block-64 plan is listed first. The 55 free-block plans then run with the score grid in the
  // outer loop and the value grid in the inner loop: each score grid gets 10 value grids plus a
  // no-value-grid entry. So listed[11] is the first score grid without a value grid, and
  // listed[12] begins the second score grid.
  for (std::size_t i = 1; i < listed.size(); ++i) {
    // Every free-block plan uses block 256 and is marked unaligned, unlike the block-64 plan.
    EXPECT_EQ(attention_dispatch(listed[i]).block, 256U);
    EXPECT_TRUE(attention_dispatch(listed[i]).unaligned_block);
  }
  EXPECT_EQ(attention_dispatch(listed[1]).score_grid, (ProductGrid{1, 8, 1}));
  EXPECT_EQ(attention_dispatch(listed[1]).value_grid, (ProductGrid{1, 4, 1}));
  EXPECT_EQ(attention_dispatch(listed[2]).value_grid, (ProductGrid{1, 4, 2}));
  EXPECT_EQ(attention_dispatch(listed[11]).value_grid, std::nullopt);
  EXPECT_EQ(attention_dispatch(listed[12]).score_grid, (ProductGrid{2, 4, 1}));
  EXPECT_EQ(attention_dispatch(listed.back()).score_grid, std::nullopt);
  EXPECT_EQ(attention_dispatch(listed.back()).value_grid, std::nullopt);
}

TEST_F(AttentionPlansTest, VariantAndFilterSettingsChooseThePlans) {
  struct SettingCase {
    std::uint8_t variants;
    std::uint8_t filter;
    std::size_t plans;
  };
  // With variants 0 and filter 0, the first case lists 56 plans. Each case sets both fields, so no
  // case inherits the settings of the one before.
  const std::vector<SettingCase> cases{
      {1, 0, 2},       // both base plans without grids
      {2, 0, 4},       // the block-64 plan dropped; score grids only
      {3, 0, 10},      // value grids only
      {0, 1, 1},       // only the block-64 plan
      {0, 2, 5 * 11},  // only the free-block plans
  };
  for (const SettingCase& c : cases) {
    config_.attention_variants = c.variants;
    config_.plan_filter = c.filter;
    EXPECT_EQ(enumerate_heads(128, 256).size(), c.plans)
        << "variants " << int{c.variants} << " filter " << int{c.filter};
  }
}

TEST_F(AttentionPlansTest, NoKeysMeansNoPlansAtAllButNoQueriesOnlySkipTheAttentionRule) {
  // Reassigning config_ overwrites the empty catalogue set by the fixture constructor with the
  // candidates make(16) provides.
  config_ = PipelineConfig::make(16);
  // With zero key rows nothing is listed at all. With zero query rows, plans are still listed, but
  // none of them dispatches FlashAttention.
  EXPECT_THAT(enumerate_heads(128, 0), IsEmpty());
  const std::vector<OperatorPlan> without_queries = enumerate_heads(0, 256);
  EXPECT_FALSE(without_queries.empty());
  EXPECT_TRUE(std::ranges::none_of(
      without_queries, [](const OperatorPlan& plan) { return plan.dispatch.is<OperatorDispatch::FlashAttention>(); }));
}

// ---------------------------------------------------------------------------
// Slices and views

TEST_F(PlansTest, ASliceKeepsTheOperandLayoutOrShardsRows) {
  // The operand is [4, 1024], cut into 4 along its last axis, and the slice keeps 512 of those
  // columns.
  const TensorType operand = tensor({4, 1024}, cut(TensorAxis::trailing(1), 4));
  const Operation slice = operation_of(OperationKind::slice(graph::AxisSlice{1, 0, 512}), 1);
  const std::vector<OperatorPlan> listed = enumerate(slice, {operand}, shape({4, 512}));
  // Two plans: one where the output keeps the operand's layout, one where the output is rows over
  // 4 tiles (one per row, not 64). Both leave the operand format untouched and dispatch as Alias,
  // so neither moves data.
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].storage.output.format.layout, operand.format.layout);
  EXPECT_EQ(listed[1].storage.output.format.layout, Layout::row_sharded(4));
  for (const OperatorPlan& plan : listed) {
    EXPECT_EQ(plan.storage.operands[0].format, operand.format);
    EXPECT_TRUE(plan.dispatch.is<OperatorDispatch::Alias>());
  }
}

TEST_F(PlansTest, AVectorSliceShardsItsOneAxis) {
  // [1024] -> [512] on 64 tiles: a vector has no rows, so Row(64) cuts its one
  // axis, and both plans' results resolve.
  const TensorType operand = tensor({1024}, cut(TensorAxis::trailing(1), 4));
  const Operation slice = operation_of(OperationKind::slice(graph::AxisSlice{0, 0, 512}), 1);
  const std::vector<OperatorPlan> listed = enumerate(slice, {operand}, shape({512}));
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].storage.output.format.layout, operand.format.layout);
  // This is Row(64) retargeted to the last axis, giving 512 / 64 = 8 elements per tile.
  EXPECT_EQ(listed[1].storage.output.format.layout, cut(TensorAxis::trailing(1), 64));
  for (const OperatorPlan& plan : listed) {
    // resolve succeeds only if the layout fits the 512-element result.
    EXPECT_TRUE(plan.storage.output.format.layout.resolve(shape({512})).has_value());
  }
}

TEST_F(PlansTest, AHeadSplittingViewOffersTheAttentionLayouts) {
  // [1, 128, 256] -> [4, 128, 64]: four heads of 16 tiles each.
  const graph::view::AxisFactorView split{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
  const Operation view = operation_of(OperationKind::view(split), 1);
  const TensorType operand = tensor({1, 128, 256}, Layout::row_sharded(1));
  std::vector<Layout> results;
  for (const OperatorPlan& plan : enumerate(view, {operand}, shape({4, 128, 64}))) {
    EXPECT_EQ(plan.storage.operands[0].format, operand.format);
    results.push_back(plan.storage.output.format.layout);
  }
  // The expected offerings, in order: the query layout (4 heads over 16 tiles each, so 64 tiles,
  // in amp-left order), the plain key layout, and the same key layout stored block-major. In every
  // plan the operand keeps its arriving format.
  Layout query = Layout::attention_output(4, 16);
  query.order = ElementOrder::amp(AmpOrder::Left);
  Layout stored_key = Layout::attention_key(4, 2);
  stored_key.order = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  EXPECT_THAT(results, ElementsAre(query, Layout::attention_key(4, 2), stored_key));

  // 8-bit operands get only the default plan: rows over min(64, 128) tiles.
  const TensorType eight_bit = tensor({1, 128, 256}, Layout::row_sharded(1), Precision::f8f143(0));
  const std::vector<OperatorPlan> listed = enumerate(view, {eight_bit}, shape({4, 128, 64}));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].storage.output.format, (TensorFormat{Precision::f8f143(0), Layout::row_sharded(64)}));
}

// A flat operand cannot stay flat across a view.
TEST_F(PlansTest, TheDefaultViewPlanReplacesAFlatOperandByRows) {
  const graph::view::AxisFactorView merge{.split_axis = 1, .merge_axis = 0, .factor = 2, .reversed = false};
  const Operation view = operation_of(OperationKind::view(merge), 1);
  // [8, 256] lies flat over 4 tiles in units of 16 and is viewed as [16, 128].
  const std::vector<OperatorPlan> listed = enumerate(view, {tensor({8, 256}, flat(4, 16))}, shape({16, 128}));
  ASSERT_EQ(listed.size(), 1U);
  // The lone plan asks for the operand as 8 rows on 8 tiles and produces 16 rows on 16 tiles,
  // which is min(64, rows) in both cases.
  EXPECT_EQ(listed[0].storage.operands[0].format.layout, Layout::row_sharded(8));
  EXPECT_EQ(listed[0].storage.output.format.layout, Layout::row_sharded(16));
}

// ---------------------------------------------------------------------------
// Flattened follow plans

ConcreteOperatorCandidate gelu_entry(std::uint16_t tiles, std::uint32_t alignment = 8) {
  // A catalogue gelu entry that keeps f16 rows over `tiles` tiles. The same alignment is set on
  // the operand and on the output, and it defaults to 8.
  auto entry = catalogue::format_preserving_unary_candidate(MidOperator{MidOperator::Gelu{}},
                                                            TensorFormat{Precision::f16(), Layout::row_sharded(tiles)});
  entry.plan.storage.operands[0].alignment = alignment;
  entry.plan.storage.output.alignment = alignment;
  return entry;
}

// Keeps, in listing order, only outputs tiled along one flattened axis, so cases can compare the
// flattened offerings apart from the followed row layouts.
std::vector<Layout> flat_layouts(const std::vector<OperatorPlan>& listed) {
  std::vector<Layout> layouts;
  for (const OperatorPlan& plan : listed) {
    const Layout& layout = plan.storage.output.format.layout;
    if (layout.tiling.axes.size() == 1 && layout.tiling.axes[0].axis.is_flattened()) {
      layouts.push_back(layout);
    }
  }
  return layouts;
}

TEST_F(PlansTest, FlattenedGeluKeepsTileCountsThatTradeTilesForRowBoundaries) {
  // [4, 1000] in units of 4 elements: 4 tiles cut at rows (m = 0), 8 tiles cut
  // 4 rows in half (m = 4); neither beats the other. The second entry for 4
  // tiles (units of 16) is not recorded.
  use_catalogue({OperatorCandidate::concrete(gelu_entry(4)), OperatorCandidate::concrete(gelu_entry(8)),
                 OperatorCandidate::concrete(gelu_entry(4, 32))});
  const Operation gelu = operation_of(OperationKind::gelu(), 1);
  const TensorType operand = tensor({4, 1000}, Layout::row_sharded(4));
  const std::vector<OperatorPlan> listed = enumerate(gelu, {operand}, shape({4, 1000}));
  // 4000 elements on 4 tiles is 1000 each, exactly one row. On 8 tiles it is 500 each, half a row.
  EXPECT_THAT(flat_layouts(listed), ElementsAre(flat(4, 4), flat(8, 4)));
  ASSERT_EQ(listed.size(), 4U);  // then the followed layout at alignments 8 and 32
  // The first flattened plan lets its result overwrite operand 0.
  EXPECT_EQ(listed[0].storage.output_aliases, std::vector<std::uint16_t>{0});
  // listed[2] and listed[3] follow the arriving rows-over-4 layout, at alignment 8 and at
  // alignment 32.
  EXPECT_EQ(listed[2].storage.output.format.layout, operand.format.layout);
  EXPECT_EQ(listed[3].storage.output.alignment, 32U);

  // With unary_flattening set to 2, no flattened layout is offered at all.
  config_.unary_flattening = 2;
  EXPECT_THAT(flat_layouts(enumerate(gelu, {operand}, shape({4, 1000}))), IsEmpty());
}

TEST_F(PlansTest, MoreTilesWithNoMoreRowBoundariesWin) {
  // [64, 1000] over 32 or 64 tiles: every boundary falls at a row end.
  use_catalogue({OperatorCandidate::concrete(gelu_entry(32)), OperatorCandidate::concrete(gelu_entry(64))});
  // 64 rows over 32 tiles is 2 rows per tile, and over 64 tiles 1 row per tile. Both cut only at
  // row ends, so only the 64-tile flattened layout is kept.
  const std::vector<OperatorPlan> listed = enumerate(operation_of(OperationKind::gelu(), 1),
                                                     {tensor({64, 1000}, Layout::row_sharded(64))}, shape({64, 1000}));
  EXPECT_THAT(flat_layouts(listed), ElementsAre(flat(64, 4)));
}

// ---------------------------------------------------------------------------
// Re-gridded catalogue plans

TEST_F(PlansTest, ReGriddingKeepsTheUnitRowAxisAndSpreadsTheLastAxis) {
  // An add entry whose layouts follow the shape grid. It lets the output overwrite either operand.
  const TensorFormat rows{Precision::f16(), Layout::row_sharded(64)};
  auto add = catalogue::pointwise_operator_candidate(MidOperator{MidOperator::Add{}}, {rows, rows}, rows);
  add.layouts = CandidateLayouts::shape_grid();
  add.plan.storage.output_aliases = std::vector<std::uint16_t>{0, 1};
  use_catalogue({OperatorCandidate::concrete(add)});
  // The operand is [1, 1, 4096], so only the last axis has room to spread.
  const TensorType operand = tensor({1, 1, 4096}, Layout::row_sharded(1));
  const std::vector<OperatorPlan> listed =
      enumerate(operation_of(OperationKind::add(), 2), {operand, operand}, shape({1, 1, 4096}));
  ASSERT_EQ(listed.size(), 1U);
  Layout grid = Layout::row_sharded(64);
  // The unit row axis stays in one part with tile stride 64. The last axis spreads over 64 tiles,
  // 4096 / 64 = 64 elements each, in panels of 4.
  grid.tiling.axes = {
      AxisTiling{.axis = TensorAxis::trailing(2), .parts = 1, .tile_stride = 64},
      AxisTiling{.axis = TensorAxis::trailing(1), .parts = 64, .panel = 4, .padding_multiple = 4, .tile_stride = 1}};
  // Both operands and the output get the same grid, and the entry's output aliases carry through
  // unchanged.
  EXPECT_EQ(listed[0].storage.output.format.layout, grid);
  EXPECT_EQ(listed[0].storage.operands[0].format.layout, grid);
  EXPECT_EQ(listed[0].storage.operands[1].format.layout, grid);
  EXPECT_EQ(listed[0].storage.output_aliases, (std::vector<std::uint16_t>{0, 1}));
}

TEST_F(PlansTest, LayerNormPartialsNeedWholeGroupsOfFourAndEnoughTiles) {
  const TensorFormat rows{Precision::f16(), Layout::row_sharded(64)};
  auto norm = catalogue::pointwise_operator_candidate(MidOperator{MidOperator::LayerNorm{}}, {rows, rows, rows}, rows);
  norm.layouts = CandidateLayouts::shape_grid_with_partials();
  use_catalogue({OperatorCandidate::concrete(norm)});
  // Collects, in listing order, the partials field of each LayerNorm dispatch for a [rows, 96]
  // input with two [96] operands.
  const auto partials_for = [&](std::uint32_t rows_of_result) {
    const std::vector<TensorType> operands{tensor({rows_of_result, 96}, Layout::row_sharded(1)),
                                           tensor({96}, Layout::row_sharded(1)), tensor({96}, Layout::row_sharded(1))};
    std::vector<std::uint16_t> partials;
    for (const OperatorPlan& plan :
         enumerate(operation_of(OperationKind::layer_norm(), 3), operands, shape({rows_of_result, 96}))) {
      if (const auto* split = plan.dispatch.get_if<OperatorDispatch::LayerNorm>()) {
        partials.push_back(split->partials);
      }
    }
    return partials;
  };
  // 96 is a multiple of 8, 16 and 32; 4 rows use 4 tiles, 16 rows 16 of the 64.
  EXPECT_THAT(partials_for(4), ElementsAre(2, 4, 8));
  EXPECT_THAT(partials_for(16), ElementsAre(2, 4));
}

// ---------------------------------------------------------------------------
// Matrix products

class ProductPlansTest : public PlansTest {
 protected:
  // A whole-row product on one tile. Rows are amp-left with the last axis in padded 64-element
  // panels, the weights are one padded 64 by 64 block-major block, and the result copies the row
  // layout but in the interleaved memory class.
  static OperatorPlan whole_row_product() {
    Layout rows = Layout::row_sharded(1);
    rows.order = ElementOrder::amp(AmpOrder::Left);
    rows.tiling.axes.push_back(AxisTiling{.axis = TensorAxis::trailing(1),
                                          .parts = 1,
                                          .panel = 64,
                                          .padding_multiple = 64,
                                          .padding = AxisPadding::Padded});
    Layout weights = Layout::block_major_matrix_storage(64, 64, 1, 1, 1, MemoryClass::Vexa21Standard);
    weights.tiling.axes[1].padding = AxisPadding::Padded;
    Layout result = rows;
    result.memory_class = MemoryClass::Vexa21Interleaved;
    const MidOperator gemm{testing::f16_gemm};
    return catalogue::gemm_plan(
        gemm, {rows, weights, result}, 16,
        OperatorDispatch{OperatorDispatch::Gemm{64, 64, std::nullopt, operators::GemmOrientation::Normal}});
  }
};

TEST_F(ProductPlansTest, OutputGroupingKeepsOnlyThePackedProduct) {
  // A single tile. Because the entry's layouts are fixed, the plan is listed exactly as built.
  config_ = PipelineConfig::make(1);
  const OperatorPlan plan = whole_row_product();
  use_catalogue({OperatorCandidate::concrete({plan, CandidateLayouts::fixed()})});
  const std::vector<TensorType> operands{tensor({64, 64}, Layout::row_sharded(1)),
                                         tensor({64, 64}, Layout::row_sharded(1))};
  const Operation gemm = operation_of(OperationKind::gemm(), 2);
  EXPECT_THAT(enumerate(gemm, operands, shape({64, 64})), ElementsAre(plan));
  // Output grouping 2 replaces the plan by its packed_gemm_output form, whose result is stored
  // transposed block-major.
  config_.gemm_output_grouping = 2;
  const std::vector<OperatorPlan> grouped = enumerate(gemm, operands, shape({64, 64}));
  ASSERT_EQ(grouped.size(), 1U);
  EXPECT_EQ(grouped[0], packed_gemm_output(plan, shape({64, 64})));
  EXPECT_EQ(grouped[0].storage.output.format.layout.order,
            ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)));
}

TEST_F(ProductPlansTest, AConstraintKeepsOnlyMatchingDistributedProductsAndReportsIt) {
  const std::vector<TensorType> operands{tensor({128, 1024}, Layout::row_sharded(1)),
                                         tensor({1024, 1024}, Layout::row_sharded(1))};
  const Operation gemm = operation_of(OperationKind::gemm(), 2, 3);
  // True for plans that are not Gemm dispatches and for Gemm dispatches without a distribution.
  const auto undistributed = [](const OperatorPlan& plan) {
    const auto* dispatch = plan.dispatch.get_if<OperatorDispatch::Gemm>();
    return dispatch == nullptr || !dispatch->distribution;
  };
  EXPECT_TRUE(std::ranges::any_of(enumerate(gemm, operands, shape({128, 1024})), undistributed));
  EXPECT_TRUE(std::ranges::none_of(receiver_.events(), [](const support::DiagnosticEvent& event) {
    return event.message == "applied GEMM plan constraint";
  }));

  // source_operation 3 equals the id given to the gemm operation above.
  const GemmPlanConstraint constraint{.source_operation = 3,
                                      .orientation = operators::GemmOrientation::Normal,
                                      .row_partitions = 1,
                                      .column_partitions = 32,
                                      .inner_partitions = 2,
                                      .result_row_partitions = 1,
                                      .result_column_partitions = 1,
                                      .output_column_block = 32,
                                      .weight_memory_class = MemoryClass::Vexa21Standard,
                                      .reduction_staging = operators::ReductionStaging::complete(),
                                      .local_weight_staging = operators::LocalOperandStaging::Direct};
  config_.gemm_constraints = {constraint};
  // A fresh receiver, so the events checked below come only from the constrained call and not from
  // the earlier enumerate into receiver_.
  testing::RecordingReceiver receiver;
  const std::vector<OperatorPlan> constrained =
      plans(gemm, operands, {}, shape({128, 1024}), config_, model_, {}, GenerationContext{.diagnostics = &receiver});
  // Exactly one plan survives, and it satisfies the constraint.
  ASSERT_EQ(constrained.size(), 1U);
  EXPECT_TRUE(satisfies_gemm_constraint(constrained[0], constraint));

  // Each family of the catalogue reports both orientations, then the constraint is reported.
  const std::vector<support::DiagnosticEvent> events = receiver.events();
  ASSERT_FALSE(events.empty());
  // The constraint report is the last event. It is Info-level and carries exactly two fields: the
  // number of matching plans and the constraint's printed form.
  const support::DiagnosticEvent& applied = events.back();
  EXPECT_EQ(applied.level, support::DiagnosticLevel::Info);
  EXPECT_EQ(applied.message, "applied GEMM plan constraint");
  ASSERT_EQ(applied.fields.size(), 2U);
  EXPECT_EQ(applied.fields[0].name, "matching_plans");
  EXPECT_EQ(applied.fields[0].value, "1");
  EXPECT_EQ(applied.fields[1].name, "constraint");
  EXPECT_EQ(applied.fields[1].value,
            "GemmPlanConstraint { source_operation: 3, orientation: Normal, row_partitions: 1, column_partitions: 32, "
            "inner_partitions: 2, result_row_partitions: 1, result_column_partitions: 1, output_column_block: 32, "
            "weight_memory_class: Vexa21Standard, reduction_staging: Complete, local_weight_staging: Direct }");

  // The 64-tile family is the first: its Normal grids include the constrained one.
  ASSERT_GE(events.size(), 3U);
  // The per-orientation reports are Debug-level. The Normal report keeps one of its 6 variants,
  // while the Swapped one keeps none.
  const support::DiagnosticEvent& normal = events[0];
  EXPECT_EQ(normal.level, support::DiagnosticLevel::Debug);
  EXPECT_EQ(normal.message, "retained parallel GEMM candidates");
  EXPECT_EQ(normal.field("orientation"), "Normal");
  EXPECT_EQ(normal.field("proxy_frontier_grids"), "1");
  EXPECT_EQ(normal.field("generated_variants"), "6");  // 2 weight classes x 3 spreads
  EXPECT_EQ(normal.field("retained_variants"), "1");
  EXPECT_EQ(events[1].field("orientation"), "Swapped");
  EXPECT_EQ(events[1].field("proxy_frontier_grids"), "0");
  EXPECT_EQ(events[1].field("retained_variants"), "0");
  // 64 matches the tile count of config_ and of the first family, so the generated_grids field
  // must equal the number of proxy grids for the Normal orientation.
  const auto proxies = parallel_grid_proxies(testing::f16_gemm, 64, operands, operators::GemmOrientation::Normal);
  EXPECT_EQ(normal.field("generated_grids"), std::to_string(proxies.size()));
}

// ---------------------------------------------------------------------------
// Helpers of enumeration

TEST(OperatorMatchesTest, ComparesTheOperationsPayloads) {
  const graph::AxisSlice slice{1, 0, 8};
  const graph::view::AxisFactorView view{.split_axis = 1, .merge_axis = 0, .factor = 2, .reversed = false};
  const graph::AttentionOptions options{false, graph::AttentionScale::value_bits(7)};
  const MidOperator f8_gemm{
      MidOperator::Gemm{graph::GemmOptions{}, Precision::f8f143(2), operators::AccumulationPrecision::F32}};
  struct MatchCase {
    OperationKind kind;
    MidOperator operator_;
    bool matches;
  };
  // Only the payload carried by the OperationKind is compared. For example, the f8 gemm's
  // precision and accumulation have no counterpart in the kind, so it matches the default gemm
  // kind. Differing gemm options, slice bounds or attention scale break the match, and a repeat
  // never matches gelu.
  const std::vector<MatchCase> cases{
      {OperationKind::gemm(), f8_gemm, true},
      {OperationKind::gemm(graph::GemmOptions{false, true}), f8_gemm, false},
      {OperationKind::gelu(), MidOperator{MidOperator::Gelu{}}, true},
      {OperationKind::gelu(), MidOperator{MidOperator::Add{}}, false},
      {OperationKind::slice(slice), MidOperator{MidOperator::Slice{slice}}, true},
      {OperationKind::slice(slice), MidOperator{MidOperator::Slice{graph::AxisSlice{1, 8, 8}}}, false},
      {OperationKind::view(view), MidOperator{MidOperator::View{view}}, true},
      {OperationKind::flash_attention(options),
       MidOperator{MidOperator::FlashAttention{options, operators::AccumulationPrecision::F16}}, true},
      {OperationKind::flash_attention(options),
       MidOperator{MidOperator::FlashAttention{graph::AttentionOptions{false, graph::AttentionScale::value_bits(8)},
                                               operators::AccumulationPrecision::F32}},
       false},
      {OperationKind::repeat(graph::Repeat{}), MidOperator{MidOperator::Gelu{}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case index is printed so a failing entry can be found.
    EXPECT_EQ(operator_matches(cases[i].kind, cases[i].operator_), cases[i].matches) << "case " << i;
  }
}

TEST(IndependentParameterStorageTest, SpreadsTheWeightsOverTheGridWithFewestBlocksPerTile) {
  // 256 x 512 weights in 64 x 64 blocks: 4 x 8 blocks on 8 tiles leave 4 blocks
  // per tile for (rows, columns) = (1, 8), (2, 4) and (4, 2); the fewest column
  // parts win.
  const OperatorPlan plan = [] {
    Layout weights = Layout::block_major_matrix_storage(64, 64, 1, 1, 1, MemoryClass::Vexa21Interleaved);
    const MidOperator gemm{testing::f16_gemm};
    return catalogue::gemm_plan(
        gemm, {Layout::row_sharded(1), weights, Layout::row_sharded(1)}, 16,
        OperatorDispatch{OperatorDispatch::Gemm{64, 64, std::nullopt, operators::GemmOrientation::Normal}});
  }();
  const std::vector<TensorType> operands{tensor({16, 256}, Layout::row_sharded(1)),
                                         tensor({256, 512}, Layout::row_sharded(1))};
  // Eight tiles to spread the 4 x 8 weight blocks over.
  const PipelineConfig config = PipelineConfig::make(8);
  // Operand index 1 is the weight operand.
  const std::vector<OperatorPlan> variants = independent_parameter_storage(plan, operands, 1, config);
  ASSERT_EQ(variants.size(), 1U);
  Layout expected;
  expected.order = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  expected.memory_class = MemoryClass::Vexa21Interleaved;
  // The (4, 2) split: the last axis (512 columns, 8 blocks) goes into 2 parts and the row axis
  // (256 rows, 4 blocks) into 4 parts. That is 8 tiles, each holding 1 x 4 = 4 blocks, while the
  // memory class and block-major order are kept from the plan.
  expected.tiling = {{AxisTiling{.axis = TensorAxis::trailing(1),
                                 .parts = 2,
                                 .panel = 64,
                                 .padding_multiple = 64,
                                 .padding = AxisPadding::Padded,
                                 .tile_stride = 1},
                      AxisTiling{.axis = TensorAxis::trailing(2),
                                 .parts = 4,
                                 .panel = 64,
                                 .padding_multiple = 64,
                                 .padding = AxisPadding::Padded}},
                     8,
                     1};
  EXPECT_EQ(variants[0].storage.operands[1].format.layout, expected);
  // The activation operand's requirement is left exactly as in the plan.
  EXPECT_EQ(variants[0].storage.operands[0], plan.storage.operands[0]);

  // Index 0 names the activation operand.
  EXPECT_THAT(independent_parameter_storage(plan, operands, 0, config), IsEmpty());  // not block-major
  OperatorPlan narrow = plan;
  // With an output column block of 32 against 64-wide weight blocks, no variant is offered.
  std::get<OperatorDispatch::Gemm>(narrow.dispatch.value).output_column_block = 32;
  EXPECT_THAT(independent_parameter_storage(narrow, operands, 1, config), IsEmpty());
  // Index 2 gives no variant either.
  EXPECT_THAT(independent_parameter_storage(plan, operands, 2, config), IsEmpty());
}

// The catalogue is the caller's to edit. A product whose parameter operand is
// block-major with a zero row block stopped the program in plan enumeration
// ("block-major operand with a zero row block"); such storage has no grid of
// blocks to spread, so it yields no variant.
TEST(HostileEditedCatalogue, ZeroRowBlockWeightsHaveNoIndependentStorage) {
  Layout weights = Layout::row_sharded(1);
  // The row block is zero, so there is no grid of blocks to divide.
  weights.order = ElementOrder::block_major(BlockMajorOrder::matrix(0, 16));
  const OperatorPlan plan = catalogue::gemm_plan(
      MidOperator{MidOperator::Gemm{{false, false}, Precision::f16(), operators::AccumulationPrecision::F16}},
      {Layout::row_sharded(1), weights, Layout::row_sharded(1)}, 16,
      OperatorDispatch{OperatorDispatch::Gemm{64, 64, std::nullopt, operators::GemmOrientation::Normal}});
  const std::vector<TensorType> operands{
      {graph::TensorShape{{16, 256}}, {Precision::f16(), Layout::row_sharded(1)}},
      {graph::TensorShape{{256, 512}}, {Precision::f16(), Layout::row_sharded(1)}}};
  // Enumeration returns no variant rather than stopping.
  EXPECT_TRUE(independent_parameter_storage(plan, operands, 1, PipelineConfig::make(8)).empty());
}

TEST(ResolvedOutputAliasingTest, KeepsThePositionsTheResultMayOverwrite) {
  const TensorFormat rows{Precision::f16(), Layout::row_sharded(4)};
  auto add = catalogue::pointwise_operator_candidate(MidOperator{MidOperator::Add{}}, {rows, rows}, rows).plan;
  // Both orders are listed, but only positions whose operand can hold the result survive.
  add.storage.output_aliases = std::vector<std::uint16_t>{1, 0};
  const std::vector<TensorType> operands{tensor({8, 16}, rows.layout), tensor({16}, rows.layout)};
  // Operand 1 is [16] and the result is [8, 16], so only position 0 remains.
  EXPECT_THAT(resolved_output_aliasing(add, operands, shape({8, 16})), ElementsAre(0));
  add.storage.output_aliases.reset();
  // A plan without aliases yields an empty list.
  EXPECT_THAT(resolved_output_aliasing(add, operands, shape({8, 16})), IsEmpty());
}

}  // namespace
}  // namespace vexa_codegen::mid::candidates

namespace vexa_codegen::mid::candidates {
namespace {

// The search keeps the plans' support checks per plan and shapes: the kept
// answer is the plan's own for the shapes asked about, never the answer for
// other shapes of the same plan, and not a stale one when the operands arrive
// in other layouts (the check does not depend on them).
TEST_F(PlansTest, TheSupportCacheAnswersAsThePlanForTheShapesAsked) {
  // The plans listed for a [4, 1000] gelu are asked about other shapes and other arriving layouts.
  const Operation gelu = operation_of(OperationKind::gelu(), 1);
  const std::vector<OperatorPlan> listed =
      enumerate(gelu, {tensor({4, 1000}, Layout::row_sharded(4))}, shape({4, 1000}));
  ASSERT_FALSE(listed.empty());
  SupportCache cache;
  std::size_t differing = 0;
  // [4, 1000] is asked again at the end, after other shapes, so a stored answer for the last shape
  // asked cannot pass for it.
  for (const std::vector<std::uint32_t>& dimensions :
       {std::vector<std::uint32_t>{4, 1000}, std::vector<std::uint32_t>{4, 1002}, std::vector<std::uint32_t>{2, 3},
        std::vector<std::uint32_t>{4, 1000}}) {
    for (const Layout& arriving : {Layout::row_sharded(4), Layout::row_sharded(2)}) {
      const std::vector<TensorType> operands{tensor(dimensions, arriving)};
      for (const OperatorPlan& plan : listed) {
        const bool own = plan.supports(operands, shape(dimensions));
        // Every cached answer must equal the plan's direct answer for the same operands and shape.
        EXPECT_EQ(cache.supports(plan, operands, shape(dimensions)), own);
        // Counts the cases where the plan answers differently than for [4, 1000] under the same
        // arriving layout. Without such cases, a cache keyed only on the plan would also pass.
        differing += own != plan.supports({tensor({4, 1000}, arriving)}, shape({4, 1000})) ? 1U : 0U;
      }
    }
  }
  EXPECT_GT(differing, 0U);  // some plan answers otherwise for the other shape
}

}  // namespace
}  // namespace vexa_codegen::mid::candidates
