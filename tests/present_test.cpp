// What vexa-plan shows a person, in-process: the short notation of layouts,
// types and plans (every layout a named constructor builds is written as a
// call that reads back into exactly that layout), aligned text tables, byte
// counts in KiB, the diagnosis of a failed search from hand-made trace events,
// and the escaping of names for a terminal and for HTML.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "present/failure.hpp"
#include "request/naming.hpp"
#include "present/notation.hpp"
#include "present/plan_table.hpp"
#include "request/text_forms.hpp"
#include "present/text_table.hpp"
#include "vexa_codegen/mid/pipeline.hpp"

namespace vexa_codegen::mid::layout {
// Failure messages show layouts in their dump form.
inline void PrintTo(const Layout& layout, std::ostream* out) { *out << dump(layout); }
}  // namespace vexa_codegen::mid::layout

namespace vexa_codegen::present {
namespace {

namespace mid = vexa_codegen::mid;
namespace optimistic = vexa_codegen::mid::optimistic;
using graph::OperationId;
using graph::TensorShape;
using graph::ValueId;
using layout::AmpOrder;
using layout::AxisPadding;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorTiling;
using Kind = FailureReason::Kind;

// ---------------------------------------------------------------------------
// Named layouts

struct NamedCase {
  const char* built;  // the call that built it, for failure messages
  // The layout that the call built, which the named notation must read back into.
  Layout layout;
};

TEST(NamedLayout, EveryNamedConstructorReadsBackIntoItsLayout) {
  const auto standard = MemoryClass::Vexa21Standard;
  const auto interleaved = MemoryClass::Vexa21Interleaved;
  // Among the cases are a saturated tile count (300, 300) and a tile count of 0, which must still
  // round trip.
  const std::vector<NamedCase> cases{
      {"row_sharded(64)", Layout::row_sharded(64)},
      {"row_sharded(1)", Layout::row_sharded(1)},
      {"attention_key(2, 4)", Layout::attention_key(2, 4)},
      {"attention_key(1, 8)", Layout::attention_key(1, 8)},
      {"attention_key(300, 300), tile count saturated", Layout::attention_key(300, 300)},
      {"attention_output(2, 4)", Layout::attention_output(2, 4)},
      {"attention_output(1, 1)", Layout::attention_output(1, 1)},
      {"amp_output_grid(64, 8, 8, 1, false), the row split", Layout::amp_output_grid(64, 8, 8, 1, false)},
      {"amp_output_grid(64, 8, 8, 1, true), the row split", Layout::amp_output_grid(64, 8, 8, 1, true)},
      {"amp_output_grid(64, 64, 8, 8, false)", Layout::amp_output_grid(64, 64, 8, 8, false)},
      {"amp_output_grid(128, 16, 4, 4, true)", Layout::amp_output_grid(128, 16, 4, 4, true)},
      {"amp_output_grid(64, 4, 1, 4, false)", Layout::amp_output_grid(64, 4, 1, 4, false)},
      {"amp_output_grid(64, 16, 8, 1, true)", Layout::amp_output_grid(64, 16, 8, 1, true)},
      {"amp_left_result_grid(64, 8, 8, 1, false), the row split", Layout::amp_left_result_grid(64, 8, 8, 1, false)},
      {"amp_left_result_grid(32, 8, 2, 4, true)", Layout::amp_left_result_grid(32, 8, 2, 4, true)},
      {"amp_left_result_grid(64, 16, 4, 4, false)", Layout::amp_left_result_grid(64, 16, 4, 4, false)},
      {"amp_transposed_output_grid(64, 8, 2, 4, false)", Layout::amp_transposed_output_grid(64, 8, 2, 4, false)},
      {"amp_transposed_output_grid(128, 8, 4, 2, true)", Layout::amp_transposed_output_grid(128, 8, 4, 2, true)},
      {"amp_transposed_left_result_grid(64, 8, 2, 4, false)",
       Layout::amp_transposed_left_result_grid(64, 8, 2, 4, false)},
      {"amp_transposed_left_result_grid(64, 16, 4, 4, true)",
       Layout::amp_transposed_left_result_grid(64, 16, 4, 4, true)},
      {"amp_left_parallel_grid(64, 16, 2, 4, 2)", Layout::amp_left_parallel_grid(64, 16, 2, 4, 2)},
      {"amp_left_parallel_grid(128, 8, 8, 1, 1)", Layout::amp_left_parallel_grid(128, 8, 8, 1, 1)},
      {"amp_transposed_left_parallel_grid(64, 16, 2, 4, 2)",
       Layout::amp_transposed_left_parallel_grid(64, 16, 2, 4, 2)},
      {"amp_transposed_left_parallel_grid(32, 4, 1, 2, 2)", Layout::amp_transposed_left_parallel_grid(32, 4, 1, 2, 2)},
      {"block_major_matrix_storage(64, 16, 2, 4, 1, Vexa21Standard)",
       Layout::block_major_matrix_storage(64, 16, 2, 4, 1, standard)},
      {"block_major_matrix_storage(32, 64, 4, 2, 2, Vexa21Interleaved)",
       Layout::block_major_matrix_storage(32, 64, 4, 2, 2, interleaved)},
      {"block_major_matrix_storage(64, 16, 300, 300, 1, Vexa21Standard), tile count 0",
       Layout::block_major_matrix_storage(64, 16, 300, 300, 1, standard)},
      {"transposed_block_major_matrix_storage(64, 16, 2, 4, 1, Vexa21Interleaved)",
       Layout::transposed_block_major_matrix_storage(64, 16, 2, 4, 1, interleaved)},
      {"transposed_block_major_matrix_storage(16, 32, 1, 8, 2, Vexa21Standard)",
       Layout::transposed_block_major_matrix_storage(16, 32, 1, 8, 2, standard)},
  };
  for (const NamedCase& c : cases) {
    // Each failure inside the loop is reported together with the call that built the layout.
    SCOPED_TRACE(c.built);
    const std::optional<std::string> name = notation::named_layout(c.layout);
    // Every layout built by a named constructor must have a name; ASSERT stops the case before
    // *name is read.
    ASSERT_TRUE(name.has_value());
    // The name must parse as a constructor call and give back a layout equal to the original.
    const auto read = request::parse_layout_call(*name);
    ASSERT_TRUE(read.has_value()) << *name << ": " << read.error();
    EXPECT_EQ(*read, c.layout) << *name;
    // For a named layout, the general notation prints exactly the name.
    EXPECT_EQ(notation::layout(c.layout), *name);
  }
}

TEST(NamedLayout, PlainCallsAreNamedAsWritten) {
  const std::vector<std::pair<Layout, std::string>> cases{
      {Layout::row_sharded(64), "row_sharded(64)"},
      {Layout::attention_key(2, 4), "attention_key(2, 4)"},
      {Layout::attention_output(2, 4), "attention_output(2, 4)"},
      {Layout::amp_output_grid(64, 8, 8, 1, false), "amp_output_grid(64, 8, 8, 1, false)"},
      {Layout::amp_output_grid(64, 64, 8, 8, false), "amp_output_grid(64, 64, 8, 8, false)"},
      {Layout::transposed_block_major_matrix_storage(16, 32, 1, 8, 2, MemoryClass::Vexa21Standard),
       "transposed_block_major_matrix_storage(16, 32, 1, 8, 2, Vexa21Standard)"},
  };
  for (const auto& [built, name] : cases) {
    // named_layout returns an optional, and equality with a plain string holds only when it has a
    // value equal to that string.
    EXPECT_EQ(notation::named_layout(built), name);
  }
}

TEST(Notation, TypeIsShapePrecisionAndNamedLayout) {
  const layout::TensorType type{TensorShape{{1, 16, 64}}, {Precision::f16(), Layout::row_sharded(8)}};
  // Shape dimensions joined by ×, then the precision, then the layout's name.
  EXPECT_EQ(notation::type(type), "1×16×64 F16 row_sharded(8)");
}

// ---------------------------------------------------------------------------
// Layouts no constructor builds

AxisTiling cut(TensorAxis axis, std::uint16_t parts, std::optional<std::uint16_t> stride = std::nullopt) {
  // An axis tiling with only the part count and an optional explicit stride set; every other field
  // keeps its default.
  return AxisTiling{.axis = axis, .parts = parts, .tile_stride = stride};
}

AxisTiling padded(TensorAxis axis, std::uint16_t parts, std::uint32_t multiple) {
  // Panel and padding multiple are both set to `multiple`, with padding switched on.
  return AxisTiling{
      .axis = axis, .parts = parts, .panel = multiple, .padding_multiple = multiple, .padding = AxisPadding::Padded};
}

Layout made(ElementOrder order, std::vector<AxisTiling> axes, std::uint16_t tiles, std::uint16_t replication,
            MemoryClass memory = MemoryClass::Vexa21Standard) {
  // A layout from an order, axis tilings, tile count and replication, in standard memory unless
  // another class is given.
  return Layout{.order = order,
                .tiling = TensorTiling{.axes = std::move(axes), .tile_count = tiles, .replication = replication},
                .memory_class = memory};
}

TEST(Notation, AnUnnamedLayoutShowsItsOrderAndTiling) {
  // Trailing axes print as T and their index, leading axes as L, e.g. T2/8 for trailing(2) cut
  // into 8 parts.
  const auto t1 = TensorAxis::trailing(1);
  const auto t2 = TensorAxis::trailing(2);
  const auto rows = ElementOrder::row_major();
  // "on N tiles" appears in each case where the tile count differs from the product of the parts
  // and the replication: T2/4 with replication 1 makes 4, so 8 tiles prints "on 8 tiles", while
  // T2/8 · T1/2 with replication 4 makes 64 and prints nothing extra.
  const std::vector<std::pair<Layout, std::string>> cases{
      // row_sharded(8) but in interleaved memory
      {made(rows, {cut(t2, 8)}, 8, 1, MemoryClass::Vexa21Interleaved), "row-major T2/8 interleaved"},
      {made(rows, {cut(t2, 8), padded(t1, 2, 64)}, 64, 4), "row-major T2/8 · T1/2 pad64 · ×4 repl"},
      {made(rows, {cut(t2, 4), padded(t1, 1, 64)}, 4, 1), "row-major T2/4 · T1 pad64"},
      // explicit strides equal to the implied ones (2 = replication, 8 = 2 × 4) are not shown
      {made(rows, {cut(t2, 4, 2), cut(t1, 2, 8)}, 16, 2), "row-major T2/4 · T1/2 · ×2 repl"},
      {made(rows, {cut(t2, 4, 2), cut(t1, 2, 1)}, 8, 1), "row-major T2/4 stride2 · T1/2 stride1"},
      {made(rows, {}, 1, 1), "row-major whole"},
      {made(rows, {}, 4, 4), "row-major whole · ×4 repl"},
      {made(rows, {}, 8, 1), "row-major whole · on 8 tiles"},
      {made(rows, {cut(t2, 4)}, 8, 1), "row-major T2/4 · on 8 tiles"},
      {made(rows, {cut(t2, 4)}, 16, 2), "row-major T2/4 · ×2 repl · on 16 tiles"},
      {made(rows, {cut(TensorAxis::leading(0), 2)}, 2, 1), "row-major L0/2"},
      // block_major_matrix_storage(64, 16, 2, 1, 1, Vexa21Standard) but without the column tiling's explicit stride 1
      {made(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), {padded(t1, 2, 16), padded(t2, 1, 64)}, 2, 1),
       "blocks 64×16 T1/2 pad16 · T2 pad64"},
      {made(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16)), {}, 1, 1,
            MemoryClass::Vexa21Interleaved),
       "blocks 32×16 transposed whole interleaved"},
      {made(ElementOrder::amp(AmpOrder::Output),
            {AxisTiling{.axis = t1,
                        .parts = 4,
                        .groups = 2,
                        .panel = 16,
                        .padding_multiple = 64,
                        .shard_alignment = 8,
                        .padding = AxisPadding::Padded}},
            4, 1, MemoryClass::Vexa21Interleaved),
       "AMP Output T1/4 pad64 panel16 g2 align8 interleaved"},
  };
  // With replication 1, the implied strides are 1 for T2 and 4 for T1, so the explicit 2 and 1 of
  // the fifth case both differ and are both printed; none of these layouts may have a name.
  for (const auto& [unnamed, text] : cases) {
    EXPECT_EQ(notation::named_layout(unnamed), std::nullopt) << text;
    EXPECT_EQ(notation::layout(unnamed), text);
  }
  // The same tiling with the explicit stride the constructor sets is named.
  Layout storage = made(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), {padded(t1, 2, 16), padded(t2, 1, 64)},
                        2, 1);
  // Adding the stride of 1 that the constructor sets makes this layout equal to the named one, and
  // then it gets its name.
  storage.tiling.axes[0].tile_stride = 1;
  EXPECT_EQ(storage, Layout::block_major_matrix_storage(64, 16, 2, 1, 1, MemoryClass::Vexa21Standard));
  EXPECT_TRUE(notation::named_layout(storage).has_value());
}

// ---------------------------------------------------------------------------
// Precisions, orders, shapes, plans, conversions, assumptions

TEST(Notation, PrecisionOrderAndShape) {
  // A precision prints in upper case; f8f143 without an argument prints bare, while -4 and 3 print
  // in parentheses with their sign.
  EXPECT_EQ(notation::precision(Precision::f16()), "F16");
  EXPECT_EQ(notation::precision(Precision::f32()), "F32");
  EXPECT_EQ(notation::precision(Precision::f8f143()), "F8F143");
  EXPECT_EQ(notation::precision(Precision::f8f143(-4)), "F8F143(-4)");
  EXPECT_EQ(notation::precision(Precision::f8f143(3)), "F8F143(3)");

  EXPECT_EQ(notation::order(ElementOrder::row_major()), "row-major");
  EXPECT_EQ(notation::order(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))), "blocks 64×16");
  EXPECT_EQ(notation::order(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16))),
            "blocks 32×16 transposed");
  EXPECT_EQ(notation::order(ElementOrder::amp(AmpOrder::Left)), "AMP Left");
  EXPECT_EQ(notation::order(ElementOrder::amp(AmpOrder::TransposedLeft)), "AMP TransposedLeft");
  EXPECT_EQ(notation::order(ElementOrder::amp(AmpOrder::TransposedRight)), "AMP TransposedRight");
  EXPECT_EQ(notation::order(ElementOrder::amp(AmpOrder::Output)), "AMP Output");
  EXPECT_EQ(notation::order(ElementOrder::amp(AmpOrder::TransposedOutput)), "AMP TransposedOutput");

  // A shape without dimensions prints as "scalar", and a zero dimension is printed as it is.
  EXPECT_EQ(notation::shape(TensorShape{}), "scalar");
  EXPECT_EQ(notation::shape(TensorShape{{7}}), "7");
  EXPECT_EQ(notation::shape(TensorShape{{0, 3}}), "0×3");
  EXPECT_EQ(notation::shape(TensorShape{{1, 16, 64}}), "1×16×64");
}

// A product plan: chunk, block, distribution and orientation, then the operator's options and precisions.
operators::OperatorPlan product(std::uint32_t chunk, std::uint32_t block,
                                std::optional<operators::GemmDistribution> distribution,
                                operators::GemmOrientation orientation, graph::GemmOptions options,
                                Precision multiply = Precision::f16(),
                                operators::AccumulationPrecision accumulate = operators::AccumulationPrecision::F32) {
  // A Gemm dispatch with the given chunk, block, distribution and orientation, paired with a
  // MidOperator::Gemm carrying the transpose options and both precisions.
  operators::OperatorDispatch::Gemm gemm;
  gemm.inner_chunk = chunk;
  gemm.output_column_block = block;
  gemm.distribution = distribution;
  gemm.orientation = orientation;
  operators::OperatorPlan plan;
  plan.dispatch = {gemm};
  plan.operator_ = {operators::MidOperator::Gemm{options, multiply, accumulate}};
  return plan;
}

operators::GemmDistribution distribution(std::uint16_t rows, std::uint16_t columns, std::uint16_t inner,
                                         std::uint16_t result_rows, std::uint16_t result_columns,
                                         operators::ReductionStaging staging = operators::ReductionStaging::complete()) {
  // Staging defaults to complete so that cases name it only when they need another one.
  return {.reduction_staging = staging,
          .row_partitions = rows,
          .column_partitions = columns,
          .inner_partitions = inner,
          .result_row_partitions = result_rows,
          .result_column_partitions = result_columns};
}

TEST(Notation, ProductPlans) {
  using operators::GemmOrientation;
  using operators::ReductionStaging;
  const auto normal = GemmOrientation::Normal;
  const graph::GemmOptions plain{};
  // A missing distribution prints grid 1×1×1; "→ R×C" follows only when the result grid differs
  // from rows × columns (8×1 against 2×4), and the staging is printed only with more than one
  // inner partition, so batched 2 over 1×1 inner is dropped while complete over 2 inner is shown.
  const std::vector<std::pair<operators::OperatorPlan, std::string>> cases{
      {product(64, 64, std::nullopt, normal, plain), "gemm normal F16 acc F32 · grid 1×1×1 · chunk 64 · block 64"},
      {product(64, 64, distribution(2, 4, 1, 2, 4), normal, plain),
       "gemm normal F16 acc F32 · grid 2×4×1 · chunk 64 · block 64"},
      // staging only with a split reduction; the result grid only where it differs
      {product(32, 128, distribution(2, 4, 2, 8, 1, ReductionStaging::batched(4)), GemmOrientation::Swapped,
               {.transpose_left = false, .transpose_right = true}, Precision::f8f143(-2),
               operators::AccumulationPrecision::F16),
       "gemm Bᵀ swapped F8F143(-2) acc F16 · grid 2×4×2 → 8×1 · chunk 32 · block 128 · batched 4"},
      {product(64, 64, distribution(1, 1, 4, 1, 1, ReductionStaging::streamed()), normal,
               {.transpose_left = true, .transpose_right = true}),
       "gemm Aᵀ Bᵀ normal F16 acc F32 · grid 1×1×4 · chunk 64 · block 64 · streamed"},
      {product(16, 64, distribution(2, 2, 2, 2, 8), normal, {.transpose_left = true, .transpose_right = false}),
       "gemm Aᵀ normal F16 acc F32 · grid 2×2×2 → 2×8 · chunk 16 · block 64 · complete"},
      {product(64, 64, distribution(4, 1, 1, 4, 1, ReductionStaging::batched(2)), normal, plain),
       "gemm normal F16 acc F32 · grid 4×1×1 · chunk 64 · block 64"},
  };
  for (const auto& [plan, text] : cases) {
    EXPECT_EQ(notation::plan(plan), text);
  }
}

TEST(Notation, KernelPlans) {
  using Spec = operators::TileKernelSpec;
  // Builds a plan with a tile-kernel dispatch for `spec` and the operator `op`, and returns its
  // notation.
  const auto kernel = [](Spec spec, operators::MidOperator op) {
    operators::OperatorPlan plan;
    plan.dispatch = {operators::OperatorDispatch::TileKernel{std::move(spec)}};
    plan.operator_ = std::move(op);
    return notation::plan(plan);
  };
  EXPECT_EQ(kernel({Spec::Gelu{}}, {operators::MidOperator::Gelu{}}), "gelu");
  // The kernel spec, not the operator, decides the text: a Cast spec paired with a Gelu operator
  // prints as a cast.
  EXPECT_EQ(kernel({Spec::Cast{Precision::f16(), Precision::f8f143(-4)}}, {operators::MidOperator::Gelu{}}),
            "cast F16→F8F143(-4)");
  EXPECT_EQ(kernel({Spec::ReduceSum{.partials = 4}}, {operators::MidOperator::Add{}}), "reduce_sum · 4 partials");

  operators::OperatorPlan norm;
  norm.dispatch = {operators::OperatorDispatch::LayerNorm{2}};
  norm.operator_ = {operators::MidOperator::LayerNorm{}};
  // The LayerNorm dispatch's count is printed as partials.
  EXPECT_EQ(notation::plan(norm), "layer_norm in two kernels · 2 partials");
}

TEST(Notation, ConversionsAndAssumptions) {
  using optimistic::TransformKind;
  const layout::TensorType f16{TensorShape{{16, 64}}, {Precision::f16(), Layout::row_sharded(4)}};
  const layout::TensorType f8{TensorShape{{16, 64}}, {Precision::f8f143(), Layout::row_sharded(4)}};
  // Every transform goes from F16 to F8F143, but only the kinds that cast print the two
  // precisions.
  const std::vector<std::pair<TransformKind, std::string>> kinds{
      {TransformKind::Alias, "alias"},
      {TransformKind::Cast, "cast F16→F8F143"},
      {TransformKind::Pack, "pack"},
      {TransformKind::CastAndPack, "cast F16→F8F143 + pack"},
      {TransformKind::Redistribute, "redistribute"},
  };
  for (const auto& [kind, text] : kinds) {
    optimistic::Transform transform;
    transform.from = f16;
    transform.to = f8;
    transform.kind = kind;
    EXPECT_EQ(notation::transform(transform), text);
  }

  using optimistic::Assumption;
  // A missing kernel prints its text after "no kernel: ", unchanged.
  EXPECT_EQ(notation::assumption(Assumption::missing_kernel("F16 Amp(Left) -> F16 RowMajor")),
            "no kernel: F16 Amp(Left) -> F16 RowMajor");
  EXPECT_EQ(notation::assumption(Assumption::missing_equivalence_rule()), "no equivalence rule");
  EXPECT_EQ(notation::assumption(Assumption::conversion_eligibility()), "conversion eligibility");
  EXPECT_EQ(notation::assumption(Assumption::missing_cost_model()), "no cost model");
}

// ---------------------------------------------------------------------------
// Text tables and byte counts

TEST(TextTable, DisplayWidthCountsCharacters) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("gemm"), 4u);
  // Width counts characters, not bytes: × takes more than one byte in UTF-8 but counts as one.
  EXPECT_EQ(display_width("2×4"), 3u);
  EXPECT_EQ(display_width("a · b"), 5u);
  EXPECT_EQ(display_width("Aᵀ→"), 3u);
  EXPECT_EQ(display_width("\xF0\x9F\x98\x80"), 1u);  // one four-byte character
}

TEST(TextTable, ColumnsFitTheirWidestCell) {
  TextTable table({{"name", TextTable::Align::Left},
                   {"cycles", TextTable::Align::Right},
                   {"note", TextTable::Align::Left}});
  table.add({"a×b", "5", "x"});
  table.add({"gemm · grid", "12345", ""});
  // A row with fewer cells than columns leaves the rest empty; as the expected text shows, a row
  // ends after its last non-empty cell with no trailing blanks.
  table.add({"z"});
  // name: 11 characters ("gemm · grid"), cycles: 6 (the heading), note: 4 (the heading)
  EXPECT_EQ(table.str(),
            "name         cycles  note\n"
            "a×b               5  x\n"
            "gemm · grid   12345\n"
            "z\n");
  // The argument indents every line, heading included, by that many blanks.
  EXPECT_EQ(table.str(2),
            "  name         cycles  note\n"
            "  a×b               5  x\n"
            "  gemm · grid   12345\n"
            "  z\n");
}

TEST(TextTable, RightAlignedLastColumnAndWideHeadings) {
  TextTable table({{"step", TextTable::Align::Left}, {"KiB", TextTable::Align::Right}});
  table.add({"→ convert", "1024.0"});
  table.add({"x", "9.5"});
  // A right-aligned heading lines up with the right edge of its column's widest cell: "KiB" sits
  // above the end of "1024.0".
  EXPECT_EQ(table.str(1),
            " step          KiB\n"
            " → convert  1024.0\n"
            " x             9.5\n");
  TextTable empty({{"only", TextTable::Align::Left}});
  // A table with no rows prints only its heading line.
  EXPECT_EQ(empty.str(), "only\n");
}

TEST(TextTable, AWideTableFoldsItsWidestTextColumnsAndNeverItsNumbers) {
  TextTable table({{"#", TextTable::Align::Right},
                   {"plan", TextTable::Align::Left},
                   {"cycles", TextTable::Align::Right},
                   {"note", TextTable::Align::Left}});
  table.add({"1", "gemm normal F16 · grid 2×1×4 → 1×4 · chunk 16", "4386", "no kernel: F16 Amp(Left) -> F16"});
  table.add({"2", "add", "12345678", ""});
  // Natural width: 2 + 1 + 45 + 8 + 31 and three gaps of 2 = 93 characters.
  // At that width the table is as it always was; at 60 the plan (45) narrows
  // to the note's 31, then the two take turns: 21 and 22. Cells break at
  // blanks, the figures stay on the row's first line.
  const std::string natural = table.str(2);
  // Exactly the natural width leaves the table as it is, and one character less must make it fold.
  EXPECT_EQ(table.str(2, 93), natural);
  EXPECT_NE(table.str(2, 92), natural);
  EXPECT_EQ(table.str(2, 60),
            "  #  plan                     cycles  note\n"
            "  1  gemm normal F16 ·          4386  no kernel: F16\n"
            "     grid 2×1×4 → 1×4 ·               Amp(Left) -> F16\n"
            "     chunk 16\n"
            "  2  add                    12345678\n");
  // No text column gets narrower than its heading or 10 characters; a word
  // longer than its column is cut.
  TextTable narrow({{"name", TextTable::Align::Left}, {"cycles", TextTable::Align::Right}});
  narrow.add({"row_sharded(64)", "5"});
  // Even the minimums, 10 for name and 6 for cycles plus a gap of 2, exceed 5 columns, so the
  // columns stay at their minimum and "row_sharded(64)", which has no blank, is cut after 10
  // characters.
  EXPECT_EQ(narrow.str(0, 5),
            "name        cycles\n"
            "row_sharde       5\n"
            "d(64)\n");
}

TEST(FoldLine, BreaksAtBlanksAndHangsTheContinuationUnderTheIndent) {
  const struct {
    std::string_view line;
    std::size_t columns;
    std::size_t hanging;
    std::string folded;
  } cases[] = {
      {"short enough", 12, 2, "short enough"},
      {"one two three four", 9, 2, "one two\n  three\n  four"},
      {"  a fairly long line", 12, 2, "  a fairly\n    long\n    line"},  // 8 columns after the hang
      {"unbreakable-word", 6, 0, "unbrea\nkable-\nword"},
      {"x · y · z", 5, 1, "x · y\n · z"},
      {"", 5, 2, ""},
  };
  for (const auto& c : cases) {
    // The hang is added to each continuation line and counts against `columns`, e.g. "x · y · z"
    // at 5 columns with a hang of 1 breaks after "x · y" and continues as " · z".
    EXPECT_EQ(fold_line(c.line, c.columns, c.hanging), c.folded) << c.line;
  }
  // Each line is folded on its own and the final newline is kept; "short" already fits in 5
  // columns.
  EXPECT_EQ(fold_lines("aa bb cc\nshort\n", 5, 1), "aa bb\n cc\nshort\n");
}

TEST(Kibibytes, RoundsToOneDecimal) {
  // The value is bytes over 1024 rounded to tenths, with halves going up: 256 bytes is exactly
  // 0.25 and prints 0.3; the largest uint64 must come through without overflow and rounds up to
  // 2^54.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0.0 KiB"},
      {50, "0.0 KiB"},     // 0.0488
      {52, "0.1 KiB"},     // 0.0508
      {256, "0.3 KiB"},    // 0.25, half up
      {1023, "1.0 KiB"},   // 0.9990
      {1024, "1.0 KiB"},
      {1075, "1.0 KiB"},   // 1.0498
      {1076, "1.1 KiB"},   // 1.0508
      {1536, "1.5 KiB"},
      {3000, "2.9 KiB"},   // 2.9297
      {10188, "9.9 KiB"},  // 9.9492
      {10189, "10.0 KiB"}, // 9.9502
      {40960, "40.0 KiB"},
      {1024 * 1024 - 1, "1024.0 KiB"},
      {1024 * 1024, "1024.0 KiB"},
      {std::numeric_limits<std::uint64_t>::max(), "18014398509481984.0 KiB"},  // 2^54 - 1/1024
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(kibibytes(bytes), text) << bytes << " bytes";
  }
}

// ---------------------------------------------------------------------------
// Names

// proj = gemm(x, w), act = gelu(proj), sum = add(act, x); w has no name.
struct Problem {
  graph::ComputeGraph graph;
  ValueId x, w, proj, act, sum;
  // Holds names only for x, proj, act and sum, so w exercises the fallback for an unnamed value.
  std::map<ValueId, std::string> names;
};

const Problem& problem() {
  // Built once on first call and shared by the naming and diagnosis tests; the event helpers below
  // look up its operations by position.
  static const Problem built = [] {
    Problem p;
    p.x = p.graph.input("x", false, TensorShape{{1, 16, 128}}).value();
    p.w = p.graph.parameter("w", {128, 128}).value();
    p.proj = p.graph.gemm(p.x, p.w).value();
    p.act = p.graph.gelu(p.proj).value();
    p.sum = p.graph.add(p.act, p.x).value();
    // Both act and sum are outputs, so the output-delivery cases below have two outputs to report
    // on.
    p.graph.set_outputs({p.act, p.sum}).value();
    p.names = {{p.x, "x"}, {p.proj, "proj"}, {p.act, "act"}, {p.sum, "sum"}};
    return p;
  }();
  return built;
}

TEST(Naming, NamesValuesAndOperations) {
  const Problem& p = problem();
  const request::Naming naming(p.graph, p.names);
  EXPECT_EQ(naming.value(p.proj), "proj");
  // An unnamed value prints as "#" followed by its number.
  EXPECT_EQ(naming.value(p.w), "#" + std::to_string(p.w.number));
  const auto& operations = p.graph.operations();
  ASSERT_EQ(operations.size(), 3u);
  // An operation is named after its result, so the gelu, whose result is act, is "act".
  EXPECT_EQ(naming.operation(operations[1].id), "act");
  EXPECT_EQ(naming.kind(operations[0].id), "gemm");
  EXPECT_EQ(naming.kind(operations[2].id), "add");
  // An id that is not in the graph prints as "#77", has the kind "operation", and find returns
  // nullptr.
  EXPECT_EQ(naming.operation(OperationId{77}), "#77");
  EXPECT_EQ(naming.kind(OperationId{77}), "operation");
  EXPECT_EQ(naming.find(OperationId{77}), nullptr);
}

TEST(Escaping, TerminalText) {
  // Control characters print as escapes (\n, \t, \r, \e for ESC, \xNN for the rest and for DEL), a
  // backslash is doubled, and all bytes from 0x80 upwards, even ones that are not valid UTF-8,
  // pass through unchanged.
  EXPECT_EQ(request::terminal_text("plain name"), "plain name");
  EXPECT_EQ(request::terminal_text("a\nb\tc\rd"), "a\\nb\\tc\\rd");
  EXPECT_EQ(request::terminal_text("\x1b[31mred"), "\\e[31mred");
  EXPECT_EQ(request::terminal_text("back\\slash"), "back\\\\slash");
  // The explicit length keeps the leading NUL, which a C string would end at.
  EXPECT_EQ(request::terminal_text(std::string_view("\x00\x01\x1f\x7f", 4)), "\\x00\\x01\\x1f\\x7f");
  EXPECT_EQ(request::terminal_text("naïve 2×4 →"), "naïve 2×4 →");
  EXPECT_EQ(request::terminal_text("\xff\x80 ~"), "\xff\x80 ~");
}

TEST(Escaping, HtmlText) {
  // The five HTML special characters are replaced, an existing entity is escaped again, and
  // backslashes and non-ASCII text are left alone.
  EXPECT_EQ(request::html_text("a & b <c> \"d\" 'e'"), "a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39;");
  EXPECT_EQ(request::html_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(request::html_text("2×4 \\n"), "2×4 \\n");
}

// ---------------------------------------------------------------------------
// Diagnosis of a failed search

namespace trace = optimistic::trace;
using trace::PlanFate;
using trace::PruneSite;

trace::Successor kept() {
  // A successor state that survived into the beam.
  trace::Successor successor;
  successor.kept = true;
  return successor;
}

trace::Successor dropped(std::uint64_t excess) {
  trace::Successor successor;
  // A successor that was dropped, with the number of bytes by which it exceeded the tile memory.
  successor.excess = excess;
  return successor;
}

trace::Event tried(std::size_t position, PlanFate fate, std::vector<trace::Successor> successors = {},
                   std::size_t state = 0) {
  trace::PlanTried event;
  event.operation = position;
  // The id comes from the shared problem graph, so the diagnosis can name the operation through
  // the same Naming.
  event.id = problem().graph.operations()[position].id;
  event.state = state;
  event.fate = fate;
  event.successors = std::move(successors);
  return {std::move(event)};
}

trace::Event exhausted(std::size_t position, std::size_t untried, std::size_t state = 0) {
  // `untried` default plans stand in only for their count, which the diagnosis reports as untried.
  return {trace::BudgetExhausted{.operation = position,
                                 .id = problem().graph.operations()[position].id,
                                 .state = state,
                                 .untried = std::vector<operators::OperatorPlan>(untried)}};
}

trace::Event pruned(PruneSite site, std::size_t in, std::size_t out) {
  // truncated is set whenever fewer states come out of the prune than went in.
  return {trace::Pruned{.site = site, .states_in = in, .states_out = out, .truncated = out < in}};
}

trace::Event delivered(ValueId output, std::vector<trace::Successor> successors, std::size_t state = 0) {
  return {trace::OutputDelivered{.output = output, .state = state, .successors = std::move(successors)}};
}

// The events of a search that got through all three operations.
std::vector<trace::Event> operations_done() {
  // Each operation has its plans priced and kept, and each operation prune keeps both states, so
  // no operation empties the beam.
  return {tried(0, PlanFate::Priced, {kept(), kept()}), pruned(PruneSite::Operation, 2, 2),
          tried(1, PlanFate::Priced, {kept()}),          pruned(PruneSite::Operation, 2, 2),
          tried(2, PlanFate::Priced, {kept()}),          pruned(PruneSite::Operation, 2, 2)};
}

std::vector<trace::Event> then(std::vector<trace::Event> events, const std::vector<trace::Event>& more) {
  // Appends `more` to a copy of `events`, so a shared prefix such as `first` can start several
  // cases.
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

struct DiagnoseCase {
  const char* name;
  std::vector<trace::Event> events;
  std::uint64_t tile_memory;
  Kind kind;
  // The expected failing operation; the test compares ids by their number.
  std::optional<std::size_t> operation;  // position in the graph
  std::optional<ValueId> output;
  // The expected smallest excess over the tile memory among the dropped successors.
  std::optional<std::uint64_t> excess;
  // The expected counts of plans tried and left untried at the failing point.
  std::size_t tried;
  std::size_t untried;
  std::vector<std::string> words;
};

TEST(Diagnose, OneReasonPerKind) {
  const Problem& p = problem();
  // The default tile memory, used by cases that need no memory figure of their own.
  const std::uint64_t whole = mid::vexa21_tile_memory_bytes;
  // The first operation fits two states, with a prune for overflow on the way
  // (which ends no operation).
  const std::vector<trace::Event> first{tried(0, PlanFate::Priced, {kept(), kept(), kept()}),
                                        pruned(PruneSite::Overflow, 3, 2), pruned(PruneSite::Operation, 2, 2)};
  // The operation prune after `first` belongs to position 1, reported as "operation 2 of 3"; in
  // the memory case the closest miss is the smallest of 5000, 3000 and 4000, and 400000 + 3000
  // gives the advised 403000, while the budget case adds the 3 and 2 untried plans of two states
  // to make 5.
  const std::vector<DiagnoseCase> cases{
      {"no plan", then(first, {pruned(PruneSite::Operation, 2, 0)}), whole, Kind::NoPlan, 1, std::nullopt,
       std::nullopt, 0, 0,
       {"operation 'act' (gelu, operation 2 of 3) emptied the beam: ", "no plan in the catalogue matches it"}},
      {"memory",
       then(first, {tried(1, PlanFate::Priced, {dropped(5000), dropped(3000)}, 0),
                    tried(1, PlanFate::InvalidType, {}, 0), tried(1, PlanFate::Priced, {dropped(4000)}, 1),
                    pruned(PruneSite::Operation, 0, 0)}),
       400000, Kind::Memory, 1, std::nullopt, 3000, 3, 0,
       {"operation 'act' (gelu, operation 2 of 3) emptied the beam: ", "every plan failed the tile memory",
        "2 plans priced", "the closest missed by 2.9 KiB (3000 bytes) per tile",
        "against a tile memory of 400000 bytes of which 49152 are reserved",
        "with tile_memory_bytes of at least 403000 that state fits"}},
      {"memory beyond the tile",
       then(first, {tried(1, PlanFate::Priced, {dropped(2048)}), pruned(PruneSite::Operation, 0, 0)}), whole,
       Kind::Memory, 1, std::nullopt, 2048, 1, 0,
       {"1 plan priced", "the closest missed by 2.0 KiB (2048 bytes)",
        "beyond what a tile holds (586960 bytes): more tiles would be needed"}},
      {"no conversion",
       then(first, {tried(1, PlanFate::NoImplementation), tried(1, PlanFate::Priced, {}),
                    tried(1, PlanFate::InvalidType), pruned(PruneSite::Operation, 0, 0)}),
       whole, Kind::NoConversion, 1, std::nullopt, std::nullopt, 3, 0,
       {"operation 'act' (gelu, operation 2 of 3)", "no conversion reached the operand types",
        "1 priced plan"}},
      {"no implementation",
       then(first, {tried(1, PlanFate::InvalidType), tried(1, PlanFate::NoImplementation),
                    tried(1, PlanFate::NoImplementation, {}, 1), pruned(PruneSite::Operation, 0, 0)}),
       whole, Kind::NoImplementation, 1, std::nullopt, std::nullopt, 3, 0,
       {"none of its 3 plans have an implementation"}},
      {"invalid type, some plans left untried",
       then(first, {tried(1, PlanFate::InvalidType), exhausted(1, 2), pruned(PruneSite::Operation, 0, 0)}), whole,
       Kind::InvalidType, 1, std::nullopt, std::nullopt, 1, 2,
       {"each of its 1 plan needs an operand or result type the tiles cannot hold",
        "2 plans were left untried when the expansion budget ran out"}},
      {"budget on the last operation",
       then(first, {tried(1, PlanFate::Priced, {kept()}), pruned(PruneSite::Operation, 1, 1), exhausted(2, 3, 0),
                    exhausted(2, 2, 1), pruned(PruneSite::Operation, 0, 0)}),
       whole, Kind::Budget, 2, std::nullopt, std::nullopt, 0, 5,
       {"operation 'sum' (add, operation 3 of 3) emptied the beam: ",
        "the expansion budget (max_expansions 2048) ran out before any of its 5 plans were tried"}},
      {"output unreachable",
       then(operations_done(), {delivered(p.act, {kept()}, 0), delivered(p.act, {kept()}, 1),
                                pruned(PruneSite::Output, 2, 2), delivered(p.sum, {}, 0), delivered(p.sum, {}, 1),
                                pruned(PruneSite::Output, 0, 0)}),
       whole, Kind::Output, std::nullopt, p.sum, std::nullopt, 0, 0,
       {"output 'sum' could not be delivered in its required format",
        "no conversion path reaches that format from any of the 2 states"}},
      {"output over memory",
       then(operations_done(), {delivered(p.sum, {dropped(9000)}, 0), delivered(p.sum, {dropped(7000), dropped(2560)}, 1),
                                delivered(p.sum, {}, 2), pruned(PruneSite::Output, 0, 0)}),
       400000, Kind::Output, std::nullopt, p.sum, 2560, 0, 0,
       {"output 'sum' could not be delivered in its required format", "every state that reached it was over the tile memory",
        "the closest missed by 2.5 KiB (2560 bytes)", "with tile_memory_bytes of at least 402560 that state fits"}},
      {"nothing emptied the beam",
       then(operations_done(), {delivered(p.act, {kept()}), pruned(PruneSite::Output, 1, 1),
                                delivered(p.sum, {kept()}), pruned(PruneSite::Output, 1, 1)}),
       whole, Kind::Unknown, std::nullopt, std::nullopt, std::nullopt, 0, 0,
       {"the search saw no operation or output that emptied the beam"}},
  };
  const request::Naming naming(p.graph, p.names);
  const auto limits = optimistic::SearchLimits::usual(8);
  for (const DiagnoseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch for each case, so no events carry over between cases.
    FailureWatch watch;
    for (const trace::Event& event : c.events) {
      watch.observe(event);
    }
    mid::PipelineConfig config = mid::PipelineConfig::make(8);
    // The case's tile memory goes into the config, which is where the diagnosis reads the memory
    // figures and the advised size from.
    config.tile_memory_bytes = c.tile_memory;
    const FailureReason reason = diagnose(watch, config, limits, naming);
    // Kinds are compared by their names so that a mismatch prints readably.
    EXPECT_EQ(kind_name(reason.kind), kind_name(c.kind));
    ASSERT_EQ(reason.operation.has_value(), c.operation.has_value());
    if (c.operation) {
      // The case holds a position in the graph, so it is turned into the operation's id number for
      // the comparison.
      EXPECT_EQ(reason.operation->number, p.graph.operations()[*c.operation].id.number);
    }
    EXPECT_EQ(reason.output, c.output);
    EXPECT_EQ(reason.excess, c.excess);
    EXPECT_EQ(reason.tried, c.tried);
    EXPECT_EQ(reason.untried, c.untried);
    for (const std::string& words : c.words) {
      EXPECT_NE(reason.words.find(words), std::string::npos) << "missing \"" << words << "\" in: " << reason.words;
    }
  }
}

// What a failure for want of any plan advises depends on the catalogue and the constraints.
TEST(Diagnose, NoPlanSaysWhatWouldServeTheOperation) {
  const Problem& p = problem();
  const request::Naming naming(p.graph, p.names);
  const auto limits = optimistic::SearchLimits::usual(8);
  // For each operation before `position`, one priced plan is kept through a 1-to-1 prune; then a
  // 1-to-0 prune with no plan tried empties the beam at `position`.
  const auto emptied_at = [](std::size_t position) {
    FailureWatch watch;
    for (std::size_t i = 0; i < position; ++i) {
      watch.observe(tried(i, PlanFate::Priced, {kept()}));
      watch.observe(pruned(PruneSite::Operation, 1, 1));
    }
    watch.observe(pruned(PruneSite::Operation, 1, 0));
    return watch;
  };
  const mid::PipelineConfig full = mid::PipelineConfig::make(8);
  mid::PipelineConfig bare = full;
  // Without operator candidates the catalogue has nothing for any kind, so the advice must say
  // which plan is missing.
  bare.operator_candidates.clear();
  mid::PipelineConfig constrained = full;
  // A constraint on the first operation, the gemm, while the catalogue stays full.
  constrained.gemm_constraints.push_back(mid::GemmPlanConstraint{.source_operation = p.graph.operations()[0].id.number});

  struct Case {
    const char* name;
    // A reference, so each case shares one of the three configs above, which outlive the cases.
    const mid::PipelineConfig& config;
    std::size_t position;
    std::string words;
  };
  const std::vector<Case> cases{
      {"served kind", full, 1,
       "the catalogue has entries for its kind, but plan enumeration made no plan of them for these operand shapes and "
       "types on 8 tiles"},
      {"product without catalogue", bare, 0,
       "the catalogue has no matrix-product plan with transpose_left false and transpose_right false"},
      {"element-wise without catalogue", bare, 2, "the catalogue has no add plan"},
      {"constrained product", constrained, 0, "a matrix-product constraint applies to it and no plan meets it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same emptied beam is diagnosed under different configs, so only the catalogue and the
    // constraints change the advice.
    const FailureReason reason = diagnose(emptied_at(c.position), c.config, limits, naming);
    EXPECT_EQ(kind_name(reason.kind), "no_plan");
    EXPECT_NE(reason.words.find(c.words), std::string::npos) << reason.words;
  }
}

}  // namespace
}  // namespace vexa_codegen::present
