#include "graphs.hpp"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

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

void built(std::expected<void, graph::GraphError> result) {
  if (!result) {
    std::fprintf(stderr, "benchmark graph: %s\n", graph::dump(result.error()).c_str());
    std::abort();
  }
}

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

Problem encoder_block(const EncoderSize& size) {
  const auto [tokens, width, heads, hidden, tiles] = size;

  Problem problem;
  auto& g = problem.graph;
  const auto vector = [&](const char* name, std::uint32_t extent) {
    return built(g.input(name, true, TensorShape{{1, 1, extent}}));
  };
  const ValueId x = built(g.input("x", false, TensorShape{{1, tokens, width}}));
  const ValueId ln1_scale = vector("ln1_scale", width);
  const ValueId ln1_bias = vector("ln1_bias", width);
  const ValueId wq = built(g.parameter("wq", {width, width}));
  const ValueId wk = built(g.parameter("wk", {width, width}));
  const ValueId wv = built(g.parameter("wv", {width, width}));
  const ValueId wo = built(g.parameter("wo", {width, width}));
  const ValueId ln2_scale = vector("ln2_scale", width);
  const ValueId ln2_bias = vector("ln2_bias", width);
  const ValueId w_up = built(g.parameter("w_up", {width, hidden}));
  const ValueId b_up = vector("b_up", hidden);
  const ValueId w_down = built(g.parameter("w_down", {hidden, width}));

  const graph::view::AxisFactorView split_heads{.split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = false};
  graph::view::AxisFactorView merge_heads = split_heads;
  merge_heads.reversed = true;

  const ValueId ln1 = built(g.layer_norm(x, ln1_scale, ln1_bias));
  const ValueId q = built(g.gemm(ln1, wq));
  const ValueId k = built(g.gemm(ln1, wk));
  const ValueId v = built(g.gemm(ln1, wv));
  const ValueId q_heads = built(g.view(q, split_heads));
  const ValueId k_heads = built(g.view(k, split_heads));
  const ValueId v_heads = built(g.view(v, split_heads));
  const ValueId attended = built(g.flash_attention(q_heads, k_heads, v_heads, graph::AttentionOptions{}));
  const ValueId merged = built(g.view(attended, merge_heads));
  const ValueId projected = built(g.gemm(merged, wo));
  const ValueId residual1 = built(g.add(x, projected));
  const ValueId ln2 = built(g.layer_norm(residual1, ln2_scale, ln2_bias));
  const ValueId up = built(g.gemm(ln2, w_up));
  const ValueId up_biased = built(g.add(up, b_up));
  const ValueId activated = built(g.gelu(up_biased));
  const ValueId down = built(g.gemm(activated, w_down));
  const ValueId out = built(g.add(residual1, down));
  built(g.set_outputs({out}));

  problem.config = automatic_f16_inputs(g, tiles);
  problem.outputs = {{out, TensorFormat{Precision::f16(), Layout::row_sharded(tiles)}}};
  return problem;
}

mid::optimistic::SearchLimits limits_for(const Problem& problem) {
  return mid::optimistic::SearchLimits::usual(problem.graph.operations().size());
}

}  // namespace vexa_codegen::bench
