// Rebuilding graphs through the builder: the graph inputs and operations of a
// graph (or a repeat's region) appended to another graph in the order they
// were created, with their values renamed on the way. Folding, unfolding and
// the model planner's body graphs are all such replays. Internal to `model`.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/graph/types.hpp"

namespace vexa_codegen::model::detail {

/// One thing a graph created: a graph input or an operation (exactly one is set).
struct Created {
  const graph::GraphInput* input = nullptr;
  const graph::Operation* operation = nullptr;
};

/// The inputs and operations in the order they were created: operations in
/// list order, each input placed before the first operation whose results were
/// numbered after it.
[[nodiscard]] std::vector<Created> creation_order(std::span<const graph::GraphInput> inputs,
                                                  std::span<const graph::Operation> operations);

/// Value names of one graph in another.
using Renaming = std::map<graph::ValueId, graph::ValueId>;

/// Appends a copy of `input` to `target` and records its new value in `renaming`.
void replay_input(graph::ComputeGraph& target, const graph::GraphInput& input, Renaming& renaming);

/// Appends a copy of `operation` to `target`, its operands renamed through
/// `renaming`, and records its results there. A repeat is appended with its
/// body as it is and its iterated sequences renamed through `sequences`.
/// The operation must fit `target` (it came from a well-formed graph).
void replay_operation(graph::ComputeGraph& target, const graph::Operation& operation, Renaming& renaming,
                      const std::map<graph::ValueSequenceId, graph::ValueSequenceId>& sequences = {});

/// `region` as a graph of its own, numbered as the region is: its arguments
/// become inputs called `names` (one per argument) with the parameter flags
/// `parameters`, its operations follow, its yields are the outputs.
[[nodiscard]] graph::ComputeGraph region_graph(const graph::Region& region, std::span<const std::string> names,
                                               const std::vector<bool>& parameters);

/// Builds the argument names a repeat's body graph gets when nothing better
/// is known: "carried[i]", "invariant[i]", "iterated[i]".
[[nodiscard]] std::string default_argument_name(const graph::Repeat& repeat, std::size_t argument);

}  // namespace vexa_codegen::model::detail
