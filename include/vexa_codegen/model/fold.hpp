// Folding of unrolled models: runs of consecutive, structurally identical
// blocks of operations become one repeat, and back.
//
// A model exported layer by layer lists the same block of operations once per
// layer, each block reading the previous one's result and weights of its own.
// `fold_repeats` finds such runs and rewrites each as one repeat whose body is
// the first block: the value passed from block to block is carried, values
// every block reads alike are invariant, and the weights that differ from
// block to block become value sequences iterated by the repeat. The fold is
// exact: `unfold_repeats` of the folded graph is the original graph, equal in
// every field, so folding changes what the planner searches, never what the
// graph computes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/graph/types.hpp"

namespace vexa_codegen::model::fold {

/// One run that became a repeat.
struct FoldedRun {
  graph::OperationId repeat;        ///< the repeat, in the folded graph
  std::size_t first_operation = 0;  ///< index of the run's first operation in the original list
  std::size_t block_length = 0;     ///< operations per block
  std::uint32_t count = 0;          ///< blocks in the run
  /// Every value of the repeat's body mapped to the value of the run's first
  /// block (or the operand of the repeat, for a body argument) it stands for,
  /// in the original graph.
  std::map<graph::ValueId, graph::ValueId> body_origin;

  friend bool operator==(const FoldedRun&, const FoldedRun&) = default;
};

/// A folded graph and where its values came from.
struct Folded {
  graph::ComputeGraph graph;
  std::vector<FoldedRun> runs;  ///< in operation order; empty when nothing folded
  /// Every value of the folded graph mapped to the original value it stands
  /// for (a repeat's result: the last block's).
  std::map<graph::ValueId, graph::ValueId> origin;

  friend bool operator==(const Folded&, const Folded&) = default;
};

/// Folds every run of at least two consecutive blocks of the top-level
/// operation list that are structurally identical: the same kinds with the
/// same options and result shapes, wired alike, where block k+1 reads from
/// block k only the values block k+1's own carried operands stand for, no
/// value of a block but its carried results is read outside it, and the
/// operands that differ from block to block (the iterated ones, typically
/// weights) are defined before the run. Scanning from the first operation,
/// each run is the one that covers the most operations from its start (the
/// shortest block on a tie). A run is folded only where the fold is exact: no
/// graph input is declared among its operations. Repeats already in the graph
/// are kept as they are; nothing inside a body is folded. A graph without such
/// a run comes back unchanged, with no runs.
[[nodiscard]] Folded fold_repeats(const graph::ComputeGraph& graph);

/// The graph with every top-level repeat written out iteration by iteration,
/// the sequences those repeats iterated dropped, and values and operations
/// numbered in the order they are created. `unfold_repeats(fold_repeats(g).graph) == g`.
[[nodiscard]] graph::ComputeGraph unfold_repeats(const graph::ComputeGraph& graph);

}  // namespace vexa_codegen::model::fold
