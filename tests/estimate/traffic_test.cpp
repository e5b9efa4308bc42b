#include "vexa_codegen/estimate/traffic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/tilings.hpp"

namespace vexa_codegen::estimate::traffic {
namespace {

using graph::TensorShape;
using testing::exact_cut;
using testing::padded_panel_cut;
using testing::panel_cut;
using vexa_codegen::mid::layout::AxisTiling;
using vexa_codegen::mid::layout::ElementOrder;
using vexa_codegen::mid::layout::Layout;
using vexa_codegen::mid::layout::MemoryClass;
using vexa_codegen::mid::layout::Precision;
using vexa_codegen::mid::layout::TensorAxis;
using vexa_codegen::mid::layout::TensorTiling;

const TensorShape rows8{{8, 128}};

// Rows split into `parts` shards, each held by `replication` neighbouring tiles.
Layout replicated_rows(std::uint16_t parts, std::uint16_t replication) {
  Layout layout = Layout::row_sharded(parts);
  layout.tiling.tile_count = static_cast<std::uint16_t>(parts * replication);
  layout.tiling.replication = replication;
  return layout;
}

// Columns (the last axis) split over `parts` tiles.
Layout column_sharded(std::uint16_t parts) {
  const AxisTiling tiling = exact_cut(TensorAxis::trailing(1), parts);
  return Layout{ElementOrder::row_major(), TensorTiling{{tiling}, parts, 1}, MemoryClass::Vexa21Standard};
}

ExchangeEndpointTraffic endpoints(std::vector<TileTraffic> sends, std::vector<TileTraffic> receives) {
  return ExchangeEndpointTraffic{std::move(sends), std::move(receives)};
}

TEST(ConversionTraffic, RowShardsSplitInTwo) {
  const auto traffic = conversion_traffic(rows8, Precision::f16(), Layout::row_sharded(2), Layout::row_sharded(4));
  ASSERT_TRUE(traffic);
  // Tile 0 keeps rows 0 and 1 and sends rows 2 and 3; tile 1 sends both its halves.
  EXPECT_EQ(*traffic, (ConversionTraffic{
                          .endpoints = endpoints({{512, 1}, {1024, 2}}, {{0, 0}, {512, 1}, {512, 1}, {512, 1}}),
                          .largest_region_bytes = 512,
                          .largest_local_bytes = 512,
                          .largest_region_pieces = 1,
                          .largest_local_pieces = 1,
                      }))
      << dump(*traffic);
}

TEST(ConversionTraffic, IdenticalLayoutsMoveNothing) {
  const auto traffic = conversion_traffic(rows8, Precision::f16(), Layout::row_sharded(2), Layout::row_sharded(2));
  ASSERT_TRUE(traffic);
  EXPECT_EQ(*traffic, (ConversionTraffic{.endpoints = {},
                                         .largest_region_bytes = 1024,
                                         .largest_local_bytes = 1024,
                                         .largest_region_pieces = 1,
                                         .largest_local_pieces = 1}))
      << dump(*traffic);
}

TEST(ConversionTraffic, ReplicatedSourceSendsFromItsLowestTile) {
  // Rows 0-3 on tiles 0 and 1, rows 4-7 on tiles 2 and 3; the target wants
  // them on tiles 0 and 1. Tile 0 already holds its rows; tile 1 gets rows 4-7
  // from tile 2 alone.
  const auto traffic = conversion_traffic(rows8, Precision::f16(), replicated_rows(2, 2), Layout::row_sharded(2));
  ASSERT_TRUE(traffic);
  EXPECT_EQ(*traffic, (ConversionTraffic{
                          .endpoints = endpoints({{0, 0}, {0, 0}, {1024, 1}}, {{0, 0}, {1024, 1}}),
                          .largest_region_bytes = 1024,
                          .largest_local_bytes = 1024,
                          .largest_region_pieces = 1,
                          .largest_local_pieces = 1,
                      }))
      << dump(*traffic);
}

TEST(ConversionTraffic, ReplicatedTargetReceivesOneSendingEach) {
  // Tiles 2 and 3 both need rows 4-7 from tile 1: received twice, sent once.
  const auto traffic = conversion_traffic(rows8, Precision::f16(), Layout::row_sharded(2), replicated_rows(2, 2));
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->endpoints,
            endpoints({{1024, 1}, {1024, 1}}, {{0, 0}, {1024, 1}, {1024, 1}, {1024, 1}}))
      << dump(*traffic);
  EXPECT_EQ(traffic->largest_local_bytes, 1024u);
}

TEST(ConversionTraffic, RowsToColumnsMeetsTwoPiecesPerBox) {
  const auto traffic = conversion_traffic(rows8, Precision::f16(), Layout::row_sharded(2), column_sharded(2));
  ASSERT_TRUE(traffic);
  EXPECT_EQ(*traffic, (ConversionTraffic{
                          .endpoints = endpoints({{512, 1}, {512, 1}}, {{512, 1}, {512, 1}}),
                          .largest_region_bytes = 1024,
                          .largest_local_bytes = 512,
                          .largest_region_pieces = 2,
                          .largest_local_pieces = 1,
                      }))
      << dump(*traffic);
}

TEST(ConversionTraffic, FlattenedSourceHoldsSeveralBoxesPerTile) {
  // [2, 3, 8] in panels of one row over 4 tiles: tile 0 holds rows (0, 0) and
  // (0, 1), tile 1 rows (0, 2) and (1, 0), tile 2 row (1, 1), tile 3 row (1, 2).
  // The target gives tile k the rows (0, k) and (1, k); one row is 16 bytes.
  const AxisTiling flat = panel_cut(TensorAxis::flattened(), 4, 8);
  const Layout flattened{ElementOrder::row_major(), TensorTiling{{flat}, 4, 1}, MemoryClass::Vexa21Standard};
  const auto traffic = conversion_traffic(TensorShape{{2, 3, 8}}, Precision::f16(), flattened, Layout::row_sharded(3));
  ASSERT_TRUE(traffic);
  EXPECT_EQ(*traffic, (ConversionTraffic{
                          .endpoints = endpoints({{16, 1}, {32, 2}, {16, 1}, {16, 1}}, {{16, 1}, {32, 2}, {32, 2}}),
                          .largest_region_bytes = 32,
                          .largest_local_bytes = 16,
                          .largest_region_pieces = 2,
                          .largest_local_pieces = 1,
                      }))
      << dump(*traffic);
}

TEST(ConversionTraffic, AbsentWhenEitherLayoutDoesNotFit) {
  EXPECT_FALSE(conversion_traffic(rows8, Precision::f16(), Layout::row_sharded(0), Layout::row_sharded(2)));
  EXPECT_FALSE(conversion_traffic(rows8, Precision::f16(), Layout::row_sharded(2), Layout::row_sharded(0)));
}

TEST(ConversionTraffic, DumpsAsRecords) {
  const ConversionTraffic traffic{.endpoints = endpoints({{512, 1}}, {}), .largest_region_bytes = 512};
  EXPECT_EQ(dump(traffic),
            "ConversionTraffic { endpoints: ExchangeEndpointTraffic { sends: [TileTraffic { bytes: 512, messages: 1 "
            "}], receives: [] }, largest_region_bytes: 512, largest_local_bytes: 0, largest_region_pieces: 0, "
            "largest_local_pieces: 0 }");
}

// --- The figures against a literal measurement ---------------------------------

// Conversion traffic measured the plain way: every target box against every
// source box, and every transfer (sending tile, piece) recorded in a set.
struct BoxHolders {
  Box box;
  std::vector<std::uint16_t> tiles;  // ascending
};

std::vector<BoxHolders> holders_of(const Layout& layout, const TensorShape& shape) {
  std::vector<BoxHolders> groups;
  const auto extents = layout_extents(layout, shape);
  for (const auto& [tile, box] : *extents) {
    auto found = std::ranges::find(groups, box, &BoxHolders::box);
    if (found == groups.end()) {
      groups.push_back({box, {}});
      found = groups.end() - 1;
    }
    if (std::ranges::find(found->tiles, tile) == found->tiles.end()) {
      found->tiles.push_back(tile);
      std::ranges::sort(found->tiles);
    }
  }
  return groups;
}

ConversionTraffic literal_traffic(const TensorShape& shape, std::uint64_t element_bytes, const Layout& source,
                                  const Layout& target) {
  const auto add = [](std::vector<TileTraffic>& list, std::uint16_t tile, std::uint64_t bytes,
                      std::uint64_t messages) {
    if (list.size() <= tile) {
      list.resize(std::size_t{tile} + 1);
    }
    list[tile].bytes += bytes;
    list[tile].messages += messages;
  };
  const auto sources = holders_of(source, shape);
  ConversionTraffic traffic;
  std::set<std::pair<std::uint16_t, Box>> sent;
  for (const BoxHolders& destination : holders_of(target, shape)) {
    struct Piece {
      const BoxHolders* source;
      Box box;
      std::uint64_t bytes;
    };
    std::vector<Piece> pieces;
    std::uint64_t region = 0;
    for (const BoxHolders& held : sources) {
      if (auto box = intersect_ranges(held.box, destination.box)) {
        std::uint64_t bytes = element_bytes;
        for (const auto& [start, end] : *box) {
          bytes *= end - start;
        }
        pieces.push_back({&held, std::move(*box), bytes});
        region += bytes;
      }
    }
    traffic.largest_region_bytes = std::max(traffic.largest_region_bytes, region);
    traffic.largest_region_pieces = std::max<std::uint64_t>(traffic.largest_region_pieces, pieces.size());
    std::vector<std::size_t> holders(pieces.size(), 0);
    for (const std::uint16_t tile : destination.tiles) {
      std::uint64_t local = 0;
      std::uint64_t local_pieces = 0;
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (std::ranges::binary_search(pieces[p].source->tiles, tile)) {
          local += pieces[p].bytes;
          ++local_pieces;
          ++holders[p];
        }
      }
      if (region - local != 0 || pieces.size() - local_pieces != 0) {
        add(traffic.endpoints.receives, tile, region - local, pieces.size() - local_pieces);
      }
      traffic.largest_local_bytes = std::max(traffic.largest_local_bytes, local);
      traffic.largest_local_pieces = std::max(traffic.largest_local_pieces, local_pieces);
    }
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      const std::uint16_t sender = pieces[p].source->tiles.front();
      if (holders[p] < destination.tiles.size() && sent.emplace(sender, pieces[p].box).second) {
        add(traffic.endpoints.sends, sender, pieces[p].bytes, 1);
      }
    }
  }
  return traffic;
}

// Layouts of many kinds over a small [rows, columns] tensor: cuts of either
// axis or both in panels, replicated, strided over the tiles, padded, and
// flattened, some of which overlap their own shards' boxes across replicas.
std::vector<Layout> random_layouts(std::mt19937& random, std::size_t count) {
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  std::vector<Layout> layouts;
  while (layouts.size() < count) {
    std::vector<AxisTiling> axes;
    std::uint32_t tiles = 1;
    const std::uint32_t kind = pick(0, 3);
    if (kind == 0 || kind == 2) {
      axes.push_back(panel_cut(TensorAxis::trailing(2), static_cast<std::uint16_t>(pick(1, 6)), pick(1, 3)));
    }
    if (kind == 1 || kind == 2) {
      axes.push_back(panel_cut(TensorAxis::trailing(1), static_cast<std::uint16_t>(pick(1, 6)), pick(1, 4)));
    }
    if (kind == 3) {
      axes.push_back(panel_cut(TensorAxis::flattened(), static_cast<std::uint16_t>(pick(1, 6)), pick(1, 12)));
    }
    for (AxisTiling& tiling : axes) {
      tiles *= tiling.parts;
      if (pick(0, 3) == 0) {
        tiling.padding = vexa_codegen::mid::layout::AxisPadding::Padded;
        tiling.padding_multiple = pick(1, 4);
      }
    }
    const auto replication = static_cast<std::uint16_t>(pick(1, 3));
    layouts.push_back(Layout{ElementOrder::row_major(),
                             TensorTiling{std::move(axes), static_cast<std::uint16_t>(tiles * replication), replication},
                             MemoryClass::Vexa21Standard});
  }
  return layouts;
}

TEST(ConversionTraffic, EqualsALiteralMeasurementOnRandomLayouts) {
  std::mt19937 random(20261213);
  std::size_t compared = 0;
  for (const TensorShape& shape : {TensorShape{{7, 12}}, TensorShape{{16, 16}}, TensorShape{{3, 5, 9}}}) {
    const std::vector<Layout> layouts = random_layouts(random, 24);
    for (const Layout& source : layouts) {
      for (const Layout& target : layouts) {
        const auto measured = conversion_traffic(shape, Precision::f16(), source, target);
        if (!measured || !layout_extents(source, shape) || !layout_extents(target, shape)) {
          continue;
        }
        ++compared;
        ASSERT_EQ(*measured, literal_traffic(shape, 2, source, target))
            << dump(source) << " -> " << dump(target) << " over " << graph::dump(shape);
      }
    }
  }
  // Most pairs fit their shapes; a generator gone wrong would compare none.
  EXPECT_GT(compared, 500u);
}

// A search keeps the sides of its conversions (`SideCache`): with one cache
// for every pair, each layout met as a source and as a target, over several
// shapes and precisions, the figures are those measured afresh, layouts that
// do not fit a shape included.
TEST(ConversionTraffic, KeptSidesGiveTheFiguresMeasuredAfresh) {
  std::mt19937 random(20261214);
  SideCache sides;
  std::size_t measured = 0;
  // The same layouts over every shape: a side is kept per layout and shape.
  const std::vector<Layout> layouts = random_layouts(random, 16);
  for (const TensorShape& shape : {TensorShape{{7, 12}}, TensorShape{{16, 16}}, TensorShape{{3, 5, 9}}}) {
    for (const Precision& precision : {Precision::f16(), Precision::f32()}) {
      for (const Layout& source : layouts) {
        for (const Layout& target : layouts) {
          const auto afresh = conversion_traffic(shape, precision, source, target);
          ASSERT_EQ(conversion_traffic(shape, precision, source, target, sides), afresh)
              << dump(source) << " -> " << dump(target) << " over " << graph::dump(shape);
          measured += afresh ? 1U : 0U;
        }
      }
    }
  }
  EXPECT_GT(measured, 300u);  // most pairs fit; the comparison is not of nothing
}

// --- The closed form against the listing ----------------------------------------

// Layouts that cut a tensor's axes each on its own, as the planner's layouts
// do, over up to 1024 tiles: whole-element or panel cuts of some axes (padded
// or exact), replicated, numbered over the tiles in default or shuffled order;
// and flattened layouts dealing out whole rows, which give a tile several
// boxes.
std::vector<Layout> random_regular_layouts(std::mt19937& random, const TensorShape& shape, std::size_t count) {
  const std::size_t rank = shape.rank();
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  constexpr std::array<std::uint16_t, 8> parts_choices{1, 2, 3, 4, 8, 16, 32, 64};
  constexpr std::array<std::uint32_t, 4> panel_choices{1, 1, 16, 64};
  std::vector<Layout> layouts;
  while (layouts.size() < count) {
    if (pick(0, 4) == 0) {
      const std::uint32_t rows = shape.dimensions.back() * pick(1, 2);
      const std::uint16_t parts = parts_choices[pick(1, parts_choices.size() - 1)];
      layouts.push_back(Layout{ElementOrder::row_major(),
                               TensorTiling{{panel_cut(TensorAxis::flattened(), parts, rows)}, parts, 1},
                               MemoryClass::Vexa21Standard});
      continue;
    }
    std::vector<AxisTiling> axes;
    std::uint32_t tiles = 1;
    for (std::uint16_t axis = 0; axis < rank; ++axis) {
      const std::uint16_t parts = parts_choices[pick(0, parts_choices.size() - 1)];
      if (parts == 1 || tiles * parts > 1024) {
        continue;
      }
      AxisTiling tiling = padded_panel_cut(TensorAxis::leading(axis), parts, panel_choices[pick(0, 3)]);
      if (pick(0, 2) == 0) {
        tiling.padding = vexa_codegen::mid::layout::AxisPadding::Exact;
        tiling.padding_multiple = 1;
        tiling.panel = 1;
      }
      tiles *= parts;
      axes.push_back(tiling);
    }
    std::ranges::shuffle(axes, random);
    const auto replication = static_cast<std::uint16_t>(std::min<std::uint32_t>(1U << pick(0, 2), 1024 / tiles));
    if (pick(0, 1) == 0) {
      // Explicit strides: the shard indices and the replica as digits of the
      // tile number in a random order.
      std::vector<std::size_t> digits(axes.size() + 1);
      std::iota(digits.begin(), digits.end(), 0);
      std::ranges::shuffle(digits, random);
      std::uint32_t stride = 1;
      for (const std::size_t digit : digits) {
        if (digit == axes.size()) {
          stride *= replication;
        } else {
          axes[digit].tile_stride = static_cast<std::uint16_t>(stride);
          stride *= axes[digit].parts;
        }
      }
    }
    layouts.push_back(Layout{ElementOrder::row_major(),
                             TensorTiling{std::move(axes), static_cast<std::uint16_t>(tiles * replication), replication},
                             MemoryClass::Vexa21Standard});
  }
  return layouts;
}

// Conversions between regular layouts are computed axis by axis; listing the
// pieces gives the same figures, over few tiles and over a thousand, and
// conversions past the listing's budget have no figure either way.
TEST(ConversionTraffic, ClosedFormEqualsTheListingOnRegularLayouts) {
  std::mt19937 random(20261214);
  std::size_t compared = 0;
  std::size_t over_many_tiles = 0;
  for (const TensorShape& shape : {TensorShape{{12, 40}}, TensorShape{{4, 96, 160}}, TensorShape{{2048, 1024}}}) {
    const std::vector<Layout> layouts = random_regular_layouts(random, shape, 40);
    for (std::size_t pair = 0; pair < 120; ++pair) {
      const Layout& source = layouts[random() % layouts.size()];
      const Layout& target = layouts[random() % layouts.size()];
      if (!regular_tiling(source, shape) || !regular_tiling(target, shape)) {
        continue;
      }
      ++compared;
      over_many_tiles += std::max(source.tiling.tile_count, target.tiling.tile_count) >= 512 ? 1U : 0U;
      const auto closed = conversion_traffic(shape, Precision::f32(), source, target);
      const auto listed = listed_conversion_traffic(shape, Precision::f32(), source, target);
      ASSERT_EQ(closed.has_value(), listed.has_value());
      if (closed) {
        ASSERT_EQ(dump(*closed), dump(*listed))
            << dump(source) << " -> " << dump(target) << " over " << graph::dump(shape);
      }
    }
  }
  // Most generated layouts fit and are regular; a generator gone wrong would
  // compare none, or none over many tiles.
  EXPECT_GT(compared, 250u);
  EXPECT_GT(over_many_tiles, 30u);
}

// The layouts the planner names are all measured in closed form; a flattened
// tiling that splits an axis unevenly is not, and is listed.
TEST(ConversionTraffic, NamedLayoutsAreRegular) {
  const TensorShape matrix{{512, 768}};
  const TensorShape batched{{4, 256, 64}};
  for (const auto& [layout, shape] : std::vector<std::pair<Layout, TensorShape>>{
           {Layout::row_sharded(64), matrix},
           {Layout::amp_output_grid(64, 1024, 32, 32, false), matrix},
           {Layout::amp_output_grid(64, 1024, 32, 32, true), matrix},
           {Layout::amp_left_result_grid(64, 64, 8, 8, false), matrix},
           {Layout::amp_transposed_output_grid(64, 256, 16, 16, true), matrix},
           {Layout::amp_left_parallel_grid(64, 1024, 16, 8, 8), matrix},
           {Layout::amp_transposed_left_parallel_grid(64, 256, 8, 4, 8), matrix},
           {Layout::block_major_matrix_storage(64, 16, 16, 8, 4, MemoryClass::Vexa21Interleaved), matrix},
           {Layout::transposed_block_major_matrix_storage(64, 16, 8, 8, 2, MemoryClass::Vexa21Standard), matrix},
           {Layout::attention_key(4, 4), batched},
           {Layout::attention_output(4, 4), batched},
       }) {
    ASSERT_TRUE(layout_extents(layout, shape)) << dump(layout);
    EXPECT_TRUE(regular_tiling(layout, shape)) << dump(layout) << " over " << graph::dump(shape);
  }
  // Rows of a flattened [2, 3, 8] dealt out two by two: tile 0 holds rows
  // (0, 0) and (0, 1), tile 1 rows (0, 2) and (1, 0), so both tiles hold
  // batch 0 and they hold different rows of it.
  const Layout flattened{ElementOrder::row_major(), TensorTiling{{panel_cut(TensorAxis::flattened(), 4, 8)}, 4, 1},
                         MemoryClass::Vexa21Standard};
  EXPECT_FALSE(regular_tiling(flattened, TensorShape{{2, 3, 8}}));
}

// ---------------------------------------------------------------------------
// Hostile inputs: legal layouts at the edges of what the planner accepts, each
// of which once made the measurement crash or run for a very long time. They
// must finish with the answer the function promises.

constexpr std::uint16_t max_tiles = std::numeric_limits<std::uint16_t>::max();

// A flattened layout over `tiles` tiles dealing out panels of `panel` elements.
Layout flattened(std::uint16_t tiles, std::uint32_t panel) {
  return Layout{ElementOrder::row_major(), TensorTiling{{panel_cut(TensorAxis::flattened(), 1, panel)}, tiles, 1},
                MemoryClass::Vexa21Standard};
}

// The whole tensor on each of `tiles` tiles.
Layout whole(std::uint16_t tiles = 1) {
  return Layout{ElementOrder::row_major(), TensorTiling{{}, tiles, tiles}, MemoryClass::Vexa21Standard};
}

struct FlattenedTrafficCase {
  std::string name;
  Layout source;
  Layout target;
  std::vector<TileTraffic> sends;
  std::vector<TileTraffic> receives;
  std::uint64_t largest_region_bytes;
  std::uint64_t largest_local_bytes;
  std::uint64_t largest_region_pieces;
  std::uint64_t largest_local_pieces;
};

class FlattenedTraffic : public ::testing::TestWithParam<FlattenedTrafficCase> {};

// A flattened layout cuts a [2, 6700, 16] 8-bit tensor into one box per row,
// 13400 boxes that differ on the second axis only. Measuring the traffic once
// compared every box with every other; it must stay proportional to the boxes.
TEST_P(FlattenedTraffic, RowBoxesAreMatchedRowByRow) {
  const FlattenedTrafficCase& c = GetParam();
  const TensorShape shape{{2, 6700, 16}};
  const auto traffic = conversion_traffic(shape, Precision::f8f143(0), c.source, c.target);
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
        FlattenedTrafficCase{"SameLayout", flattened(1, 2), flattened(1, 2), {}, {}, 16, 16, 1, 1},
        // Tile 0 holds rows 0 to 6699, tile 1 the other 6700; gathering everything on
        // tile 0 moves tile 1's rows, one message of 16 bytes each.
        FlattenedTrafficCase{"GatherOnOneTile",
                             flattened(2, 16),
                             whole(),
                             {{0, 0}, {6700 * 16, 6700}},
                             {{6700 * 16, 6700}},
                             2 * 6700 * 16,
                             6700 * 16,
                             13400,
                             6700}),
    [](const ::testing::TestParamInfo<FlattenedTrafficCase>& param) { return param.param.name; });

// Gathering a row-sharded [65535, 4] tensor on every tile checked every tile
// against every piece, 65535 x 65535 times, and ran for many minutes. Each tile
// holds one row (8 bytes) and receives the 65534 others; each row is sent once.
TEST(HostileWideTraffic, GatherOnEveryTileIsMeasuredTileByTile) {
  const auto traffic = conversion_traffic(TensorShape{{max_tiles, 4}}, Precision::f16(), Layout::row_sharded(max_tiles),
                                          whole(max_tiles));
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
  Layout source;
  Layout target;
};

class UnmeasuredTraffic : public ::testing::TestWithParam<UnmeasuredCase> {};

// Conversions whose measurement would not finish: a transposition over 65535
// tiles meets every source box in every target box (4.3 billion pieces, which
// also exhausted the memory), and a flattened side of two billion rows has no
// fragment list. They have no figure, found without measuring.
TEST_P(UnmeasuredTraffic, HaveNoFigure) {
  const UnmeasuredCase& c = GetParam();
  EXPECT_EQ(conversion_traffic(c.shape, Precision::f8f143(0), c.source, c.target), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, UnmeasuredTraffic,
    ::testing::Values(UnmeasuredCase{"RowsToColumns", TensorShape{{max_tiles, max_tiles}},
                                     Layout::row_sharded(max_tiles), column_sharded(max_tiles)},
                      UnmeasuredCase{"RowsToTwoBillionFlattenedRows", TensorShape{{1U << 31, 2}},
                                     Layout::row_sharded(max_tiles), flattened(max_tiles, 2)}),
    [](const ::testing::TestParamInfo<UnmeasuredCase>& param) { return param.param.name; });

TEST(LayoutExtents, ListsEveryTileWithItsBox) {
  const auto extents = layout_extents(Layout::row_sharded(2), rows8);
  ASSERT_TRUE(extents);
  const std::vector<std::pair<std::uint16_t, Box>> expected{{0, {{0, 4}, {0, 128}}}, {1, {{4, 8}, {0, 128}}}};
  EXPECT_EQ(*extents, expected);
  EXPECT_FALSE(layout_extents(Layout::row_sharded(0), rows8));
}

TEST(IntersectRanges, Cases) {
  EXPECT_EQ(intersect_ranges(Box{{0, 4}, {0, 128}}, Box{{2, 8}, {64, 256}}), (Box{{2, 4}, {64, 128}}));
  EXPECT_EQ(intersect_ranges(Box{{0, 4}, {0, 128}}, Box{{4, 8}, {0, 128}}), std::nullopt);  // touching only
  EXPECT_EQ(intersect_ranges(Box{{0, 4}, {0, 8}}, Box{{0, 4}, {8, 16}}), std::nullopt);    // apart on the last axis
  EXPECT_EQ(intersect_ranges(Box{}, Box{}), Box{});
  EXPECT_EQ(intersect_ranges(Box{{0, 4}}, Box{{0, 4}, {0, 4}}), std::nullopt);
}

}  // namespace
}  // namespace vexa_codegen::estimate::traffic
