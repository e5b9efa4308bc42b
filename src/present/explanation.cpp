/*
 * Builds the --explain text from a search's explanation and report. For each entry
 * `trace::why_not` yields, it writes one line with the plan the best candidate used (or that the
 * operation ran fused, or no plan), plus the cycles of the step that carries the operation. A
 * second line gives the best plan not used, its price and why it lost. A second section lists each
 * assumption with the cycles it could save, taken from `assumption_worth`. The whole text is
 * folded to the column count once at the end.
 */
#include "present/explanation.hpp"

#include <algorithm>

#include "present/notation.hpp"
#include "present/plan_table.hpp"
#include "vexa_codegen/mid/optimistic/report.hpp"

namespace vexa_codegen::present {
namespace {

namespace trace = vexa_codegen::mid::optimistic::trace;
using vexa_codegen::mid::CycleEstimate;

// A plan with the format it writes its result in, which tells apart plans
// whose kernels are alike: `add into F16 row_sharded(8)`.
std::string plan_words(const vexa_codegen::mid::operators::OperatorPlan& plan) {
  return notation::plan(plan) + " into " + notation::format(plan.storage.output.format);
}

// The cycles of the best candidate's step that carries out operation `id`.
std::optional<CycleEstimate> used_cycles(const optimistic::SearchReport& report, graph::OperationId id) {
  // With no candidate there is no chosen step, so every operation prints without cycles.
  if (report.candidates.empty()) {
    return std::nullopt;
  }
  // Only the front candidate is searched. The first step that lists the operation wins, so a fused
  // step shared by several operations gives each of them that whole step's cycles.
  for (const auto& step : report.candidates.front().steps) {
    if (std::ranges::find(step.operations, id) != step.operations.end()) {
      return step.cycles;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string cycles_words(const CycleEstimate& cycles) {
  if (cycles.optimistic == cycles.conservative) {
    return std::to_string(cycles.optimistic) + " cycles";
  }
  return std::to_string(cycles.optimistic) + " to " + std::to_string(cycles.conservative) + " cycles";
}

std::string loss_words(trace::LossReason reason, std::optional<std::uint64_t> excess) {
  switch (reason) {
    case trace::LossReason::BeamRank:
      return "lost on beam rank";
    case trace::LossReason::Memory:
      // The excess is shown through `kibibytes`; when the excess is unknown, the sentence ends at
      // `tile memory`.
      return excess ? "did not fit the tile memory by " + kibibytes(*excess)
                    : std::string("did not fit the tile memory");
    case trace::LossReason::NoConversion:
      return "no conversion reached the operand types it needs";
    case trace::LossReason::NoImplementation:
      return "no implementation";
    case trace::LossReason::InvalidType:
      return "needs an operand or result type the tiles cannot hold";
    case trace::LossReason::Budget:
      return "never tried: the expansion budget ran out first";
  }
  // Reached only for a value outside the enumerators, and then yields an empty string.
  return {};
}

std::string explanation_words(const trace::Explanation& explanation, const optimistic::SearchReport& report,
                              const request::Naming& naming, Columns columns) {
  std::string text = "Why these plans:\n";
  for (const trace::WhyNot& why : trace::why_not(explanation, report)) {
    text += "  " + request::terminal_text(naming.operation(why.operation)) + " (" + naming.kind(why.operation) + "): ";
    const auto cycles = used_cycles(report, why.operation);
    // Fused takes precedence: a fused operation is reported as such even when `chosen` is set.
    if (why.fused) {
      text += "runs in a fused step";
    } else if (why.chosen) {
      text += "used " + plan_words(*why.chosen);
    } else {
      text += "no plan used";
    }
    // Cycles come from the used step, not from the plan; an operation absent from every step of
    // the best candidate gets no cycle figure.
    text += cycles ? ", " + cycles_words(*cycles) + "\n" : std::string("\n");
    if (why.alternative) {
      // A plan's program is priced by its optimistic figure (a step running it
      // carries that figure as both of its own).
      text += "    best not used: " + plan_words(*why.alternative);
      // An alternative without a price shows `not priced` in place of cycles.
      text += why.cycles ? ", " + std::to_string(why.cycles->optimistic) + " cycles" : std::string(", not priced");
      // A missing reason is worded as `Budget`, that is, as never tried.
      text += "; " + loss_words(why.reason.value_or(trace::LossReason::Budget), why.excess) + "\n";
    } else {
      text += "    no other plan was seen\n";
    }
  }
  text += "What each missing piece is worth:\n";
  const auto worth = optimistic::report::assumption_worth(report);
  // An empty list still gets a line, so the section heading never stands bare.
  if (worth.empty()) {
    text += "  nothing: no opportunity beats the reference\n";
  }
  for (const auto& entry : worth) {
    text += "  " + request::terminal_text(notation::assumption(entry.assumption)) + ": up to " +
            std::to_string(entry.saving) + " cycles faster\n";
  }
  // The 4 is the indent of continuation lines, matching the deepest indentation written above.
  return fold_lines(text, columns.count, 4);
}

}  // namespace vexa_codegen::present
