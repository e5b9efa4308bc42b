/*
 * Pins down the layout vocabulary. Layout constructors are compared field by field with
 * hand-written tables of order, axis cuts, tile count, replication and memory class, and tile
 * counts that do not fit 16 bits are checked. Also covered are ElementOrder and TensorAxis
 * queries, the dump text of each value, and hashing with field coverage for every key type.
 * TensorType's 8-bit cast and producer layout rules are checked on small shapes. The named-layout
 * registry is tested both ways: it builds layouts from argument lists, and name_of recovers the
 * same call.
 */
#include "vexa_codegen/mid/layout.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string_view>
#include <unordered_set>

#include "support/fields.hpp"
#include "support/tilings.hpp"
#include "vexa_codegen/mid/layout/named.hpp"
#include "vexa_codegen/mid/resolved.hpp"

namespace vexa_codegen::mid::layout {
namespace {

using graph::TensorShape;
using testing::exact_cut;
using testing::expect_fields_reach_hash_and_dump;
using testing::wrapped_in;
using testing::exact_cut_with_stride;
using testing::padded_panel_cut;
using testing::padded_panel_cut_with_stride;

// Shorthands for axes counted from the front (leading) and from the back (trailing, where 1 is the
// last axis).
TensorAxis lead(std::uint16_t i) { return TensorAxis::leading(i); }
TensorAxis trail(std::uint16_t i) { return TensorAxis::trailing(i); }

constexpr auto Exact = AxisPadding::Exact;
constexpr auto Padded = AxisPadding::Padded;
constexpr auto none = std::nullopt;

// One constructor call paired with the Layout fields it must produce.
struct ConstructorCase {
  const char* name;
  Layout built;
  ElementOrder order;
  std::vector<AxisTiling> axes;
  std::uint16_t tile_count;
  std::uint16_t replication;
  MemoryClass memory_class;
};

TEST(LayoutConstructors, MatchTheirTables) {
  const auto interleaved = MemoryClass::Vexa21Interleaved;
  const auto standard = MemoryClass::Vexa21Standard;
  const auto amp = [](AmpOrder o) { return ElementOrder::amp(o); };
  // The tile counts follow the part products: attention_key(2, 4) has 2 x 4 = 8.
  // amp_left_parallel_grid has 2 x 3 parts x replication 2 = 12. block_major storage has 2 x 3 =
  // 6, or 12 with replication 2.
  const std::vector<ConstructorCase> cases = {
      {"row_sharded", Layout::row_sharded(3), ElementOrder::row_major(), {exact_cut(trail(2), 3)}, 3, 1, standard},
      {"attention_key", Layout::attention_key(2, 4), amp(AmpOrder::TransposedRight),
       {exact_cut_with_stride(trail(3), 2, 1), padded_panel_cut_with_stride(trail(2), 4, 64, 2),
        padded_panel_cut(trail(1), 1, 16)},
       8, 1, standard},
      {"attention_output", Layout::attention_output(2, 4), ElementOrder::row_major(),
       {exact_cut_with_stride(trail(2), 4, 2), exact_cut_with_stride(trail(3), 2, 1),
        padded_panel_cut(trail(1), 1, 16)},
       8, 1, standard},
      {"amp_output_grid special", Layout::amp_output_grid(64, 8, 8, 1, false), amp(AmpOrder::Output),
       {exact_cut(trail(2), 8), padded_panel_cut(trail(1), 1, 64)}, 8, 1, interleaved},
      {"amp_output_grid special ignores column_major", Layout::amp_output_grid(64, 8, 8, 1, true),
       amp(AmpOrder::Output), {exact_cut(trail(2), 8), padded_panel_cut(trail(1), 1, 64)}, 8, 1, interleaved},
      {"amp_output_grid block 32", Layout::amp_output_grid(32, 8, 8, 1, false), amp(AmpOrder::Output),
       {padded_panel_cut_with_stride(trail(1), 1, 32, 1), exact_cut_with_stride(trail(2), 8, 1)}, 8, 1, interleaved},
      {"amp_output_grid row major", Layout::amp_output_grid(64, 8, 2, 4, false), amp(AmpOrder::Output),
       {padded_panel_cut_with_stride(trail(1), 4, 64, 1), exact_cut_with_stride(trail(2), 2, 4)}, 8, 1, interleaved},
      {"amp_output_grid column major", Layout::amp_output_grid(64, 8, 2, 4, true), amp(AmpOrder::Output),
       {padded_panel_cut_with_stride(trail(1), 4, 64, 2), exact_cut_with_stride(trail(2), 2, 1)}, 8, 1, interleaved},
      {"amp_output_grid tiles differ from rows", Layout::amp_output_grid(64, 16, 8, 1, false), amp(AmpOrder::Output),
       {padded_panel_cut_with_stride(trail(1), 1, 64, 1), exact_cut_with_stride(trail(2), 8, 1)}, 16, 1, interleaved},
      {"amp_left_result_grid", Layout::amp_left_result_grid(64, 8, 2, 4, true), amp(AmpOrder::Left),
       {padded_panel_cut_with_stride(trail(1), 4, 64, 2), exact_cut_with_stride(trail(2), 2, 1)}, 8, 1, interleaved},
      {"amp_left_result_grid special", Layout::amp_left_result_grid(64, 4, 4, 1, false), amp(AmpOrder::Left),
       {exact_cut(trail(2), 4), padded_panel_cut(trail(1), 1, 64)}, 4, 1, interleaved},
      {"amp_transposed_output_grid column major", Layout::amp_transposed_output_grid(32, 8, 2, 4, true),
       amp(AmpOrder::TransposedOutput),
       {padded_panel_cut_with_stride(trail(2), 4, 32, 2), exact_cut_with_stride(trail(1), 2, 1)}, 8, 1, interleaved},
      {"amp_transposed_output_grid row major", Layout::amp_transposed_output_grid(32, 8, 2, 4, false),
       amp(AmpOrder::TransposedOutput),
       {padded_panel_cut_with_stride(trail(2), 4, 32, 1), exact_cut_with_stride(trail(1), 2, 4)}, 8, 1, interleaved},
      {"amp_transposed_left_result_grid", Layout::amp_transposed_left_result_grid(32, 8, 2, 4, false),
       amp(AmpOrder::TransposedLeft),
       {padded_panel_cut_with_stride(trail(2), 4, 32, 1), exact_cut_with_stride(trail(1), 2, 4)}, 8, 1, interleaved},
      {"amp_left_parallel_grid", Layout::amp_left_parallel_grid(64, 12, 2, 2, 3), amp(AmpOrder::Left),
       {padded_panel_cut(trail(1), 3, 64), exact_cut(trail(2), 2)}, 12, 2, standard},
      {"amp_transposed_left_parallel_grid", Layout::amp_transposed_left_parallel_grid(64, 12, 2, 2, 3),
       amp(AmpOrder::TransposedLeft), {padded_panel_cut(trail(2), 3, 64), exact_cut(trail(1), 2)}, 12, 2, standard},
      {"block_major_matrix_storage", Layout::block_major_matrix_storage(64, 128, 2, 3, 1, interleaved),
       ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
       {padded_panel_cut_with_stride(trail(1), 2, 128, 1), padded_panel_cut(trail(2), 3, 64)}, 6, 1, interleaved},
      {"transposed_block_major_matrix_storage",
       Layout::transposed_block_major_matrix_storage(32, 64, 2, 3, 2, standard),
       ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16)),
       {padded_panel_cut_with_stride(trail(2), 2, 64, 1), padded_panel_cut(trail(1), 3, 32)}, 12, 2, standard},
  };
  for (const ConstructorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout expected{.order = c.order,
                          .tiling = TensorTiling{.axes = c.axes, .tile_count = c.tile_count, .replication = c.replication},
                          .memory_class = c.memory_class};
    // The dump of the built layout is printed when it differs.
    EXPECT_EQ(c.built, expected) << dump(c.built);
  }
}

TEST(LayoutConstructors, TileCountsSaturateOrDropToZero) {
  // The attention constructors saturate: 256 x 256 = 65536 becomes 65535, and 255 x 257 = 65535
  // fits exactly.
  EXPECT_EQ(Layout::attention_key(256, 256).tiling.tile_count, 65535);
  EXPECT_EQ(Layout::attention_output(256, 256).tiling.tile_count, 65535);
  EXPECT_EQ(Layout::attention_key(255, 257).tiling.tile_count, 65535);

  const Layout overflowing = Layout::block_major_matrix_storage(64, 16, 300, 300, 1, MemoryClass::Vexa21Standard);
  // Block-major storage drops to 0 instead: 300 x 300 = 90000, and 256 x 128 x 2 = 65536.
  EXPECT_EQ(overflowing.tiling.tile_count, 0);
  EXPECT_EQ(Layout::block_major_matrix_storage(64, 16, 255, 257, 1, MemoryClass::Vexa21Standard).tiling.tile_count,
            65535);
  EXPECT_EQ(Layout::block_major_matrix_storage(64, 16, 256, 128, 2, MemoryClass::Vexa21Standard).tiling.tile_count,
            0);  // 65536 does not fit 16 bits
  const auto resolution = overflowing.resolve(TensorShape{{640, 640}});
  ASSERT_FALSE(resolution.has_value());
  // A layout with zero tiles fails to resolve with EmptyTiling.
  EXPECT_EQ(resolution.error(), LayoutError{LayoutError::EmptyTiling{}});
}

TEST(ElementOrder, GemmOutputGroup) {
  const auto block = [](std::uint16_t rows, std::uint16_t columns) {
    return ElementOrder::block_major(BlockMajorOrder::matrix(rows, columns));
  };
  struct Case {
    ElementOrder order;
    std::optional<std::uint16_t> group;
  };
  // A group exists only for block-major orders, plain or transposed, whose row block is a power of
  // two of at least 16 and whose column block is 16. The group is the row block.
  const std::vector<Case> cases = {
      {block(64, 16), 64},
      {block(16, 16), 16},
      {block(48, 16), none},  // not a power of two
      {block(8, 16), none},   // below 16
      {block(64, 32), none},  // column block must be 16
      {ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)), 64},
      {ElementOrder::row_major(), none},
      {ElementOrder::amp(AmpOrder::Output), none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.order));
    EXPECT_EQ(c.order.gemm_output_group(), c.group);
    EXPECT_EQ(c.order.has_gemm_output_group(), c.group.has_value());
  }
}

TEST(TensorAxis, ResolvesAgainstRankAndOrdersByVariantThenIndex) {
  // leading(i) resolves when i < rank. trailing(i) resolves to rank - i for i from 1 to rank, so
  // trailing(0) does not resolve. flattened never resolves to an axis.
  EXPECT_EQ(lead(0).resolve(3), 0U);
  EXPECT_EQ(lead(2).resolve(3), 2U);
  EXPECT_EQ(lead(3).resolve(3), none);
  EXPECT_EQ(trail(1).resolve(3), 2U);
  EXPECT_EQ(trail(3).resolve(3), 0U);
  EXPECT_EQ(trail(4).resolve(3), none);
  EXPECT_EQ(trail(0).resolve(3), none);
  EXPECT_EQ(TensorAxis::flattened().resolve(1), none);

  // Axes compare first by kind (leading, then trailing, then flattened) and then by index.
  EXPECT_LT(lead(5), trail(1));
  EXPECT_LT(trail(1), trail(2));
  EXPECT_LT(trail(9), TensorAxis::flattened());
}

TEST(LayoutDump, GivenForms) {
  EXPECT_EQ(dump(Precision::f16()), "F16");
  EXPECT_EQ(dump(Precision::f32()), "F32");
  EXPECT_EQ(dump(Precision::f8f143(-3)), "F8F143 { scale_exponent: -3 }");
  EXPECT_EQ(dump(MemoryClass::Vexa21Interleaved), "Vexa21Interleaved");
  EXPECT_EQ(dump(BlockMajorOrder::matrix(64, 16)), "Matrix { row_block: 64, column_block: 16 }");
  EXPECT_EQ(dump(ElementOrder::row_major()), "RowMajor");
  EXPECT_EQ(dump(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
            "BlockMajor(Matrix { row_block: 64, column_block: 16 })");
  EXPECT_EQ(dump(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16))),
            "BlockMajor(TransposedMatrix { row_block: 32, column_block: 16 })");
  EXPECT_EQ(dump(ElementOrder::amp(AmpOrder::Output)), "Amp(Output)");
  EXPECT_EQ(dump(ElementOrder::amp(AmpOrder::TransposedRight)), "Amp(TransposedRight)");
  EXPECT_EQ(dump(Layout::row_sharded(2)),
            "Layout { order: RowMajor, tiling: TensorTiling { axes: [AxisTiling { axis: Trailing(2), parts: 2, "
            "groups: 1, panel: 1, padding_multiple: 1, shard_alignment: 1, padding: Exact, tile_stride: None }], "
            "tile_count: 2, replication: 1 }, memory_class: Vexa21Standard }");
  EXPECT_EQ(dump(LayoutError{LayoutError::NotMultiple{6, 4, lead(1)}}),
            "NotMultiple { extent: 6, multiple: 4, axis: Leading(1) }");
  EXPECT_EQ(dump(LayoutError{LayoutError::ExtentOverflow{none}}), "ExtentOverflow { axis: None }");
  EXPECT_EQ(dump(LayoutError{LayoutError::IrregularTileMapping{}}), "IrregularTileMapping");
}

TEST(LayoutValues, EqualValuesHashEqualAndKeyHashSets) {
  // attention_key(2, 4) has an explicit stride on axes[1], so clearing it makes a distinct format.
  const TensorFormat format{Precision::f16(), Layout::attention_key(2, 4)};
  TensorFormat other = format;
  other.precision = Precision::f8f143(0);
  TensorFormat scaled = other;
  scaled.precision = Precision::f8f143(2);
  TensorFormat restrided = format;
  restrided.layout.tiling.axes[1].tile_stride = none;

  EXPECT_EQ(std::hash<TensorFormat>{}(format), std::hash<TensorFormat>{}(TensorFormat{format}));
  // format, other, scaled and restrided differ, and the repeated format collapses: 4 entries.
  const std::unordered_set<TensorFormat> formats = {format, other, scaled, restrided, format};
  EXPECT_EQ(formats.size(), 4U);

  // Types with shapes [8, 4] and [4, 8] differ even with the same format.
  const std::unordered_set<TensorType> types = {TensorType{TensorShape{{8, 4}}, format},
                                                TensorType{TensorShape{{4, 8}}, format},
                                                TensorType{TensorShape{{8, 4}}, format}};
  EXPECT_EQ(types.size(), 2U);
}

// A field added to a key type without its hash or its dump fails here (the
// tables stop compiling when a struct gains a field: see support/fields.hpp).
// Tagged variants are checked by their alternative, then by the fields of each
// payload that has some.
TEST(KeyFields, EveryFieldReachesHashAndDump) {
  using E = LayoutError;
  // A "value" entry swaps the variant alternative. wrapped_in<T> checks each payload field as seen
  // through its wrapper type.
  expect_fields_reach_hash_and_dump(Precision::f8f143(2), {{"value", [](auto& p) { p = Precision::f16(); }}});
  expect_fields_reach_hash_and_dump(Precision::F8F143{2}, wrapped_in<Precision>,
                                    {{"scale_exponent", [](auto& p) { p.scale_exponent = -1; }}});

  expect_fields_reach_hash_and_dump(BlockMajorOrder::matrix(64, 16),
                                    {{"value", [](auto& o) { o = BlockMajorOrder::transposed_matrix(64, 16); }}});
  expect_fields_reach_hash_and_dump(BlockMajorOrder::Matrix{64, 16}, wrapped_in<BlockMajorOrder>,
                                    {{"row_block", [](auto& b) { b.row_block = 32; }},
                                     {"column_block", [](auto& b) { b.column_block = 8; }}});
  expect_fields_reach_hash_and_dump(BlockMajorOrder::TransposedMatrix{64, 16}, wrapped_in<BlockMajorOrder>,
                                    {{"row_block", [](auto& b) { b.row_block = 32; }},
                                     {"column_block", [](auto& b) { b.column_block = 8; }}});

  expect_fields_reach_hash_and_dump(ElementOrder::amp(AmpOrder::Output),
                                    {{"value", [](auto& o) { o = ElementOrder::row_major(); }}});
  expect_fields_reach_hash_and_dump(ElementOrder::BlockMajor{BlockMajorOrder::matrix(64, 16)},
                                    wrapped_in<ElementOrder>,
                                    {{"order", [](auto& o) { o.order = BlockMajorOrder::matrix(32, 16); }}});
  expect_fields_reach_hash_and_dump(ElementOrder::Amp{AmpOrder::Output}, wrapped_in<ElementOrder>,
                                    {{"order", [](auto& o) { o.order = AmpOrder::Left; }}});

  expect_fields_reach_hash_and_dump(lead(1), {{"value", [](auto& a) { a = trail(1); }}});
  expect_fields_reach_hash_and_dump(TensorAxis::Leading{1}, wrapped_in<TensorAxis>,
                                    {{"index", [](auto& a) { a.index = 2; }}});
  expect_fields_reach_hash_and_dump(TensorAxis::Trailing{1}, wrapped_in<TensorAxis>,
                                    {{"index", [](auto& a) { a.index = 2; }}});

  // Positional order is axis, parts, groups, panel, padding_multiple, shard_alignment, padding,
  // tile_stride, matching the dump order.
  const AxisTiling tiling{lead(1), 2, 1, 16, 64, 8, Padded, 4};
  expect_fields_reach_hash_and_dump(tiling, {{"axis", [](auto& t) { t.axis = trail(1); }},
                                             {"parts", [](auto& t) { t.parts = 4; }},
                                             {"groups", [](auto& t) { t.groups = 2; }},
                                             {"panel", [](auto& t) { t.panel = 32; }},
                                             {"padding_multiple", [](auto& t) { t.padding_multiple = 128; }},
                                             {"shard_alignment", [](auto& t) { t.shard_alignment = 16; }},
                                             {"padding", [](auto& t) { t.padding = Exact; }},
                                             {"tile_stride", [](auto& t) { t.tile_stride = none; }}});
  expect_fields_reach_hash_and_dump(TensorTiling{{tiling}, 4, 2},
                                    {{"axes", [](auto& t) { t.axes.clear(); }},
                                     {"tile_count", [](auto& t) { t.tile_count = 8; }},
                                     {"replication", [](auto& t) { t.replication = 1; }}});
  expect_fields_reach_hash_and_dump(
      Layout::row_sharded(4), {{"order", [](auto& l) { l.order = ElementOrder::amp(AmpOrder::Left); }},
                               {"tiling", [](auto& l) { l.tiling = Layout::row_sharded(2).tiling; }},
                               {"memory_class", [](auto& l) { l.memory_class = MemoryClass::Vexa21Interleaved; }}});
  const TensorFormat format{Precision::f16(), Layout::row_sharded(4)};
  expect_fields_reach_hash_and_dump(format, {{"precision", [](auto& f) { f.precision = Precision::f32(); }},
                                             {"layout", [](auto& f) { f.layout = Layout::row_sharded(2); }}});
  expect_fields_reach_hash_and_dump(TensorType{TensorShape{{8, 64}}, format},
                                    {{"shape", [](auto& t) { t.shape = TensorShape{{8, 32}}; }},
                                     {"format", [](auto& t) { t.format.precision = Precision::f32(); }}});
  expect_fields_reach_hash_and_dump(ShardExtent{0, 10, 16, 1},
                                    {{"start", [](auto& e) { e.start = 2; }},
                                     {"end", [](auto& e) { e.end = 12; }},
                                     {"allocated_end", [](auto& e) { e.allocated_end = 32; }},
                                     {"axis", [](auto& e) { e.axis = 0; }}});

  expect_fields_reach_hash_and_dump(LayoutError{E::DuplicateAxis{lead(0)}},
                                    {{"value", [](auto& e) { e.value = E::EmptyTiling{}; }}});
  expect_fields_reach_hash_and_dump(E::AxisOutOfRange{lead(2), 2}, wrapped_in<LayoutError>,
                                    {{"axis", [](auto& e) { e.axis = trail(3); }},
                                     {"rank", [](auto& e) { e.rank = 1; }}});
  expect_fields_reach_hash_and_dump(E::DuplicateAxis{lead(0)}, wrapped_in<LayoutError>,
                                    {{"axis", [](auto& e) { e.axis = lead(1); }}});
  expect_fields_reach_hash_and_dump(E::NotMultiple{6, 4, lead(1)}, wrapped_in<LayoutError>,
                                    {{"extent", [](auto& e) { e.extent = 7; }},
                                     {"multiple", [](auto& e) { e.multiple = 3; }},
                                     {"axis", [](auto& e) { e.axis = trail(1); }}});
  expect_fields_reach_hash_and_dump(E::MisalignedShard{6, 4}, wrapped_in<LayoutError>,
                                    {{"size", [](auto& e) { e.size = 8; }},
                                     {"alignment", [](auto& e) { e.alignment = 16; }}});
  expect_fields_reach_hash_and_dump(E::UnevenGroups{3, 4, 10}, wrapped_in<LayoutError>,
                                    {{"groups", [](auto& e) { e.groups = 2; }},
                                     {"parts", [](auto& e) { e.parts = 6; }},
                                     {"extent", [](auto& e) { e.extent = 12; }}});
  expect_fields_reach_hash_and_dump(E::ExtentOverflow{lead(0)}, wrapped_in<LayoutError>,
                                    {{"axis", [](auto& e) { e.axis = none; }}});
  expect_fields_reach_hash_and_dump(E::TileCountMismatch{4, 8}, wrapped_in<LayoutError>,
                                    {{"tile_count", [](auto& e) { e.tile_count = 2; }},
                                     {"tiles", [](auto& e) { e.tiles = 16; }}});
}

// ---- 8-bit cast layouts ------------------------------------------------------

TensorType typed(std::vector<std::uint32_t> shape, Layout layout, Precision precision = Precision::f16()) {
  // The shape is moved into the type; the precision defaults to f16.
  return TensorType{TensorShape{std::move(shape)}, TensorFormat{precision, std::move(layout)}};
}

// Only the order changes; the tiling and memory class stay as given.
Layout with_order(Layout layout, ElementOrder order) {
  layout.order = order;
  return layout;
}

// An AMP left operand whose last axis is cut into `parts` shards of panels of 16.
Layout left_columns(std::uint16_t parts, std::uint32_t alignment = 1, AxisPadding padding = Padded) {
  // tile_count equals parts with replication 1, so each shard is on its own tile.
  return Layout{.order = ElementOrder::amp(AmpOrder::Left),
                .tiling = TensorTiling{.axes = {AxisTiling{.axis = trail(1),
                                                           .parts = parts,
                                                           .panel = 16,
                                                           .padding_multiple = 16,
                                                           .shard_alignment = alignment,
                                                           .padding = padding,
                                                           .tile_stride = none}},
                                       .tile_count = parts,
                                       .replication = 1},
                .memory_class = MemoryClass::Vexa21Standard};
}

TEST(Fp8CastLayout, KeepsLayoutsWhoseVectorAxisHoldsWholeVectors) {
  const Layout row_major = Layout::row_sharded(2);
  const Layout block64 = Layout::block_major_matrix_storage(64, 16, 1, 1, 1, MemoryClass::Vexa21Standard);
  const Layout block16 = Layout::block_major_matrix_storage(16, 16, 1, 1, 1, MemoryClass::Vexa21Standard);
  const Layout output = Layout::amp_output_grid(64, 2, 2, 1, false);
  const Layout transposed_output = with_order(Layout::row_sharded(7), ElementOrder::amp(AmpOrder::TransposedOutput));
  const Layout key = Layout::attention_key(1, 1);
  const Layout transposed_left = Layout::amp_transposed_left_parallel_grid(16, 2, 1, 1, 2);
  const Layout untiled_transposed_left{.order = ElementOrder::amp(AmpOrder::TransposedLeft),
                                       .tiling = TensorTiling{.axes = {}, .tile_count = 1, .replication = 1},
                                       .memory_class = MemoryClass::Vexa21Standard};

  struct Case {
    const char* name;
    TensorType type;
    std::optional<Layout> expected;
  };
  // The accepted cases keep their vector axis in shards of 32. A row block of 16, 16-wide key
  // columns, or a 48-row split into 32 and 16 gives none. Product outputs and transposed outputs
  // are kept without being resolved, while a key that cannot resolve gives none.
  const std::vector<Case> cases = {
      {"row-major as it is", typed({3, 5}, row_major), row_major},
      {"block-major row block 64", typed({64, 16}, block64), block64},
      {"block-major row block 16", typed({64, 16}, block16), none},
      {"product output, not even resolved", typed({2, 64}, output), output},
      {"transposed output on a shape it does not fit", typed({1}, transposed_output), transposed_output},
      {"key with 32-wide columns", typed({1, 64, 32}, key), key},
      {"key with 16-wide columns", typed({1, 64, 16}, key), none},
      {"key that does not resolve", typed({64, 16}, key), none},
      {"transposed left, rows in shards of 32", typed({64, 8}, transposed_left), transposed_left},
      {"transposed left, rows in shards of 32 and 16", typed({48, 8}, transposed_left), none},
      {"transposed left, resolved with one axis", typed({64}, untiled_transposed_left), none},
      {"left, columns in shards of 32", typed({4, 64}, left_columns(2)), left_columns(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type.fp8_cast_layout(), c.expected);
  }
}

TEST(Fp8CastLayout, LeftOperandAlignsAShortTailShard) {
  // Columns 48 in panels of 16 over two shards: 32 and 16.
  EXPECT_EQ(typed({4, 48}, left_columns(2)).fp8_cast_layout(), left_columns(2, 32));
  // The precision is not looked at.
  EXPECT_EQ(typed({4, 48}, left_columns(2), Precision::f32()).fp8_cast_layout(), left_columns(2, 32));
  // Columns 80 over two shards: 48 and 32; a short shard before the tail cannot be fixed.
  EXPECT_EQ(typed({4, 80}, left_columns(2)).fp8_cast_layout(), none);

  // The last axis named from the front counts as well.
  Layout leading = left_columns(2);
  // On rank 2, leading(1) names the same last axis as trailing(1).
  leading.tiling.axes[0].axis = lead(1);
  Layout leading_aligned = leading;
  leading_aligned.tiling.axes[0].shard_alignment = 32;
  EXPECT_EQ(typed({4, 48}, leading).fp8_cast_layout(), leading_aligned);

  // No tiling cuts the last axis (20 columns in one shard): nothing to align.
  EXPECT_EQ(typed({4, 20}, with_order(Layout::row_sharded(2), ElementOrder::amp(AmpOrder::Left))).fp8_cast_layout(),
            none);
  // Does not resolve.
  EXPECT_EQ(typed({4, 50}, left_columns(2, 1, Exact)).fp8_cast_layout(), none);
}

TEST(Fp8ProducerLayout, RowMajorProducerWritesTheLeftOperandOrder) {
  // The target is an f8 tensor in the AMP left order.
  const TensorFormat left_f8{Precision::f8f143(0), left_columns(1)};
  const Layout rows = Layout::row_sharded(2);

  // Columns already whole vectors: only the order changes.
  EXPECT_EQ(typed({8, 64}, rows).fp8_producer_layout(left_f8), with_order(rows, ElementOrder::amp(AmpOrder::Left)));

  // 20 columns, not cut: a padding tiling aligns the row to 32.
  Layout appended = with_order(rows, ElementOrder::amp(AmpOrder::Left));
  // The appended cut leaves the columns unsplit and pads them to a multiple of 32, so 20 columns
  // resolve with an extent of 32.
  appended.tiling.axes.push_back(AxisTiling{.axis = trail(1),
                                            .parts = 1,
                                            .groups = 1,
                                            .panel = 1,
                                            .padding_multiple = 1,
                                            .shard_alignment = 32,
                                            .padding = Padded,
                                            .tile_stride = none});
  const auto produced = typed({8, 20}, rows).fp8_producer_layout(left_f8);
  EXPECT_EQ(produced, appended);
  ASSERT_TRUE(produced.has_value());
  const auto resolution = produced->resolve(TensorShape{{8, 20}});
  ASSERT_TRUE(resolution.has_value());
  EXPECT_EQ(resolution->axes[1].maximum_extent(), 32U);

  // 18 columns are not whole 4-element groups.
  EXPECT_EQ(typed({8, 18}, rows).fp8_producer_layout(left_f8), none);
  // Rank 1 has no rows to pack.
  EXPECT_EQ(typed({64}, Layout::row_sharded(1)).fp8_producer_layout(left_f8), none);

  // A cut last axis has its alignment raised; a larger one is kept.
  Layout cut = with_order(left_columns(2, 8), ElementOrder::row_major());
  // An alignment of 8 is raised to 32 and the order switched to Left; 48 is already at least 32
  // and stays.
  Layout cut_raised = left_columns(2, 32);
  EXPECT_EQ(typed({4, 48}, cut).fp8_producer_layout(left_f8), cut_raised);
  Layout cut48 = with_order(left_columns(2, 48), ElementOrder::row_major());
  EXPECT_EQ(typed({4, 48}, cut48).fp8_producer_layout(left_f8), left_columns(2, 48));

  // A row-major target keeps the row-major layout.
  const TensorFormat row_f8{Precision::f8f143(0), rows};
  EXPECT_EQ(typed({8, 20}, rows).fp8_producer_layout(row_f8), rows);
}

TEST(Fp8ProducerLayout, OtherOrdersMustShareTheTargetsOrientation) {
  const Layout left = left_columns(2);  // Amp(Left) on [4, 64]: shards of 32
  const auto target = [](ElementOrder order, Precision precision = Precision::f8f143(0)) {
    return TensorFormat{precision, with_order(Layout::row_sharded(1), order)};
  };
  const auto block = [](bool transposed) {
    return ElementOrder::block_major(transposed ? BlockMajorOrder::transposed_matrix(64, 16)
                                                : BlockMajorOrder::matrix(64, 16));
  };
  const TensorType source = typed({4, 64}, left);
  struct Case {
    const char* name;
    TensorFormat target;
    std::optional<Layout> expected;
  };
  // An Amp(Left) source keeps its layout for an Amp(Left) target at either precision. It also
  // keeps it for a transposed block-major or transposed-right f8 target, but not for a transposed
  // block-major F32 target. Block-major, transposed-left, output and row-major targets are
  // refused.
  const std::vector<Case> cases = {
      {"same order", target(ElementOrder::amp(AmpOrder::Left)), left},
      {"same order, F32 target", target(ElementOrder::amp(AmpOrder::Left), Precision::f32()), left},
      {"transposed block-major", target(block(true)), left},
      {"transposed right", target(ElementOrder::amp(AmpOrder::TransposedRight)), left},
      {"transposed block-major, F32 target", target(block(true), Precision::f32()), none},
      {"block-major", target(block(false)), none},
      {"transposed left", target(ElementOrder::amp(AmpOrder::TransposedLeft)), none},
      {"product output", target(ElementOrder::amp(AmpOrder::Output)), none},
      {"row-major", target(ElementOrder::row_major()), none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source.fp8_producer_layout(c.target), c.expected);
  }

  const Layout matrix = Layout::block_major_matrix_storage(64, 16, 1, 1, 1, MemoryClass::Vexa21Standard);
  const TensorType block_source = typed({64, 16}, matrix);
  // A block-major source is kept for a transposed-left target but not for a transposed-output one.
  EXPECT_EQ(block_source.fp8_producer_layout(target(ElementOrder::amp(AmpOrder::TransposedLeft))), matrix);
  EXPECT_EQ(block_source.fp8_producer_layout(target(ElementOrder::amp(AmpOrder::TransposedOutput))), none);
  // The cast layout itself must exist.
  const TensorType block16 =
      typed({64, 16}, Layout::block_major_matrix_storage(16, 16, 1, 1, 1, MemoryClass::Vexa21Standard));
  // Row block 16 has no cast layout, so no producer layout exists even for its own format.
  EXPECT_EQ(block16.fp8_producer_layout(TensorFormat{Precision::f8f143(0), block16.format.layout}), none);
}

TEST(NamedLayouts, ArgumentsFitTheirParameterKinds) {
  const struct {
    ParameterKind kind;
    NamedArgument argument;
    bool fits;
  } cases[] = {
      {ParameterKind::U16, std::uint64_t{65535}, true},
      {ParameterKind::U16, std::uint64_t{65536}, false},
      {ParameterKind::U16, true, false},
      {ParameterKind::U32, std::uint64_t{4294967295}, true},
      {ParameterKind::U32, std::uint64_t{4294967296}, false},
      {ParameterKind::Flag, false, true},
      {ParameterKind::Flag, std::uint64_t{1}, false},
      {ParameterKind::Memory, MemoryClass::Vexa21Interleaved, true},
      {ParameterKind::Memory, std::uint64_t{0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits(c.kind, c.argument), c.fits) << static_cast<int>(c.kind) << " " << c.argument.index();
  }
}

TEST(NamedLayouts, BuildRefusesArgumentsThatDoNotMatchTheParameters) {
  const NamedLayout* rows = find_named_layout("row_sharded");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(signature(*rows), "row_sharded(tiles)");
  EXPECT_EQ(rows->build(std::vector<NamedArgument>{std::uint64_t{8}}), Layout::row_sharded(8));
  // Building refuses a wrong argument count and a value out of its parameter's range.
  EXPECT_EQ(rows->build(std::vector<NamedArgument>{}), std::nullopt);
  EXPECT_EQ(rows->build(std::vector<NamedArgument>{std::uint64_t{8}, std::uint64_t{8}}), std::nullopt);
  EXPECT_EQ(rows->build(std::vector<NamedArgument>{std::uint64_t{70000}}), std::nullopt);
  // Lookup needs the full name; a prefix finds nothing.
  EXPECT_EQ(find_named_layout("row_shard"), nullptr);
}

// Every named layout, built from sample arguments, is named again by a call
// that builds exactly it: the constructor itself, with the arguments it got.
TEST(NamedLayouts, EachLayoutIsNamedByTheCallThatMadeIt) {
  const std::map<std::string_view, std::vector<NamedArgument>> samples{
      {"row_sharded", {std::uint64_t{8}}},
      {"attention_key", {std::uint64_t{2}, std::uint64_t{4}}},
      {"attention_output", {std::uint64_t{2}, std::uint64_t{4}}},
      {"amp_output_grid", {std::uint64_t{32}, std::uint64_t{8}, std::uint64_t{2}, std::uint64_t{4}, true}},
      {"amp_left_result_grid", {std::uint64_t{64}, std::uint64_t{8}, std::uint64_t{8}, std::uint64_t{1}, false}},
      {"amp_transposed_output_grid", {std::uint64_t{32}, std::uint64_t{8}, std::uint64_t{2}, std::uint64_t{4}, false}},
      {"amp_transposed_left_result_grid",
       {std::uint64_t{32}, std::uint64_t{8}, std::uint64_t{4}, std::uint64_t{2}, true}},
      {"amp_left_parallel_grid", {std::uint64_t{32}, std::uint64_t{8}, std::uint64_t{2}, std::uint64_t{2}, std::uint64_t{2}}},
      {"amp_transposed_left_parallel_grid",
       {std::uint64_t{32}, std::uint64_t{8}, std::uint64_t{2}, std::uint64_t{2}, std::uint64_t{2}}},
      {"block_major_matrix_storage",
       {std::uint64_t{64}, std::uint64_t{16}, std::uint64_t{2}, std::uint64_t{2}, std::uint64_t{2},
        MemoryClass::Vexa21Interleaved}},
      {"transposed_block_major_matrix_storage",
       {std::uint64_t{32}, std::uint64_t{16}, std::uint64_t{4}, std::uint64_t{1}, std::uint64_t{2},
        MemoryClass::Vexa21Standard}},
  };
  // The size check forces a sample entry for each registered layout, so a new registration without
  // a sample fails here.
  ASSERT_EQ(samples.size(), named_layouts().size());
  for (const NamedLayout& named : named_layouts()) {
    const auto built = named.build(samples.at(named.name));
    ASSERT_TRUE(built) << named.name;
    const auto call = name_of(*built);
    ASSERT_TRUE(call) << named.name;
    // name_of returns a call whose layout pointer names the constructor and whose arguments equal
    // those it was built from.
    EXPECT_EQ(call->layout->name, named.name);
    EXPECT_EQ(call->arguments, samples.at(named.name)) << call_text(*call);
  }
  // call_text prints the name with the arguments comma-separated, the memory class by name.
  EXPECT_EQ(call_text(*name_of(Layout::block_major_matrix_storage(64, 16, 2, 2, 2, MemoryClass::Vexa21Interleaved))),
            "block_major_matrix_storage(64, 16, 2, 2, 2, Vexa21Interleaved)");
}

TEST(NamedLayouts, ALayoutNoConstructorMakesHasNoName) {
  Layout layout = Layout::row_sharded(8);
  // No constructor pairs a row_sharded tiling with interleaved memory, so this layout has no name.
  layout.memory_class = MemoryClass::Vexa21Interleaved;
  EXPECT_EQ(name_of(layout), std::nullopt);
}

}  // namespace
}  // namespace vexa_codegen::mid::layout
