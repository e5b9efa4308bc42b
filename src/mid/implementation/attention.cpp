/*
 * Lowers a flash-attention plan into builder steps. The query is staged onto the output's grid,
 * and key and value are staged by `prepare_attention_operand`, which deals heads, width parts and
 * sequence parts over the tiles. For each key block of `block` positions, the loop emits a score
 * product, a statistics kernel and a value product, then an output kernel. The statistics and
 * output kernels each take the previous block's result as their accumulator. The running f32
 * result is cast to the output precision at the end, and any unsupported shape or failed product
 * returns `std::nullopt`.
 */
#include "vexa_codegen/mid/implementation/attention.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "mid/implementation/detail.hpp"
#include "vexa_codegen/mid/implementation/gemm.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::implementation::attention {
namespace {

using layout::AxisTiling;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::TensorAxis;

/// The largest head width: 65535 parts of 16 elements.
constexpr std::uint32_t maximum_width = 1048560;

/// A per-block intermediate: `output`'s leading extents and grid with last
/// extent `last`, 16-bit, `Amp(Left)`, in interleaved memory.
TensorType block_type(const TensorType& output, std::uint32_t last) {
  // The copy keeps the output's leading extents and tiling; only the last extent, precision, order
  // and memory change.
  TensorType type = output;
  type.shape.dimensions[2] = last;
  type.format.precision = Precision::f16();
  type.format.layout.order = ElementOrder::amp(layout::AmpOrder::Left);
  type.format.layout.memory_class = MemoryClass::Vexa21Interleaved;
  return type;
}

/// `staged` cut to `length` sequence positions in order `order` and memory `memory`.
TensorType sequence_block(TensorType staged, std::uint32_t length, const ElementOrder& order, MemoryClass memory) {
  // Axis 1 is the sequence axis of a heads x sequence x width tensor.
  staged.shape.dimensions[1] = length;
  staged.format.layout.order = order;
  staged.format.layout.memory_class = memory;
  return staged;
}

/// The product axes of a per-block product: contraction and output axes as
/// given, with the two bounds.
ProductAxes bounded_axes(std::uint16_t right_contraction, std::uint32_t first, std::uint32_t second) {
  // The left operand always contracts its last axis; only the right contraction axis varies.
  return ProductAxes{.left_contraction = TensorAxis::trailing(1),
                     .right_contraction = TensorAxis::trailing(right_contraction),
                     .output_columns = TensorAxis::trailing(1),
                     .first_bound = first,
                     .second_bound = second};
}

TileKernelSpec packed_gemm(std::uint32_t inner_chunk, std::uint32_t output_column_block) {
  // The kernel multiplies in f16, accumulates in f32 and overwrites its output.
  return TileKernelSpec{TileKernelSpec::PackedGemm{.inner_chunk = inner_chunk,
                                                   .output_column_block = output_column_block,
                                                   .multiply = Precision::f16(),
                                                   .accumulate = operators::AccumulationPrecision::F32,
                                                   .add_to_output = false,
                                                   .reserved = 0}};
}

}  // namespace

std::optional<MidValueId> prepare_attention_operand(Builder& builder, std::size_t index, const TensorType& templ,
                                                    std::uint32_t block) {
  // The index must fit `MidValueId`; otherwise it is reported against the program's value count.
  if (index > std::numeric_limits<MidValueId>::max()) {
    support::index_out_of_bounds(builder.program().values.size(), index);
  }
  const auto value = static_cast<MidValueId>(index);
  // The tile count already on the value is weighed against the template's count below.
  const std::uint16_t operand_tiles = builder.type(value).format.layout.tiling.tile_count;
  // The rank is checked before axes 0 to 2 are read.
  if (templ.shape.rank() < 3) {
    return std::nullopt;
  }
  const std::uint32_t heads = templ.shape.dimensions[0];
  const std::uint32_t length = templ.shape.dimensions[1];
  const std::uint32_t width = templ.shape.dimensions[2];
  const layout::TensorTiling& tiling = templ.format.layout.tiling;
  // Heads become a 16-bit part count, so zero heads or more than 65535 heads are rejected.
  if (heads == 0 || heads > std::numeric_limits<std::uint16_t>::max() || width > maximum_width) {
    return std::nullopt;
  }
  std::array<bool, 3> cut{};  // per axis, whether the template cuts it
  for (const AxisTiling& entry : tiling.axes) {
    // Each axis resolves to an index within rank 3, and an axis that does not resolve rejects the
    // operand.
    const auto axis = entry.axis.resolve(3);
    if (!axis) {
      return std::nullopt;
    }
    cut[*axis] = true;
  }

  // A transposed-right key is read in 64-row panels whatever the block.
  const bool transposed_right = templ.format.layout.order.is_amp(layout::AmpOrder::TransposedRight);
  // For example, block 128 with a transposed-right key gives 64, while block 32 stays 32.
  const std::uint32_t sequence_block = transposed_right && block > 63 ? 64 : block;
  if (sequence_block == 0) {
    return std::nullopt;
  }
  // For example, length 1000 with sequence block 64 gives 16 parts; more than 65535 parts are
  // rejected.
  const std::uint64_t sequence_parts = support::ceil_div(length, sequence_block);
  if (sequence_parts > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  // Worked example: 16 tiles and 2 heads give per_head 8; 2 sequence parts give s = 2; width 64
  // gives u = min(8 / 2, 4) = 4; the tile count is 2 x 4 x 2 = 16.
  const std::uint64_t tiles = std::max(operand_tiles, tiling.tile_count);
  const std::uint64_t per_head = tiles / heads;
  const std::uint64_t s = std::max<std::uint64_t>(1, std::min(per_head, sequence_parts));
  const std::uint64_t u = std::max<std::uint64_t>(1, std::min(per_head / s, support::ceil_div(width, 16)));
  // An empty result, which the code treats as a product that does not fit 16 bits, rejects the
  // operand.
  const auto tile_count = detail::narrow16(heads * u * s);
  if (!tile_count) {
    return std::nullopt;
  }

  // Parts and strides per axis: heads fastest, then width parts, then sequence parts.
  const std::array<std::uint16_t, 3> parts{static_cast<std::uint16_t>(heads), static_cast<std::uint16_t>(s),
                                           static_cast<std::uint16_t>(u)};
  // With heads 2 and u 4, head h, width part w and sequence part q land on tile h + 2w + 8q.
  const std::array<std::uint16_t, 3> strides{1, static_cast<std::uint16_t>(heads * u),
                                             static_cast<std::uint16_t>(heads)};
  // Axes the template leaves uncut get a single padded part: panel 1 for heads, the sequence block
  // for positions and 16 for width.
  const std::array<std::uint32_t, 3> fresh_panels{1, sequence_block, 16};
  TensorType staged = templ;
  layout::TensorTiling& staged_tiling = staged.format.layout.tiling;
  for (std::uint16_t axis = 0; axis < 3; ++axis) {
    if (!cut[axis]) {
      staged_tiling.axes.push_back(detail::padded_cut(axis, 1, fresh_panels[axis]));
    }
  }
  for (AxisTiling& entry : staged_tiling.axes) {
    const std::size_t axis = *entry.axis.resolve(3);
    entry.parts = parts[axis];
    entry.tile_stride = strides[axis];
    // The sequence panel is reset to the sequence block even on an axis the template already cut.
    if (axis == 1) {
      entry.panel = sequence_block;
    }
  }
  staged_tiling.tile_count = *tile_count;
  // Replication 1 gives each tile only its own shard.
  staged_tiling.replication = 1;
  return builder.materialize(value, staged);
}

std::optional<MidValueId> attention(Builder& builder, const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                                    const TensorType& output) {
  const auto* dispatch = plan.dispatch.get_if<operators::OperatorDispatch::FlashAttention>();
  // This lowering handles only the flash-attention dispatch.
  if (dispatch == nullptr) {
    return std::nullopt;
  }
  const TensorType& query = support::checked_at(inputs, 0);
  const TensorType& key = support::checked_at(inputs, 1);
  const TensorType& value = support::checked_at(inputs, 2);
  const std::uint32_t block = dispatch->block;
  const bool unaligned = dispatch->unaligned_block;
  const auto& requirements = plan.storage.operands;
  // An aligned dispatch may use neither a score grid nor a value grid; both ranks must be 3, the
  // block must lie in 1 to 65535, and at least three operand requirements are needed.
  if ((!unaligned && (dispatch->score_grid || dispatch->value_grid)) || output.shape.rank() != 3 ||
      query.shape.rank() != 3 || block == 0 || block > std::numeric_limits<std::uint16_t>::max() ||
      requirements.size() < 3) {
    return std::nullopt;
  }

  // The query in the left-operand order on the output's grid, its width padded
  // to the output parameter; a score grid stages the query itself.
  MidValueId staged_query = 0;
  // With a score grid, staged_query stays 0, so the product reads input 0 as given.
  if (!dispatch->score_grid) {
    TensorType target = query;
    // The query's width is padded to the dispatch's output parameter.
    target.shape.dimensions[2] = dispatch->output_parameter;
    target.format.layout = output.format.layout;
    target.format.layout.order = ElementOrder::amp(layout::AmpOrder::Left);
    staged_query = builder.materialize(0, target);
  }
  // Key and value are staged with the formats from the plan's requirements 1 and 2.
  const auto staged_key =
      prepare_attention_operand(builder, 1, TensorType{.shape = key.shape, .format = requirements[1].format}, block);
  const auto staged_value =
      prepare_attention_operand(builder, 2, TensorType{.shape = value.shape, .format = requirements[2].format}, block);
  if (!staged_key || !staged_value) {
    return std::nullopt;
  }
  const std::uint32_t key_length = key.shape.dimensions[1];
  // For example, key length 200 with block 64 gives 4 blocks; a key length of 0 gives none and is
  // rejected.
  const std::uint64_t blocks = support::ceil_div(key_length, block);
  if (blocks == 0) {
    return std::nullopt;
  }

  const std::uint32_t head_width = query.shape.dimensions[2];
  const std::uint32_t value_width = value.shape.dimensions[2];
  const TensorType scores_type = block_type(output, block);
  // The statistics carry 16 columns beyond the block; the value product windows them off below.
  const TensorType statistics_type = block_type(output, block + 16);
  const TensorType weighted_type = block_type(output, dispatch->value_parameter);
  TensorType running_type = output;
  // The running result stays f32 whatever the output precision, until the final cast.
  running_type.format.precision = Precision::f32();
  const ElementOrder value_order =
      ElementOrder::block_major(layout::BlockMajorOrder::matrix(static_cast<std::uint16_t>(block), 16));
  // Unaligned key blocks sit in standard memory, and unaligned value blocks keep the staged
  // value's memory.
  const MemoryClass key_memory = unaligned ? MemoryClass::Vexa21Standard : MemoryClass::Vexa21Interleaved;
  // Copies: the builder's value list grows below.
  const TensorType key_staged_type = builder.type(*staged_key);
  const TensorType value_staged_type = builder.type(*staged_value);
  const MemoryClass value_memory =
      unaligned ? value_staged_type.format.layout.memory_class : MemoryClass::Vexa21Interleaved;

  std::optional<MidValueId> statistics;
  std::optional<MidValueId> running;
  // Each pass covers positions start to start + length of the key and value.
  for (std::uint64_t j = 0; j < blocks; ++j) {
    const auto start = static_cast<std::uint32_t>(j * block);
    // The last block is trimmed: with key length 200, start 192 gives length 8.
    const std::uint32_t length = std::min(key_length - start, block);
    const auto cut_value = [&] {
      return builder.materialize(*staged_value, sequence_block(value_staged_type, length, value_order, value_memory),
                                 {.origin = detail::origin_at(value_staged_type.shape.rank(), 1, start)});
    };
    MidValueId key_block = *staged_key;
    // With a score grid, the whole staged key is passed instead of a per-block cut.
    if (!dispatch->score_grid) {
      key_block = builder.materialize(
          *staged_key,
          sequence_block(key_staged_type, length, ElementOrder::amp(layout::AmpOrder::TransposedRight), key_memory),
          {.origin = detail::origin_at(key_staged_type.shape.rank(), 1, start)});
    }
    std::optional<MidValueId> value_block;
    // Aligned value blocks are cut before the score product, unaligned ones only after the
    // statistics step.
    if (!unaligned) {
      value_block = cut_value();
    }

    // The score product contracts the head width, bounded by the head width and this block's
    // length.
    const ProductAxes score_axes = bounded_axes(1, head_width, length);
    std::optional<MidValueId> scores;
    if (dispatch->score_grid) {
      // A failed distributed product abandons the whole lowering.
      scores =
          gemm::distributed_product(builder, staged_query, key_block, scores_type, score_axes, *dispatch->score_grid);
      if (!scores) {
        return std::nullopt;
      }
    } else {
      scores = builder.compute({staged_query, key_block}, scores_type, packed_gemm(dispatch->output_parameter, block),
                               {.axes = score_axes});
    }

    // The first block passes an empty accumulator; later blocks chain the previous statistics.
    statistics = builder.compute(
        {*scores}, statistics_type,
        TileKernelSpec{TileKernelSpec::AttentionStatistics{.head_width = head_width, .length = length, .block = block}},
        {.accumulator = statistics});
    if (unaligned) {
      value_block = cut_value();
    }

    // The value product is bounded by this block's length and the value width.
    const ProductAxes value_axes = bounded_axes(2, length, value_width);
    std::optional<MidValueId> weighted;
    if (dispatch->value_grid) {
      weighted = gemm::distributed_product(builder, *statistics, *value_block, weighted_type, value_axes,
                                           *dispatch->value_grid);
      if (!weighted) {
        return std::nullopt;
      }
    } else {
      // The window keeps columns 0 to `block` of the statistics, dropping its 16 extra columns.
      const OperandWindow first_columns{.entries = {primitive::WindowRange{.start = 0, .axis = 2, .end = block}}};
      weighted =
          builder.compute({*statistics, *value_block}, weighted_type, packed_gemm(block, dispatch->value_parameter),
                          {.axes = value_axes, .windows = {first_columns, OperandWindow{}}});
    }

    // A block is last when it reaches the key's end; an unaligned dispatch marks every block last.
    const bool last = std::uint64_t{start} + block >= key_length || unaligned;
    // The running result accumulates across blocks through its own previous value.
    running =
        builder.compute({*weighted, *statistics}, running_type,
                        TileKernelSpec{TileKernelSpec::AttentionOutput{.output_parameter = output.shape.dimensions[2],
                                                                       .value_parameter = dispatch->value_parameter,
                                                                       .block = block,
                                                                       .first_block = start == 0,
                                                                       .last_block = last}},
                        {.accumulator = running});
  }
  // `running` is set because at least one block always runs.
  return builder.cast(*running, output.format.precision);
}

}  // namespace vexa_codegen::mid::implementation::attention
