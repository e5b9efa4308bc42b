/*
 * Prices a beam successor without building it, then builds the kept ones. Carriers sorts a
 * parent's values by the graph value they carry, so lookups are binary searches. Growth records,
 * in scratch vectors that keep their capacity, the values and steps a successor would add on top
 * of its parent; added values are numbered after the parent's. The search can mark and rewind
 * those records to try alternatives, price them through the parent's memory sweep, and compare two
 * listed candidates without building either. StateSink gives `bring` the same three calls, but
 * appends to a real state, so pricing and building follow the same path.
 */
#include "successor.hpp"

#include <algorithm>
#include <utility>

#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::optimistic::search::successor {

using vexa_codegen::graph::ValueId;

// Pairs each value's graph value with its index and sorts them, so equal graph values form one run
// ordered by index; `find` then returns the lowest index, as `held_as` does.
Carriers::Carriers(const DiagnosticMidGraph& graph) {
  by_value_.reserve(graph.values.size());
  for (std::size_t index = 0; index < graph.values.size(); ++index) {
    by_value_.emplace_back(graph.values[index].high, index);
  }
  std::ranges::sort(by_value_);
}

std::optional<std::size_t> Carriers::find(const DiagnosticMidGraph& graph, ValueId high,
                                          const layout::TensorType& tensor) const {
  // Binary search on the pair's first member finds the start of `high`'s run; the loop checks
  // tensors only within that run, and returns nothing when the run is empty.
  const auto first = std::ranges::lower_bound(by_value_, high, {}, &std::pair<ValueId, std::size_t>::first);
  for (auto it = first; it != by_value_.end() && it->first == high; ++it) {
    if (graph.values[it->second].tensor == tensor) {
      return it->second;
    }
  }
  return std::nullopt;
}

// Must run before any other call, since the lookups and adds read through `parent_`; `clear`
// empties the vectors but keeps their capacity for the next successor.
void Growth::start(const State& parent, const Carriers& carriers) {
  parent_ = &parent;
  carriers_ = &carriers;
  highs_.clear();
  tensors_.clear();
  bytes_.clear();
  steps_.clear();
  inputs_.clear();
  cycles_ = {};
}

// Linear scan in index order, used where no sorted index exists, such as a state that is still
// growing.
std::optional<std::size_t> held_as(const DiagnosticMidGraph& graph, ValueId high, const layout::TensorType& tensor) {
  for (std::size_t index = 0; index < graph.values.size(); ++index) {
    if (graph.values[index].high == high && graph.values[index].tensor == tensor) {
      return index;
    }
  }
  return std::nullopt;
}

// Looks in the parent first, then among the added values; an added value's index is the parent's
// count plus its position, e.g. with 10 parent values the second added value is 11.
std::optional<std::size_t> Growth::held(ValueId high, const layout::TensorType& tensor) const {
  if (const auto found = carriers_->find(parent_->graph, high, tensor)) {
    return found;
  }
  for (std::size_t added = 0; added < highs_.size(); ++added) {
    if (highs_[added] == high && *tensors_[added] == tensor) {
      return parent_->graph.values.size() + added;
    }
  }
  return std::nullopt;
}

std::size_t Growth::add_value(ValueId high, const layout::TensorType& tensor,
                              const estimate::memory::LiveBytes::Bytes* bytes) {
  highs_.push_back(high);
  tensors_.push_back(&tensor);
  // Uses the caller's precomputed bytes when given; otherwise derives them from the tensor, as the
  // sweep would.
  bytes_.push_back(bytes != nullptr ? *bytes : storage_bytes(tensor));
  return parent_->graph.values.size() + highs_.size() - 1;
}

void Growth::add_transform(const Transform& transform, std::size_t input, std::size_t output) {
  // The step records the input list's current length as its offset before the input is pushed, so
  // `inputs_of` yields exactly this one input.
  steps_.push_back(AddedStep{.inputs = inputs_.size(),
                             .input_count = 1,
                             .output = output,
                             .alias = transform.kind == TransformKind::Alias,
                             .transform = &transform});
  inputs_.push_back(input);
  cycles_ += transform.cycles;
}

void Growth::add_operator(vexa_codegen::graph::OperationId operation, const operators::OperatorPlan& plan,
                          const std::shared_ptr<const MidProgram>& program, std::span<const std::size_t> operands,
                          std::size_t output) {
  steps_.push_back(AddedStep{.inputs = inputs_.size(),
                             .input_count = operands.size(),
                             .output = output,
                             .standard = program->memory.standard,
                             .interleaved = program->memory.interleaved,
                             .operation = operation,
                             .plan = &plan,
                             .program = &program});
  inputs_.insert(inputs_.end(), operands.begin(), operands.end());
  // Both the optimistic and the conservative figure take the program's optimistic cycles;
  // `matches` expects the same pair from a built step.
  cycles_ += CycleEstimate{program->cycles.optimistic, program->cycles.optimistic};
}

Growth::Mark Growth::mark() const {
  // A mark holds lengths and the running cycles, so `rewind` only shrinks the lists; it is
  // meaningful only for a mark taken since the last `start`.
  return Mark{.values = highs_.size(), .steps = steps_.size(), .inputs = inputs_.size(), .cycles = cycles_};
}

void Growth::rewind(const Mark& mark) {
  highs_.resize(mark.values);
  tensors_.resize(mark.values);
  bytes_.resize(mark.values);
  steps_.resize(mark.steps);
  inputs_.resize(mark.inputs);
  // Cycles are restored from the mark rather than subtracted, so no step's cost needs undoing.
  cycles_ = mark.cycles;
}

// Keeps pointers into the transforms' own assumption lists, deduplicated against the parent's set
// and against those already collected, so the result is disjoint from the parent's and has no
// repeats.
void Growth::collect_new_assumptions() const {
  const Assumptions& rested_on = parent_->graph.assumptions;
  new_assumptions_.clear();
  for (const AddedStep& step : steps_) {
    if (step.transform == nullptr) {
      continue;  // an operator's step rests on nothing
    }
    for (const Assumption& assumption : step.transform->assumptions) {
      const bool counted =
          rested_on.contains(assumption) ||
          std::ranges::any_of(new_assumptions_, [&](const Assumption* seen) { return *seen == assumption; });
      if (!counted) {
        new_assumptions_.push_back(&assumption);
      }
    }
  }
}

Figures Growth::figures() const {
  const DiagnosticMidGraph& graph = parent_->graph;
  grown_.clear();
  for (const AddedStep& step : steps_) {
    // Each grown step's input span views `inputs_`, so `grown_` is valid only until the next add
    // or rewind.
    grown_.push_back(MemorySweep::GrownStep{.inputs = inputs_of(step),
                                            .output = step.output,
                                            .alias = step.alias,
                                            .standard = step.standard,
                                            .interleaved = step.interleaved});
  }
  collect_new_assumptions();
  // Totals are the parent's plus what was added; `peaks_after` reports an invariant failure unless
  // the parent's sweep is current with its graph.
  return Figures{.values = graph.values.size() + highs_.size(),
                 .steps = graph.steps.size() + steps_.size(),
                 .cycles = graph.cycles + cycles_,
                 .peaks = parent_->sweep.peaks_after(graph, bytes_, grown_),
                 .assumptions = graph.assumptions.size() + new_assumptions_.size()};
}

std::vector<TransformKind> Growth::transform_kinds() const {
  std::vector<TransformKind> kinds;
  for (const AddedStep& step : steps_) {
    if (step.transform != nullptr) {
      kinds.push_back(step.transform->kind);
    }
  }
  return kinds;
}

namespace {

// Two operator steps' plans and programs compare as their step kinds do: the
// plans equal, and the programs the same or equal.
bool same_operator(const operators::OperatorPlan& left_plan, const std::shared_ptr<const MidProgram>& left_program,
                   const operators::OperatorPlan& right_plan, const std::shared_ptr<const MidProgram>& right_program) {
  // Plans must be equal; programs match when they are the same pointer (including both null) or
  // both non-null and equal.
  if (!(left_plan == right_plan)) {
    return false;
  }
  return left_program == right_program ||
         (left_program != nullptr && right_program != nullptr && *left_program == *right_program);
}

}  // namespace

// A parent step matches an added one when it has the same inputs and exactly one output equal to
// the added output.
bool Growth::matches(const Step& step, const AddedStep& added) const {
  if (!std::ranges::equal(step.inputs, inputs_of(added)) || step.outputs.size() != 1 ||
      step.outputs.front() != added.output) {
    return false;
  }
  if (added.transform != nullptr) {
    const auto* transform = step.kind.get_if<StepKind::Transform>();
    // Checks the kind, the absence of operations, and the cycles and assumptions that
    // `StateSink::add_transform` copies from the transform.
    return transform != nullptr && step.operations.empty() && transform->transform == *added.transform &&
           step.cycles == added.transform->cycles && step.assumptions == added.transform->assumptions;
  }
  const auto* op = step.kind.get_if<StepKind::Operator>();
  // Only operator steps reach here, since transform steps returned above; they always carry a
  // program pointer from `add_operator`.
  const MidProgram& program = **added.program;
  return op != nullptr && step.operations.size() == 1 && step.operations.front() == added.operation &&
         step.assumptions.empty() &&
         step.cycles == CycleEstimate{program.cycles.optimistic, program.cycles.optimistic} &&
         same_operator(op->plan, op->program, *added.plan, *added.program);
}

// Compares two candidates as if built. Total value and step counts must agree first; boundary
// lists need checking only when the parents differ.
bool same_candidate(const Growth& left, const Growth& right) {
  const DiagnosticMidGraph& left_graph = left.parent_->graph;
  const DiagnosticMidGraph& right_graph = right.parent_->graph;
  const bool same_parent = left.parent_ == right.parent_;
  const std::size_t values = left_graph.values.size() + left.highs_.size();
  const std::size_t steps = left_graph.steps.size() + left.steps_.size();
  if (values != right_graph.values.size() + right.highs_.size() ||
      steps != right_graph.steps.size() + right.steps_.size()) {
    return false;
  }
  if (!same_parent && (left_graph.inputs != right_graph.inputs || left_graph.outputs != right_graph.outputs ||
                       left_graph.tiles != right_graph.tiles)) {
    return false;
  }

  // Values: the parents' where both have them (the same when the parent is),
  // else what the growths added.
  const std::size_t shared_values =
      same_parent ? left_graph.values.size() : std::min(left_graph.values.size(), right_graph.values.size());
  for (std::size_t i = 0; i < values; ++i) {
    if (i < shared_values) {
      // The address test skips the deep comparison when both sides point at one value object.
      if (!same_parent && &left_graph.values[i] != &right_graph.values[i] &&
          !(left_graph.values[i] == right_graph.values[i])) {
        return false;
      }
      continue;
    }
    // Reads value `i` from the parent when it has one, else from the growth, returning the tensor
    // by pointer so equal addresses avoid a deep comparison.
    const auto value = [i](const Growth& growth, const DiagnosticMidGraph& graph) {
      return i < graph.values.size()
                 ? std::pair(graph.values[i].high, &graph.values[i].tensor)
                 : std::pair(growth.highs_[i - graph.values.size()], growth.tensors_[i - graph.values.size()]);
    };
    const auto [left_high, left_tensor] = value(left, left_graph);
    const auto [right_high, right_tensor] = value(right, right_graph);
    if (left_high != right_high || !(left_tensor == right_tensor || *left_tensor == *right_tensor)) {
      return false;
    }
  }

  // Steps likewise; an added step is compared with the step it stands for.
  for (std::size_t i = 0; i < steps; ++i) {
    const bool left_parent = i < left_graph.steps.size();
    const bool right_parent = i < right_graph.steps.size();
    if (left_parent && right_parent) {
      if (!same_parent && &left_graph.steps[i] != &right_graph.steps[i] &&
          !(left_graph.steps[i] == right_graph.steps[i])) {
        return false;
      }
      continue;
    }
    if (left_parent || right_parent) {
      // When one side has a parent step here and the other an added one, the added one is matched
      // against it. For example, left parent with 5 steps and right parent with 4 plus one added:
      // at i = 4, the right's added step 0 is compared with the left's step 4.
      const bool matched = left_parent ? right.matches(left_graph.steps[i], right.steps_[i - right_graph.steps.size()])
                                       : left.matches(right_graph.steps[i], left.steps_[i - left_graph.steps.size()]);
      if (!matched) {
        return false;
      }
      continue;
    }
    // Both steps are added: they must agree in kind, output and inputs, then in transform or
    // operation, plan and program.
    const Growth::AddedStep& a = left.steps_[i - left_graph.steps.size()];
    const Growth::AddedStep& b = right.steps_[i - right_graph.steps.size()];
    const bool same_kind = (a.transform != nullptr) == (b.transform != nullptr);
    if (!same_kind || a.output != b.output || !std::ranges::equal(left.inputs_of(a), right.inputs_of(b))) {
      return false;
    }
    const bool same_step = a.transform != nullptr
                               ? (a.transform == b.transform || *a.transform == *b.transform)
                               : a.operation == b.operation && same_operator(*a.plan, *a.program, *b.plan, *b.program);
    if (!same_step) {
      return false;
    }
  }

  // Assumptions: as many on both sides, and each of the left's on the right.
  left.collect_new_assumptions();
  right.collect_new_assumptions();
  if (left_graph.assumptions.size() + left.new_assumptions_.size() !=
      right_graph.assumptions.size() + right.new_assumptions_.size()) {
    return false;
  }
  const auto on_right = [&](const Assumption& assumption) {
    return right_graph.assumptions.contains(assumption) ||
           std::ranges::any_of(right.new_assumptions_, [&](const Assumption* added) { return *added == assumption; });
  };
  return std::ranges::all_of(left_graph.assumptions, on_right) &&
         std::ranges::all_of(left.new_assumptions_, [&](const Assumption* added) { return on_right(*added); });
}

// A linear scan, because the state gains values while it is built and has no sorted index.
std::optional<std::size_t> StateSink::held(ValueId high, const layout::TensorType& tensor) const {
  return held_as(state_.graph, high, tensor);
}

std::size_t StateSink::add_value(ValueId high, const layout::TensorType& tensor,
                                 const estimate::memory::LiveBytes::Bytes* /*bytes*/) {
  return state_.value(high, tensor);
}

void StateSink::add_transform(const Transform& transform, std::size_t input, std::size_t output) {
  // Copies the transform's cycles and assumptions into the step, the fields `Growth::matches`
  // compares against.
  state_.graph.steps.push_back(Step{.operations = {},
                                    .inputs = {input},
                                    .outputs = {output},
                                    .kind = StepKind{StepKind::Transform{transform}},
                                    .cycles = transform.cycles,
                                    .assumptions = transform.assumptions});
}

}  // namespace vexa_codegen::mid::optimistic::search::successor
