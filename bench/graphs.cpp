/*
 * Builds the planning problems the benchmarks solve: encoder blocks of any size and encoder models
 * of several layers, unrolled or as one repeat. Each builder call goes through `built`, which
 * prints the dumped error and aborts, so a graph that cannot be built stops the run instead of
 * being timed. `declare_weights` adds one layer's parameters, `encoder_layer` appends that layer's
 * operations over them, and the two entry points join these, set the graph's outputs and only then
 * derive the configuration from `graph.inputs()`. Every input therefore has to be declared before
 * `automatic_f16_inputs` runs.
 */
#include "graphs.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/pipeline.hpp"

namespace vexa_codegen::bench {
namespace {

using graph::TensorShape;
using graph::ValueId;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

// The value of a builder call; a benchmark whose graph cannot be built is broken.
template <class T>
T built(std::expected<T, graph::GraphError> result) {
  if (!result) {
    std::fprintf(stderr, "benchmark graph: %s\n", graph::dump(result.error()).c_str());
    std::abort();
  }
  return std::move(*result);
}

// The overload for builder calls that yield no value, such as `set_outputs`, with the same abort
// on error.
void built(std::expected<void, graph::GraphError> result) {
  if (!result) {
    std::fprintf(stderr, "benchmark graph: %s\n", graph::dump(result.error()).c_str());
    std::abort();
  }
}

// Starts from `PipelineConfig::make(tiles)` and marks each value in `graph.inputs()` as arriving
// in F16 with a layout of the search's choosing. An input added after this call stays unmarked.
mid::PipelineConfig automatic_f16_inputs(const graph::ComputeGraph& graph, std::uint16_t tiles) {
  auto config = mid::PipelineConfig::make(tiles);
  for (const auto& input : graph.inputs()) {
    config = std::move(config).with_automatic_input(input.value, Precision::f16());
  }
  return config;
}

}  // namespace

Problem encoder_block() { return encoder_block(EncoderSize{}); }

Problem realistic_encoder_block(std::uint16_t tiles) {
  return encoder_block(EncoderSize{.tokens = 128, .width = 768, .heads = 12, .hidden = 3072, .tiles = tiles});
}

namespace {

/// The parameters of one encoder layer, in the order they are declared.
struct LayerWeights {
  // `list` and `from` must use this same order, because `encoder_model` matches repeat-body inputs
  // back to fields by index through `from`.
  ValueId ln1_scale, ln1_bias, wq, wk, wv, wo, ln2_scale, ln2_bias, w_up, b_up, w_down;

  [[nodiscard]] std::array<ValueId, 11> list() const {
    return {ln1_scale, ln1_bias, wq, wk, wv, wo, ln2_scale, ln2_bias, w_up, b_up, w_down};
  }
  [[nodiscard]] static LayerWeights from(std::span<const ValueId, 11> v) {
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
  }
};

/// Declares the parameters of one layer, each name after `prefix`.
LayerWeights declare_weights(graph::ComputeGraph& g, const EncoderSize& size, const std::string& prefix) {
  const auto vector = [&](const char* name, std::uint32_t extent) {
    // Vectors become graph inputs of shape [1, 1, extent]; with the default width of 64,
    // `ln1_scale` is [1, 1, 64].
    return built(g.input(prefix + name, true, TensorShape{{1, 1, extent}}));
  };
  const auto matrix = [&](const char* name, std::uint32_t rows, std::uint32_t columns) {
    // Matrices are parameters of {rows, columns}; with the default sizes `w_up` is 64 x 128 and
    // `w_down` is 128 x 64.
    return built(g.parameter(prefix + name, {rows, columns}));
  };
  LayerWeights w{};
  w.ln1_scale = vector("ln1_scale", size.width);
  w.ln1_bias = vector("ln1_bias", size.width);
  w.wq = matrix("wq", size.width, size.width);
  w.wk = matrix("wk", size.width, size.width);
  w.wv = matrix("wv", size.width, size.width);
  w.wo = matrix("wo", size.width, size.width);
  w.ln2_scale = vector("ln2_scale", size.width);
  w.ln2_bias = vector("ln2_bias", size.width);
  w.w_up = matrix("w_up", size.width, size.hidden);
  w.b_up = vector("b_up", size.hidden);
  w.w_down = matrix("w_down", size.hidden, size.width);
  return w;
}

/// Appends one encoder layer over `x` and returns its output.
ValueId encoder_layer(graph::ComputeGraph& g, const EncoderSize& size, ValueId x, const LayerWeights& w) {
  // Factors axis 2 by the head count and moves the factor to axis 0; with the default sizes each
  // head is 64 / 2 = 32 wide.
  const graph::view::AxisFactorView split_heads{
      .split_axis = 2, .merge_axis = 0, .factor = size.heads, .reversed = false};
  // The same view reversed, which merges the heads back after attention so the output product sees
  // the full width again.
  graph::view::AxisFactorView merge_heads = split_heads;
  merge_heads.reversed = true;

  const ValueId ln1 = built(g.layer_norm(x, w.ln1_scale, w.ln1_bias));
  const ValueId q = built(g.gemm(ln1, w.wq));
  const ValueId k = built(g.gemm(ln1, w.wk));
  const ValueId v = built(g.gemm(ln1, w.wv));
  const ValueId q_heads = built(g.view(q, split_heads));
  const ValueId k_heads = built(g.view(k, split_heads));
  const ValueId v_heads = built(g.view(v, split_heads));
  const ValueId attended = built(g.flash_attention(q_heads, k_heads, v_heads, graph::AttentionOptions{}));
  const ValueId merged = built(g.view(attended, merge_heads));
  const ValueId projected = built(g.gemm(merged, w.wo));
  // The first residual adds the layer's input `x`, not its normalised form.
  const ValueId residual1 = built(g.add(x, projected));
  const ValueId ln2 = built(g.layer_norm(residual1, w.ln2_scale, w.ln2_bias));
  const ValueId up = built(g.gemm(ln2, w.w_up));
  // The bias [1, 1, hidden] is added to the [1, tokens, hidden] product.
  const ValueId up_biased = built(g.add(up, w.b_up));
  const ValueId activated = built(g.gelu(up_biased));
  const ValueId down = built(g.gemm(activated, w.w_down));
  // The second residual builds on `residual1`, so the layer's output is residual1 + MLP(ln2).
  return built(g.add(residual1, down));
}

}  // namespace

Problem encoder_block(const EncoderSize& size) {
  Problem problem;
  auto& g = problem.graph;
  // `x` is declared first, so it precedes every weight among the graph's inputs.
  const ValueId x = built(g.input("x", false, TensorShape{{1, size.tokens, size.width}}));
  const LayerWeights weights = declare_weights(g, size, "");
  const ValueId out = encoder_layer(g, size, x, weights);
  // The outputs are set before the configuration is derived.
  built(g.set_outputs({out}));

  problem.config = automatic_f16_inputs(g, size.tiles);
  problem.outputs = {{out, TensorFormat{Precision::f16(), Layout::row_sharded(size.tiles)}}};
  return problem;
}

Problem encoder_model(const EncoderSize& size, std::uint32_t layers, bool repeated) {
  Problem problem;
  auto& g = problem.graph;
  ValueId x = built(g.input("x", false, TensorShape{{1, size.tokens, size.width}}));
  std::vector<LayerWeights> weights;
  // Each layer's weights are declared before any operation, named "l0.", "l1.", and so on.
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    weights.push_back(declare_weights(g, size, "l" + std::to_string(layer) + "."));
  }
  if (repeated) {
    // One sequence per parameter of the layer, iterated in declaration order.
    constexpr std::size_t parameters = std::tuple_size_v<decltype(LayerWeights{}.list())>;
    graph::RepeatOperands operands{.carried = {x}, .invariant = {}, .iterated = {}};
    for (std::size_t parameter = 0; parameter < parameters; ++parameter) {
      std::vector<ValueId> entries;
      for (const LayerWeights& layer : weights) {
        entries.push_back(layer.list()[parameter]);
      }
      // Sequence `parameter` collects that slot from every layer; "l*.2", for example, holds each
      // layer's `wq` in layer order.
      operands.iterated.push_back(built(g.value_sequence("l*." + std::to_string(parameter), entries)));
    }
    graph::ComputeGraph body = built(g.repeat_body(operands));
    std::array<ValueId, parameters> argument_values{};
    for (std::size_t parameter = 0; parameter < parameters; ++parameter) {
      // The offset of 1 skips the carried input, so argument i is the body's copy of
      // `LayerWeights` slot i.
      argument_values[parameter] = body.inputs()[1 + parameter].value;
    }
    const LayerWeights arguments = LayerWeights::from(argument_values);
    // The layer is built only once, inside the body, reading the body's own carried input and
    // parameters.
    built(body.set_outputs({encoder_layer(body, size, body.inputs()[0].value, arguments)}));
    // The repeat runs `layers` times. `front()` is taken as the carried value after the last
    // iteration.
    x = built(g.repeat(layers, operands, body)).front();
  } else {
    // Unrolled path: each layer reads the previous layer's output, and the first reads the input
    // `x`.
    for (const LayerWeights& layer : weights) {
      x = encoder_layer(g, size, x, layer);
    }
  }
  built(g.set_outputs({x}));
  problem.config = automatic_f16_inputs(g, size.tiles);
  problem.outputs = {{x, TensorFormat{Precision::f16(), Layout::row_sharded(size.tiles)}}};
  return problem;
}

mid::optimistic::SearchLimits limits_for(const Problem& problem) {
  // The bound is the count of every operation in the graph, so no region has to be split off.
  return mid::optimistic::SearchLimits::usual(problem.graph.operations().size());
}

}  // namespace vexa_codegen::bench
