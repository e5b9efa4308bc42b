// Legal inputs at the edges of what the planner accepts, each of which once
// made it crash, stop or run for a very long time: they must finish with the
// answer their functions promise.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tilings.hpp"
#include "vexa_codegen/estimate/traffic.hpp"
#include "vexa_codegen/mid/candidates.hpp"
#include "vexa_codegen/mid/catalogue.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/pipeline.hpp"
#include "vexa_codegen/mid/resolved.hpp"

namespace vexa_codegen {
namespace {

namespace layout = mid::layout;
using estimate::traffic::TileTraffic;
using graph::TensorShape;

constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t max_tiles = std::numeric_limits<std::uint16_t>::max();

// A flattened layout over `tiles` tiles dealing out panels of `panel` elements.
layout::Layout flattened(std::uint16_t tiles, std::uint32_t panel) {
  return {layout::ElementOrder::row_major(),
          {{testing::panel_cut(layout::TensorAxis::flattened(), 1, panel)}, tiles, 1},
          layout::MemoryClass::Vexa21Standard};
}

// The whole tensor on each of `tiles` tiles.
layout::Layout whole(std::uint16_t tiles = 1) {
  return {layout::ElementOrder::row_major(), {{}, tiles, tiles}, layout::MemoryClass::Vexa21Standard};
}

// The columns (the last axis) dealt out to `tiles` tiles.
layout::Layout column_sharded(std::uint16_t tiles) {
  return {layout::ElementOrder::row_major(),
          {{testing::exact_cut(layout::TensorAxis::trailing(1), tiles)}, tiles, 1},
          layout::MemoryClass::Vexa21Standard};
}

struct TrafficCase {
  std::string name;
  layout::Layout source;
  layout::Layout target;
  std::vector<TileTraffic> sends;
  std::vector<TileTraffic> receives;
  std::uint64_t largest_region_bytes;
  std::uint64_t largest_local_bytes;
  std::uint64_t largest_region_pieces;
  std::uint64_t largest_local_pieces;
};

class FlattenedTraffic : public ::testing::TestWithParam<TrafficCase> {};

// A flattened layout cuts a [2, 6700, 16] 8-bit tensor into one box per row,
// 13400 boxes that differ on the second axis only. Measuring the traffic once
// compared every box with every other; it must stay proportional to the boxes.
TEST_P(FlattenedTraffic, RowBoxesAreMatchedRowByRow) {
  const TrafficCase& c = GetParam();
  const graph::TensorShape shape{{2, 6700, 16}};
  const auto traffic =
      estimate::traffic::conversion_traffic(shape, layout::Precision::f8f143(0), c.source, c.target);
  ASSERT_TRUE(traffic.has_value());
  EXPECT_EQ(traffic->endpoints.sends, c.sends);
  EXPECT_EQ(traffic->endpoints.receives, c.receives);
  EXPECT_EQ(traffic->largest_region_bytes, c.largest_region_bytes);
  EXPECT_EQ(traffic->largest_local_bytes, c.largest_local_bytes);
  EXPECT_EQ(traffic->largest_region_pieces, c.largest_region_pieces);
  EXPECT_EQ(traffic->largest_local_pieces, c.largest_local_pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, FlattenedTraffic,
    ::testing::Values(
        // Every row box meets only itself, on the tile that holds it: 16 bytes, one piece, all local.
        TrafficCase{"SameLayout", flattened(1, 2), flattened(1, 2), {}, {}, 16, 16, 1, 1},
        // Tile 0 holds rows 0 to 6699, tile 1 the other 6700; gathering everything on
        // tile 0 moves tile 1's rows, one message of 16 bytes each.
        TrafficCase{"GatherOnOneTile",
                    flattened(2, 16),
                    whole(),
                    {{0, 0}, {6700 * 16, 6700}},
                    {{6700 * 16, 6700}},
                    2 * 6700 * 16,
                    6700 * 16,
                    13400,
                    6700}),
    [](const ::testing::TestParamInfo<TrafficCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Flattened layouts of billions of rows

struct ManyRowsCase {
  std::string name;
  layout::Layout layout;
  TensorShape shape;
  std::uint64_t maximum_tile_elements;
};

class ManyFlattenedRows : public ::testing::TestWithParam<ManyRowsCase> {};

// A flattened layout lists one fragment per row that a tile touches. Over
// billions of short rows that list does not fit in memory, and building it
// ended the program with std::bad_alloc. The layout still resolves; only its
// fragments are refused, before any is built.
TEST_P(ManyFlattenedRows, ResolveButRefuseTheirFragments) {
  const ManyRowsCase& c = GetParam();
  const auto resolution = c.layout.resolve(c.shape);
  ASSERT_TRUE(resolution.has_value());
  EXPECT_EQ(resolution->maximum_tile_elements(), c.maximum_tile_elements);
  const layout::LayoutError too_many{layout::LayoutError::ExtentOverflow{layout::TensorAxis::flattened()}};
  EXPECT_EQ(resolution->shard_extents(), std::unexpected(too_many));
  EXPECT_EQ(c.layout.shard_extents(c.shape), std::unexpected(too_many));
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ManyFlattenedRows,
    ::testing::Values(
        ManyRowsCase{"FourBillionRowsOnOneTile", flattened(1, 1), TensorShape{{max_u32, 2}}, 2 * std::uint64_t{max_u32}},
        // 2^31 panels of one row each over 65535 tiles: at most 32769 panels a tile.
        ManyRowsCase{"TwoBillionRowsOverEveryTile", flattened(max_tiles, 2), TensorShape{{1U << 31, 2}}, 2 * 32769},
        ManyRowsCase{"OneRowPastTheLimit", flattened(1, 1),
                     TensorShape{{static_cast<std::uint32_t>(mid::resolved::max_flat_fragments) + 1, 1}},
                     mid::resolved::max_flat_fragments + 1}),
    [](const ::testing::TestParamInfo<ManyRowsCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Conversion traffic over 65535 tiles

// Gathering a row-sharded [65535, 4] tensor on every tile checked every tile
// against every piece, 65535 x 65535 times, and ran for many minutes. Each tile
// holds one row (8 bytes) and receives the 65534 others; each row is sent once.
TEST(WideTraffic, GatherOnEveryTileIsMeasuredTileByTile) {
  const auto traffic = estimate::traffic::conversion_traffic(TensorShape{{max_tiles, 4}}, layout::Precision::f16(),
                                                             layout::Layout::row_sharded(max_tiles), whole(max_tiles));
  ASSERT_TRUE(traffic.has_value());
  constexpr std::uint64_t others = max_tiles - 1;
  EXPECT_EQ(traffic->endpoints.sends, std::vector<TileTraffic>(max_tiles, TileTraffic{8, 1}));
  EXPECT_EQ(traffic->endpoints.receives, std::vector<TileTraffic>(max_tiles, TileTraffic{others * 8, others}));
  EXPECT_EQ(traffic->largest_region_bytes, std::uint64_t{max_tiles} * 8);
  EXPECT_EQ(traffic->largest_local_bytes, 8U);
  EXPECT_EQ(traffic->largest_region_pieces, max_tiles);
  EXPECT_EQ(traffic->largest_local_pieces, 1U);
}

struct UnmeasuredCase {
  std::string name;
  TensorShape shape;
  layout::Layout source;
  layout::Layout target;
};

class UnmeasuredTraffic : public ::testing::TestWithParam<UnmeasuredCase> {};

// Conversions whose measurement would not finish: a transposition over 65535
// tiles meets every source box in every target box (4.3 billion pieces, which
// also exhausted the memory), and a flattened side of two billion rows has no
// fragment list. They have no figure, found without measuring.
TEST_P(UnmeasuredTraffic, HaveNoFigure) {
  const UnmeasuredCase& c = GetParam();
  EXPECT_EQ(estimate::traffic::conversion_traffic(c.shape, layout::Precision::f8f143(0), c.source, c.target),
            std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, UnmeasuredTraffic,
    ::testing::Values(UnmeasuredCase{"RowsToColumns", TensorShape{{max_tiles, max_tiles}},
                                     layout::Layout::row_sharded(max_tiles), column_sharded(max_tiles)},
                      UnmeasuredCase{"RowsToTwoBillionFlattenedRows", TensorShape{{1U << 31, 2}},
                                     layout::Layout::row_sharded(max_tiles), flattened(max_tiles, 2)}),
    [](const ::testing::TestParamInfo<UnmeasuredCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Catalogue entries edited by the caller

// The catalogue is the caller's to edit. A product whose parameter operand is
// block-major with a zero row block stopped the program in plan enumeration
// ("block-major operand with a zero row block"); such storage has no grid of
// blocks to spread, so it yields no variant.
TEST(EditedCatalogue, ZeroRowBlockWeightsHaveNoIndependentStorage) {
  layout::Layout weights = layout::Layout::row_sharded(1);
  weights.order = layout::ElementOrder::block_major(layout::BlockMajorOrder::matrix(0, 16));
  const mid::operators::OperatorPlan plan = mid::catalogue::gemm_plan(
      mid::operators::MidOperator{mid::operators::MidOperator::Gemm{
          {false, false}, layout::Precision::f16(), mid::operators::AccumulationPrecision::F16}},
      {layout::Layout::row_sharded(1), weights, layout::Layout::row_sharded(1)}, 16,
      mid::operators::OperatorDispatch{
          mid::operators::OperatorDispatch::Gemm{64, 64, std::nullopt, mid::operators::GemmOrientation::Normal}});
  const std::vector<layout::TensorType> operands{
      {TensorShape{{16, 256}}, {layout::Precision::f16(), layout::Layout::row_sharded(1)}},
      {TensorShape{{256, 512}}, {layout::Precision::f16(), layout::Layout::row_sharded(1)}}};
  EXPECT_TRUE(mid::candidates::independent_parameter_storage(plan, operands, 1, mid::PipelineConfig::make(8)).empty());
}

}  // namespace
}  // namespace vexa_codegen
