/*
 * Collects and explains events from the optimistic search. `Recorder` keeps every event as it
 * arrives. `Explanation` folds `PlanTried` and `BudgetExhausted` events into one table per
 * operation slot, holding one outcome per distinct plan. `why_not` checks each table against the
 * plan that the report's front candidate used for that operation and picks the strongest
 * alternative that was not used. The `dump` overloads render enums, events and answers as records,
 * and show plans as their dump text.
 */
#include "vexa_codegen/mid/optimistic/trace.hpp"

#include <algorithm>
#include <tuple>

#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_codegen::mid::optimistic::trace {
namespace {

// The closest miss among the tries of one plan.
LossReason closest(LossReason left, LossReason right) { return std::min(left, right); }

// Where the best candidate carries out operation `id`: its operator step's plan,
// or a fused step.
struct Choice {
  // Set only when the operation is found in an operator step. It stays empty when the operation
  // sits in a fused step or in no step at all.
  std::optional<operators::OperatorPlan> plan;
  bool fused = false;
};

// Only the front candidate is examined, and the first step listing `id` with an operator or fused
// kind decides. A matching step of any other kind is passed over and the scan goes on. With no
// candidates, or no such step, the result has no plan and `fused` is false.
Choice choice_of(const SearchReport& report, graph::OperationId id) {
  if (report.candidates.empty()) {
    return {};
  }
  for (const Step& step : report.candidates.front().steps) {
    if (std::ranges::find(step.operations, id) == step.operations.end()) {
      continue;
    }
    if (const auto* op = step.kind.get_if<StepKind::Operator>()) {
      return {op->plan, false};
    }
    if (step.kind.is<StepKind::Fused>()) {
      return {std::nullopt, true};
    }
  }
  return {};
}

// Orders the outcomes of plans not used: priced ones first by their cycle pair,
// then by closest miss. Ties keep their order because the selection is stable.
auto rank_key(const Explanation::Outcome& outcome) {
  // `!priced` is false for priced outcomes, so they sort before unpriced ones. Every unpriced
  // outcome gets the same default estimate, so among them only `best` decides. Example: priced
  // (100, 120) and priced (100, 90) tie on optimistic cycles, and the second ranks first on
  // conservative cycles.
  const bool priced = outcome.cycles.has_value();
  const CycleEstimate cycles = outcome.cycles.value_or(CycleEstimate{});
  return std::tuple{!priced, cycles.optimistic, cycles.conservative, outcome.best};
}

// Plans appear in dumps as their dump text, quoted: a trace names a plan, it
// does not spell it out as a nested record.
std::vector<std::string> plan_dumps(const std::vector<operators::OperatorPlan>& plans) {
  // The dumps come out in the same order as the plans.
  std::vector<std::string> texts;
  texts.reserve(plans.size());
  for (const auto& plan : plans) {
    texts.push_back(dump(plan));
  }
  return texts;
}

// An absent plan stays absent in the record; it is not turned into an empty text.
std::optional<std::string> plan_dump(const std::optional<operators::OperatorPlan>& plan) {
  return plan ? std::optional(dump(*plan)) : std::nullopt;
}

}  // namespace

// Copies each event and keeps arrival order; no folding happens here.
void Recorder::observe(const Event& event) { events_.push_back(event); }

// For plans that were never priced, the fate alone gives the reason. A priced plan is judged by
// its successors.
LossReason loss_of(const PlanTried& tried) {
  switch (tried.fate) {
    case PlanFate::InvalidType:
      return LossReason::InvalidType;
    case PlanFate::NoImplementation:
      return LossReason::NoImplementation;
    case PlanFate::Priced:
      break;
  }
  // A priced try with no successors at all maps to `NoConversion`.
  if (tried.successors.empty()) {
    return LossReason::NoConversion;
  }
  // Example: two successors with neither kept gives `Memory`. If one of them is kept, the result
  // is `BeamRank`.
  const bool any_kept = std::ranges::any_of(tried.successors, &Successor::kept);
  return any_kept ? LossReason::BeamRank : LossReason::Memory;
}

// Grows `operations_` so that index `operation` exists; any gap slots are default-constructed.
// Plans are matched by equality, so repeated tries of one plan share one outcome. `entry.id` is
// overwritten on every call.
Explanation::Outcome& Explanation::outcome(std::size_t operation, graph::OperationId id,
                                           const operators::OperatorPlan& plan) {
  if (operations_.size() <= operation) {
    operations_.resize(operation + 1);
  }
  Operation& entry = operations_[operation];
  entry.id = id;
  const auto found = std::ranges::find(entry.plans, plan, &Outcome::plan);
  if (found != entry.plans.end()) {
    return *found;
  }
  // A new outcome starts with reason `Budget` and with neither cycles nor excess. A plan that is
  // only listed as untried keeps that state.
  return entry.plans.emplace_back(Outcome{plan, std::nullopt, LossReason::Budget, std::nullopt});
}

void Explanation::observe(const Event& event) {
  if (const auto* tried = event.get_if<PlanTried>()) {
    Outcome& entry = outcome(tried->operation, tried->id, tried->plan);
    // The first priced try's cycles stick; later tries of the same plan never replace them.
    if (tried->cycles && !entry.cycles) {
      entry.cycles = tried->cycles;
    }
    // Over repeated tries, the reason is the minimum of all reasons seen so far, by enum order.
    entry.best = closest(entry.best, loss_of(*tried));
    for (const Successor& successor : tried->successors) {
      if (!successor.kept) {
        // Keeps the smallest excess among dropped successors. `value_or` seeds the first one with
        // its own value. Example: dropped excesses 40 then 12 leave 12.
        entry.excess = std::min(entry.excess.value_or(successor.excess), successor.excess);
      }
    }
  } else if (const auto* exhausted = event.get_if<BudgetExhausted>()) {
    // Records untried plans so they can still show up as alternatives. Plans already present keep
    // their existing data.
    for (const operators::OperatorPlan& plan : exhausted->untried) {
      (void)outcome(exhausted->operation, exhausted->id, plan);
    }
  }
}

// Produces one answer per slot in the explanation, including any gap slots that `outcome` filled
// by resizing.
std::vector<WhyNot> why_not(const Explanation& explanation, const SearchReport& report) {
  std::vector<WhyNot> answers;
  for (const Explanation::Operation& operation : explanation.operations()) {
    const Choice choice = choice_of(report, operation.id);
    WhyNot answer;
    answer.operation = operation.id;
    answer.chosen = choice.plan;
    answer.fused = choice.fused;
    const Explanation::Outcome* best = nullptr;
    for (const Explanation::Outcome& outcome : operation.plans) {
      // Skips the chosen plan. When `choice.plan` is empty (a fused step, or the operation was not
      // found), comparing an empty optional with a plan is false, so every outcome is a contender.
      if (choice.plan == outcome.plan) {
        continue;
      }
      // The strict `<` keeps the earliest of equal keys. That is what makes ties keep their order.
      if (best == nullptr || rank_key(outcome) < rank_key(*best)) {
        best = &outcome;
      }
    }
    if (best != nullptr) {
      answer.alternative = best->plan;
      answer.cycles = best->cycles;
      answer.reason = best->best;
      // Excess is reported only for `Memory` losses, because it is measured from dropped
      // successors.
      if (best->best == LossReason::Memory) {
        answer.excess = best->excess;
      }
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

// Values outside the listed enumerators return an empty text.
std::string dump(PlanFate fate) {
  switch (fate) {
    case PlanFate::InvalidType:
      return "InvalidType";
    case PlanFate::NoImplementation:
      return "NoImplementation";
    case PlanFate::Priced:
      return "Priced";
  }
  return {};
}

std::string dump(PruneSite site) {
  switch (site) {
    case PruneSite::Overflow:
      return "Overflow";
    case PruneSite::Operation:
      return "Operation";
    case PruneSite::Output:
      return "Output";
  }
  return {};
}

std::string dump(LossReason reason) {
  switch (reason) {
    case LossReason::BeamRank:
      return "BeamRank";
    case LossReason::Memory:
      return "Memory";
    case LossReason::NoConversion:
      return "NoConversion";
    case LossReason::NoImplementation:
      return "NoImplementation";
    case LossReason::InvalidType:
      return "InvalidType";
    case LossReason::Budget:
      return "Budget";
  }
  return {};
}

std::string dump(const Successor& successor) {
  return support::RecordDump("Successor")
      .field("conversions", successor.conversions)
      .field("cycles", successor.cycles)
      .field("balanced_peak", successor.balanced_peak)
      .field("kept", successor.kept)
      .field("excess", successor.excess)
      .str();
}

// Each variant alternative becomes its own record. The plan inside `PlanTried` and the `untried`
// list are shown as dump text.
std::string dump(const Event& event) {
  return std::visit(support::Overloaded{[](const PlanTried& tried) {
                                          return support::RecordDump("PlanTried")
                                              .field("operation", tried.operation)
                                              .field("id", tried.id)
                                              .field("state", tried.state)
                                              .field("plan", dump(tried.plan))
                                              .field("required", tried.required)
                                              .field("result", tried.result)
                                              .field("fate", tried.fate)
                                              .field("cycles", tried.cycles)
                                              .field("memory", tried.memory)
                                              .field("successors", tried.successors)
                                              .str();
                                        },
                                        [](const BudgetExhausted& exhausted) {
                                          return support::RecordDump("BudgetExhausted")
                                              .field("operation", exhausted.operation)
                                              .field("id", exhausted.id)
                                              .field("state", exhausted.state)
                                              .field("untried", plan_dumps(exhausted.untried))
                                              .str();
                                        },
                                        [](const Pruned& pruned) {
                                          return support::RecordDump("Pruned")
                                              .field("site", pruned.site)
                                              .field("states_in", pruned.states_in)
                                              .field("states_out", pruned.states_out)
                                              .field("truncated", pruned.truncated)
                                              .str();
                                        },
                                        [](const OutputDelivered& delivered) {
                                          return support::RecordDump("OutputDelivered")
                                              .field("output", delivered.output)
                                              .field("state", delivered.state)
                                              .field("successors", delivered.successors)
                                              .str();
                                        },
                                        [](const FusionOffered& offered) {
                                          return support::RecordDump("FusionOffered")
                                              .field("state", offered.state)
                                              .field("fused", offered.fused)
                                              .field("unfused_kept", offered.unfused_kept)
                                              .str();
                                        }},
                    event.value);
}

// Both `chosen` and `alternative` go through `plan_dump`, so a missing plan shows as an empty
// optional.
std::string dump(const WhyNot& why) {
  return support::RecordDump("WhyNot")
      .field("operation", why.operation)
      .field("chosen", plan_dump(why.chosen))
      .field("fused", why.fused)
      .field("alternative", plan_dump(why.alternative))
      .field("cycles", why.cycles)
      .field("reason", why.reason)
      .field("excess", why.excess)
      .str();
}

}  // namespace vexa_codegen::mid::optimistic::trace
