// The model planner: plans a compute graph whose operation list may hold
// repeats, region by region, and chooses the formats in which values pass from
// one region to the next.
//
// The top-level operation list is cut at every repeat: the straight runs
// before, between and after repeats are regions of the graph, and each repeat
// is one region whose body is searched once per choice of carried formats and
// counted `count` times. Where a value passes between regions its format is
// chosen, from a few candidates, to minimise the model total; every region
// search is run at most once per request and kept for the rest of the call.
// The tile memory of each region is checked with the bytes of every value
// that lives across it (weights of other layers, values needed later), and a
// model whose inputs and weights cannot all stay on the tiles is refused
// before anything is searched. A graph without repeats is one straight region.
#pragma once

#include <cstdint>
#include <expected>
#include <map>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/graph/types.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"
#include "vexa_codegen/mid/pipeline.hpp"
#include "vexa_codegen/model/types.hpp"
#include "vexa_codegen/support/diagnostics.hpp"

namespace vexa_codegen::model::planner {

/// How the region searches of a model run; no field changes the result.
struct ModelOptions {
  /// Receives the diagnostic events of every region search's plan enumeration.
  support::DiagnosticReceiver* diagnostics = nullptr;
  /// Worker threads of each region search; 0 lets the pool use the machine.
  std::uint16_t threads = 0;
};

/// The repeat `repeat` of `graph` (an operation of its top-level list) as a
/// graph of its own: one input per argument of its body, in argument order
/// (carried, invariant, iterated), each a parameter when the operand it stands
/// for is a parameter graph input (for a sequence, its first entry), named after
/// that input or sequence, else "carried[i]" or "invariant[i]"; then the body's
/// operations; its outputs are the yields. Its value and operation numbers are
/// the body's own.
[[nodiscard]] graph::ComputeGraph body_graph(const graph::ComputeGraph& graph, const graph::Operation& repeat);

/// The configuration `region` was searched with: `config` with the region's
/// resident bytes added to `reserved_bytes` (saturating) and, for a repeat's
/// body, without GEMM plan constraints, fixed input formats and automatic
/// inputs, which name operations and values of the model graph, not of the
/// body. Searching `region.request` again with it gives `region.report`.
[[nodiscard]] mid::PipelineConfig region_config(const mid::PipelineConfig& config, const RegionPlan& region);

/// Plans `graph` as a model (see the header comment). Graph inputs arrive as
/// `plan_graph` has them arrive (a fixed format, else row-sharded in their
/// automatic precision); `outputs` gives the format of every graph output to
/// deliver. Fails with `InvalidRequest` for a malformed request (a missing
/// boundary input, outputs that are not values of the graph), `DoesNotFit`
/// when the graph inputs outgrow the tile memory, `NoCarriedValue` for a repeat
/// that carries nothing, and `RegionFailed` for a region that no choice of
/// formats lets the search plan (a repeat inside a body is such a failure,
/// `UnsupportedOperation` of the inner repeat).
[[nodiscard]] std::expected<ModelReport, ModelError> plan_model(
    const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
    const std::map<graph::ValueId, mid::layout::TensorFormat>& outputs, const mid::optimistic::SearchLimits& limits,
    const ModelOptions& options = {});

}  // namespace vexa_codegen::model::planner
