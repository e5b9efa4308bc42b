/*
 * Checks how a layer norm is lowered. layer_norm takes a builder, a plan with a partial count, the
 * data, scale and bias operands, and the output type. It returns the lowered value, or nothing
 * when it refuses. grid and parameter build matching tensors for a given width, so each test can
 * vary the width, the partial count or the operand layouts and then read back the operations the
 * builder appended.
 */
#include "vexa_codegen/mid/implementation/layernorm.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mid/implementation/fixtures.hpp"

namespace vexa_codegen::mid::implementation::layernorm {
namespace {

using namespace fixtures;
using primitive::Primitive;

/// [8, width] over 2 row parts x 2 column parts, the column cut being the
/// split that the partial moments follow.
TensorType grid(std::uint32_t width) {
  // The cut on trailing(2) puts the 8 rows over 2 parts with stride 1. The cut on trailing(1) puts
  // the columns over 2 parts with implicit stride 2, which gives 4 tiles.
  return tensor({8, width}, layout_of(row_major(), {exact_cut(trailing(2), 2), exact_cut(trailing(1), 2)}, 4));
}

/// A scale or bias of `width` elements cut like the rows' columns (stride 2),
/// each half held by both row parts.
TensorType parameter(std::uint32_t width) {
  // The layout_of arguments are tile count 4 and replication 2. With this tiling the parameters
  // already fit a grid output, which is why the gather test adds no move for them.
  return tensor({width}, layout_of(row_major(), {exact_cut_with_stride(leading(0), 2, 2)}, 4, 2));
}

// The output format is taken from the first input, so the plan expects the result tiled like the
// data operand.
OperatorPlan layer_norm_plan(std::uint16_t partials, const std::vector<TensorType>& inputs) {
  std::vector<TensorFormat> formats;
  for (const TensorType& input : inputs) {
    formats.push_back(input.format);
  }
  return plan(OperatorDispatch{OperatorDispatch::LayerNorm{.partials = partials}}, MidOperator{MidOperator::LayerNorm{}},
              formats, inputs[0].format);
}

TEST(LayerNorm, RefusesPartialCountsTheRowCannotSplit) {
  struct Case {
    std::uint16_t partials;
    std::uint32_t width;
    bool lowers;
  };
  // Every listed case agrees with the width having to be a multiple of 4 x partials. With 4
  // partials, 16 = 4 x 4 lowers but 24 does not.
  const Case cases[] = {
      {2, 12, false},  // 12 is not a multiple of 4 x 2
      {2, 16, true},
      {1, 16, false},  // a single partial is no split
      {4, 16, true},
      {4, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p = " << c.partials << ", width " << c.width);
    const std::vector<TensorType> inputs{grid(c.width), parameter(c.width), parameter(c.width)};
    Builder builder = builder_with(inputs);
    // A refusal is checked only through has_value. What the builder holds afterwards is not
    // examined here.
    EXPECT_EQ(layer_norm(builder, layer_norm_plan(c.partials, inputs), inputs, grid(c.width)).has_value(), c.lowers);
  }
}

TEST(LayerNorm, MomentsAreGatheredOverTheRowsTiles) {
  const TensorType output = grid(16);
  const std::vector<TensorType> inputs{output, parameter(16), parameter(16)};
  Builder builder = builder_with(inputs);
  const auto result = layer_norm(builder, layer_norm_plan(2, inputs), inputs, output);
  ASSERT_TRUE(result.has_value());
  const MidProgram& program = builder.program();
  // Every operand already fits: moments, gathering, apply.
  ASSERT_EQ(program.operations.size(), 3U);

  // The moments are f32 of shape [8, 2, 2]. The rows are cut over 2 parts, and the middle axis, 2
  // for 2 partials, is cut like the columns; the last axis is not cut.
  const TensorType moments = tensor(
      {8, 2, 2}, layout_of(row_major(), {exact_cut(leading(0), 2), exact_cut(leading(1), 2)}, 4), Precision::f32());
  EXPECT_EQ(compute_of(program.operations[0]).kernel, TileKernelSpec{TileKernelSpec::LayerNormMoments{}});
  EXPECT_EQ(program.operations[0].inputs, std::vector<MidValueId>{0});
  EXPECT_EQ(builder.type(program.operations[0].outputs[0]), moments);

  TensorType gathered = moments;
  // Gathering drops the middle-axis cut and raises the replication to 2, one copy per column part.
  // Each tile then holds every partial of its rows.
  gathered.format.layout.tiling = TensorTiling{.axes = {exact_cut(leading(0), 2)}, .tile_count = 4, .replication = 2};
  EXPECT_EQ(step(program, 1), (Primitive{Primitive::Rearrange{.mapping = {}, .direct = true}}));
  EXPECT_EQ(builder.type(program.operations[1].outputs[0]), gathered);

  EXPECT_EQ(compute_of(program.operations[2]).kernel,
            (TileKernelSpec{TileKernelSpec::LayerNormApply{.partials = 2}}));
  // Apply reads the data, scale and bias inputs and then the gathered moments, in that order.
  EXPECT_EQ(program.operations[2].inputs, (std::vector<MidValueId>{0, 1, 2, program.operations[1].outputs[0]}));
  EXPECT_EQ(program.operations[2].outputs, std::vector<MidValueId>{*result});
  EXPECT_EQ(builder.type(*result), output);
}

TEST(LayerNorm, OperandsOutsideTheirTilingsMoveFirst) {
  const TensorType output = grid(16);
  const std::vector<TensorType> inputs{tensor({8, 16}, Layout::row_sharded(4)), parameter(16),
                                       tensor({16}, layout_of(row_major(), {}, 1))};
  Builder builder = builder_with(inputs);
  ASSERT_TRUE(layer_norm(builder, layer_norm_plan(2, inputs), inputs, output).has_value());
  const MidProgram& program = builder.program();
  // Two moves come first: the row_sharded(4) data into the grid and the untiled bias into the
  // parameter tiling. Then come moments, gathering and apply; step 2 is the moments compute.
  ASSERT_EQ(program.operations.size(), 5U);
  EXPECT_EQ(builder.type(program.operations[0].outputs[0]), output);
  EXPECT_EQ(builder.type(program.operations[1].outputs[0]), parameter(16));
  EXPECT_TRUE(step(program, 2).is<Primitive::Compute>());
}

TEST(LayerNorm, GatheredReplicationBeyondSixteenBitsIsRefused) {
  // The operands' replication (16384 x 2) still fits; 16384 x 4 copies of the
  // moments do not.
  TensorType output = grid(64);
  output.format.layout.tiling.replication = 16384;
  const std::vector<TensorType> inputs{output, parameter(64), parameter(64)};
  Builder builder = builder_with(inputs);
  // The refusal comes after the operand moves were appended, so a nullopt result can leave steps
  // in the builder.
  EXPECT_EQ(layer_norm(builder, layer_norm_plan(4, inputs), inputs, output), std::nullopt);
  EXPECT_FALSE(steps_of<Primitive::Rearrange>(builder.program()).empty());  // the operands were prepared
}

TEST(LayerNorm, LoweredLayerNormCanBePriced) {
  const std::vector<TensorType> inputs{tensor({8, 16}, Layout::row_sharded(4)), parameter(16), parameter(16)};
  EXPECT_NE(implement(layer_norm_plan(2, inputs), inputs, grid(16)), nullptr);
}

TEST(LayerNormDeathTest, ThreeOperandsAreAnInvariant) {
  const std::vector<TensorType> inputs{grid(16), parameter(16)};
  Builder builder = builder_with(inputs);
  // Only two operands are given, so reading the third one aborts.
  EXPECT_DEATH(static_cast<void>(layer_norm(builder, layer_norm_plan(2, inputs), inputs, grid(16))),
               "index out of bounds: the len is 2 but the index is 2");
}

}  // namespace
}  // namespace vexa_codegen::mid::implementation::layernorm
