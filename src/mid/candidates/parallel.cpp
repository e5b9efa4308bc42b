// Distributed matrix-product plans: the plan variants of the proxy frontier,
// their selection, and the output-grouped form of a product.
#include <algorithm>
#include <array>

#include "mid/candidates/detail/detail.hpp"
#include "mid/candidates/detail/gemm_grid.hpp"
#include "vexa_codegen/mid/candidates/product_cache.hpp"
#include "vexa_codegen/mid/catalogue.hpp"

namespace vexa_codegen::mid::candidates {
namespace {

using layout::AxisPadding;
using layout::AxisTiling;
using layout::MemoryClass;
using layout::TensorAxis;
using operators::GemmDistribution;
using operators::LocalOperandStaging;
using operators::OperatorDispatch;
using operators::ReductionStaging;

/// The first tiling of `layout` on exactly the axis `axis`, or null.
AxisTiling* first_tiling_on(Layout& layout, const TensorAxis& axis) {
  // Compares TensorAxis values with ==, so an axis spelled differently for the same position does
  // not match. first_tiling_at resolves against the rank instead.
  const auto found = std::ranges::find(layout.tiling.axes, axis, &AxisTiling::axis);
  return found == layout.tiling.axes.end() ? nullptr : &*found;
}

/// The first tiling of `layout` whose axis is position `position` of a tensor of rank `rank`, or null.
AxisTiling* first_tiling_at(Layout& layout, std::size_t position, std::size_t rank) {
  // An axis that does not resolve at this rank gives an empty optional, which never equals
  // position, so it is skipped.
  const auto found = std::ranges::find_if(
      layout.tiling.axes, [&](const AxisTiling& tiling) { return tiling.axis.resolve(rank) == position; });
  return found == layout.tiling.axes.end() ? nullptr : &*found;
}

// Accepts null so callers can pass a lookup result directly. A missing tiling is simply left
// alone.
void pad_to_16(AxisTiling* tiling) {
  if (tiling != nullptr) {
    tiling->panel = 16;
    tiling->padding_multiple = 16;
    tiling->padding = AxisPadding::Padded;
  }
}

/// Rounds the tiling's panel and padding multiple up to even numbers, so that
/// every tile holds whole pairs of rows.
void pad_to_even_rows(AxisTiling* tiling) {
  if (tiling != nullptr) {
    // For example, panel 3 and padding multiple 5 become 4 and 6.
    tiling->panel = static_cast<std::uint32_t>(support::round_up(tiling->panel, 2));
    tiling->padding_multiple = static_cast<std::uint32_t>(support::round_up(tiling->padding_multiple, 2));
    tiling->padding = AxisPadding::Padded;
  }
}

// Used only to count grouped variants for the diagnostic report.
bool has_grouped_output(const OperatorPlan& plan) {
  return std::ranges::any_of(plan.storage.output.format.layout.tiling.axes,
                             [](const AxisTiling& tiling) { return tiling.groups >= 2; });
}

/// One frontier grid with the quantities its variants share.
struct GridShape {
  std::uint16_t rows = 1;           ///< P
  std::uint16_t columns = 1;        ///< Nc
  std::uint16_t inner = 1;          ///< R
  std::uint16_t tiles = 1;          ///< T' = P x Nc x R
  std::uint16_t chunk = 1;          ///< Kc: contraction elements per part
  std::uint32_t column_block = 16;  ///< v: result columns per column part
};

/// The (result rows, result columns) spreads of one block's reduced result.
std::vector<std::pair<std::uint16_t, std::uint16_t>> result_partition_pairs(
    const GridShape& grid, const detail::ProductGeometry& geometry,
    const std::optional<GemmPlanConstraint>& constraint) {
  // The unspread pair (1, 1) always comes first. Each rows value that divides inner then adds
  // (rows, inner / rows) when enough column blocks remain per column part.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs{{1, 1}};
  // Rows per block are limited by the streamed rows per grid row, 65535 and inner. For example,
  // rows 2, columns 2, inner 4, 64 streamed rows and 8 column blocks give row_limit 4 and
  // column_limit 4. That yields (1,1), (1,4), (2,2), (4,1).
  const std::uint64_t row_limit =
      std::min({geometry.streamed_rows / grid.rows, detail::max16, std::uint64_t{grid.inner}});
  const std::uint64_t column_limit = geometry.column_blocks / grid.columns;
  for (std::uint64_t rows = 1; rows <= row_limit; ++rows) {
    if (grid.inner % rows == 0 && grid.inner / rows <= column_limit) {
      pairs.emplace_back(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(grid.inner / rows));
    }
  }
  // The constrained spread is added when it is new and within the limits. Its product need only
  // not exceed inner, not divide it.
  if (constraint) {
    const std::pair wanted{constraint->result_row_partitions, constraint->result_column_partitions};
    if (std::ranges::find(pairs, wanted) == pairs.end() && wanted.first <= row_limit &&
        wanted.second <= std::min<std::uint64_t>(grid.inner, column_limit) &&
        std::uint64_t{wanted.first} * wanted.second <= grid.inner) {
      pairs.push_back(wanted);
    }
  }
  return pairs;
}

/// The result layout of one spread (`result_rows` x `result_columns` tiles per
/// block) in tile order `column_major`.
Layout result_layout(const GridShape& grid, GemmOrientation orientation, std::uint16_t result_rows,
                     std::uint16_t result_columns, bool column_major) {
  // Saturates at 65535 rather than wrapping.
  const std::uint16_t rows = detail::saturate16(std::uint64_t{grid.rows} * result_rows);
  const std::uint16_t columns = detail::saturate16(std::uint64_t{grid.columns} * result_columns);
  const std::uint16_t tiles = detail::saturate16(std::uint64_t{rows} * columns);
  // When the result columns are not split further, each column part keeps the grid's column block.
  // Otherwise each spread part gets 16 columns.
  const std::uint32_t block = result_columns == 1 ? grid.column_block : 16;
  // Normal result: an AMP output grid reordered as Amp(Left), with the last axis padded to 16.
  if (orientation == GemmOrientation::Normal) {
    Layout layout = Layout::amp_output_grid(block, tiles, rows, columns, column_major);
    layout.order = layout::ElementOrder::amp(layout::AmpOrder::Left);
    pad_to_16(first_tiling_on(layout, TensorAxis::trailing(1)));
    return layout;
  }
  // Swapped result: the streamed rows are the result's last axis. The column parts go on the
  // second-last axis, padded to 16, and column_major decides which of the two axes has stride 1.
  Layout layout;
  layout.order = layout::ElementOrder::amp(layout::AmpOrder::TransposedLeft);
  layout.memory_class = MemoryClass::Vexa21Interleaved;
  layout.tiling.tile_count = tiles;
  layout.tiling.replication = 1;
  layout.tiling.axes = {
      AxisTiling{.axis = TensorAxis::trailing(2),
                 .parts = columns,
                 .panel = 16,
                 .padding_multiple = 16,
                 .padding = AxisPadding::Padded,
                 .tile_stride = column_major ? rows : std::uint16_t{1}},
      AxisTiling{
          .axis = TensorAxis::trailing(1), .parts = rows, .tile_stride = column_major ? std::uint16_t{1} : columns}};
  return layout;
}

/// Every plan variant of the given grids, in the nesting order: grid, weight
/// memory class, result spread, tile order, weight staging, reduction staging.
std::vector<OperatorPlan> plan_variants(const MidOperator& operator_, const std::vector<ParallelGridProxy>& grids,
                                        const detail::ProductGeometry& geometry, const graph::TensorShape& result_shape,
                                        const PipelineConfig& config, GemmOrientation orientation,
                                        const std::optional<GemmPlanConstraint>& constraint) {
  const bool normal = orientation == GemmOrientation::Normal;
  const std::size_t streamed_operand = normal ? 0 : 1;
  const std::size_t weight_operand = 1 - streamed_operand;
  const TensorAxis row_axis = TensorAxis::trailing(normal ? 2 : 1);
  // Only the swapped orientation also tries MatchRemote staging for the weight.
  const std::vector<LocalOperandStaging> weight_stagings =
      normal ? std::vector{LocalOperandStaging::Direct}
             : std::vector{LocalOperandStaging::Direct, LocalOperandStaging::MatchRemote};
  // A constraint pins the reduction staging. Otherwise both complete and streamed reductions are
  // tried.
  const std::vector<ReductionStaging> reductions =
      constraint ? std::vector{constraint->reduction_staging}
                 : std::vector{ReductionStaging::complete(), ReductionStaging::streamed()};

  std::vector<OperatorPlan> variants;
  for (const ParallelGridProxy& proxy : grids) {
    // Contraction elements per inner part. For example, Kb 10, R 4 and kb 16 give ceil(10/4) * 16
    // = 48. Grids whose chunk exceeds 16 bits are dropped.
    const std::uint64_t chunk = geometry.blocks_per_inner_part(proxy.inner_partitions) * geometry.contraction_block;
    if (chunk > detail::max16) {
      continue;
    }
    const GridShape grid{
        .rows = proxy.row_partitions,
        .columns = proxy.column_partitions,
        .inner = proxy.inner_partitions,
        .tiles =
            detail::saturate16(std::uint64_t{proxy.row_partitions} * proxy.column_partitions * proxy.inner_partitions),
        .chunk = static_cast<std::uint16_t>(chunk),
        .column_block = static_cast<std::uint32_t>(geometry.blocks_per_column_part(proxy.column_partitions) * 16)};
    // Each grid is tried with the weight in both memory classes. Only the weight layout depends on
    // the class.
    for (const MemoryClass weight_class : {MemoryClass::Vexa21Standard, MemoryClass::Vexa21Interleaved}) {
      std::array<Layout, 2> operands;
      if (normal) {
        operands[0] = Layout::amp_left_parallel_grid(grid.chunk, grid.tiles, grid.rows, grid.columns, grid.inner);
        operands[1] = Layout::block_major_matrix_storage(grid.chunk, grid.column_block, grid.columns, grid.inner, 1,
                                                         weight_class);
        pad_to_16(first_tiling_on(operands[1], TensorAxis::trailing(1)));
      } else {
        operands[0] = Layout::transposed_block_major_matrix_storage(grid.chunk, grid.column_block, grid.columns,
                                                                    grid.inner, grid.rows, weight_class);
        operands[1] =
            Layout::amp_transposed_left_parallel_grid(grid.chunk, grid.tiles, grid.rows, grid.columns, grid.inner);
        pad_to_16(first_tiling_on(operands[0], TensorAxis::trailing(2)));
      }
      for (const auto& [result_rows, result_columns] : result_partition_pairs(grid, geometry, constraint)) {
        const std::uint16_t spread_rows = detail::saturate16(std::uint64_t{grid.rows} * result_rows);
        const std::uint16_t spread_columns = detail::saturate16(std::uint64_t{grid.columns} * result_columns);
        std::vector<bool> tile_orders{false};
        // Column-major tile order is tried only for an unspread result on a grid split in both
        // directions.
        if (spread_rows != 1 && spread_columns != 1 && result_rows == 1 && result_columns == 1) {
          tile_orders.push_back(true);
        }
        for (const bool column_major : tile_orders) {
          Layout result = result_layout(grid, orientation, result_rows, result_columns, column_major);
          std::array<Layout, 3> layouts{operands[0], operands[1], result};
          const AxisTiling* result_rows_tiling = first_tiling_on(result, row_axis);
          // Falls back to the grid's row parts when the result has no tiling on the row axis.
          const std::uint64_t row_parts = result_rows_tiling ? result_rows_tiling->parts : grid.rows;
          // Pads to even rows only when there are at least as many row pairs as row parts. With 7
          // streamed rows (4 pairs), 4 row parts get padding and 8 do not.
          if (support::ceil_div(geometry.streamed_rows, 2) >= row_parts) {
            pad_to_even_rows(first_tiling_on(layouts[streamed_operand], row_axis));
            pad_to_even_rows(first_tiling_on(layouts[2], row_axis));
          }
          for (const LocalOperandStaging staging : weight_stagings) {
            for (const ReductionStaging& reduction : reductions) {
              const OperatorDispatch dispatch{
                  OperatorDispatch::Gemm{.inner_chunk = grid.chunk,
                                         .output_column_block = grid.column_block,
                                         .distribution = GemmDistribution{.reduction_staging = reduction,
                                                                          .row_partitions = grid.rows,
                                                                          .column_partitions = grid.columns,
                                                                          .inner_partitions = grid.inner,
                                                                          .result_row_partitions = result_rows,
                                                                          .result_column_partitions = result_columns},
                                         .orientation = orientation}};
              OperatorPlan plan = catalogue::gemm_plan(operator_, layouts, 16, dispatch);
              // Staging is set after gemm_plan builds the storage, and only on the weight operand.
              plan.storage.operands[weight_operand].staging = staging;
              // With grouping 2 only the packed form is kept. Plans that packed_gemm_output
              // rejects are dropped, not kept unpacked.
              if (config.gemm_output_grouping == 2) {
                if (auto packed = packed_gemm_output(plan, result_shape)) {
                  variants.push_back(std::move(*packed));
                }
              } else {
                variants.push_back(std::move(plan));
              }
            }
          }
        }
      }
    }
  }
  return variants;
}

/// Emits "retained parallel GEMM candidates" with the counts of `plans`.
void report_retained(const ProductPlans& plans, GemmOrientation orientation, const GenerationContext& context) {
  // Reports the counts of one call, whether the plans came from the cache or were just generated.
  support::emit_diagnostic(context.diagnostics, support::DiagnosticLevel::Debug, "retained parallel GEMM candidates",
                           [&] {
                             using support::diagnostic_field;
                             return std::vector<support::DiagnosticField>{
                                 diagnostic_field("orientation", orientation),
                                 diagnostic_field("generated_grids", plans.generated_grids),
                                 diagnostic_field("proxy_frontier_grids", plans.proxy_frontier_grids),
                                 diagnostic_field("generated_variants", plans.generated_variants),
                                 diagnostic_field("generated_grouped_variants", plans.generated_grouped_variants),
                                 diagnostic_field("retained_grouped_variants", plans.retained_grouped_variants),
                                 diagnostic_field("retained_variants", plans.selected.size())};
                           });
}

}  // namespace

std::vector<OperatorPlan> parallel_reduction_candidates(
    const MidOperator& operator_, std::uint16_t tile_count, const std::vector<TensorType>& operand_types,
    const graph::TensorShape& result_shape, const PipelineConfig& config, const estimate::cycles::CostModel& cost_model,
    const std::optional<GemmPlanConstraint>& constraint, std::span<const OutputDemand> demands,
    const GenerationContext& context) {
  std::vector<OperatorPlan> plans;
  // Normal plans come first, then swapped ones, in one list.
  for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
    std::ranges::move(
        parallel_reduction_candidates_for_orientation(operator_, tile_count, operand_types, result_shape, config,
                                                      cost_model, orientation, constraint, demands, context),
        std::back_inserter(plans));
  }
  return plans;
}

std::vector<OperatorPlan> parallel_reduction_candidates_for_orientation(
    const MidOperator& operator_, std::uint16_t tile_count, const std::vector<TensorType>& operand_types,
    const graph::TensorShape& result_shape, const PipelineConfig& config, const estimate::cycles::CostModel& cost_model,
    GemmOrientation orientation, const std::optional<GemmPlanConstraint>& constraint,
    std::span<const OutputDemand> demands, const GenerationContext& context) {
  // Non-product operators get no distributed plans.
  const auto* gemm = operator_.get_if<MidOperator::Gemm>();
  if (gemm == nullptr) {
    return {};
  }
  const auto geometry = detail::product_geometry(*gemm, operand_types, orientation);
  if (!geometry) {
    return {};
  }
  // A request is built only when a product cache is present. Its key covers the operator, tile
  // count, shapes, orientation, constraint and demands.
  std::optional<ProductRequest> request;
  if (context.products != nullptr) {
    request = ProductRequest{.operator_ = operator_,
                             .tile_count = tile_count,
                             .operand_shapes = {},
                             .result_shape = result_shape,
                             .orientation = orientation,
                             .constraint = constraint,
                             .demands = {demands.begin(), demands.end()}};
    for (const TensorType& operand : operand_types) {
      request->operand_shapes.push_back(operand.shape);
    }
    // A cache hit returns the stored selection without regenerating, but still reports.
    if (const auto answer = context.products->find(*request)) {
      report_retained(*answer, orientation, context);
      return answer->selected;
    }
  }

  const std::vector<ParallelGridProxy> proxies = parallel_grid_proxies(*gemm, tile_count, operand_types, orientation);
  std::vector<ParallelGridProxy> grids;
  // Without a constraint, only the proxy frontier is expanded. A constraint for the other
  // orientation leaves grids empty, so this orientation yields no plans.
  if (!constraint) {
    grids = parallel_grid_frontier(proxies);
  } else if (constraint->orientation == orientation) {
    // Keeps only proxies whose three partition counts equal the constraint's.
    std::ranges::copy_if(proxies, std::back_inserter(grids), [&](const ParallelGridProxy& proxy) {
      return proxy.row_partitions == constraint->row_partitions &&
             proxy.column_partitions == constraint->column_partitions &&
             proxy.inner_partitions == constraint->inner_partitions;
    });
  }
  const std::vector<OperatorPlan> generated =
      plan_variants(operator_, grids, *geometry, result_shape, config, orientation, constraint);

  ProductPlans answer;
  // Constrained plans are filtered by the constraint, not by cost.
  if (constraint) {
    std::ranges::copy_if(generated, std::back_inserter(answer.selected),
                         [&](const OperatorPlan& plan) { return satisfies_gemm_constraint(plan, *constraint); });
  } else {
    // Keeps at least one plan even when the configured retention count is 0.
    answer.selected = retain_operator_candidates_for_demands(generated, operand_types, result_shape, cost_model,
                                                             std::max<std::uint64_t>(1, config.retained_gemm_plans),
                                                             demands, context);
  }
  answer.generated_grids = proxies.size();
  answer.proxy_frontier_grids = grids.size();
  answer.generated_variants = generated.size();
  answer.generated_grouped_variants = static_cast<std::size_t>(std::ranges::count_if(generated, has_grouped_output));
  answer.retained_grouped_variants =
      static_cast<std::size_t>(std::ranges::count_if(answer.selected, has_grouped_output));
  report_retained(answer, orientation, context);
  if (request) {
    // The answer is moved into the cache, and the selection returned is the cached copy.
    return context.products->insert(std::move(*request), std::move(answer))->selected;
  }
  return std::move(answer.selected);
}

std::optional<OperatorPlan> packed_gemm_output(const OperatorPlan& plan, const graph::TensorShape& result_shape) {
  const auto* gemm = plan.operator_.get_if<MidOperator::Gemm>();
  const auto* dispatch = plan.dispatch.get_if<OperatorDispatch::Gemm>();
  // Packing applies only to f16 products with a Gemm dispatch and at least two operands.
  if (gemm == nullptr || !gemm->multiply.is_f16() || dispatch == nullptr || plan.storage.operands.size() < 2) {
    return std::nullopt;
  }
  // Results spread over several tiles per block are not packed.
  if (dispatch->distribution &&
      (dispatch->distribution->result_row_partitions != 1 || dispatch->distribution->result_column_partitions != 1)) {
    return std::nullopt;
  }
  const std::size_t rank = result_shape.rank();
  if (rank < 2) {
    return std::nullopt;
  }
  const bool normal = dispatch->orientation == GemmOrientation::Normal;
  const std::size_t streamed = normal ? 0 : 1;
  // For rank 3, Normal uses row position 1 and column position 2, and Swapped uses row 2 and
  // column 1.
  const std::size_t row_position = rank - 2 + streamed;
  const std::size_t column_position = rank - 1 - streamed;

  OperatorPlan packed = plan;
  Layout& result = packed.storage.output.format.layout;
  // Streamed rows and result rows are aligned to 16, and weight columns and result columns to 64.
  const std::array<std::pair<AxisTiling*, std::uint32_t>, 4> aligned{{
      {first_tiling_at(packed.storage.operands[streamed].format.layout, row_position, rank), 16},
      {first_tiling_at(packed.storage.operands[1 - streamed].format.layout, column_position, rank), 64},
      {first_tiling_at(result, row_position, rank), 16},
      {first_tiling_at(result, column_position, rank), 64},
  }};
  // Every one of the four tilings must exist. Otherwise the plan is not packed.
  if (std::ranges::any_of(aligned, [](const auto& entry) { return entry.first == nullptr; })) {
    return std::nullopt;
  }
  for (const auto& [tiling, alignment] : aligned) {
    tiling->shard_alignment = alignment;
    tiling->padding = AxisPadding::Padded;
  }
  // The result is stored block-major in 64x16 blocks, transposed for the normal orientation.
  result.order = layout::ElementOrder::block_major(normal ? layout::BlockMajorOrder::transposed_matrix(64, 16)
                                                          : layout::BlockMajorOrder::matrix(64, 16));
  return packed;
}

}  // namespace vexa_codegen::mid::candidates
