// Folding runs of identical blocks into repeats, and unfolding them again.
#include "vexa_codegen/model/fold.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"

namespace vexa_codegen::model::fold {
namespace {

using graph::ComputeGraph;
using graph::OperationKind;
using graph::TensorShape;
using graph::ValueId;

// Unwraps a builder result so each step stays one expression, recording a non-fatal failure that
// carries the builder's own error message when the result holds an error.
template <class T>
T ok(std::expected<T, graph::GraphError> result) {
  // The ternary reads error() only when the result holds no value, so a successful step builds an
  // empty message.
  EXPECT_TRUE(result.has_value()) << (result ? "" : graph::message(result.error()));
  return *std::move(result);
}

/// `layers` blocks of gemm then gelu, each with its own [64, 64] weight,
/// declared before any operation; `extra` edits the graph before the outputs
/// are set and returns the outputs.
ComputeGraph chain(int layers, const std::function<std::vector<ValueId>(ComputeGraph&, ValueId)>& extra = nullptr) {
  ComputeGraph graph;
  ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
  std::vector<ValueId> weights;
  // All weights become inputs before the first operation, so the operations form one uninterrupted
  // stretch; the inputs_among_the_operations case below shows that declaring them between
  // operations stops folding.
  for (int layer = 0; layer < layers; ++layer) {
    weights.push_back(ok(graph.input("layer" + std::to_string(layer) + ".w", true, TensorShape{{64, 64}})));
  }
  // Each gemm reads the previous gelu's result, so the blocks read one another; with three layers
  // the six operations gemm, gelu, gemm, gelu, gemm, gelu fold into one run starting at operation
  // 0, two operations a block, three times.
  for (const ValueId weight : weights) {
    x = ok(graph.gelu(ok(graph.gemm(x, weight))));
  }
  // Without `extra` the last gelu result is the only output.
  const std::vector<ValueId> outputs = extra ? extra(graph, x) : std::vector<ValueId>{x};
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(graph.set_outputs(outputs));
  return graph;
}

// Expected outcome of fold_repeats on one built graph; the last three fields describe only the
// first run and are not checked when `runs` is 0.
struct FoldCase {
  std::string name;
  std::function<ComputeGraph()> build;
  // Number of runs the fold is expected to find.
  std::size_t runs;
  std::size_t first_operation;  // of the first run
  std::size_t block_length;
  std::uint32_t count;
};

class Folding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Folding, FindsTheLongestRunAndUnfoldsExactly) {
  const FoldCase& param = GetParam();
  // Kept to compare against both the unchanged fold result and the unfolded graph.
  const ComputeGraph original = param.build();
  const Folded folded = fold_repeats(original);
  ASSERT_EQ(folded.runs.size(), param.runs);
  // When nothing folds, the folded graph must equal the input graph exactly.
  if (param.runs == 0) {
    EXPECT_EQ(folded.graph, original);
    return;
  }
  const FoldedRun& run = folded.runs.front();
  EXPECT_EQ(run.first_operation, param.first_operation);
  EXPECT_EQ(run.block_length, param.block_length);
  EXPECT_EQ(run.count, param.count);
  // run.repeat indexes the repeat operation that replaced the run in the folded graph's
  // operations.
  const auto& repeat = folded.graph.operations().at(run.repeat.number);
  ASSERT_TRUE(repeat.kind.is<OperationKind::Repeat>());
  EXPECT_EQ(repeat.kind.get_if<OperationKind::Repeat>()->repeat.count, param.count);
  // Unfolding gives back every field of the original graph.
  EXPECT_EQ(graph::dump(unfold_repeats(folded.graph)), graph::dump(original));
  // The text comparison above gives a readable difference on failure; this one compares the graphs
  // themselves.
  EXPECT_EQ(unfold_repeats(folded.graph), original);
  // Every folded value stands for a value of the original with its shape.
  for (const auto& [value, origin] : folded.origin) {
    EXPECT_EQ(folded.graph.value_shapes().at(value), original.value_shapes().at(origin)) << graph::dump(value);
  }
  // Body values only have to name some value of the original graph; their shapes are not compared
  // here.
  for (const auto& [value, origin] : run.body_origin) {
    EXPECT_TRUE(original.values().contains(origin)) << graph::dump(value);
  }
}

// Each case lists runs, first operation, block length and count; a case that folds nothing lists
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Runs, Folding,
    ::testing::Values(
        FoldCase{"three_layers", [] { return chain(3); }, 1, 0, 2, 3},
        FoldCase{"one_layer_does_not_fold", [] { return chain(1); }, 0, 0, 0, 0},
        // A normalisation before and a product after the layers stay outside.
        FoldCase{"prefix_and_suffix",
                 [] {
                   // Operations: layer_norm at 0, then gemm, gelu and add for each of four layers,
                   // then the head gemm, so the run starts at 1 with blocks of three, four times.
                   ComputeGraph graph;
                   const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
                   const ValueId scale = ok(graph.input("scale", true, TensorShape{{64}}));
                   const ValueId bias = ok(graph.input("bias", true, TensorShape{{64}}));
                   std::vector<ValueId> weights;
                   for (int layer = 0; layer < 4; ++layer) {
                     weights.push_back(ok(graph.input("w" + std::to_string(layer), true, TensorShape{{64, 64}})));
                   }
                   const ValueId head = ok(graph.input("head", true, TensorShape{{64, 32}}));
                   ValueId h = ok(graph.layer_norm(x, scale, bias));
                   for (const ValueId weight : weights) {
                     // The add reads both h and the block's gelu, so each block reads the previous
                     // block's result twice.
                     h = ok(graph.add(h, ok(graph.gelu(ok(graph.gemm(h, weight))))));
                   }
                   EXPECT_TRUE(graph.set_outputs({ok(graph.gemm(h, head))}));
                   return graph;
                 },
                 1, 1, 3, 4},
        // The first block's product is an output too: the run starts after it,
        // a block being a gelu and the next product.
        FoldCase{"leaking_value_shifts_the_run",
                 [] {
                   ComputeGraph graph;
                   const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
                   std::vector<ValueId> weights;
                   for (int layer = 0; layer < 3; ++layer) {
                     weights.push_back(ok(graph.input("w" + std::to_string(layer), true, TensorShape{{64, 64}})));
                   }
                   // Operations are gemm 0, gelu 1, gemm 2, gelu 3, gemm 4, gelu 5; since gemm 0
                   // is an output, the run covers gelu plus gemm at 1–2 and 3–4, leaving gelu 5
                   // after it.
                   const ValueId first = ok(graph.gemm(x, weights[0]));
                   ValueId h = ok(graph.gelu(first));
                   h = ok(graph.gelu(ok(graph.gemm(h, weights[1]))));
                   h = ok(graph.gelu(ok(graph.gemm(h, weights[2]))));
                   EXPECT_TRUE(graph.set_outputs({h, first}));
                   return graph;
                 },
                 1, 1, 2, 2},
        // Weights declared layer by layer between the operations: folding
        // could not give the numbering back, so nothing folds.
        FoldCase{"inputs_among_the_operations",
                 [] {
                   ComputeGraph graph;
                   ValueId h = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
                   for (int layer = 0; layer < 3; ++layer) {
                     // Each weight is declared just before the operations that read it.
                     const ValueId weight = ok(graph.input("w" + std::to_string(layer), true, TensorShape{{64, 64}}));
                     h = ok(graph.gelu(ok(graph.gemm(h, weight))));
                   }
                   EXPECT_TRUE(graph.set_outputs({h}));
                   return graph;
                 },
                 0, 0, 0, 0},
        // A weight of another shape makes the blocks differ.
        FoldCase{"different_weight_shapes",
                 [] {
                   ComputeGraph graph;
                   ValueId h = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
                   const ValueId square = ok(graph.input("w0", true, TensorShape{{64, 64}}));
                   // The second gemm's weight and result have different shapes from the first's,
                   // so the two blocks cannot be the same.
                   const ValueId wide = ok(graph.input("w1", true, TensorShape{{64, 128}}));
                   h = ok(graph.gelu(ok(graph.gemm(h, square))));
                   h = ok(graph.gelu(ok(graph.gemm(h, wide))));
                   EXPECT_TRUE(graph.set_outputs({h}));
                   return graph;
                 },
                 0, 0, 0, 0},
        // Blocks that do not read one another are not layers.
        FoldCase{"independent_blocks",
                 [] {
                   ComputeGraph graph;
                   const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
                   const ValueId y = ok(graph.input("y", false, TensorShape{{1, 16, 64}}));
                   // Both gelus read graph inputs rather than each other.
                   EXPECT_TRUE(graph.set_outputs({ok(graph.gelu(x)), ok(graph.gelu(y))}));
                   return graph;
                 },
                 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FoldCase>& run) { return run.param.name; });

TEST(Folding, CarriesTheStateIteratesTheWeightsAndKeepsSharedOperandsInvariant) {
  // Every layer adds the one shared bias after its own product.
  ComputeGraph original;
  ValueId h = ok(original.input("x", false, TensorShape{{1, 16, 64}}));
  // One bias read by every layer's add, so folding makes it an invariant input rather than an
  // iterated one.
  const ValueId bias = ok(original.input("bias", true, TensorShape{{1, 1, 64}}));
  std::vector<ValueId> weights;
  for (int layer = 0; layer < 3; ++layer) {
    weights.push_back(ok(original.input("layer" + std::to_string(layer) + ".w", true, TensorShape{{64, 64}})));
  }
  for (const ValueId weight : weights) {
    // Each layer is gemm then add with the shared bias, a block of two operations repeated three
    // times.
    h = ok(original.add(ok(original.gemm(h, weight)), bias));
  }
  ASSERT_TRUE(original.set_outputs({h}));

  const Folded folded = fold_repeats(original);
  ASSERT_EQ(folded.runs.size(), 1U);
  const auto& operation = folded.graph.operations().at(folded.runs.front().repeat.number);
  const graph::Repeat& repeat = operation.kind.get_if<OperationKind::Repeat>()->repeat;
  // The layer state h is the one carried input.
  EXPECT_EQ(repeat.carried_inputs, 1U);
  EXPECT_EQ(repeat.invariant_inputs, 1U);
  // The three weights form the one iterated input.
  ASSERT_EQ(repeat.iterated_inputs.size(), 1U);
  const graph::ValueSequence& sequence = folded.graph.sequences().front();
  // The weight names layer0.w, layer1.w and layer2.w are named by their common pattern.
  EXPECT_EQ(sequence.name, "layer*.w");
  EXPECT_EQ(sequence.entries, weights);  // the inputs keep their numbers
  // The repeat reads x (value 0, the first input declared) and the bias; the weights reach it
  // through the sequence, not as operation inputs.
  EXPECT_EQ(operation.inputs, (std::vector<ValueId>{ValueId{0}, bias}));
  // The repeat's result stands for the last layer's sum, the graph output.
  EXPECT_EQ(folded.origin.at(folded.graph.outputs().front()), h);
  EXPECT_EQ(unfold_repeats(folded.graph), original);
}

TEST(Unfolding, WritesOutARepeatBuiltWithTheBuilder) {
  ComputeGraph looped;
  const ValueId x = ok(looped.input("x", false, TensorShape{{1, 16, 64}}));
  std::vector<ValueId> weights;
  for (int layer = 0; layer < 2; ++layer) {
    weights.push_back(ok(looped.input("w" + std::to_string(layer), true, TensorShape{{64, 64}})));
  }
  // Groups w0 and w1 into a sequence the repeat reads one entry per iteration.
  const auto sequence = ok(looped.value_sequence("w", weights));
  const graph::RepeatOperands operands{.carried = {x}, .invariant = {}, .iterated = {sequence}};
  // The body's inputs follow the operands' order, so input 0 is the carried state and input 1 the
  // current weight, there being no invariant operands.
  ComputeGraph body = ok(looped.repeat_body(operands));
  const ValueId product = ok(body.gemm(body.inputs()[0].value, body.inputs()[1].value));
  ASSERT_TRUE(body.set_outputs({ok(body.gelu(product))}));
  // Two iterations, one per weight in the sequence.
  const auto results = ok(looped.repeat(2, operands, body));
  ASSERT_TRUE(looped.set_outputs(results));

  // The same computation written out by hand, inputs declared in the same order, so equality shows
  // unfolding keeps value numbering and input names.
  ComputeGraph written;
  ValueId h = ok(written.input("x", false, TensorShape{{1, 16, 64}}));
  const ValueId w0 = ok(written.input("w0", true, TensorShape{{64, 64}}));
  const ValueId w1 = ok(written.input("w1", true, TensorShape{{64, 64}}));
  h = ok(written.gelu(ok(written.gemm(h, w0))));
  h = ok(written.gelu(ok(written.gemm(h, w1))));
  ASSERT_TRUE(written.set_outputs({h}));
  EXPECT_EQ(unfold_repeats(looped), written);
}

}  // namespace
}  // namespace vexa_codegen::model::fold
