/*
 * Turns a search report into the plain-text output vexa-plan prints. row_of makes each step of a
 * candidate into a StepRow, with words from the short notation and the request's naming.
 * plan_table lays the best candidate's rows into a TextTable, then adds the reference, the memory
 * peaks and a second table of the remaining candidates. The counting, difference and KiB helpers
 * are also used by the HTML page, so both outputs word their numbers the same way. StepRow keeps
 * names and assumptions unescaped; the text tables pass them through request::terminal_text.
 */
#include "present/plan_table.hpp"

#include <cstdio>

#include "present/notation.hpp"
#include "present/text_table.hpp"
#include "vexa_codegen/mid/optimistic/report.hpp"

namespace vexa_codegen::present {
namespace {

using optimistic::DiagnosticMidGraph;
using optimistic::Step;
using optimistic::StepKind;

// Fills the row according to which of the three step kinds the variant holds. Cycles, assumptions
// and type are set for every step; any other kind leaves name, kind and plan empty.
StepRow row_of(const DiagnosticMidGraph& candidate, const Step& step, const request::Naming& naming) {
  StepRow row;
  row.cycles = step.cycles;
  row.assumptions = assumption_words(step.assumptions);
  if (!step.outputs.empty()) {
    // Output ids index candidate.values, and only the first output's type is written, so a step
    // with three outputs reads `<type> (+2 more)`.
    row.type = notation::type(candidate.values[step.outputs.front()].tensor);
    if (step.outputs.size() > 1) {
      row.type += " (+" + std::to_string(step.outputs.size() - 1) + " more)";
    }
  }
  if (const auto* op = step.kind.get_if<StepKind::Operator>()) {
    // A step without operations still gets a row, named `?`, with the generic kind `operation`.
    row.name = step.operations.empty() ? std::string("?") : naming.operation(step.operations.front());
    row.kind = step.operations.empty() ? std::string("operation") : naming.kind(step.operations.front());
    row.plan = notation::plan(op->plan);
  } else if (const auto* transform = step.kind.get_if<StepKind::Transform>()) {
    // A conversion is named after a value, found through the `high` field of its first output's
    // entry in candidate.values.
    row.name = step.outputs.empty() ? std::string("?") : naming.value(candidate.values[step.outputs.front()].high);
    row.kind = "convert";
    row.plan = notation::transform(transform->transform);
    row.conversion = true;
  } else if (const auto* fused = step.kind.get_if<StepKind::Fused>()) {
    // Names come from the step's operation ids and kinds from the fused operator's own operation
    // list, each list joined by `+`.
    std::vector<std::string> names;
    for (const auto id : step.operations) {
      names.push_back(naming.operation(id));
    }
    std::vector<std::string> kinds;
    for (const auto& operation : fused->operations) {
      kinds.push_back(request::kind_word(operation.kind));
    }
    row.name = request::joined(names, "+");
    row.kind = "fused";
    row.plan = request::joined(kinds, "+");
  }
  return row;
}

}  // namespace

// Zero reads `no`, and only exactly 1 takes the singular: 0 gives `no plans`, 1 gives `1 plan` and
// 2 gives `2 plans`.
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return (n == 0 ? std::string("no") : std::to_string(n)) + " " + std::string(n == 1 ? one : many);
}

std::vector<std::string> assumption_words(const optimistic::Assumptions& assumptions) {
  std::vector<std::string> words;
  for (const auto& assumption : assumptions) {
    words.push_back(notation::assumption(assumption));
  }
  return words;
}

// Both values are unsigned, so the smaller is taken from the larger before printing: value 400 and
// base 70 give `+330`, and value 58 and base 70 give `-12`.
std::string signed_difference(std::uint64_t value, std::uint64_t base) {
  if (value >= base) {
    return value == base ? std::string("0") : "+" + std::to_string(value - base);
  }
  return "-" + std::to_string(base - value);
}

std::vector<StepRow> step_rows(const DiagnosticMidGraph& candidate, const request::Naming& naming) {
  std::vector<StepRow> rows;
  rows.reserve(candidate.steps.size());
  for (const Step& step : candidate.steps) {
    rows.push_back(row_of(candidate, step, naming));
  }
  return rows;
}

// Example: 1500 bytes are 1 whole KiB (10 tenths) plus 476 bytes, and (4760 + 512) / 1024 gives 5
// more tenths, so 15 tenths read `1.5 KiB`. 1075 bytes give `1.0 KiB` and 1076 give `1.1 KiB`.
std::string kibibytes(std::uint64_t bytes) {
  // Whole tenths, rounded half up, without floating point.
  const std::uint64_t tenths = bytes / 1024 * 10 + (bytes % 1024 * 10 + 512) / 1024;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " KiB";
}

std::string peaks_words(const vexa_codegen::estimate::memory::MemoryPeaks& memory) {
  return "standard " + kibibytes(memory.standard) + ", interleaved " + kibibytes(memory.interleaved) + ", total " +
         kibibytes(memory.total) + "; largest standard allocation " + kibibytes(memory.maximum_standard_allocation);
}

// Counts the operations of the naming's whole graph.
std::string counters_line(const optimistic::SearchReport& report, const request::Naming& naming) {
  return counters_line(report, naming.graph().operations().size());
}

std::string counters_line(const optimistic::SearchReport& report, std::size_t operations) {
  // The tile count is read from the first candidate. With no candidate it is 0, and the ` on N
  // tiles` part is left out.
  const std::uint16_t tiles = report.candidates.empty() ? 0 : report.candidates.front().tiles;
  const std::size_t opportunities = optimistic::report::opportunities(report).size();
  std::string text = "Planned " + counted(operations, "operation", "operations");
  if (tiles != 0) {
    text += " on " + counted(tiles, "tile", "tiles");
  }
  text += ": " + counted(report.expanded, "plan", "plans") + " tried, " +
          counted(report.memory_rejections, "state", "states") + " over the tile memory, " +
          counted(report.implementation_rejections, "plan", "plans") + " without an implementation; " +
          counted(report.candidates.size(), "candidate", "candidates") + ", " +
          counted(opportunities, "opportunity", "opportunities");
  // A truncated search still reports what it found and only notes that the limits stopped it.
  text += report.truncated ? "; the limits cut the search short.\n" : ".\n";
  return text;
}

std::string plan_table(const optimistic::SearchReport& report, const request::Naming& naming, Columns columns) {
  return plan_table(report, naming, naming.graph().operations().size(), columns);
}

std::string plan_table(const optimistic::SearchReport& report, const request::Naming& naming, std::size_t operations,
                       Columns columns) {
  // With no candidate the output is the counters line alone.
  std::string text = counters_line(report, operations);
  if (report.candidates.empty()) {
    return text;
  }
  const DiagnosticMidGraph& best = report.candidates.front();
  using Align = TextTable::Align;
  // Step names and assumptions are escaped for the terminal when the rows are added; the other
  // text cells go in as they are.
  TextTable steps({{"#", Align::Right},
                   {"step", Align::Left},
                   {"kind", Align::Left},
                   {"plan", Align::Left},
                   {"output", Align::Left},
                   {"optimistic", Align::Right},
                   {"conservative", Align::Right},
                   {"assumption", Align::Left, true}});
  const auto rows = step_rows(best, naming);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StepRow& row = rows[i];
    steps.add({std::to_string(i + 1), request::terminal_text(row.name), row.kind, row.plan, row.type,
               std::to_string(row.cycles.optimistic), std::to_string(row.cycles.conservative),
               request::terminal_text(request::joined(row.assumptions, "; "))});
  }
  // The total row shows the best candidate's own cycle totals instead of summing the rows, and it
  // counts the assumptions instead of listing them.
  steps.add({"", "total", "", "", "", std::to_string(best.cycles.optimistic), std::to_string(best.cycles.conservative),
             best.assumptions.empty() ? std::string() : counted(best.assumptions.size(), "assumption", "assumptions")});
  text += "\nBest candidate (0), " + counted(rows.size(), "step", "steps") + ":\n" + steps.str(2, columns.count);

  const DiagnosticMidGraph* reference = optimistic::report::reference(report);
  if (reference != nullptr) {
    // The reference is an element of report.candidates, so its index is its distance from the
    // vector's start.
    text += "\nReference: candidate " + std::to_string(reference - report.candidates.data()) + ", " +
            std::to_string(reference->cycles.conservative) + " cycles, resting on no assumption.\n";
  } else {
    text += "\nReference: none; every candidate rests on an assumption.\n";
  }
  text += "Memory per tile: " + peaks_words(best.memory) + ".\n";

  if (report.candidates.size() > 1) {
    TextTable next({{"candidate", Align::Right},
                    {"optimistic", Align::Right},
                    {"conservative", Align::Right},
                    {"vs best", Align::Right},
                    {"assumptions", Align::Left}});
    // Candidate 0 is the best and is left out. Each other candidate's `vs best` compares
    // optimistic cycles only: 1200 against the best's 1000 reads `+200`.
    for (std::size_t i = 1; i < report.candidates.size(); ++i) {
      const DiagnosticMidGraph& candidate = report.candidates[i];
      next.add({std::to_string(i), std::to_string(candidate.cycles.optimistic),
                std::to_string(candidate.cycles.conservative),
                signed_difference(candidate.cycles.optimistic, best.cycles.optimistic),
                request::terminal_text(request::joined(assumption_words(candidate.assumptions), "; "))});
    }
    text +=
        "\nNext candidates (cycles; vs best: optimistic cycles more than the best's):\n" + next.str(2, columns.count);
  }
  return text;
}

}  // namespace vexa_codegen::present
