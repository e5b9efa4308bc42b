/*
 * Tests for mid-level operator plans, covering four areas. The first is `supports`, which checks
 * arity, alignment, resolution, output aliases and shared-memory groups before it validates. The
 * second is `validate`, for element-wise operators, views, slices, attention and matrix products
 * in both orientations and with distribution. The third is the partial-result tensor that a
 * distributed product derives from its output. The fourth checks that every field of a plan and
 * its parts reaches the hash and the dump. Most tests start from a fixture whose baseline plan
 * passes, apply one edit per table case to a fresh copy, and compare the result with an expected
 * `PlanCheck` or boolean. The helpers above the tests build layouts, requirements and dispatches
 * with fixed defaults so each case states only what it changes.
 */
#include "vexa_codegen/mid/operators.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fields.hpp"
#include "support/tilings.hpp"
#include "vexa_codegen/mid/catalogue.hpp"

namespace vexa_codegen::mid::operators {
namespace {

using graph::TensorShape;
using layout::AmpOrder;
using layout::AxisPadding;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::TensorAxis;
using testing::exact_cut;
using testing::exact_cut_with_stride;
using testing::expect_fields_reach_hash_and_dump;
using testing::padded_panel_cut;
using testing::padded_panel_cut_with_stride;
using testing::trailing;
using testing::wrapped_in;

// Takes the dimension list by value and moves it into the shape, so brace lists such as `shape({1,
// 4, 64})` build a `TensorShape` in one call.
TensorShape shape(std::vector<std::uint32_t> dimensions) { return TensorShape{std::move(dimensions)}; }

// Builds a layout from an element order and a tiling made of the axis cuts, the tile count and the
// replication, plus a memory class. Unless a case overrides them, the memory class is
// `Vexa21Standard` and each tile holds one replica.
Layout make_layout(ElementOrder order, std::vector<AxisTiling> axes, std::uint16_t tile_count,
                   MemoryClass memory = MemoryClass::Vexa21Standard, std::uint16_t replication = 1) {
  // The inner braces aggregate-initialise the tiling as {axes, tile_count, replication}, so the
  // argument order must match that struct's member order.
  return {std::move(order), {std::move(axes), tile_count, replication}, memory};
}

// With no arguments this is an untiled row-major layout on one tile, which the element-wise and
// attention cases use as their plain format.
Layout row_major(std::vector<AxisTiling> axes = {}, std::uint16_t tile_count = 1) {
  return make_layout(ElementOrder::row_major(), std::move(axes), tile_count);
}

// Shorthand that wraps an `AmpOrder` in an element order so table entries stay on one line.
ElementOrder amp(AmpOrder order) { return ElementOrder::amp(order); }
// Block-major order in row_block x 16 blocks. The default 64 is the form the order tests call
// grouped, while `transposed_matrix(48)` is named as having no group.
ElementOrder matrix(std::uint16_t row_block = 64) {
  return ElementOrder::block_major(BlockMajorOrder::matrix(row_block, 16));
}
// Transposed counterpart of `matrix`, with the same default row block. Only the default 64 is
// accepted where the tests demand a grouped block-major result.
ElementOrder transposed_matrix(std::uint16_t row_block = 64) {
  return ElementOrder::block_major(BlockMajorOrder::transposed_matrix(row_block, 16));
}

// Wraps a format in a requirement with alignment 8 (a power of two, which `supports` requires),
// stream panel 0, direct staging and not streamed. Only the layout varies between most callers.
OperandRequirement requirement(Layout layout, Precision precision = Precision::f16(), std::uint32_t alignment = 8) {
  // Field order is format, alignment, stream_panel, staging, streamed, as the hash test names
  // them.
  return {{std::move(precision), std::move(layout)}, alignment, 0, LocalOperandStaging::Direct, false};
}

// Gives a shape exactly the format its requirement asks for, so a mismatch in a case comes only
// from the edit under test.
TensorType type(TensorShape s, const OperandRequirement& r) { return {std::move(s), r.format}; }

// Wraps a tile-kernel spec as a dispatch. The validation tables compare this kind against the
// operator's own kind.
OperatorDispatch tile_kernel(TileKernelSpec kernel) { return {OperatorDispatch::TileKernel{std::move(kernel)}}; }

// ---------------------------------------------------------------------------
// supports: the checks before validation

// An element-wise addition of two [1, 4, 64] operands over two tiles whose
// result may overwrite either operand.
struct AddFixture {
  // Starts default-constructed. The constructor fills storage, dispatch and operator so the
  // baseline passes `supports`.
  OperatorPlan plan;
  // Holds one type per operand requirement. Only the shapes are checked against the plan.
  std::vector<TensorType> inputs;
  // Matches both input shapes, which lets either operand be an alias target.
  TensorShape output = shape({1, 4, 64});

  // Builds the baseline that `ChecksArityAlignmentsAndResolution` confirms as supported before the
  // cases break it one way at a time.
  AddFixture() {
    const OperandRequirement rows = requirement(Layout::row_sharded(2));
    // Both operands and the output share one row-sharded requirement on two tiles, so every alias
    // candidate has the output's format.
    plan.storage.operands = {rows, rows};
    plan.storage.output = rows;
    // Lists both operand positions as candidates for the output to overwrite. An absent list and
    // an empty list behave differently, as `OutputAliasesNeedOneCompatibleOperand` shows.
    plan.storage.output_aliases = std::vector<std::uint16_t>{0, 1};
    // The kernel and the operator must both be Add. Replacing either one alone is what makes
    // `EndsWithValidation` fail.
    plan.dispatch = tile_kernel({TileKernelSpec::Add{}});
    plan.operator_ = {MidOperator::Add{}};
    // Only the shapes of the inputs are read: their formats differ on purpose.
    const TensorFormat other{Precision::f32(), make_layout(amp(AmpOrder::Output), {}, 7)};
    // Both inputs use the fixture's output shape, so the alias shape check passes for either
    // operand.
    inputs = {{output, other}, {output, other}};
  }
};

// `supports` rejects a shape count that differs from the requirement count in either direction. It
// rejects alignments of 12 and of 0 and any shape that cannot be laid out by its requirement's
// layout; the baseline alone passes.
TEST(OperatorPlanSupports, ChecksArityAlignmentsAndResolution) {
  const AddFixture base;
  EXPECT_TRUE(base.plan.supports(base.inputs, base.output));

  struct Case {
    std::string name;
    // Each edit mutates a fresh fixture, so each case breaks exactly one rule.
    std::function<void(AddFixture&)> edit;
  };
  const std::vector<Case> cases{
      {"three shapes for two requirements", [](AddFixture& f) { f.inputs.push_back(f.inputs[0]); }},
      {"one shape for two requirements", [](AddFixture& f) { f.inputs.pop_back(); }},
      {"output alignment not a power of two", [](AddFixture& f) { f.plan.storage.output.alignment = 12; }},
      {"operand alignment zero", [](AddFixture& f) { f.plan.storage.operands[1].alignment = 0; }},
      {"output does not resolve",
       [](AddFixture& f) {
         // The alias list is dropped first so that the rank-1 output fails on resolution alone.
         // With aliases in place, the shape difference would also defeat every alias candidate.
         f.plan.storage.output_aliases.reset();
         // A rank-1 shape of 64 under the two-tile row-sharded layout is expected not to resolve.
         f.output = shape({64});
       }},
      {"operand does not resolve", [](AddFixture& f) { f.inputs[1].shape = shape({64}); }},
  };
  // A new fixture per case keeps edits from accumulating across the table.
  for (const Case& c : cases) {
    AddFixture f;
    c.edit(f);
    EXPECT_FALSE(f.plan.supports(f.inputs, f.output)) << c.name;
  }
}

// Alias rules. A missing list is accepted, but an empty list is rejected, and so is an index at or
// beyond the operand count. The list needs at least one listed operand whose requirement format
// and shape match the output. Making only operand 1 differ while both are listed still passes.
TEST(OperatorPlanSupports, OutputAliasesNeedOneCompatibleOperand) {
  struct Case {
    std::string name;
    std::function<void(AddFixture&)> edit;
    // The expected `supports` result. Unlike the previous test, some cases here are expected to
    // pass.
    bool supported;
  };
  const std::vector<Case> cases{
      {"empty alias list", [](AddFixture& f) { f.plan.storage.output_aliases = std::vector<std::uint16_t>{}; },
       false},
      {"no alias list", [](AddFixture& f) { f.plan.storage.output_aliases.reset(); }, true},
      {"position beyond the operands", [](AddFixture& f) { f.plan.storage.output_aliases = {{2}}; }, false},
      {"operand of another precision",
       [](AddFixture& f) {
         // Operand 1 now requires F32 while the output requires F16, so its format no longer
         // matches the output's.
         f.plan.storage.operands[1].format.precision = Precision::f32();
         // Narrowing the list to operand 1 leaves no compatible candidate. Compare "one of two
         // compatible", where operand 0 still qualifies.
         f.plan.storage.output_aliases = {{1}};
       },
       false},
      {"one of two compatible",
       [](AddFixture& f) { f.plan.storage.operands[1].format.precision = Precision::f32(); }, true},
      {"operand of another shape",
       [](AddFixture& f) {
         // Operand 0's shape of [1, 2, 64] differs from the output's [1, 4, 64], so aliasing it
         // would change the element count.
         f.inputs[0].shape = shape({1, 2, 64});
         // Only the mismatched operand is listed, so no compatible alias remains.
         f.plan.storage.output_aliases = {{0}};
       },
       false},
  };
  for (const Case& c : cases) {
    AddFixture f;
    c.edit(f);
    EXPECT_EQ(f.plan.supports(f.inputs, f.output), c.supported) << c.name;
  }
}

// Each group needs at least two members, with no member twice and every input index below the
// operand count. The "two groups" case shows that the same operand may appear in more than one
// group.
TEST(OperatorPlanSupports, SharedMemoryGroups) {
  using Group = std::vector<MemoryOperand>;
  // The output marker, which each test group below uses as its first member.
  const MemoryOperand out = MemoryOperand::output();
  struct Case {
    std::string name;
    std::vector<Group> groups;
    bool supported;
  };
  const std::vector<Case> cases{
      {"output with operand 1", {{out, MemoryOperand::input(1)}}, true},
      {"two groups", {{out, MemoryOperand::input(0)}, {MemoryOperand::input(0), MemoryOperand::input(1)}}, true},
      {"single member", {{out}}, false},
      {"output twice", {{out, out}}, false},
      {"operand twice", {{MemoryOperand::input(0), MemoryOperand::input(1), MemoryOperand::input(0)}}, false},
      {"operand beyond the operands", {{out, MemoryOperand::input(2)}}, false},
  };
  for (const Case& c : cases) {
    AddFixture f;
    // Replaces the fixture's empty group list wholesale, so each case tests exactly its own
    // groups.
    f.plan.storage.shared_memory = c.groups;
    EXPECT_EQ(f.plan.supports(f.inputs, f.output), c.supported) << c.name;
  }
}

// Every pre-check passes here, so the failure must come from the final `validate` step. The Gelu
// kernel does not match the Add operator.
TEST(OperatorPlanSupports, EndsWithValidation) {
  AddFixture f;
  f.plan.dispatch = tile_kernel({TileKernelSpec::Gelu{}});
  EXPECT_FALSE(f.plan.supports(f.inputs, f.output));
}

// `tensor_types` pairs each input shape with the format required at that position, and the output
// shape with the output requirement's format. Shapes beyond the requirement count are dropped, and
// fewer shapes give fewer types.
TEST(OperatorPlanTensorTypes, PairsShapesWithRequiredFormats) {
  const AddFixture f;
  std::vector<TensorType> inputs = f.inputs;
  // A third shape of [9] has no matching requirement and is expected to be ignored.
  inputs.push_back({shape({9}), inputs[0].format});
  // The output shape [2, 3] is not checked against anything. It is only paired with the output
  // format.
  const auto [operands, result] = f.plan.tensor_types(inputs, shape({2, 3}));
  ASSERT_EQ(operands.size(), 2U);  // the third shape has no requirement
  // The input's own format is replaced by the requirement's. The fixture deliberately gave the
  // inputs another format.
  EXPECT_EQ(operands[1], (TensorType{f.output, f.plan.storage.operands[1].format}));
  EXPECT_EQ(result, (TensorType{shape({2, 3}), f.plan.storage.output.format}));

  // One input for two requirements still succeeds and yields a single operand type.
  const auto [fewer, ignored] = f.plan.tensor_types({f.inputs[0]}, f.output);
  EXPECT_EQ(fewer.size(), 1U);
}

// `alias_compatible(index, operands, shapes, output format, output shape)` holds only when the
// index has both a requirement and a shape. That requirement's format must equal the output
// format, and the shape must equal the output shape.
TEST(AliasCompatible, IndexShapeAndFormat) {
  const OperandRequirement rows = requirement(Layout::row_sharded(2));
  OperandRequirement replicated = rows;
  // Replication is part of the layout, so raising it to 2 makes this format differ from the
  // output's even though the tiling is otherwise equal.
  replicated.format.layout.tiling.replication = 2;
  const std::vector<OperandRequirement> operands{rows, replicated, rows};
  const std::vector<TensorShape> shapes{shape({4, 8}), shape({4, 8})};
  const TensorShape out = shape({4, 8});
  EXPECT_TRUE(alias_compatible(0, operands, shapes, rows.format, out));
  EXPECT_FALSE(alias_compatible(1, operands, shapes, rows.format, out));  // replication differs
  // Three requirements but only two shapes, so index 2 cannot be compared and is rejected.
  EXPECT_FALSE(alias_compatible(2, operands, shapes, rows.format, out));  // no shape for operand 2
  // Operand 0 matches in format, but its [4, 8] shape differs from the output's [4, 9].
  EXPECT_FALSE(alias_compatible(0, operands, shapes, rows.format, shape({4, 9})));
  const std::vector<TensorType> types{{out, replicated.format}};
  // The `TensorType` overload reads only the shape, so operand 0's replicated format does not
  // count against it. The requirement at index 0 is what gets compared.
  EXPECT_TRUE(alias_compatible(0, operands, types, rows.format, out));  // only the shape of a type counts
}

// ---------------------------------------------------------------------------
// validate: element-wise operators, views and slices

struct UnaryCase {
  std::string name;
  MidOperator op;
  OperatorDispatch dispatch;
  std::vector<TensorType> operands;
  TensorType output;
  PlanCheck expected;
};

// Builds a plan whose requirements copy each case type's format, with alignment 8, direct staging
// and no streaming. The operands therefore always meet their requirements, and any mismatch comes
// from the operator, the dispatch or the geometry.
PlanCheck check(const UnaryCase& c) {
  OperatorPlan plan;
  for (const TensorType& operand : c.operands) {
    plan.storage.operands.push_back({operand.format, 8, 0, LocalOperandStaging::Direct, false});
  }
  plan.storage.output = {c.output.format, 8, 0, LocalOperandStaging::Direct, false};
  plan.dispatch = c.dispatch;
  plan.operator_ = c.op;
  // Calls `validate` directly, bypassing the pre-checks that `supports` adds.
  return plan.validate(c.operands, c.output);
}

// Element-wise operators must use the matching kernel and keep one tile count across operands.
// Layer norm may use its kernel or the split dispatch, and views and slices must be aliases. A
// view may change the tile count, but not the total geometry or the precision.
TEST(OperatorPlanValidate, ElementWiseViewsAndSlices) {
  const TensorFormat f16{Precision::f16(), row_major()};
  // An F8 format built with the same row-major layout, so view cases that use it differ from `f16`
  // only in precision.
  const TensorFormat f8{Precision::f8f143(-4), row_major()};
  // Row-sharded on two tiles. Paired with untiled operands it produces the tile-count mismatches.
  const TensorFormat on_two{Precision::f16(), Layout::row_sharded(2)};
  // Three tiles over a dimension of length 2 leave one tile without rows, which the empty-shard
  // cases rely on.
  const TensorFormat on_three{Precision::f16(), Layout::row_sharded(3)};
  const TensorType x{shape({1, 8, 128}), f16};
  const TensorType x2{shape({1, 8, 128}), on_two};
  const MidOperator gelu{MidOperator::Gelu{}};
  const MidOperator add{MidOperator::Add{}};
  const MidOperator norm{MidOperator::LayerNorm{}};
  const MidOperator view{MidOperator::View{{1, 2, 4, false}}};  // [1, 8, 128] -> [1, 2, 512]
  const MidOperator slice{MidOperator::Slice{{2, 0, 64}}};       // [1, 8, 128] -> [1, 8, 64]
  const OperatorDispatch alias{OperatorDispatch::Alias{}};
  // Layer norm split into 4 partials. The table accepts it alongside the plain kernel.
  const OperatorDispatch split_norm{OperatorDispatch::LayerNorm{4}};
  // The generic lambda accepts any spec alternative, such as `Gelu{}` or `Add{}`.
  const auto kernel = [](auto spec) { return tile_kernel({spec}); };

  const std::vector<UnaryCase> cases{
      {"gelu", gelu, kernel(TileKernelSpec::Gelu{}), {x}, x, PlanCheck::Valid},
      {"gelu with another kernel", gelu, kernel(TileKernelSpec::Add{}), {x}, x, PlanCheck::DispatchMismatch},
      {"gelu across tile counts", gelu, kernel(TileKernelSpec::Gelu{}), {x2}, x, PlanCheck::TileCountMismatch},
      {"add", add, kernel(TileKernelSpec::Add{}), {x, x}, x, PlanCheck::Valid},
      {"add with the gelu kernel", add, kernel(TileKernelSpec::Gelu{}), {x, x}, x, PlanCheck::DispatchMismatch},
      {"add across tile counts", add, kernel(TileKernelSpec::Add{}), {x, x2}, x, PlanCheck::TileCountMismatch},
      {"layer norm kernel", norm, kernel(TileKernelSpec::LayerNorm{}), {x, x, x}, x, PlanCheck::Valid},
      {"split layer norm", norm, split_norm, {x, x, x}, x, PlanCheck::Valid},
      {"layer norm as an alias", norm, alias, {x, x, x}, x, PlanCheck::DispatchMismatch},
      {"view", view, alias, {x}, {shape({1, 2, 512}), f16}, PlanCheck::Valid},
      {"view keeps no tile count", view, alias, {x2}, {shape({1, 2, 512}), f16}, PlanCheck::Valid},
      {"view to another shape", view, alias, {x}, {shape({1, 4, 256}), f16}, PlanCheck::GeometryMismatch},
      {"view to another precision", view, alias, {x}, {shape({1, 2, 512}), f8}, PlanCheck::GeometryMismatch},
      {"view with a kernel", view, kernel(TileKernelSpec::Gelu{}), {x}, {shape({1, 2, 512}), f16},
       PlanCheck::DispatchMismatch},
      {"view of two operands", view, alias, {x, x}, {shape({1, 2, 512}), f16}, PlanCheck::WrongArity},
      {"slice", slice, alias, {x}, {shape({1, 8, 64}), f16}, PlanCheck::Valid},
      {"slice of another scale", slice, alias, {{x.shape, {Precision::f8f143(-3), row_major()}}},
       {shape({1, 8, 64}), f8}, PlanCheck::GeometryMismatch},
      // Two rows over three tiles leave one shard empty: fatal for an alias,
      // not looked at for a tile kernel.
      {"alias onto an empty shard", view, alias, {{shape({1, 8, 128}), on_three}}, {shape({1, 2, 512}), on_three},
       PlanCheck::UnresolvedOutput},
      {"alias onto an unresolvable output", view, alias, {x}, {shape({512}), on_two}, PlanCheck::UnresolvedOutput},
      {"kernel onto an empty shard", gelu, kernel(TileKernelSpec::Gelu{}), {{shape({2, 4}), on_three}},
       {shape({2, 4}), on_three}, PlanCheck::Valid},
  };
  // `check` builds a new plan from each row, so rows do not influence one another.
  for (const UnaryCase& c : cases) {
    EXPECT_EQ(check(c), c.expected) << c.name;
  }
}

// Add declares two requirements. Passing three operands gives `WrongArity`, while the same
// operands, two of them, are valid, so the third operand alone causes the failure.
TEST(OperatorPlanValidate, ArityComesFirst) {
  OperatorPlan plan;
  plan.storage.operands = {requirement(row_major()), requirement(row_major())};
  plan.storage.output = requirement(row_major());
  plan.dispatch = tile_kernel({TileKernelSpec::Add{}});
  plan.operator_ = {MidOperator::Add{}};
  const TensorType x{shape({4}), plan.storage.output.format};
  EXPECT_EQ(plan.validate({x, x, x}, x), PlanCheck::WrongArity);
  EXPECT_EQ(plan.validate({x, x}, x), PlanCheck::Valid);
}

// ---------------------------------------------------------------------------
// validate: attention

// Blocked attention over [2, 64, 64] query, key and value on one tile.
struct AttentionFixture {
  // The baseline operator is non-causal, with inverse-square-root scaling and F32 accumulation.
  // The table shows that blocked dispatch rejects causal masking and F16 accumulation.
  MidOperator::FlashAttention op{{false, graph::AttentionScale::inverse_sqrt_query_width()},
                                 AccumulationPrecision::F32};
  // In hash-test order, the fields are: no score grid, no value grid, block 64, output parameter
  // 1, value parameter 1, and the unaligned block flag cleared.
  OperatorDispatch::FlashAttention dispatch{std::nullopt, std::nullopt, 64, 1, 1, false};
  // Query in `Amp(Left)`, key in `Amp(TransposedRight)` and value in 64-row block-major, all
  // untiled on one tile. Any other order for any of them is rejected.
  std::vector<Layout> operands{make_layout(amp(AmpOrder::Left), {}, 1),
                               make_layout(amp(AmpOrder::TransposedRight), {}, 1), make_layout(matrix(), {}, 1)};
  // The output must stay row-major. An AMP order there is a geometry mismatch.
  Layout output = row_major();

  // All three operands and the output share the shape [2, 64, 64]. Each type takes the format of
  // its freshly built requirement.
  [[nodiscard]] PlanCheck check() const {
    OperatorPlan plan;
    std::vector<TensorType> types;
    for (const Layout& layout : operands) {
      plan.storage.operands.push_back(requirement(layout));
      types.push_back(type(shape({2, 64, 64}), plan.storage.operands.back()));
    }
    plan.storage.output = requirement(output);
    plan.dispatch = {dispatch};
    plan.operator_ = {op};
    return plan.validate(types, type(shape({2, 64, 64}), plan.storage.output));
  }
};

// Blocked attention accepts block 64, and accepts block 128 only with `unaligned_block` set. It
// rejects 96 and 0, and rejects zero in either parameter. The output's tiling must match the
// query's, and the key and value must share tiles. Each case edits one field of a fresh fixture.
TEST(OperatorPlanValidate, BlockedAttention) {
  EXPECT_EQ(AttentionFixture{}.check(), PlanCheck::Valid);
  // The key cut along `trailing(3)` into two parts on two tiles, while the value stays on one
  // tile.
  const Layout on_two = make_layout(amp(AmpOrder::TransposedRight), {exact_cut(trailing(3), 2)}, 2);
  struct Case {
    std::string name;
    std::function<void(AttentionFixture&)> edit;
    PlanCheck expected;
  };
  const std::vector<Case> cases{
      {"causal", [](AttentionFixture& f) { f.op.options.causal = true; }, PlanCheck::GeometryMismatch},
      {"F16 accumulation", [](AttentionFixture& f) { f.op.accumulate = AccumulationPrecision::F16; },
       PlanCheck::GeometryMismatch},
      {"block 128 unaligned", [](AttentionFixture& f) {
         // With the sequence length of 64 a block of 128 exceeds it. The table accepts this only
         // when the unaligned flag is also set.
         f.dispatch.block = 128;
         f.dispatch.unaligned_block = true;
       },
       PlanCheck::Valid},
      {"block 128 aligned", [](AttentionFixture& f) { f.dispatch.block = 128; }, PlanCheck::GeometryMismatch},
      {"block 96", [](AttentionFixture& f) {
         // Even with the unaligned flag, 96 is rejected.
         f.dispatch.block = 96;
         f.dispatch.unaligned_block = true;
       },
       PlanCheck::GeometryMismatch},
      {"block 0", [](AttentionFixture& f) {
         f.dispatch.block = 0;
         f.dispatch.unaligned_block = true;
       },
       PlanCheck::GeometryMismatch},
      {"no output parameter", [](AttentionFixture& f) { f.dispatch.output_parameter = 0; },
       PlanCheck::GeometryMismatch},
      {"no value parameter", [](AttentionFixture& f) { f.dispatch.value_parameter = 0; },
       PlanCheck::GeometryMismatch},
      {"query transposed", [](AttentionFixture& f) { f.operands[0].order = amp(AmpOrder::TransposedLeft); },
       PlanCheck::GeometryMismatch},
      {"key as left operand", [](AttentionFixture& f) { f.operands[1].order = amp(AmpOrder::Left); },
       PlanCheck::GeometryMismatch},
      {"value transposed", [](AttentionFixture& f) { f.operands[2].order = transposed_matrix(); },
       PlanCheck::GeometryMismatch},
      {"output in AMP order", [](AttentionFixture& f) { f.output.order = amp(AmpOrder::Left); },
       PlanCheck::GeometryMismatch},
      {"output on other tiles than the query",
       [](AttentionFixture& f) { f.output = row_major({exact_cut(trailing(3), 2)}, 2); }, PlanCheck::GeometryMismatch},
      {"key and value on different tiles", [&](AttentionFixture& f) { f.operands[1] = on_two; },
       PlanCheck::GeometryMismatch},
      {"two operands", [](AttentionFixture& f) { f.operands.pop_back(); }, PlanCheck::WrongArity},
  };
  for (const Case& c : cases) {
    AttentionFixture f;
    c.edit(f);
    EXPECT_EQ(f.check(), c.expected) << c.name;
  }
}

// For the tile-kernel dispatch the attention kernel must repeat the operator's scale, causal flag
// and accumulation exactly. A different kernel kind or an alias dispatch is rejected.
TEST(OperatorPlanValidate, AttentionKernelMustMatchTheOperator) {
  const TensorType x{shape({2, 64, 64}), {Precision::f16(), row_major()}};
  const graph::AttentionScale scale = graph::AttentionScale::inverse_sqrt_query_width();
  // This operator is causal, unlike the blocked-attention fixture, so only the kernel that agrees
  // on all three settings validates.
  const MidOperator op{MidOperator::FlashAttention{{true, scale}, AccumulationPrecision::F32}};
  const auto attention = [](graph::AttentionScale s, bool causal, AccumulationPrecision a) {
    // The spec fields are in the order {scale, causal, accumulate}.
    return tile_kernel({TileKernelSpec::Attention{s, causal, a}});
  };
  const std::vector<UnaryCase> cases{
      {"matching kernel", op, attention(scale, true, AccumulationPrecision::F32), {x, x, x}, x, PlanCheck::Valid},
      {"other scale", op, attention(graph::AttentionScale::value_bits(1), true, AccumulationPrecision::F32),
       {x, x, x}, x, PlanCheck::DispatchMismatch},
      {"not causal", op, attention(scale, false, AccumulationPrecision::F32), {x, x, x}, x,
       PlanCheck::DispatchMismatch},
      {"other accumulation", op, attention(scale, true, AccumulationPrecision::F16), {x, x, x}, x,
       PlanCheck::DispatchMismatch},
      {"other kernel", op, tile_kernel({TileKernelSpec::Add{}}), {x, x, x}, x, PlanCheck::DispatchMismatch},
      {"alias", op, {OperatorDispatch::Alias{}}, {x, x, x}, x, PlanCheck::DispatchMismatch},
  };
  for (const UnaryCase& c : cases) {
    EXPECT_EQ(check(c), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// validate: matrix products

// A product [M, K] x [K, N] -> [M, N] built by `gemm_plan`. The defaults are
// an undistributed F16 product on one tile: activations [8, 128] in
// `Amp(Left)` with K padded to 64, weights [128, 64] in 64 x 16 blocks, the
// result [8, 64] in `Amp(Left)`, chunk 64 and column block 64.
struct GemmFixture {
  Precision multiply = Precision::f16();
  graph::GemmOptions options;
  GemmOrientation orientation = GemmOrientation::Normal;
  std::uint32_t chunk = 64;
  std::uint32_t block = 64;
  std::optional<GemmDistribution> distribution;
  std::vector<TensorShape> shapes{shape({8, 128}), shape({128, 64})};
  TensorShape output_shape = shape({8, 64});
  std::vector<Layout> layouts{
      make_layout(amp(AmpOrder::Left), {exact_cut(trailing(2), 1), padded_panel_cut(trailing(1), 1, 64)}, 1),
      make_layout(matrix(), {padded_panel_cut_with_stride(trailing(1), 1, 64, 1), padded_panel_cut(trailing(2), 1, 64)},
                  1),
  };
  Layout output = make_layout(amp(AmpOrder::Left), {exact_cut(trailing(2), 1), padded_panel_cut(trailing(1), 1, 64)}, 1,
                              MemoryClass::Vexa21Interleaved);

  // Rebuilds the plan from the current fields each time, so edits to options, precision, chunk,
  // block, distribution, orientation or layouts all reach the catalogue builder.
  [[nodiscard]] OperatorPlan plan() const {
    const MidOperator op{MidOperator::Gemm{options, multiply, AccumulationPrecision::F16}};
    const OperatorDispatch dispatch{OperatorDispatch::Gemm{chunk, block, distribution, orientation}};
    // Passes the layouts in the order activations, weights, output.
    return catalogue::gemm_plan(op, {layouts[0], layouts[1], output}, 16, dispatch);
  }

  // Pairs `shapes[i]` with operand requirement i. `shapes` must therefore have at least as many
  // entries as the plan has operands, or the index runs past the end.
  [[nodiscard]] PlanCheck check(const OperatorPlan& p) const {
    std::vector<TensorType> operands;
    for (std::size_t i = 0; i < p.storage.operands.size(); ++i) {
      operands.push_back(type(shapes[i], p.storage.operands[i]));
    }
    // The output type takes `output_shape` and the output requirement's format.
    return p.validate(operands, type(output_shape, p.storage.output));
  }
  // Convenience overload for cases that only edit fields and never touch the built plan.
  [[nodiscard]] PlanCheck check() const { return check(plan()); }
};

struct GemmCase {
  std::string name;
  std::function<void(GemmFixture&)> edit;
  PlanCheck expected;
};

// Each case gets a default fixture, so every edit is measured against the valid baseline.
void expect_cases(const std::vector<GemmCase>& cases) {
  for (const GemmCase& c : cases) {
    GemmFixture f;
    c.edit(f);
    EXPECT_EQ(f.check(), c.expected) << c.name;
  }
}

// The default product validates. A foreign kernel gives `DispatchMismatch`, a third operand gives
// `WrongArity`, and moving only the activations to two tiles gives `TileCountMismatch`.
TEST(GemmValidate, DispatchArityAndTileCounts) {
  EXPECT_EQ(GemmFixture{}.check(), PlanCheck::Valid);
  GemmFixture f;
  OperatorPlan plan = f.plan();
  // Keeps the built storage but swaps in an Add kernel, so only the dispatch kind is wrong.
  plan.dispatch = tile_kernel({TileKernelSpec::Add{}});
  EXPECT_EQ(f.check(plan), PlanCheck::DispatchMismatch);
  // A fresh plan undoes the dispatch swap before the arity case.
  plan = f.plan();
  plan.storage.operands.push_back(plan.storage.operands[1]);
  // A shape is added alongside the extra requirement, so `check` can pair all three operands
  // without indexing past `shapes`.
  f.shapes.push_back(f.shapes[1]);
  EXPECT_EQ(f.check(plan), PlanCheck::WrongArity);

  expect_cases({
      {"activations on two tiles",
       [](GemmFixture& g) {
         // Rows are cut in two across two tiles, while the weights and the result stay on one
         // tile.
         g.layouts[0] =
             make_layout(amp(AmpOrder::Left), {exact_cut(trailing(2), 2), padded_panel_cut(trailing(1), 1, 64)}, 2);
       },
       PlanCheck::TileCountMismatch},
  });
}

// For an F16 product the result may be `Amp(Left)` or the grouped transposed block-major order.
// For F32 it must be `Amp(Output)`, and F8 is accepted in `Amp(Left)`. The activations must be
// `Amp(Left)` and the weights untransposed block-major. Either transpose option is rejected.
TEST(GemmValidate, Orders) {
  expect_cases({
      {"F16 result in Amp(Output)", [](GemmFixture& f) { f.output.order = amp(AmpOrder::Output); },
       PlanCheck::OrderMismatch},
      {"F32 result in Amp(Output)",
       [](GemmFixture& f) {
         f.multiply = Precision::f32();
         f.output.order = amp(AmpOrder::Output);
       },
       PlanCheck::Valid},
      {"F32 result in Amp(Left)", [](GemmFixture& f) { f.multiply = Precision::f32(); }, PlanCheck::OrderMismatch},
      {"F8 result in Amp(Left)", [](GemmFixture& f) { f.multiply = Precision::f8f143(-4); }, PlanCheck::Valid},
      {"block-major result in the weights' orientation", [](GemmFixture& f) { f.output.order = matrix(); },
       PlanCheck::OrderMismatch},
      {"grouped transposed block-major result", [](GemmFixture& f) { f.output.order = transposed_matrix(); },
       PlanCheck::Valid},
      {"transposed block-major result without a group",
       [](GemmFixture& f) { f.output.order = transposed_matrix(48); }, PlanCheck::OrderMismatch},
      {"grouped block-major result of an F32 product",
       [](GemmFixture& f) {
         f.multiply = Precision::f32();
         f.output.order = transposed_matrix();
       },
       PlanCheck::OrderMismatch},
      {"activations block-major", [](GemmFixture& f) { f.layouts[0].order = matrix(); }, PlanCheck::OrderMismatch},
      {"weights transposed", [](GemmFixture& f) { f.layouts[1].order = transposed_matrix(); },
       PlanCheck::OrderMismatch},
      {"transposed left operand", [](GemmFixture& f) { f.options.transpose_left = true; },
       PlanCheck::OrderMismatch},
      {"transposed right operand", [](GemmFixture& f) { f.options.transpose_right = true; },
       PlanCheck::OrderMismatch},
  });
}

// The transposed product: weights [64, 128] in transposed blocks stream
// against activations [128, 8] in `Amp(TransposedLeft)`; the result is [64, 8].
void make_swapped(GemmFixture& f) {
  // The orientation flag alone is not enough. Without the operand orders below, "swapped with
  // normal operand orders" fails with `OrderMismatch`.
  f.orientation = GemmOrientation::Swapped;
  f.shapes = {shape({64, 128}), shape({128, 8})};
  f.output_shape = shape({64, 8});
  // Weights come first in transposed blocks, activations second in `Amp(TransposedLeft)`. Both are
  // untiled on one tile.
  f.layouts = {make_layout(transposed_matrix(), {}, 1), make_layout(amp(AmpOrder::TransposedLeft), {}, 1)};
  // The result mirrors the activations' order and keeps the interleaved memory class of the
  // normal-orientation output.
  f.output = make_layout(amp(AmpOrder::TransposedLeft), {}, 1, MemoryClass::Vexa21Interleaved);
}

// In swapped form an F16 result may be `Amp(TransposedLeft)` or grouped block-major.
// `Amp(TransposedOutput)` is accepted only for F32, and the streamed operand's reduction axis must
// still be whole chunks.
TEST(GemmValidate, SwappedOrientation) {
  expect_cases({
      {"swapped", make_swapped, PlanCheck::Valid},
      {"swapped with a grouped block-major result",
       [](GemmFixture& f) {
         make_swapped(f);
         f.output.order = matrix();
       },
       PlanCheck::Valid},
      {"swapped F16 result in Amp(TransposedOutput)",
       [](GemmFixture& f) {
         make_swapped(f);
         f.output.order = amp(AmpOrder::TransposedOutput);
       },
       PlanCheck::OrderMismatch},
      {"swapped F32 result in Amp(TransposedOutput)",
       [](GemmFixture& f) {
         make_swapped(f);
         f.multiply = Precision::f32();
         f.output.order = amp(AmpOrder::TransposedOutput);
       },
       PlanCheck::Valid},
      {"swapped with normal operand orders", [](GemmFixture& f) { f.orientation = GemmOrientation::Swapped; },
       PlanCheck::OrderMismatch},
      // The streamed operand is operand 1: its second-last axis (128) must be a
      // whole number of chunks.
      {"swapped streamed axis not whole chunks",
       [](GemmFixture& f) {
         make_swapped(f);
         // 128 is not a multiple of 96: one chunk covers 96 and 32 elements are left over.
         f.chunk = 96;
       },
       PlanCheck::GeometryMismatch},
      {"swapped product with 32-row result blocks",
       [](GemmFixture& f) {
         make_swapped(f);
         // Weight rows and result rows both shrink to 32 to match the 32-wide block.
         f.shapes[0] = shape({32, 128});
         f.output_shape = shape({32, 8});
         f.block = 32;
         // The weight rows are padded to 64-row panels even though the block is 32, and this is
         // still accepted.
         f.layouts[0] = make_layout(transposed_matrix(), {padded_panel_cut(trailing(2), 1, 64)}, 1);
         f.output = make_layout(amp(AmpOrder::TransposedLeft), {padded_panel_cut(trailing(2), 1, 32)}, 1);
       },
       PlanCheck::Valid},
  });
}

// The following are rejected: a chunk or block of zero, rank-1 activations, a reduction of 128
// with a chunk of 96, and undistributed result columns wider than the block. Also rejected are
// weight shards narrower than the block, a result narrower than the block, a flattened result axis
// and weights that do not resolve.
TEST(GemmValidate, Geometry) {
  expect_cases({
      {"chunk 0", [](GemmFixture& f) { f.chunk = 0; }, PlanCheck::GeometryMismatch},
      {"block 0", [](GemmFixture& f) { f.block = 0; }, PlanCheck::GeometryMismatch},
      {"activations of rank 1",
       [](GemmFixture& f) {
         f.shapes[0] = shape({128});
         f.layouts[0] = make_layout(amp(AmpOrder::Left), {}, 1);
       },
       PlanCheck::GeometryMismatch},
      {"reduction not whole chunks", [](GemmFixture& f) { f.chunk = 96; }, PlanCheck::GeometryMismatch},
      {"result columns wider than the block",
       [](GemmFixture& f) {
         // N becomes 128 while the block stays 64. Undistributed, the result's columns must not
         // exceed the block.
         f.shapes[1] = shape({128, 128});
         f.output_shape = shape({8, 128});
       },
       PlanCheck::GeometryMismatch},
      {"result columns equal to a wider block",
       [](GemmFixture& f) {
         f.shapes[1] = shape({128, 128});
         f.output_shape = shape({8, 128});
         // A block of 128 equal to N is accepted.
         f.block = 128;
       },
       PlanCheck::Valid},
      {"weight shards narrower than the block",
       [](GemmFixture& f) {
         f.shapes[1] = shape({128, 128});
         f.output_shape = shape({8, 128});
         f.block = 128;
         // Two 64-column shards on two tiles each hold half of the 128-wide block, which is
         // rejected.
         f.layouts[1] = make_layout(
             matrix(), {padded_panel_cut_with_stride(trailing(1), 2, 64, 1), padded_panel_cut(trailing(2), 1, 64)}, 2);
       },
       PlanCheck::GeometryMismatch},
      {"result panels narrower than a block that the result fills",
       [](GemmFixture& f) { f.output.tiling.axes[1] = padded_panel_cut(trailing(1), 1, 32); }, PlanCheck::Valid},
      {"result narrower than a block",
       [](GemmFixture& f) {
         f.output_shape = shape({8, 32});
         f.shapes[1] = shape({128, 32});
         // Now only 32 columns exist against a 64-wide block, so the block is never filled.
         f.output.tiling.axes[1] = padded_panel_cut(trailing(1), 1, 32);
       },
       PlanCheck::GeometryMismatch},
      {"flattened result",
       [](GemmFixture& f) {
         // The result's single axis tiles a flattened view rather than a trailing axis, which the
         // product rejects.
         f.output.tiling.axes = {{TensorAxis::flattened(), 1, 1, 8, 1, 1, AxisPadding::Exact, std::nullopt}};
       },
       PlanCheck::GeometryMismatch},
      {"weights do not resolve", [](GemmFixture& f) { f.shapes[1] = shape({128}); }, PlanCheck::GeometryMismatch},
  });
}

// Empty shards are tolerated unless an operand is replicated or the weights
// are cut along their rows.
TEST(GemmValidate, EmptyShards) {
  // Activations [8, 128] with K cut in three 64-element panels: 128 fills two,
  // so the third shard is empty. The result rows follow the activation tiles.
  const auto split_reduction = [](GemmFixture& f, std::uint16_t replication) {
    // Three K-parts per replica: replication 2 gives 6 tiles, and the result rows are cut over the
    // same count.
    const auto tiles = static_cast<std::uint16_t>(3 * replication);
    f.layouts[0] = make_layout(amp(AmpOrder::Left), {padded_panel_cut(trailing(1), 3, 64)}, tiles,
                               MemoryClass::Vexa21Standard, replication);
    // The result's rows are cut into as many exact parts as the activations use tiles, keeping the
    // tile counts equal.
    f.output =
        make_layout(amp(AmpOrder::Left), {exact_cut(trailing(2), tiles), padded_panel_cut(trailing(1), 1, 64)}, tiles);
  };
  // Weights [128, 64] with K cut in two or three 64-row panels.
  const auto split_weights = [](GemmFixture& f, std::uint16_t parts) {
    // Cuts the 128 weight rows into `parts` panels of 64. Two parts fill exactly, while three
    // leave the last shard empty, which is rejected.
    f.layouts[1] = make_layout(
        matrix(), {padded_panel_cut_with_stride(trailing(1), 1, 64, 1), padded_panel_cut(trailing(2), parts, 64)},
        parts);
  };
  expect_cases({
      {"empty activation shard", [&](GemmFixture& f) { split_reduction(f, 1); }, PlanCheck::Valid},
      {"empty shard of replicated activations", [&](GemmFixture& f) { split_reduction(f, 2); },
       PlanCheck::GeometryMismatch},
      {"empty activation shard with replicated weights",
       [&](GemmFixture& f) {
         split_reduction(f, 1);
         // The weights are replicated over two tiles while the activations still have an empty
         // shard. Replication makes that shard fatal.
         f.layouts[1] = make_layout(
             matrix(), {padded_panel_cut_with_stride(trailing(1), 1, 64, 1), padded_panel_cut(trailing(2), 1, 64)}, 2,
             MemoryClass::Vexa21Standard, 2);
       },
       PlanCheck::GeometryMismatch},
      {"weights cut along full rows", [&](GemmFixture& f) { split_weights(f, 2); }, PlanCheck::Valid},
      {"weights cut with an empty row shard", [&](GemmFixture& f) { split_weights(f, 3); },
       PlanCheck::GeometryMismatch},
  });
}

// A distributed product: activations [64, 256] with K in two parts, weights
// [256, 512] with 8 column shards of 64, and the result [64, 512] on a grid of
// 4 row parts and 8 column parts (32 tiles), 2 inner partitions.
void distribute(GemmFixture& f) {
  // In hash-test order the fields are: complete reduction staging, row partitions 4, column
  // partitions 8, inner partitions 2, result row partitions 1 and result column partitions 1.
  f.distribution = GemmDistribution{ReductionStaging::complete(), 4, 8, 2, 1, 1};
  f.shapes = {shape({64, 256}), shape({256, 512})};
  f.output_shape = shape({64, 512});
  // Activations cut along K (`trailing(1)`) into two parts on two tiles, and weights cut into
  // eight 64-column shards on eight tiles, 512 columns in all.
  f.layouts = {make_layout(amp(AmpOrder::Left), {padded_panel_cut(trailing(1), 2, 64)}, 2),
               make_layout(matrix(), {padded_panel_cut_with_stride(trailing(1), 8, 64, 1)}, 8)};
  // The case names read the second argument as the tile count and the next two as the row and
  // column parts, so this is a 4 x 8 grid on 32 tiles.
  f.output = Layout::amp_left_result_grid(64, 32, 4, 8, false);
}

// The result grid must have exactly as many tiles as row parts times column parts, in the
// distribution's orientation. At least two inner partitions are needed, and at least as many as
// there are result tiles per block. Result rows must be nonzero.
TEST(GemmValidate, Distribution) {
  // Wraps an edit so it runs after `distribute`, letting each case state only its deviation from
  // the distributed baseline.
  const auto with = [](std::function<void(GemmFixture&)> edit) {
    return [edit](GemmFixture& f) {
      distribute(f);
      edit(f);
    };
  };
  // With 2 x 2 result partitions the 4 x 8 grid grows to 8 x 16 on 128 tiles. Each block then
  // spans 4 tiles, which `inner_partitions` must cover.
  const auto spread_result_blocks = [](GemmFixture& f, std::uint16_t inner_partitions) {
    f.distribution->result_row_partitions = 2;
    f.distribution->result_column_partitions = 2;
    f.distribution->inner_partitions = inner_partitions;
    f.output = Layout::amp_left_result_grid(32, 128, 8, 16, false);
  };
  expect_cases({
      {"4 x 8 grid on 32 tiles", distribute, PlanCheck::Valid},
      {"a single inner partition", with([](GemmFixture& f) { f.distribution->inner_partitions = 1; }),
       PlanCheck::GeometryMismatch},
      {"result on 16 tiles", with([](GemmFixture& f) { f.output = Layout::amp_left_result_grid(64, 16, 2, 8, false); }),
       PlanCheck::GeometryMismatch},
      {"result grid 8 x 4", with([](GemmFixture& f) { f.output = Layout::amp_left_result_grid(64, 32, 8, 4, false); }),
       PlanCheck::GeometryMismatch},
      {"no result rows", with([](GemmFixture& f) { f.distribution->result_row_partitions = 0; }),
       PlanCheck::GeometryMismatch},
      // Each result block spread over 2 x 2 tiles: 8 x 16 result parts on 128
      // tiles, and at least 4 inner partitions.
      {"result blocks over 2 x 2 tiles", with([&](GemmFixture& f) { spread_result_blocks(f, 4); }),
       PlanCheck::Valid},
      {"fewer inner partitions than result tiles per block", with([&](GemmFixture& f) { spread_result_blocks(f, 3); }),
       PlanCheck::GeometryMismatch},
      // Distributed, result shards may be wider than the column block; they
      // need only be whole 16-column groups.
      {"result shards wider than the block",
       with([](GemmFixture& f) {
         f.shapes[1] = shape({256, 1024});
         f.output_shape = shape({64, 1024});
         // 1024 columns over 8 shards gives 128 per shard, twice the 64-column block and a whole
         // number of 16-column groups.
         f.layouts[1] = make_layout(matrix(), {padded_panel_cut_with_stride(trailing(1), 8, 128, 1)}, 8);
         f.output = Layout::amp_left_result_grid(128, 32, 4, 8, false);
       }),
       PlanCheck::Valid},
      // Distributed, the weights need one column shard as wide as the block,
      // not all: here 448 columns fill seven of eight 64-column shards.
      {"weights with an empty column shard",
       with([](GemmFixture& f) {
         f.shapes[1] = shape({256, 448});
         f.output_shape = shape({64, 448});
         f.output = Layout::amp_left_result_grid(16, 32, 4, 8, false);
       }),
       PlanCheck::Valid},
      {"result shards not whole 16-column groups",
       with([](GemmFixture& f) {
         f.shapes[1] = shape({256, 576});
         f.output_shape = shape({64, 576});
         // 576 columns over 8 shards gives 72 each. 72 is four 16-column groups plus 8, so the
         // shard is not whole groups.
         f.layouts[1] = make_layout(matrix(), {padded_panel_cut_with_stride(trailing(1), 8, 72, 1)}, 8);
         f.output = Layout::amp_left_result_grid(72, 32, 4, 8, false);
       }),
       PlanCheck::GeometryMismatch},
  });
}

// ---------------------------------------------------------------------------
// gemm_partial_tensor

OperatorDispatch distributed(std::uint16_t rows, std::uint16_t columns, GemmOrientation orientation,
                             std::uint32_t block = 64) {
  return {OperatorDispatch::Gemm{64, block, GemmDistribution{ReductionStaging::complete(), rows, columns, 2, 1, 1},
                                 orientation}};
}

// Without a distribution, or for a dispatch that is not a product at all, the partial tensor is
// the output unchanged.
TEST(GemmPartialTensor, CopiesTheOutputWithoutDistribution) {
  const TensorType output{shape({64, 512}), {Precision::f16(), Layout::amp_left_result_grid(64, 32, 4, 8, false)}};
  const OperatorDispatch local{OperatorDispatch::Gemm{64, 64, std::nullopt, GemmOrientation::Normal}};
  EXPECT_EQ(local.gemm_partial_tensor(output), output);
  EXPECT_EQ(tile_kernel({TileKernelSpec::Add{}}).gemm_partial_tensor(output), output);
}

// For a normal 4 x 8 grid the partial keeps the result's shape, precision and `Amp(Left)` order
// but moves to interleaved memory on 4 * 8 = 32 tiles. Its column axis copies the result's 32-wide
// panels. The padding multiple of 128 and the shard alignment of 16 carry over because the result
// has 8 column parts, the same as the grid.
TEST(GemmPartialTensor, NormalGridTakesTheResultColumnPadding) {
  // The result's column tiling: 8 parts of 32-element panels padded to 128,
  // shards aligned to 16.
  AxisTiling columns = padded_panel_cut(trailing(1), 8, 32);
  columns.padding_multiple = 128;
  columns.shard_alignment = 16;
  const TensorType output{
      shape({64, 512}), {Precision::f16(), make_layout(amp(AmpOrder::Left), {columns, exact_cut(trailing(2), 4)}, 32)}};
  const TensorType partial = distributed(4, 8, GemmOrientation::Normal).gemm_partial_tensor(output);
  EXPECT_EQ(partial.shape, output.shape);
  EXPECT_EQ(partial.format.precision, Precision::f16());
  const Layout& layout = partial.format.layout;
  EXPECT_EQ(layout.order, amp(AmpOrder::Left));
  EXPECT_EQ(layout.memory_class, MemoryClass::Vexa21Interleaved);
  EXPECT_EQ(layout.tiling.tile_count, 32);
  ASSERT_EQ(layout.tiling.axes.size(), 2U);
  AxisTiling expected_columns = padded_panel_cut_with_stride(trailing(1), 8, 32, 1);
  expected_columns.padding_multiple = 128;
  expected_columns.shard_alignment = 16;
  EXPECT_EQ(layout.tiling.axes[0], expected_columns);
  // Rows in 4 exact parts with stride 8, where 8 is the number of column partitions.
  EXPECT_EQ(layout.tiling.axes[1], exact_cut_with_stride(trailing(2), 4, 8));

  // With another number of column parts the alignment is not taken over.
  TensorType four_columns = output;
  // The result now has 4 column parts, against the grid's 8.
  four_columns.format.layout.tiling.axes[0].parts = 4;
  const Layout grid = distributed(4, 8, GemmOrientation::Normal).gemm_partial_tensor(four_columns).format.layout;
  // The panel width of 32 is still taken from the result even though the alignment is not.
  EXPECT_EQ(grid.tiling.axes[0].panel, 32U);
  // The alignment falls back to 1 because the part counts differ.
  EXPECT_EQ(grid.tiling.axes[0].shard_alignment, 1U);
}

// The partial keeps `Amp(Left)`, `Amp(Output)` and the grouped transposed block-major order.
// Row-major results and ungrouped block-major results become `Amp(Output)`.
TEST(GemmPartialTensor, NormalGridOrderFollowsTheResult) {
  const auto order_for = [](ElementOrder result_order) {
    const TensorType output{shape({64, 512}), {Precision::f16(), make_layout(result_order, {}, 32)}};
    return distributed(4, 8, GemmOrientation::Normal).gemm_partial_tensor(output).format.layout.order;
  };
  EXPECT_EQ(order_for(amp(AmpOrder::Left)), amp(AmpOrder::Left));
  EXPECT_EQ(order_for(amp(AmpOrder::Output)), amp(AmpOrder::Output));
  EXPECT_EQ(order_for(row_major().order), amp(AmpOrder::Output));
  EXPECT_EQ(order_for(transposed_matrix()), transposed_matrix());     // grouped block-major order is kept
  EXPECT_EQ(order_for(transposed_matrix(48)), amp(AmpOrder::Output));  // no output group
}

TEST(GemmPartialTensor, SwappedGridPutsRowPartsOnTheLastAxis) {
  // Result [512, 64]: the block-padded axis is the second-last.
  AxisTiling rows = padded_panel_cut(trailing(2), 4, 128);
  const TensorType output{
      shape({512, 64}),
      {Precision::f32(), make_layout(amp(AmpOrder::TransposedOutput), {rows, exact_cut(trailing(1), 2)}, 8)}};
  // The swapped grid has 2 row partitions and 4 column partitions, so the partial spans 2 * 4 = 8
  // tiles.
  const Layout layout = distributed(2, 4, GemmOrientation::Swapped).gemm_partial_tensor(output).format.layout;
  EXPECT_EQ(layout.order, amp(AmpOrder::TransposedOutput));
  EXPECT_EQ(layout.tiling.tile_count, 8);
  ASSERT_EQ(layout.tiling.axes.size(), 2U);
  // Cp = 4 block-padded parts on Trailing(2), with the result's 128 panels;
  // Rp = 2 parts on Trailing(1).
  EXPECT_EQ(layout.tiling.axes[0], padded_panel_cut_with_stride(trailing(2), 4, 128, 1));
  // The row parts go on the last axis with stride 4, where 4 is the number of column partitions.
  EXPECT_EQ(layout.tiling.axes[1], exact_cut_with_stride(trailing(1), 2, 4));

  // A copy whose order is changed to `Amp(TransposedLeft)` checks that this swapped order is also
  // kept.
  TensorType left = output;
  left.format.layout.order = amp(AmpOrder::TransposedLeft);
  EXPECT_EQ(distributed(2, 4, GemmOrientation::Swapped).gemm_partial_tensor(left).format.layout.order,
            amp(AmpOrder::TransposedLeft));
}

// 256 * 256 = 65536 tiles exceeds the 16-bit tile count, and the test expects a clamp to 65535
// rather than a wrap to 0.
TEST(GemmPartialTensor, TileCountSaturates) {
  const TensorType output{shape({64, 64}), {Precision::f16(), make_layout(amp(AmpOrder::Left), {}, 1)}};
  const TensorType partial = distributed(256, 256, GemmOrientation::Normal).gemm_partial_tensor(output);
  EXPECT_EQ(partial.format.layout.tiling.tile_count, 65535);
}

// ---------------------------------------------------------------------------
// Plans and their parts key the cost-model caches: every field must reach the
// hash, and the dump that reports them. A field added to one of these structs
// makes its table stop compiling (see support/fields.hpp). Tagged variants are
// checked by their alternative, then by the fields of each payload that has some.

TEST(KeyFields, EveryFieldReachesHashAndDump) {
  using graph::AttentionOptions;
  using graph::AttentionScale;
  using graph::AxisSlice;
  using graph::GemmOptions;
  using graph::view::AxisFactorView;
  using K = TileKernelSpec;
  using D = OperatorDispatch;
  // Shared accumulation value, so attention and product payloads start from the same setting.
  const auto f32 = AccumulationPrecision::F32;

  // First the variant's alternative: switching from batched to complete staging must change the
  // hash and the dump.
  expect_fields_reach_hash_and_dump(ReductionStaging::batched(4),
                                    {{"value", [](auto& r) { r = ReductionStaging::complete(); }}});
  // Then the batched payload's count, checked through the enclosing variant.
  expect_fields_reach_hash_and_dump(ReductionStaging::Batched{4}, wrapped_in<ReductionStaging>,
                                    {{"count", [](auto& b) { b.count = 2; }}});

  // Starts with the right operand transposed, so flipping `transpose_left` moves `options` to a
  // distinct value.
  const MidOperator::Gemm gemm{GemmOptions{false, true}, Precision::f16(), f32};
  // The alternative check switches the operator from Gemm to Gelu.
  expect_fields_reach_hash_and_dump(MidOperator{gemm}, {{"value", [](auto& o) { o.value = MidOperator::Gelu{}; }}});
  expect_fields_reach_hash_and_dump(gemm, wrapped_in<MidOperator>,
                                    {{"options", [](auto& g) { g.options.transpose_left = true; }},
                                     {"multiply", [](auto& g) { g.multiply = Precision::f32(); }},
                                     {"accumulate", [](auto& g) { g.accumulate = AccumulationPrecision::F16; }}});
  // The view fields are {1, 2, 4, false}, so setting `factor` to 2 changes it from its starting
  // value of 4.
  expect_fields_reach_hash_and_dump(MidOperator::View{AxisFactorView{1, 2, 4, false}}, wrapped_in<MidOperator>,
                                    {{"view", [](auto& v) { v.view.factor = 2; }}});
  // The slice length goes from 4 to 8.
  expect_fields_reach_hash_and_dump(MidOperator::Slice{AxisSlice{1, 0, 4}}, wrapped_in<MidOperator>,
                                    {{"slice", [](auto& v) { v.slice.length = 8; }}});
  expect_fields_reach_hash_and_dump(
      MidOperator::FlashAttention{AttentionOptions{true, AttentionScale::inverse_sqrt_query_width()}, f32},
      wrapped_in<MidOperator>,
      {{"options", [](auto& a) { a.options.causal = false; }},
       {"accumulate", [](auto& a) { a.accumulate = AccumulationPrecision::F16; }}});

  // Every partition count starts distinct, from 2 to 6, and each edit sets one field to 7, so no
  // edit reproduces another field's value.
  expect_fields_reach_hash_and_dump(
      GemmDistribution{ReductionStaging::batched(2), 2, 3, 4, 5, 6},
      {{"reduction_staging", [](auto& d) { d.reduction_staging = ReductionStaging::streamed(); }},
       {"row_partitions", [](auto& d) { d.row_partitions = 7; }},
       {"column_partitions", [](auto& d) { d.column_partitions = 7; }},
       {"inner_partitions", [](auto& d) { d.inner_partitions = 7; }},
       {"result_row_partitions", [](auto& d) { d.result_row_partitions = 7; }},
       {"result_column_partitions", [](auto& d) { d.result_column_partitions = 7; }}});
  expect_fields_reach_hash_and_dump(ProductGrid{2, 3, 4},
                                    {{"row_partitions", [](auto& g) { g.row_partitions = 7; }},
                                     {"column_partitions", [](auto& g) { g.column_partitions = 7; }},
                                     {"inner_partitions", [](auto& g) { g.inner_partitions = 7; }}});

  // Gelu and Add carry no fields, so only the alternative switch is checked for them.
  expect_fields_reach_hash_and_dump(TileKernelSpec{K::Gelu{}}, {{"value", [](auto& k) { k.value = K::Add{}; }}});
  expect_fields_reach_hash_and_dump(K::FillZero{1, 2, 3}, wrapped_in<TileKernelSpec>,
                                    {{"first", [](auto& k) { k.first = 4; }},
                                     {"second", [](auto& k) { k.second = 4; }},
                                     {"third", [](auto& k) { k.third = 4; }}});
  // Even the `reserved` field must reach the hash, since changing it from 0 to 1 is checked.
  expect_fields_reach_hash_and_dump(K::PackedGemm{64, 16, Precision::f16(), f32, false, 0},
                                    wrapped_in<TileKernelSpec>,
                                    {{"inner_chunk", [](auto& k) { k.inner_chunk = 32; }},
                                     {"output_column_block", [](auto& k) { k.output_column_block = 32; }},
                                     {"multiply", [](auto& k) { k.multiply = Precision::f32(); }},
                                     {"accumulate", [](auto& k) { k.accumulate = AccumulationPrecision::F16; }},
                                     {"add_to_output", [](auto& k) { k.add_to_output = true; }},
                                     {"reserved", [](auto& k) { k.reserved = 1; }}});
  expect_fields_reach_hash_and_dump(K::LayerNormApply{2}, wrapped_in<TileKernelSpec>,
                                    {{"partials", [](auto& k) { k.partials = 3; }}});
  expect_fields_reach_hash_and_dump(K::ReduceSum{2}, wrapped_in<TileKernelSpec>,
                                    {{"partials", [](auto& k) { k.partials = 3; }}});
  expect_fields_reach_hash_and_dump(
      K::Attention{AttentionScale::value_bits(1), false, f32}, wrapped_in<TileKernelSpec>,
      {{"scale", [](auto& k) { k.scale = AttentionScale::inverse_sqrt_query_width(); }},
       {"causal", [](auto& k) { k.causal = true; }},
       {"accumulate", [](auto& k) { k.accumulate = AccumulationPrecision::F16; }}});
  expect_fields_reach_hash_and_dump(K::AttentionStatistics{64, 128, 64}, wrapped_in<TileKernelSpec>,
                                    {{"head_width", [](auto& k) { k.head_width = 32; }},
                                     {"length", [](auto& k) { k.length = 256; }},
                                     {"block", [](auto& k) { k.block = 32; }}});
  expect_fields_reach_hash_and_dump(K::AttentionOutput{1, 2, 64, false, false}, wrapped_in<TileKernelSpec>,
                                    {{"output_parameter", [](auto& k) { k.output_parameter = 3; }},
                                     {"value_parameter", [](auto& k) { k.value_parameter = 4; }},
                                     {"block", [](auto& k) { k.block = 32; }},
                                     {"first_block", [](auto& k) { k.first_block = true; }},
                                     {"last_block", [](auto& k) { k.last_block = true; }}});
  expect_fields_reach_hash_and_dump(K::Cast{Precision::f16(), Precision::f32()}, wrapped_in<TileKernelSpec>,
                                    {{"from", [](auto& k) { k.from = Precision::f8f143(0); }},
                                     {"to", [](auto& k) { k.to = Precision::f8f143(1); }}});
  // Both ends of a relayout are whole layouts. Each edit picks a shard count that neither end
  // starts with.
  expect_fields_reach_hash_and_dump(K::Relayout{Layout::row_sharded(4), Layout::row_sharded(2)},
                                    wrapped_in<TileKernelSpec>,
                                    {{"from", [](auto& k) { k.from = Layout::row_sharded(8); }},
                                     {"to", [](auto& k) { k.to = Layout::row_sharded(1); }}});

  // The dispatch alternative switches from Alias, which has no payload, to the layer-norm split.
  expect_fields_reach_hash_and_dump(OperatorDispatch{D::Alias{}},
                                    {{"value", [](auto& d) { d.value = D::LayerNorm{2}; }}});
  expect_fields_reach_hash_and_dump(D::LayerNorm{2}, wrapped_in<OperatorDispatch>,
                                    {{"partials", [](auto& d) { d.partials = 4; }}});
  // The tile-kernel payload changes through the wrapped spec's alternative.
  expect_fields_reach_hash_and_dump(D::TileKernel{TileKernelSpec{K::Gelu{}}}, wrapped_in<OperatorDispatch>,
                                    {{"kernel", [](auto& d) { d.kernel.value = K::Add{}; }}});
  // The distribution edit goes from `nullopt` to a default-constructed distribution, so being
  // present counts by itself.
  expect_fields_reach_hash_and_dump(D::Gemm{64, 16, std::nullopt, GemmOrientation::Normal},
                                    wrapped_in<OperatorDispatch>,
                                    {{"inner_chunk", [](auto& d) { d.inner_chunk = 32; }},
                                     {"output_column_block", [](auto& d) { d.output_column_block = 32; }},
                                     {"distribution", [](auto& d) { d.distribution = GemmDistribution{}; }},
                                     {"orientation", [](auto& d) { d.orientation = GemmOrientation::Swapped; }}});
  // Each optional grid is moved to the opposite state: the score grid from set to empty, the value
  // grid from empty to set.
  expect_fields_reach_hash_and_dump(D::FlashAttention{ProductGrid{1, 2, 1}, std::nullopt, 64, 1, 2, false},
                                    wrapped_in<OperatorDispatch>,
                                    {{"score_grid", [](auto& d) { d.score_grid = std::nullopt; }},
                                     {"value_grid", [](auto& d) { d.value_grid = ProductGrid{}; }},
                                     {"block", [](auto& d) { d.block = 32; }},
                                     {"output_parameter", [](auto& d) { d.output_parameter = 3; }},
                                     {"value_parameter", [](auto& d) { d.value_parameter = 4; }},
                                     {"unaligned_block", [](auto& d) { d.unaligned_block = true; }}});

  // Switching an input marker to the output marker covers the alternative. The input's index is
  // checked on the next call.
  expect_fields_reach_hash_and_dump(MemoryOperand::input(1), {{"value", [](auto& m) { m = MemoryOperand::output(); }}});
  expect_fields_reach_hash_and_dump(MemoryOperand::Input{1}, wrapped_in<MemoryOperand>,
                                    {{"index", [](auto& m) { m.index = 2; }}});

  // The row-sharded requirement on two tiles is reused for both operands and the output of the
  // storage below.
  const OperandRequirement operand = requirement(Layout::row_sharded(2));
  expect_fields_reach_hash_and_dump(operand,
                                    {{"format", [](auto& r) { r.format.precision = Precision::f32(); }},
                                     {"alignment", [](auto& r) { r.alignment = 16; }},
                                     {"stream_panel", [](auto& r) { r.stream_panel = 64; }},
                                     {"staging", [](auto& r) { r.staging = LocalOperandStaging::MatchRemote; }},
                                     {"streamed", [](auto& r) { r.streamed = true; }}});
  // Fields in order: two operands, the output, one group sharing the output with operand 0, and
  // output aliasing onto operand 0.
  const StorageRequirements storage{{operand, operand},
                                    operand,
                                    {{MemoryOperand::output(), MemoryOperand::input(0)}},
                                    std::vector<std::uint16_t>{0}};
  // Each edit removes or changes one member: dropping an operand, raising the output alignment,
  // clearing the groups or removing the alias list.
  expect_fields_reach_hash_and_dump(storage, {{"operands", [](auto& s) { s.operands.pop_back(); }},
                                              {"output", [](auto& s) { s.output.alignment = 16; }},
                                              {"shared_memory", [](auto& s) { s.shared_memory.clear(); }},
                                              {"output_aliases", [](auto& s) { s.output_aliases = std::nullopt; }}});
  // The storage edit clears only the alias list, showing that a change nested inside the storage
  // still alters the plan's key.
  expect_fields_reach_hash_and_dump(OperatorPlan{storage, tile_kernel({K::Add{}}), MidOperator{MidOperator::Add{}}},
                                    {{"storage", [](auto& p) { p.storage.output_aliases = std::nullopt; }},
                                     {"dispatch", [](auto& p) { p.dispatch.value = D::Alias{}; }},
                                     {"operator_", [](auto& p) { p.operator_.value = MidOperator::Gelu{}; }}});
}

}  // namespace
}  // namespace vexa_codegen::mid::operators
