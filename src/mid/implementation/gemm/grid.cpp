// The batched product over a row x column x inner grid of tiles.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "mid/implementation/detail.hpp"
#include "vexa_codegen/mid/implementation/gemm.hpp"
#include "vexa_codegen/support/arithmetic.hpp"

namespace vexa_codegen::mid::implementation::gemm {

using layout::AxisTiling;

// Only rank-3 operands with an f16 output are handled. Axis 0 counts heads, the left operand
// contracts its last axis, and the right operand contracts axis 1 or 2 with its columns on the
// other. Both operands are staged on heads x g1 x g2 x g3 tiles: the left is replicated over
// column parts and the right over row parts. With g3 of 2 or more, the partial result of each
// inner part is reduced into the output.
std::optional<MidValueId> distributed_product(Builder& builder, MidValueId left, MidValueId right,
                                              const TensorType& output, const ProductAxes& axes,
                                              const operators::ProductGrid& grid) {
  TensorType left_type = builder.type(left);
  TensorType right_type = builder.type(right);
  if (left_type.shape.rank() != 3 || right_type.shape.rank() != 3 || output.shape.rank() != 3 ||
      !output.format.precision.is_f16()) {
    return std::nullopt;
  }
  const auto left_axis = axes.left_contraction.resolve(3);
  const auto right_axis = axes.right_contraction.resolve(3);
  const auto output_axis = axes.output_columns.resolve(3);
  // Axis 0 counts heads on both sides; a contraction over it has no column axis left.
  if (left_axis != 2 || output_axis != 2 || !right_axis || *right_axis == 0) {
    return std::nullopt;
  }
  const std::size_t x = *right_axis;
  // A contraction on axis 1 leaves the columns on axis 2, and a contraction on axis 2 leaves them
  // on axis 1.
  const std::size_t columns_axis = 3 - x;

  const std::uint16_t g1 = grid.row_partitions;
  const std::uint16_t g2 = grid.column_partitions;
  const std::uint16_t g3 = grid.inner_partitions;
  const std::uint32_t heads = output.shape.dimensions[0];
  if (g1 == 0 || g2 == 0 || g3 == 0) {
    return std::nullopt;
  }
  // The head, column, inner and row parts step by 1, h, h x g2 and h x g2 x g3 tiles. For example,
  // with 4 heads and g1 = g2 = g3 = 2 the strides are 1, 4, 8 and 16 over 32 tiles, and every
  // stride and the total must fit 16 bits.
  const auto h = detail::narrow16(heads);
  const auto h_g2 = detail::narrow16(std::uint64_t{heads} * g2);
  const auto h_g2_g3 = detail::narrow16(std::uint64_t{heads} * g2 * g3);
  const auto tiles = detail::narrow16(std::uint64_t{heads} * g2 * g3 * g1);
  if (heads == 0 || !h || !h_g2 || !h_g2_g3 || !tiles) {
    return std::nullopt;
  }

  // The contraction is the shortest of the left's last axis, the first bound and the right's
  // contraction axis, while the columns come from the second bound or, without one, from the
  // output's last axis.
  std::uint32_t contraction = left_type.shape.dimensions[2];
  if (axes.first_bound) {
    contraction = std::min(contraction, *axes.first_bound);
  }
  contraction = std::min(contraction, right_type.shape.dimensions[x]);
  const std::uint32_t columns = axes.second_bound.value_or(output.shape.dimensions[2]);
  if (contraction == 0 || columns == 0) {
    return std::nullopt;
  }
  // Parts are rounded up to whole 16-element panels. For example, a contraction of 100 with g3 = 3
  // gives 7 panels, 3 panels per part, a part of 48 and a padded contraction of 144. Columns of
  // 100 with g2 = 2 give column parts of 64.
  const std::uint64_t part = 16 * support::ceil_div(support::ceil_div(contraction, 16), g3);
  const std::uint64_t column_part = 16 * support::ceil_div(support::ceil_div(columns, 16), g2);
  const std::uint64_t padded_contraction = part * g3;
  if (padded_contraction > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const auto panel = static_cast<std::uint32_t>(part);

  // Only the left's contraction is padded to g3 whole parts. The right keeps the unpadded
  // contraction, and its column axis is cut into 16-element panels.
  left_type.shape.dimensions[2] = static_cast<std::uint32_t>(padded_contraction);
  left_type.format.layout.tiling =
      layout::TensorTiling{.axes = {detail::padded_cut(0, *h, 1, 1), detail::padded_cut(1, g1, 1, h_g2_g3),
                                    detail::padded_cut(2, g3, panel, h_g2)},
                           .tile_count = *tiles,
                           .replication = g2};
  right_type.shape.dimensions[x] = contraction;
  right_type.shape.dimensions[columns_axis] = columns;
  right_type.format.layout.tiling = layout::TensorTiling{
      .axes = {detail::padded_cut(0, *h, 1, 1), detail::padded_cut(static_cast<std::uint16_t>(x), g3, panel, h_g2),
               detail::padded_cut(static_cast<std::uint16_t>(columns_axis), g2, 16, h)},
      .tile_count = *tiles,
      .replication = g1};
  const MidValueId staged_left = builder.materialize(left, left_type);
  const MidValueId staged_right = builder.materialize(right, right_type);

  // Each tile multiplies one contraction part, as a single panel, against one column part,
  // multiplying in f16 and accumulating in f32.
  const TileKernelSpec kernel{TileKernelSpec::PackedGemm{.inner_chunk = panel,
                                                         .output_column_block = static_cast<std::uint32_t>(column_part),
                                                         .multiply = Precision::f16(),
                                                         .accumulate = operators::AccumulationPrecision::F32,
                                                         .add_to_output = false,
                                                         .reserved = 0}};
  // The product's blocks: heads, row parts and 16-element column panels on
  // the tiles that hold the matching operand parts, `offset` axes from the front.
  const auto product_entries = [&](std::uint16_t offset) {
    return std::vector<AxisTiling>{detail::padded_cut(offset, *h, 1, 1),
                                   detail::padded_cut(static_cast<std::uint16_t>(offset + 1), g1, 1, h_g2_g3),
                                   detail::padded_cut(static_cast<std::uint16_t>(offset + 2), g2, 16, h)};
  };
  TensorType product = output;
  // With a single inner part, the product needs no reduction: it is computed on the product grid
  // and then moved into the output's own layout.
  if (g3 < 2) {
    product.format.layout.tiling =
        layout::TensorTiling{.axes = product_entries(0), .tile_count = *tiles, .replication = 1};
    const MidValueId result = builder.compute({staged_left, staged_right}, product, kernel, {.axes = axes});
    return builder.materialize(result, output);
  }
  // Each contraction part writes its own partial result along a new leading axis.
  std::vector<AxisTiling> partial_entries = product_entries(1);
  // The new leading axis is cut into g3 exact-stride parts that step by h x g2, the same stride as
  // the left's inner cut, so the tiles of each inner part write their own partial. The other
  // entries move up by one axis.
  partial_entries.push_back(detail::padded_cut(0, g3, 1, h_g2));
  product.shape.dimensions.insert(product.shape.dimensions.begin(), g3);
  product.format.layout.tiling =
      layout::TensorTiling{.axes = std::move(partial_entries), .tile_count = *tiles, .replication = 1};
  // The output column axis is the last axis of the partial results as well.
  ProductAxes partial_axes = axes;
  partial_axes.output_columns = layout::TensorAxis::trailing(1);
  const MidValueId partials = builder.compute({staged_left, staged_right}, product, kernel, {.axes = partial_axes});
  // The complete reduction staging sums the g3 partials along the leading axis into the output's
  // shape.
  const MidValueId reduced = builder.emit({partials}, output,
                                          primitive::Primitive{primitive::Primitive::Reduce{
                                              .staging = operators::ReductionStaging::complete(), .axis = 0}});
  return builder.materialize(reduced, output);
}

}  // namespace vexa_codegen::mid::implementation::gemm
