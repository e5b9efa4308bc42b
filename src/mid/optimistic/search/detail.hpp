// What the sources of the region search share beyond the module's interface.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::mid::optimistic::search::detail {

/// `refresh(graph)`; when `largest_shards` is given, it also receives, per
/// value of `graph`, the bytes of the value's largest shard
/// (`maximum_shard_bytes` of its tensor), which the refresh reads anyway for
/// the values that occupy memory.
void refresh(DiagnosticMidGraph& graph, std::vector<std::uint64_t>* largest_shards);

}  // namespace vexa_codegen::mid::optimistic::search::detail
