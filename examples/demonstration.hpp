// The demonstration problem, defined once for the driver, the tests and the
// benchmarks: a layer normalisation of x [1, 8, 128] with parameter scale and
// bias [1, 1, 128] feeding two matrix products with the [128, 128] parameters
// w0 and w1, on a 64-tile pipeline whose only matrix-product plans are the
// 8-bit family. Every input arrives in F16 with a layout of the search's
// choosing, and both products leave row-sharded over the 64 tiles in F16.
#pragma once

#include <cstdint>
#include <expected>
#include <map>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"
#include "vexa_codegen/mid/pipeline.hpp"

namespace vexa_codegen::examples {

/// A whole graph to plan: the graph, its configuration and its output formats.
struct Problem {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
  std::map<graph::ValueId, mid::layout::TensorFormat> outputs;
};

/// The demonstration's search limits: the usual ones, for regions of up to 8
/// operations.
inline constexpr mid::optimistic::SearchLimits demonstration_limits = mid::optimistic::SearchLimits::usual(8);

/// The demonstration problem.
[[nodiscard]] Problem demonstration();

/// The demonstration's search under `demonstration_limits`, priced on
/// `threads` worker threads (0: the machine's).
[[nodiscard]] std::expected<mid::optimistic::SearchReport, mid::optimistic::SearchError> plan_demonstration(
    std::uint16_t threads = 0);

}  // namespace vexa_codegen::examples
