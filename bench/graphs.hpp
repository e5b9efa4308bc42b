// The planning problems the search benchmarks solve: the demonstration
// problem (examples/demonstration.hpp), and a transformer encoder block.
#pragma once

#include <cstdint>

#include "examples/demonstration.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::bench {

using examples::demonstration;
using examples::demonstration_limits;
using examples::Problem;

/// The sizes of a transformer encoder block and the tiles it is planned on.
struct EncoderSize {
  std::uint32_t tokens = 16;
  std::uint32_t width = 64;
  std::uint32_t heads = 2;
  std::uint32_t hidden = 128;  ///< the MLP's width
  std::uint16_t tiles = 8;
};

/// The transformer encoder block of examples/graphs/encoder_block.json on 8
/// tiles with the default catalogue, every input arriving in F16 with a layout
/// of the search's choosing and the block's output leaving row-sharded in F16.
/// With x [1, 16, 64], two heads of width 32 and an MLP of width 128: layer
/// norm; the query, key and value products; three head-split views; flash
/// attention; the head-merge view; the output product; the residual add; layer
/// norm; the MLP's first product, its bias add and GELU; its second product;
/// the residual add (17 operations).
[[nodiscard]] Problem encoder_block();

/// The same block with other sizes: every input arriving in F16 with a layout
/// of the search's choosing and the output leaving row-sharded in F16 on
/// `size.tiles` tiles.
[[nodiscard]] Problem encoder_block(const EncoderSize& size);

/// The block at a realistic size (examples/graphs/encoder_block_1024.json on
/// `tiles` tiles): 128 tokens, width 768, 12 heads of width 64, MLP width 3072.
[[nodiscard]] Problem realistic_encoder_block(std::uint16_t tiles);

/// `layers` encoder layers of `size` one after the other, each with
/// parameters of its own named after its number ("l0.wq", "l1.wq", ...) and
/// declared before any operation: layer i reads layer i-1's output, the first
/// the input x, and the last layer's output leaves row-sharded in F16. Written
/// out layer by layer, or as one repeat over sequences of the parameters when
/// `repeated`.
[[nodiscard]] Problem encoder_model(const EncoderSize& size, std::uint32_t layers, bool repeated);

/// The usual limits with `max_operations` the operation count of `problem`,
/// so that the whole graph is one region.
[[nodiscard]] mid::optimistic::SearchLimits limits_for(const Problem& problem);

}  // namespace vexa_codegen::bench
