/*
 * Rebuilds a graph by replaying its inputs and operations into a target ComputeGraph, with a
 * Renaming map recording which new ValueId each old one became. creation_order interleaves inputs
 * with operations by value id, and replay_input and replay_operation consume that order.
 * region_graph uses all three to turn a Region into a standalone graph, and replay_operation calls
 * it again for Repeat bodies. Every builder call goes through built, which treats any failure as
 * an invariant violation.
 */
#include "model/replay.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::model::detail {

using graph::ComputeGraph;
using graph::GraphInput;
using graph::Operation;
using graph::OperationKind;
using graph::ValueId;

namespace {

template <class Result>
auto built(Result result) {
  // An empty result can only mean the replayed graph was malformed, so it aborts through
  // invariant_failed instead of being passed back to the caller.
  if (!result) {
    support::invariant_failed("replaying a well-formed graph cannot fail");
  }
  return *std::move(result);
}

}  // namespace

std::vector<Created> creation_order(std::span<const GraphInput> inputs, std::span<const Operation> operations) {
  std::vector<const GraphInput*> pending;
  pending.reserve(inputs.size());
  for (const GraphInput& input : inputs) {
    pending.push_back(&input);
  }
  // The stable sort orders inputs by value id while keeping inputs with equal ids in their
  // original span order.
  std::ranges::stable_sort(pending, {}, [](const GraphInput* input) { return input->value; });
  std::vector<Created> order;
  order.reserve(inputs.size() + operations.size());
  auto next = pending.begin();
  for (const Operation& operation : operations) {
    if (!operation.results.empty()) {
      // Each pending input with a smaller id is emitted before the operation. For example, with
      // inputs 0 and 5 and an operation whose first result is 3, input 0 comes first and input 5
      // waits. Operations without results never emit inputs.
      for (; next != pending.end() && (*next)->value < operation.results.front(); ++next) {
        order.push_back({.input = *next});
      }
    }
    order.push_back({.operation = &operation});
  }
  // Inputs whose ids are not below any operation's first result are appended at the end.
  for (; next != pending.end(); ++next) {
    order.push_back({.input = *next});
  }
  return order;
}

void replay_input(ComputeGraph& target, const GraphInput& input, Renaming& renaming) {
  renaming[input.value] = built(target.input(input.name, input.is_parameter, input.shape));
}

void replay_operation(ComputeGraph& target, const Operation& operation, Renaming& renaming,
                      const std::map<graph::ValueSequenceId, graph::ValueSequenceId>& sequences) {
  std::vector<ValueId> operands;
  operands.reserve(operation.inputs.size());
  for (const ValueId operand : operation.inputs) {
    // Each operand must already have been replayed, or checked_value rejects the lookup.
    operands.push_back(support::checked_value(renaming, operand));
  }
  std::vector<ValueId> results;
  if (const auto* repeat = operation.kind.get_if<OperationKind::Repeat>()) {
    const graph::Repeat& loop = repeat->repeat;
    graph::RepeatOperands arguments;
    // The first carried_inputs operands are carried and the rest are invariant. For example,
    // carried_inputs 2 with five operands gives carried {0,1} and invariant {2,3,4}.
    arguments.carried.assign(operands.begin(), operands.begin() + static_cast<std::ptrdiff_t>(loop.carried_inputs));
    arguments.invariant.assign(operands.begin() + static_cast<std::ptrdiff_t>(loop.carried_inputs), operands.end());
    for (const graph::ValueSequenceId sequence : loop.iterated_inputs) {
      const auto renamed = sequences.find(sequence);
      // A sequence missing from the map is passed through unchanged.
      arguments.iterated.push_back(renamed == sequences.end() ? sequence : renamed->second);
    }
    std::vector<std::string> names;
    for (std::size_t argument = 0; argument < loop.body.arguments.size(); ++argument) {
      names.push_back(default_argument_name(loop, argument));
    }
    // The loop body becomes its own graph with generated argument names and no parameter
    // arguments.
    const ComputeGraph body = region_graph(loop.body, names, std::vector<bool>(loop.body.arguments.size(), false));
    results = built(target.repeat(loop.count, arguments, body));
  } else {
    results.push_back(built(target.inferred_result(operation.kind, operands)));
  }
  // Results are paired only up to the shorter of the two lists.
  for (std::size_t index = 0; index < results.size() && index < operation.results.size(); ++index) {
    renaming[operation.results[index]] = results[index];
  }
}

ComputeGraph region_graph(const graph::Region& region, std::span<const std::string> names,
                          const std::vector<bool>& parameters) {
  std::vector<GraphInput> arguments;
  arguments.reserve(region.arguments.size());
  for (std::size_t index = 0; index < region.arguments.size(); ++index) {
    const ValueId argument = region.arguments[index];
    arguments.push_back(GraphInput{.name = support::checked_at(names, index),
                                   .shape = support::checked_value(region.value_shapes, argument),
                                   .value = argument,
                                   .is_parameter = support::checked_at(parameters, index)});
  }
  ComputeGraph graph;
  Renaming renaming;
  for (const Created& created : creation_order(arguments, region.operations)) {
    if (created.input != nullptr) {
      replay_input(graph, *created.input, renaming);
    } else {
      // Nested operations are replayed without a sequence renaming map.
      replay_operation(graph, *created.operation, renaming);
    }
  }
  std::vector<ValueId> yields;
  for (const ValueId yield : region.yields) {
    yields.push_back(support::checked_value(renaming, yield));
  }
  // The region's yields, mapped to new ids, become the graph outputs.
  built(graph.set_outputs(yields));
  return graph;
}

std::string default_argument_name(const graph::Repeat& repeat, std::size_t argument) {
  // Indices run carried, then invariant, then iterated. With 2 carried and 3 invariant inputs,
  // argument 4 gives "invariant[2]" and argument 6 gives "iterated[1]".
  if (argument < repeat.carried_inputs) {
    return "carried[" + std::to_string(argument) + "]";
  }
  argument -= repeat.carried_inputs;
  if (argument < repeat.invariant_inputs) {
    return "invariant[" + std::to_string(argument) + "]";
  }
  return "iterated[" + std::to_string(argument - repeat.invariant_inputs) + "]";
}

}  // namespace vexa_codegen::model::detail
