/*
 * Writes planner values as short, readable notation: precisions, element orders, shapes, tilings,
 * layouts, kernels, operator plans, conversion transforms and assumptions. The public functions
 * are built from one another: `type` is a shape plus `format`, and `format` is a precision plus
 * `layout`. `layout` uses a named layout call when one exists, or else the order and the tiling.
 * Most functions visit a variant with `Overloaded`, one lambda per alternative. Each alternative
 * yields a fixed word, or a word followed by its numbers. Options that hold their default value
 * are usually left out, which keeps each text short.
 */
#include "present/notation.hpp"

#include <array>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "present/text_table.hpp"
#include "vexa_codegen/mid/layout/named.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_codegen::present::notation {
namespace {

namespace optimistic = vexa_codegen::mid::optimistic;
using layout::AxisTiling;
using layout::Layout;
using operators::OperatorDispatch;
using operators::TileKernelSpec;
using vexa_codegen::support::Overloaded;

std::string number(std::uint64_t value) { return std::to_string(value); }

// Leading and trailing axes carry their index ("L0", "T2"). A flattened axis has none.
std::string axis(const layout::TensorAxis& axis) {
  return std::visit(
      Overloaded{[](const layout::TensorAxis::Leading& leading) { return "L" + number(leading.index); },
                 [](const layout::TensorAxis::Trailing& trailing) { return "T" + number(trailing.index); },
                 [](const layout::TensorAxis::Flattened&) { return std::string("flat"); }},
      axis.value);
}

// One cut axis; `stride` is the tile stride it would have without an explicit
// one, so that an explicit stride is shown only when it changes the numbering.
std::string cut(const AxisTiling& tiling, std::uint64_t stride) {
  // Each part is added only when it differs from its default. For example, L1 in 4 parts, padded
  // to a multiple of 8, with panel 8, reads "L1/4 pad8": the panel is hidden because it equals the
  // padding multiple.
  std::string text = axis(tiling.axis);
  if (tiling.parts != 1) {
    text += "/" + number(tiling.parts);
  }
  if (tiling.padding == layout::AxisPadding::Padded) {
    text += " pad" + number(tiling.padding_multiple);
  } else if (tiling.padding_multiple != 1) {
    text += " multiple" + number(tiling.padding_multiple);
  }
  if (tiling.panel != 1 && tiling.panel != tiling.padding_multiple) {
    text += " panel" + number(tiling.panel);
  }
  if (tiling.groups != 1) {
    text += " g" + number(tiling.groups);
  }
  if (tiling.shard_alignment != 1) {
    text += " align" + number(tiling.shard_alignment);
  }
  // An explicit stride is shown only when it differs from the stride that `tiling` derives for
  // this axis.
  if (tiling.tile_stride && *tiling.tile_stride != stride) {
    text += " stride" + number(*tiling.tile_stride);
  }
  return text;
}

std::string kernel(const TileKernelSpec& kernel) {
  return std::visit(
      Overloaded{
          [](const TileKernelSpec::FillZero&) { return std::string("fill_zero"); },
          [](const TileKernelSpec::PackedGemm& gemm) {
            // The "accumulating" suffix appears only when the kernel adds into its output.
            return "packed_gemm " + notation::precision(gemm.multiply) + " acc " + dump(gemm.accumulate) + " · chunk " +
                   number(gemm.inner_chunk) + " · block " + number(gemm.output_column_block) +
                   (gemm.add_to_output ? " · accumulating" : "");
          },
          [](const TileKernelSpec::Gelu&) { return std::string("gelu"); },
          [](const TileKernelSpec::BiasGelu&) { return std::string("bias_gelu"); },
          [](const TileKernelSpec::AddLayerNorm&) { return std::string("add_layer_norm"); },
          [](const TileKernelSpec::LayerNorm&) { return std::string("layer_norm"); },
          [](const TileKernelSpec::LayerNormMoments&) { return std::string("layer_norm_moments"); },
          [](const TileKernelSpec::AddLayerNormMoments&) { return std::string("add_layer_norm_moments"); },
          [](const TileKernelSpec::LayerNormApply& apply) {
            return "layer_norm_apply · " + number(apply.partials) + " partials";
          },
          [](const TileKernelSpec::ReduceSum& sum) { return "reduce_sum · " + number(sum.partials) + " partials"; },
          [](const TileKernelSpec::Add&) { return std::string("add"); },
          [](const TileKernelSpec::Attention& attention) {
            return std::string(attention.causal ? "attention causal" : "attention") + " acc " +
                   dump(attention.accumulate);
          },
          [](const TileKernelSpec::AttentionStatistics& statistics) {
            return "attention_statistics · block " + number(statistics.block);
          },
          [](const TileKernelSpec::AttentionOutput& output) {
            return "attention_output · block " + number(output.block);
          },
          [](const TileKernelSpec::Cast& cast) {
            return "cast " + notation::precision(cast.from) + "→" + notation::precision(cast.to);
          },
          [](const TileKernelSpec::Relayout&) { return std::string("relayout"); }},
      kernel.value);
}

// Partitions are written rows × columns × inner, for example "2×4×1".
std::string grid(const operators::ProductGrid& grid) {
  return number(grid.row_partitions) + "×" + number(grid.column_partitions) + "×" + number(grid.inner_partitions);
}

std::string staging(const operators::ReductionStaging& staging) {
  return std::visit(Overloaded{[](const operators::ReductionStaging::Complete&) { return std::string("complete"); },
                               [](const operators::ReductionStaging::Streamed&) { return std::string("streamed"); },
                               [](const operators::ReductionStaging::Batched& batched) {
                                 return "batched " + number(batched.count);
                               }},
                    staging.value);
}

std::string product(const OperatorDispatch::Gemm& gemm, const operators::MidOperator& op) {
  std::string text = "gemm";
  // Transposes and precisions come from the operator only when it is a Gemm. For any other
  // operator they are left out.
  const auto* computed = op.get_if<operators::MidOperator::Gemm>();
  if (computed != nullptr && computed->options.transpose_left) {
    text += " Aᵀ";
  }
  if (computed != nullptr && computed->options.transpose_right) {
    text += " Bᵀ";
  }
  text += gemm.orientation == operators::GemmOrientation::Normal ? " normal" : " swapped";
  if (computed != nullptr) {
    text += " " + precision(computed->multiply) + " acc " + dump(computed->accumulate);
  }
  // No distribution is written as the single-partition grid "1×1×1".
  if (gemm.distribution) {
    const auto& distribution = *gemm.distribution;
    text +=
        " · grid " + grid({distribution.row_partitions, distribution.column_partitions, distribution.inner_partitions});
    // The result grid is shown only when it differs from the row and column partitions, for
    // example "grid 2×4×2 → 4×4".
    if (distribution.result_row_partitions != distribution.row_partitions ||
        distribution.result_column_partitions != distribution.column_partitions) {
      text += " → " + number(distribution.result_row_partitions) + "×" + number(distribution.result_column_partitions);
    }
  } else {
    text += " · grid 1×1×1";
  }
  text += " · chunk " + number(gemm.inner_chunk) + " · block " + number(gemm.output_column_block);
  // Staging is shown only when the inner dimension is split into more than one partition.
  if (gemm.distribution && gemm.distribution->inner_partitions > 1) {
    text += " · " + staging(gemm.distribution->reduction_staging);
  }
  return text;
}

std::string attention(const OperatorDispatch::FlashAttention& attention, const operators::MidOperator& op) {
  std::string text = "flash_attention";
  // "causal" comes from the operator's options, not from the dispatch. The score and value grids
  // appear only when they are set.
  if (const auto* flash = op.get_if<operators::MidOperator::FlashAttention>(); flash && flash->options.causal) {
    text += " causal";
  }
  text += " · block " + number(attention.block);
  if (attention.score_grid) {
    text += " · scores " + grid(*attention.score_grid);
  }
  if (attention.value_grid) {
    text += " · values " + grid(*attention.value_grid);
  }
  return text;
}

std::string alias(const operators::MidOperator& op) {
  // View and Slice get their own wording. Any other aliasing operator is plain "alias".
  if (op.is<operators::MidOperator::View>()) {
    return "view in place (alias)";
  }
  if (op.is<operators::MidOperator::Slice>()) {
    return "slice in place (alias)";
  }
  return "alias";
}

}  // namespace

std::string precision(const layout::Precision& precision) {
  // A zero scale exponent prints the bare name. Any other exponent is added in brackets, for
  // example "F8F143(3)".
  return std::visit(Overloaded{[](const layout::Precision::F8F143& f8) {
                                 return f8.scale_exponent == 0 ? std::string("F8F143")
                                                               : "F8F143(" + std::to_string(f8.scale_exponent) + ")";
                               },
                               [](const layout::Precision::F16&) { return std::string("F16"); },
                               [](const layout::Precision::F32&) { return std::string("F32"); }},
                    precision.value);
}

std::string order(const layout::ElementOrder& order) {
  return std::visit(Overloaded{[](const layout::ElementOrder::RowMajor&) { return std::string("row-major"); },
                               [](const layout::ElementOrder::BlockMajor& blocks) {
                                 // A block order reads as its row block by column block, for
                                 // example "blocks 8×16 transposed".
                                 return "blocks " + number(blocks.order.row_block()) + "×" +
                                        number(blocks.order.column_block()) +
                                        (blocks.order.is_transposed() ? " transposed" : "");
                               },
                               [](const layout::ElementOrder::Amp& amp) { return "AMP " + layout::dump(amp.order); }},
                    order.value);
}

std::string shape(const vexa_codegen::graph::TensorShape& shape) {
  // A shape with no dimensions is "scalar". Otherwise its extents are joined by "×", for example
  // "4×128".
  if (shape.dimensions.empty()) {
    return "scalar";
  }
  std::vector<std::string> extents;
  for (const auto extent : shape.dimensions) {
    extents.push_back(number(extent));
  }
  return request::joined(extents, "×");
}

std::optional<std::string> named_layout(const Layout& layout) {
  // When `layout::name_of` finds a name for the layout, its call text stands for the whole layout.
  if (const auto call = layout::name_of(layout)) {
    return layout::call_text(*call);
  }
  return std::nullopt;
}

std::string tiling(const layout::TensorTiling& tiling) {
  std::vector<std::string> terms;
  // `product` starts at the replication and is multiplied by each axis's parts in order. So each
  // axis gets as its default stride the product of everything before it. With replication 2 and
  // axes in 4 and then 3 parts, the strides are 2 and 8 and the product is 24.
  std::uint64_t product = tiling.replication;
  for (const AxisTiling& axis_tiling : tiling.axes) {
    terms.push_back(cut(axis_tiling, product));
    product *= axis_tiling.parts;
  }
  // A tiling with no cut axes is "whole".
  if (terms.empty()) {
    terms.emplace_back("whole");
  }
  if (tiling.replication != 1) {
    terms.push_back("×" + number(tiling.replication) + " repl");
  }
  // The tile count is shown only when it differs from that product, as when there are fewer cuts
  // than tiles.
  if (product != tiling.tile_count) {
    terms.push_back("on " + number(tiling.tile_count) + " tiles");
  }
  return request::joined(terms, " · ");
}

std::string layout(const Layout& layout) {
  // A named layout takes priority, so the order, tiling and interleaved marker are not shown for
  // it.
  if (auto named = named_layout(layout)) {
    return *std::move(named);
  }
  std::string text = order(layout.order) + " " + tiling(layout.tiling);
  if (layout.memory_class == layout::MemoryClass::Vexa21Interleaved) {
    text += " interleaved";
  }
  return text;
}

std::string format(const layout::TensorFormat& format) {
  return precision(format.precision) + " " + layout(format.layout);
}

std::string type(const layout::TensorType& type) { return shape(type.shape) + " " + format(type.format); }

std::string plan(const operators::OperatorPlan& plan) {
  return std::visit(
      Overloaded{[](const OperatorDispatch::LayerNorm& norm) {
                   return "layer_norm in two kernels · " + number(norm.partials) + " partials";
                 },
                 [](const OperatorDispatch::TileKernel& tile) { return kernel(tile.kernel); },
                 [&](const OperatorDispatch::Gemm& gemm) { return product(gemm, plan.operator_); },
                 [&](const OperatorDispatch::FlashAttention& flash) { return attention(flash, plan.operator_); },
                 [&](const OperatorDispatch::Alias&) { return alias(plan.operator_); }},
      plan.dispatch.value);
}

std::string transform(const optimistic::Transform& transform) {
  // The cast text is built once because the Cast and CastAndPack kinds both use it.
  std::string cast =
      "cast " + precision(transform.from.format.precision) + "→" + precision(transform.to.format.precision);
  switch (transform.kind) {
    case optimistic::TransformKind::Alias:
      return "alias";
    case optimistic::TransformKind::Cast:
      return cast;
    case optimistic::TransformKind::Pack:
      return "pack";
    case optimistic::TransformKind::CastAndPack:
      return cast + " + pack";
    case optimistic::TransformKind::Redistribute:
      return "redistribute";
  }
  // A kind value outside the listed cases gives an empty string.
  return {};
}

std::string assumption(const optimistic::Assumption& assumption) {
  return std::visit(
      Overloaded{
          [](const optimistic::Assumption::MissingKernel& missing) { return "no kernel: " + missing.text; },
          [](const optimistic::Assumption::MissingEquivalenceRule&) { return std::string("no equivalence rule"); },
          [](const optimistic::Assumption::ConversionEligibility&) { return std::string("conversion eligibility"); },
          [](const optimistic::Assumption::MissingCostModel&) { return std::string("no cost model"); }},
      assumption.value);
}

}  // namespace vexa_codegen::present::notation
