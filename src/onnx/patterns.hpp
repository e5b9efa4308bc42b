// The patterns: which groups of ONNX nodes become which graph operations.
//
// Patterns are matched from their last node backwards, as fusers of
// transformer graphs do: the nodes are visited from the last to the first,
// and at each node not yet taken the largest pattern ending there is tried
// first. A pattern takes its nodes only when every constant it relies on has
// the value it must have and every tensor inside it is read only inside it,
// so a pattern either stands for exactly what its nodes compute or is not
// taken; a near miss leaves its nodes to the smaller patterns, and a node no
// pattern takes keeps the reason of the nearest miss.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "onnx/loaded.hpp"
#include "vexa_codegen/graph/types.hpp"

namespace vexa_codegen::onnx::detail {

/// One operation to build, in ONNX terms: its kind, its operands (tensor
/// names) and the tensor name its result takes.
struct Step {
  graph::OperationKind kind;
  std::vector<std::string> operands;
  std::string result;
};

/// A group of nodes a pattern took: the operations they become (none for a
/// node that only forwards a value) and the tensors that are another
/// tensor's value (`aliases`: tensor -> the tensor it forwards). A step may
/// read a weight as its transpose: `transposed` names each such operand and
/// the rank-2 constant it is the transpose of.
struct Match {
  std::vector<std::size_t> nodes;  ///< node indices, ascending
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<std::pair<std::string, std::string>> transposed;
};

/// The outcome for a whole model: the matches in execution order (that of
/// their last nodes) and, per node that no pattern took and that does not
/// only compute constants, why.
struct Matching {
  std::vector<Match> matches;
  std::map<std::size_t, std::string> unmapped;
};

[[nodiscard]] Matching match_patterns(const Loaded& loaded);

}  // namespace vexa_codegen::onnx::detail
