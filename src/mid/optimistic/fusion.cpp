/*
 * Merges runs of element-wise operator steps in a candidate graph into single fused steps. fuse
 * walks the steps in order and calls scan at each position. scan collects the longest run of Gelu,
 * LayerNorm or Add steps in which each step reads the previous one's output and writes the same
 * tensor type, passing over transforms that read none of the run's outputs. fused_step turns a run
 * of two or more into one Fused step whose inputs are the values read from outside and whose
 * outputs are the values still read afterwards. It prices an Add followed by Gelu or LayerNorm
 * with a dedicated kernel estimate, and any other run by discounting the sum of its steps. fuse
 * then rebuilds the step list and calls refresh on a copy of the graph.
 */
#include "vexa_codegen/mid/optimistic/fusion.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vexa_codegen/estimate/mid.hpp"
#include "vexa_codegen/estimate/tensor.hpp"
#include "vexa_codegen/mid/optimistic/summaries.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::optimistic::fusion {

namespace {

using support::sat_add;
using support::sat_mul;
using vexa_codegen::graph::Operation;
using vexa_codegen::graph::OperationKind;

// The launch floor of a tile kernel: no fused step is priced below it, and
// every operator step a group saves spares that much.
constexpr std::uint64_t kernel_floor = 330;

const layout::TensorType& type_of(const DiagnosticMidGraph& candidate, std::size_t index) {
  // Looks up the value through support::checked_at.
  return support::checked_at(candidate.values, index).tensor;
}

// The graph operation of an operator step that may join a group, or null.
const Operation* fusible(const Step& step, std::span<const Operation> operations) {
  // Only operator steps that carry exactly one operation are candidates. That operation is then
  // looked up by id in `operations`.
  if (!step.kind.is<StepKind::Operator>() || step.operations.size() != 1) {
    return nullptr;
  }
  const auto found = std::ranges::find(operations, step.operations.front(), &Operation::id);
  if (found == operations.end()) {
    return nullptr;
  }
  const OperationKind& kind = found->kind;
  const bool element_wise =
      kind.is<OperationKind::Gelu>() || kind.is<OperationKind::LayerNorm>() || kind.is<OperationKind::Add>();
  // Only Gelu, LayerNorm and Add qualify. Any other kind, or an id not found, ends a group.
  return element_wise ? &*found : nullptr;
}

// Linear search.
bool contains(const std::vector<std::size_t>& list, std::size_t index) {
  return std::ranges::find(list, index) != list.end();
}

// Steps merged into one fused step, with what they read and write.
struct Group {
  std::vector<std::size_t> steps;  // positions of the operator steps, in program order
  std::vector<Operation> operations;
  // Every output of the group's steps. It stops transforms that read them and separates outside
  // inputs from internal ones.
  std::set<std::size_t> produced;
  // May also hold transforms past `end`. fuse keeps only those before `end`.
  std::vector<std::size_t> deferred;  // positions of transforms standing between them
  std::size_t end = 0;                // one past the last operator step
};

// Whether the operator step `step` continues the group: it reads an output of
// the group's latest step and writes a tensor of the same type.
bool joins(const DiagnosticMidGraph& candidate, const Group& group, const Step& step) {
  // Only the first output's type is compared. The step may read any output of the latest step.
  const Step& latest = candidate.steps[group.steps.back()];
  const bool reads_latest =
      std::ranges::any_of(step.inputs, [&latest](std::size_t input) { return contains(latest.outputs, input); });
  return reads_latest && type_of(candidate, support::checked_at(step.outputs, 0)) ==
                             type_of(candidate, support::checked_at(latest.outputs, 0));
}

// The longest group that starts at `start`, within the size limit.
Group scan(const DiagnosticMidGraph& candidate, std::span<const Operation> operations, std::size_t start,
           std::size_t max_fused_steps) {
  Group group;
  group.end = start;
  // Stops after max_fused_steps operator steps, at the end of the steps, or at the first step that
  // cannot join.
  for (std::size_t i = start; group.steps.size() < max_fused_steps && i < candidate.steps.size(); ++i) {
    const Step& step = candidate.steps[i];
    if (step.kind.is<StepKind::Operator>()) {
      const Operation* operation = fusible(step, operations);
      // The first operator step joins without the joins test. Each later one must chain to its
      // predecessor.
      if (operation == nullptr || (!group.steps.empty() && !joins(candidate, group, step))) {
        break;
      }
      group.steps.push_back(i);
      group.operations.push_back(*operation);
      group.produced.insert(step.outputs.begin(), step.outputs.end());
      group.end = i + 1;
    } else if (step.kind.is<StepKind::Transform>() && i != start) {
      const bool reads_group =
          std::ranges::any_of(step.inputs, [&group](std::size_t input) { return group.produced.contains(input); });
      // A transform that consumes a group value would have to follow the fused step, so it ends
      // the group instead of being deferred.
      if (reads_group) {
        break;
      }
      group.deferred.push_back(i);
    } else {
      // Any other step kind, such as an existing fused step, ends the group.
      break;
    }
  }
  return group;
}

// The price of a two-step group with a dedicated fused kernel, or nothing when
// the pair, its types or its price do not fit one.
std::optional<std::uint64_t> known_fusion_cost(const DiagnosticMidGraph& candidate, const Group& group,
                                               std::size_t live_output) {
  // Called only for groups of exactly two steps.
  const Step& first = candidate.steps[group.steps[0]];
  const Step& second = candidate.steps[group.steps[1]];
  if (!group.operations[0].kind.is<OperationKind::Add>()) {
    return std::nullopt;
  }
  const OperationKind& second_kind = group.operations[1].kind;
  const bool bias_gelu = second_kind.is<OperationKind::Gelu>();
  if (!bias_gelu && !second_kind.is<OperationKind::LayerNorm>()) {
    return std::nullopt;
  }
  // The second step must take the Add's first output as its first input.
  if (second.inputs.empty() || support::checked_at(first.outputs, 0) != second.inputs.front()) {
    return std::nullopt;
  }
  // a and b are the Add's two inputs, and o is the group's single live output.
  const layout::TensorType& a = type_of(candidate, support::checked_at(first.inputs, 0));
  const layout::TensorType& b = type_of(candidate, support::checked_at(first.inputs, 1));
  const layout::TensorType& o = type_of(candidate, live_output);
  // The output must have exactly the first input's type and be F16 row-major, and the second input
  // must be F16.
  if (!(a == o) || !o.format.precision.is_f16() || !o.format.layout.order.is_row_major() ||
      !b.format.precision.is_f16()) {
    return std::nullopt;
  }
  if (bias_gelu) {
    const auto& bias = b.shape.dimensions;
    const auto& out = o.shape.dimensions;
    // A bias must match the output's last dimension and be 1 in every other dimension. For
    // example, a bias of [1, 1, 768] fits an output of [8, 128, 768].
    if (bias.empty() || out.empty() || bias.back() != out.back() ||
        !std::all_of(bias.begin(), bias.end() - 1, [](std::uint32_t extent) { return extent == 1; })) {
      return std::nullopt;
    }
  } else if (!(b == o)) {
    return std::nullopt;
  }

  MidOperation operation;
  // The fused operation reads the Add's inputs, then the second step's inputs after its first, and
  // writes only the live value.
  for (const std::size_t input : first.inputs) {
    operation.inputs.push_back(static_cast<MidValueId>(input));
  }
  for (std::size_t k = 1; k < second.inputs.size(); ++k) {
    operation.inputs.push_back(static_cast<MidValueId>(second.inputs[k]));
  }
  operation.outputs = {static_cast<MidValueId>(live_output)};
  primitive::Primitive::Compute compute;
  compute.kernel = bias_gelu ? operators::TileKernelSpec{operators::TileKernelSpec::BiasGelu{}}
                             : operators::TileKernelSpec{operators::TileKernelSpec::AddLayerNorm{}};
  // One default window per input.
  compute.windows.resize(operation.inputs.size());
  operation.kind = MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{std::move(compute)}}};

  // Each value is its own storage and origin at version 0, so the cost estimator sees the
  // candidate's value indices directly.
  std::vector<MidValue> values;
  values.reserve(candidate.values.size());
  for (std::size_t i = 0; i < candidate.values.size(); ++i) {
    const auto id = static_cast<MidValueId>(i);
    values.push_back(MidValue{.tensor = candidate.values[i].tensor,
                              .storage = id,
                              .graph_value = candidate.values[i].high.number,
                              .origin = id,
                              .version = 0});
  }
  const auto cost = estimate::mid::operation_cost(operation, values);
  // Without a figure the caller falls back to discount pricing.
  if (!cost) {
    return std::nullopt;
  }
  return cost->cycles.optimistic;
}

// The fused step for `group`, or nothing when a known kernel prices the group
// no cheaper than its steps (the group is then not fused at all).
std::optional<Step> fused_step(const DiagnosticMidGraph& candidate, const Group& group) {
  // A set, so a value read by several steps appears once, in ascending order.
  std::set<std::size_t> inputs;
  CycleEstimate sum;
  for (const std::size_t position : group.steps) {
    const Step& step = candidate.steps[position];
    for (const std::size_t input : step.inputs) {
      if (!group.produced.contains(input)) {
        inputs.insert(input);
      }
    }
    sum += step.cycles;
  }

  // Values read later are the graph outputs plus every input of a step from group.end on. Deferred
  // transforms before `end` read no group value, by construction in scan.
  std::set<std::size_t> read_later(candidate.outputs.begin(), candidate.outputs.end());
  for (std::size_t position = group.end; position < candidate.steps.size(); ++position) {
    const Step& step = candidate.steps[position];
    read_later.insert(step.inputs.begin(), step.inputs.end());
  }
  std::vector<std::size_t> live;
  std::uint64_t discarded_bytes = 0;
  for (const std::size_t value : group.produced) {
    if (read_later.contains(value)) {
      live.push_back(value);
    } else {
      // Written once and read once more inside the group, per tile.
      discarded_bytes =
          sat_add(discarded_bytes, sat_mul(2, estimate::tensor::maximum_shard_bytes(type_of(candidate, value))));
    }
  }

  Step fused;
  for (const Operation& operation : group.operations) {
    fused.operations.push_back(operation.id);
  }
  fused.inputs.assign(inputs.begin(), inputs.end());
  fused.outputs = live;
  fused.kind = StepKind{StepKind::Fused{group.operations}};

  // The dedicated price applies only to two steps with one live output. A price no lower than the
  // steps' conservative sum rejects the whole group, and fuse then keeps step `start` and rescans
  // from the next position.
  if (group.steps.size() == 2 && live.size() == 1) {
    if (const auto price = known_fusion_cost(candidate, group, live.front())) {
      if (*price >= sum.conservative) {
        return std::nullopt;
      }
      fused.cycles = CycleEstimate{*price, *price};
      return fused;
    }
  }

  // Each step beyond the first saves one kernel floor, plus one cycle per eight discarded bytes.
  // For example, 3 steps and 1600 bytes give 2×330 + 200 = 860, so an optimistic sum of 2000
  // becomes 1140. The result never drops below kernel_floor, and the conservative bound keeps the
  // plain sum.
  const std::uint64_t savings =
      sat_add(sat_mul(kernel_floor, group.steps.size() - 1), support::ceil_div(discarded_bytes, 8));
  const std::uint64_t discounted = sum.optimistic > savings ? sum.optimistic - savings : 0;
  fused.cycles = CycleEstimate{std::max(discounted, kernel_floor), sum.conservative};
  std::vector<OperationKind> kinds;
  for (const Operation& operation : group.operations) {
    kinds.push_back(operation.kind);
  }
  // Discount pricing always flags a missing fused kernel.
  fused.assumptions.insert(Assumption::missing_kernel("fused " + support::dump_value(kinds) + " with " +
                                                      std::to_string(live.size()) + " live outputs"));
  return fused;
}

}  // namespace

std::optional<DiagnosticMidGraph> fuse(const DiagnosticMidGraph& candidate, std::span<const Operation> operations,
                                       std::size_t max_fused_steps) {
  // A limit below two can never fuse anything.
  if (max_fused_steps < 2) {
    return std::nullopt;
  }
  support::SharedVector<Step> steps;
  steps.reserve(candidate.steps.size());
  bool fused_any = false;
  std::size_t i = 0;
  while (i < candidate.steps.size()) {
    const Group group = scan(candidate, operations, i, max_fused_steps);
    // Groups of fewer than two operator steps are not fused.
    std::optional<Step> fused = group.steps.size() >= 2 ? fused_step(candidate, group) : std::nullopt;
    if (!fused) {
      // The step stays as it is; the steps after it are examined afresh.
      steps.push_back(candidate.steps[i]);
      ++i;
      continue;
    }
    // Transforms that were passed over keep their relative order ahead of the fused step. Those at
    // or past `end` are reached again from group.end.
    for (const std::size_t position : group.deferred) {
      if (position < group.end) {
        steps.push_back(candidate.steps[position]);
      }
    }
    steps.push_back(std::move(*fused));
    // Scanning resumes after the last operator step of the group.
    i = group.end;
    fused_any = true;
  }
  // Returns nothing when no group fused, rather than an unchanged copy.
  if (!fused_any) {
    return std::nullopt;
  }
  // Values and outputs are copied unchanged, and only the step list is replaced before refresh
  // runs on the result.
  DiagnosticMidGraph result = candidate;
  result.steps = std::move(steps);
  refresh(result);
  return result;
}

}  // namespace vexa_codegen::mid::optimistic::fusion
