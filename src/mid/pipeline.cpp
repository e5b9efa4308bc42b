/*
 * Builds and adjusts the mid pipeline configuration and dumps it. `make` fills the default
 * operator candidates for a tile count and leaves every other field at its default.
 * `with_automatic_input` moves a value from fixed input formats to automatic inputs.
 * `tile_memory_capacity` caps the configured per-tile memory.
 */
#include "vexa_codegen/mid/pipeline.hpp"

#include <algorithm>
#include <utility>

#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid {

PipelineConfig PipelineConfig::make(std::uint16_t tiles) {
  PipelineConfig config;
  // The candidate list depends on the tile count, so `tiles` is passed through here as well as
  // stored.
  config.operator_candidates = catalogue::default_operator_candidates(tiles);
  config.tiles = tiles;
  return config;
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, layout::Precision precision) && {
  // Erasing first keeps this call from leaving the value in both maps. `insert_or_assign` replaces
  // any earlier precision.
  input_formats.erase(value);
  automatic_inputs.insert_or_assign(value, std::move(precision));
  // The rvalue overload edits in place and moves out.
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, layout::Precision precision) const& {
  // The lvalue overload copies first, so the original configuration is left unchanged.
  return PipelineConfig(*this).with_automatic_input(value, std::move(precision));
}

std::uint64_t PipelineConfig::tile_memory_capacity() const noexcept {
  // The configured size never exceeds the fixed per-tile constant.
  return std::min(tile_memory_bytes, vexa21_tile_memory_bytes);
}

std::string dump(const GemmPlanConstraint& constraint) {
  return support::RecordDump("GemmPlanConstraint")
      .field("source_operation", constraint.source_operation)
      .field("orientation", constraint.orientation)
      .field("row_partitions", constraint.row_partitions)
      .field("column_partitions", constraint.column_partitions)
      .field("inner_partitions", constraint.inner_partitions)
      .field("result_row_partitions", constraint.result_row_partitions)
      .field("result_column_partitions", constraint.result_column_partitions)
      .field("output_column_block", constraint.output_column_block)
      .field("weight_memory_class", constraint.weight_memory_class)
      .field("reduction_staging", constraint.reduction_staging)
      .field("local_weight_staging", constraint.local_weight_staging)
      .str();
}

std::string dump(const PipelineConfig& config) {
  return support::RecordDump("PipelineConfig")
      .field("operator_candidates", config.operator_candidates)
      .field("gemm_constraints", config.gemm_constraints)
      .field("input_formats", config.input_formats)
      .field("automatic_inputs", config.automatic_inputs)
      .field("reserved_bytes", config.reserved_bytes)
      .field("tile_memory_bytes", config.tile_memory_bytes)
      .field("tiles", config.tiles)
      .field("unary_flattening", config.unary_flattening)
      .field("gemm_output_grouping", config.gemm_output_grouping)
      .field("plan_filter", config.plan_filter)
      .field("attention_variants", config.attention_variants)
      .field("retained_gemm_plans", config.retained_gemm_plans)
      .field("reserved_settings", std::vector(config.reserved_settings.begin(), config.reserved_settings.end()))
      .field("spare_switch", config.spare_switch)
      .str();
}

}  // namespace vexa_codegen::mid
