/*
 * Turns a planned model (its report) and the request it was planned for into text for people and
 * tools: a terminal table, raw summary lines, an explanation in words and one Graphviz drawing.
 * ModelView's constructor does the shared work once: for each region it picks the graph that
 * region's search ran on, the names for that graph, the count of operations planned, and a
 * heading. Every output then walks `regions()` in order. Explanations take two steps:
 * `explain_regions` runs each region's search again with an observer, then `model_explanation`
 * reads those traces by region index. So the two vectors must line up.
 */
#include "present/model_output.hpp"

#include <algorithm>
#include <string_view>

#include "present/explanation.hpp"
#include "present/notation.hpp"
#include "present/plan_table.hpp"
#include "present/text_table.hpp"
#include "vexa_codegen/mid/optimistic/report.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/model/planner.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::present {
namespace {

using model::RegionKind;
using model::RegionPlan;
using vexa_codegen::mid::CycleEstimate;

// An empty name map for repeat bodies the request gives no names for. It is defined at namespace
// scope, so it lives for the whole program and does not depend on any one view.
const std::map<graph::ValueId, std::string> no_names;

// "operations 0 to 4 (ln1 to out)", or "operation 4 (out)" for one.
std::string operations_words(std::size_t first, std::size_t last, const std::string& first_name,
                             const std::string& last_name) {
  // A single operation reads "operation 4 (out)" and does not repeat the same number and name
  // twice.
  if (first == last) {
    return "operation " + std::to_string(first) + " (" + first_name + ")";
  }
  return "operations " + std::to_string(first) + " to " + std::to_string(last) + " (" + first_name + " to " +
         last_name + ")";
}

// The heading of region `number`: the written operations it covers and, for a
// repeat, its count. `naming` names the model graph, `body` the region's
// searched graph (the body, for a repeat).
std::string heading_of(std::size_t number, const RegionPlan& region, const request::ModelRequest& model,
                       const request::Naming& naming, const request::Naming& body) {
  // Operation indices in the region are positions in the planned graph. `model.written` maps each
  // position to the half-open range of operations as the request wrote them.
  const auto& operations = model.request.graph.operations();
  std::string heading = "Region " + std::to_string(number) + ": ";
  const std::size_t start = region.operations.start;
  // An empty range is widened to one operation, so the heading still names something. For example,
  // start 3 and end 3 becomes end 4, which names operation 3.
  const std::size_t end = std::max(region.operations.end, start + 1);
  // If the range runs past the graph or the written map, the heading gives bare indices without
  // names. In that case even one operation reads "operations 3 to 3".
  if (end > operations.size() || end > model.written.size()) {
    return heading + "operations " + std::to_string(start) + " to " + std::to_string(end - 1);
  }
  // A straight region runs from the first written operation of its first graph operation to the
  // last written operation of its last one. For example, graph operations 2..4 written as [5,7),
  // [7,8) and [8,12) give "operations 5 to 11".
  if (region.kind == RegionKind::Straight) {
    return heading + operations_words(model.written[start].start, model.written[end - 1].end - 1,
                                      naming.operation(operations[start].id), naming.operation(operations[end - 1].id));
  }
  // A repeat region is described only by its first graph operation, the repeat itself.
  const request::WrittenOperations& written = model.written[start];
  const std::string count = "× " + std::to_string(region.count);
  const auto& block = body.graph().operations();
  // If the repeat is not folded, or its body has no operations, it is named by the request's body
  // name when one is given and not empty. Otherwise it falls back to the operation's own name.
  if (!written.folded || block.empty()) {
    const auto& bodies = model.request.places.bodies;
    const auto body_places = bodies.find(operations[start].id.number);
    const std::string name = body_places != bodies.end() && !body_places->second.name.empty()
                                 ? body_places->second.name
                                 : naming.operation(operations[start].id);
    return heading + "repeat " + name + " " + count + ", body planned once";
  }
  // A folded run: its first block, which the body is, and the whole run.
  return heading + "repeat " + count + " of " +
         operations_words(written.start, written.start + block.size() - 1, body.operation(block.front().id),
                          body.operation(block.back().id)) +
         ", folded from operations " + std::to_string(written.start) + " to " + std::to_string(written.end - 1) +
         ", body planned once";
}

std::string cycles_pair(const CycleEstimate& cycles) {
  return std::to_string(cycles.optimistic) + " cycles optimistic, " + std::to_string(cycles.conservative) +
         " conservative";
}

// Adds the cycles of the entry and exit conversions with saturating addition, so a very large
// total stops at the limit and does not wrap round.
CycleEstimate conversion_cycles(const RegionPlan& region) {
  CycleEstimate sum;
  for (const auto* list : {&region.entry, &region.exit}) {
    for (const model::BoundaryConversion& conversion : *list) {
      sum.optimistic = vexa_codegen::support::sat_add(sum.optimistic, conversion.path.cycles.optimistic);
      sum.conservative = vexa_codegen::support::sat_add(sum.conservative, conversion.path.cycles.conservative);
    }
  }
  return sum;
}

std::string conversions_table(std::string_view title, const std::vector<model::BoundaryConversion>& conversions,
                              const request::Naming& naming, Columns columns) {
  // No conversions gives an empty string, so `model_table` leaves out both the title and the
  // table.
  if (conversions.empty()) {
    return {};
  }
  using Align = TextTable::Align;
  TextTable table({{"value", Align::Left},
                   {"from", Align::Left},
                   {"to", Align::Left},
                   {"path", Align::Left},
                   {"optimistic", Align::Right},
                   {"conservative", Align::Right},
                   {"assumption", Align::Left, true}});
  for (const ConversionRow& row : conversion_rows(conversions, naming)) {
    // Only the value name and the assumptions are escaped for the terminal. The type and path
    // columns come from `notation`, not from request text.
    table.add({request::terminal_text(row.value), row.from, row.to, row.path, std::to_string(row.cycles.optimistic),
               std::to_string(row.cycles.conservative),
               request::terminal_text(request::joined(row.assumptions, "; "))});
  }
  // The leading line feed separates this table from the section before it.
  return "\n" + std::string(title) + "\n" + table.str(2, columns.count);
}

std::string trials_table(const RegionPlan& region, Columns columns) {
  const auto rows = trial_rows(region);
  if (rows.empty()) {
    return {};
  }
  using Align = TextTable::Align;
  TextTable table({{"carried formats", Align::Left},
                   {"iteration optimistic", Align::Right},
                   {"conservative", Align::Right},
                   {"model optimistic", Align::Right},
                   {"conservative", Align::Right},
                   {"", Align::Left}});
  // The pointer to member picks the optimistic or the conservative figure. A trial with no
  // estimate gets an empty cell, not a zero.
  const auto figure = [](const std::optional<CycleEstimate>& cycles, std::uint64_t CycleEstimate::*field) {
    return cycles ? std::to_string((*cycles).*field) : std::string();
  };
  for (const TrialRow& row : rows) {
    // The two "conservative" headers belong to the iteration pair and the model pair, in that
    // order.
    table.add({row.formats, figure(row.iteration, &CycleEstimate::optimistic),
               figure(row.iteration, &CycleEstimate::conservative), figure(row.model, &CycleEstimate::optimistic),
               figure(row.model, &CycleEstimate::conservative), request::terminal_text(row.note)});
  }
  return "\nCarried formats tried (cycles of one iteration; the least model total with that choice):\n" +
         table.str(2, columns.count);
}

// The region's best candidate, or null when its report has none.
const optimistic::DiagnosticMidGraph* best_of(const RegionPlan& region) {
  return region.report.candidates.empty() ? nullptr : &region.report.candidates.front();
}

// A node or edge line of `report::to_dot` with its node names prefixed by
// `prefix` ("  v3 -> s0;" -> "    r1_v3 -> r1_s0;"), or nothing for any
// other line (the digraph's opening and closing, its attributes).
std::optional<std::string> cluster_line(std::string_view line, std::string_view prefix) {
  // Matches a node name: 'v' or 's' followed by at least one digit. It returns the name's length
  // ("v12 -> s0" gives 3), or 0 for anything else.
  const auto node_length = [](std::string_view text) -> std::size_t {
    if (text.size() < 2 || (text[0] != 'v' && text[0] != 's') || text[1] < '0' || text[1] > '9') {
      return 0;
    }
    std::size_t length = 1;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
      ++length;
    }
    return length;
  };
  // Only lines indented by two spaces can be nodes or edges. All other lines are dropped.
  if (!line.starts_with("  ")) {
    return std::nullopt;
  }
  line.remove_prefix(2);
  const std::size_t first = node_length(line);
  if (first == 0) {
    return std::nullopt;
  }
  // The line is indented four spaces so it sits inside the `subgraph` block that `model_dot`
  // opens.
  std::string out = "    " + std::string(prefix) + std::string(line.substr(0, first));
  line.remove_prefix(first);
  constexpr std::string_view arrow = " -> ";
  if (line.starts_with(arrow)) {
    line.remove_prefix(arrow.size());
    // The target of an edge gets the same prefix, so both ends point at nodes inside this cluster.
    const std::size_t second = node_length(line);
    out += std::string(arrow) + std::string(prefix) + std::string(line.substr(0, second));
    line.remove_prefix(second);
  }
  // Anything after the names, such as attributes and the closing semicolon, is kept unchanged.
  return out + std::string(line);
}

}  // namespace

ModelView::ModelView(const model::ModelReport& report, const request::ModelRequest& request)
    : report_(&report), request_(&request), naming_(request.request.graph, request.request.places.names) {
  const auto& operations = request.request.graph.operations();
  // Region numbers start at 1 and follow the report's order of regions.
  for (std::size_t i = 0; i < report.regions.size(); ++i) {
    const RegionPlan& region = report.regions[i];
    // By default a region is searched on the model graph with the model's names, and plans as many
    // operations as its range covers.
    RegionView view{.plan = &region,
                    .number = i + 1,
                    .heading = {},
                    .graph = &request.request.graph,
                    .naming = naming_,
                    .operations = region.operations.end - region.operations.start};
    // A repeat with a body was searched on that body. So the view switches to the body graph, to
    // the names the request gave for the body (found by the repeat operation's id number), and to
    // the body's operation count.
    if (region.kind == RegionKind::Repeat && region.body) {
      const std::size_t start = region.operations.start;
      const auto& bodies = request.request.places.bodies;
      // The index is checked first, so a range starting past the graph finds no body names and
      // uses the empty map.
      const auto body = start < operations.size() ? bodies.find(operations[start].id.number) : bodies.end();
      view.graph = &*region.body;
      view.naming = request::Naming(*region.body, body != bodies.end() ? body->second.names : no_names);
      view.operations = region.body->operations().size();
    }
    // The heading needs both namings: the model's for the repeat's own name, and the body's for a
    // folded run's first and last operations.
    view.heading = heading_of(i + 1, region, request, naming_, view.naming);
    regions_.push_back(std::move(view));
  }
}

std::vector<ConversionRow> conversion_rows(const std::vector<model::BoundaryConversion>& conversions,
                                           const request::Naming& naming) {
  std::vector<ConversionRow> rows;
  for (const model::BoundaryConversion& conversion : conversions) {
    std::vector<std::string> steps;
    for (const optimistic::Transform& transform : conversion.path.transforms) {
      steps.push_back(notation::transform(transform));
    }
    // A conversion with no transforms shows its path as "none". A cast-and-pack step already reads
    // "cast … + pack", so it looks like two steps once joined.
    rows.push_back(ConversionRow{.value = naming.value(conversion.value),
                                 .from = notation::type(conversion.from),
                                 .to = notation::type(conversion.to),
                                 .path = steps.empty() ? std::string("none") : request::joined(steps, " + "),
                                 .cycles = conversion.path.cycles,
                                 .assumptions = assumption_words(conversion.path.assumptions)});
  }
  return rows;
}

std::vector<TrialRow> trial_rows(const RegionPlan& region) {
  const auto& trials = region.trials;
  // If `chosen` is out of range, the pointer is null. Then no row is marked chosen and no
  // differences are computed.
  const model::CarriedTrial* chosen = region.chosen < trials.size() ? &trials[region.chosen] : nullptr;
  std::vector<TrialRow> rows;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const model::CarriedTrial& trial = trials[i];
    std::vector<std::string> formats;
    for (const auto& format : trial.formats) {
      formats.push_back(notation::format(format));
    }
    TrialRow row{.formats = request::joined(formats, ", "),
                 .iteration = trial.iteration,
                 .model = trial.model,
                 .chosen = &trial == chosen,
                 .note = {}};
    // The note is decided in priority order: a failure first, then "chosen", then no model total,
    // then the difference from the chosen model total. For example, 1200 optimistic cycles against
    // a chosen 1000 gives "+200". The note stays empty when the chosen trial has no model total.
    if (trial.failure) {
      row.note = "failed: " + optimistic::message(*trial.failure);
    } else if (row.chosen) {
      row.note = "chosen: the least model total";
    } else if (!trial.model) {
      row.note = "no model total with this choice";
    } else if (chosen != nullptr && chosen->model) {
      row.note = signed_difference(trial.model->optimistic, chosen->model->optimistic);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string model_counters_line(const ModelView& view) {
  const model::ModelReport& report = view.report();
  std::size_t operations = 0;
  for (const graph::Operation& operation : view.request().request.graph.operations()) {
    const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>();
    // A repeat counts as its count times its body's operations, so 12 repeats of a 9-operation
    // body add 108. The product is computed in std::size_t.
    operations += repeat == nullptr ? 1 : std::size_t{repeat->repeat.count} * repeat->repeat.body.operations.size();
  }
  // Counts regions whose kind is Repeat, using `RegionPlan::kind` as the projection.
  const auto repeats =
      static_cast<std::size_t>(std::ranges::count(report.regions, RegionKind::Repeat, &RegionPlan::kind));
  return "Planned a model of " + counted(operations, "operation", "operations") + " on " +
         counted(view.request().request.config.tiles, "tile", "tiles") + " in " +
         counted(report.regions.size(), "region", "regions") + " (" + counted(repeats, "repeat", "repeats") +
         "): " + counted(report.searches, "region search", "region searches") + " run, " +
         counted(report.combinations, "format choice", "format choices") + " weighed.\n";
}

std::string model_total_lines(const ModelView& view) {
  const model::ModelReport& report = view.report();
  return "Model total: " + cycles_pair(report.cycles) + ".\nMemory per tile at the model's peak, with the values " +
         "resident across that region: " + peaks_words(report.memory) +
         "; the inputs and weights, on the tiles for the whole model, take " + kibibytes(report.resident_bytes) + ".\n";
}

std::string region_total_line(const RegionPlan& region) {
  std::string text = "Region total: " + cycles_pair(region.cycles);
  const bool converts = !region.entry.empty() || !region.exit.empty();
  const auto* best = best_of(region);
  // The breakdown in brackets appears only when there is a best candidate and the region is a
  // repeat or makes conversions. A straight region without conversions shows only its total.
  if (best != nullptr && (region.kind == RegionKind::Repeat || converts)) {
    text += region.kind == RegionKind::Repeat
                ? " (" + counted(region.count, "iteration", "iterations") + " of " + cycles_words(best->cycles)
                : " (the best candidate's " + cycles_words(best->cycles);
    if (converts) {
      text += ", and " + cycles_words(conversion_cycles(region)) + " of conversions";
    }
    text += ")";
  }
  return text + "; " + kibibytes(region.resident_bytes) + " a tile stays resident across it.\n";
}

std::string model_table(const ModelView& view, Columns columns) {
  std::string text = model_counters_line(view) + model_total_lines(view);
  for (const RegionView& region : view.regions()) {
    text += "\n" + request::terminal_text(region.heading) + "\n";
    text += plan_table(region.plan->report, region.naming, region.operations, columns);
    // Conversions lie outside the region, so they are named with the model graph's names. The plan
    // table above uses the region's own names, which for a repeat are the body's.
    text += conversions_table("Conversions before the region, outside it:", region.plan->entry, view.naming(), columns);
    text += conversions_table("Conversions after the region, outside it:", region.plan->exit, view.naming(), columns);
    text += trials_table(*region.plan, columns);
    text += "\n" + region_total_line(*region.plan);
  }
  return text;
}

std::string model_summary(const ModelView& view) {
  const model::ModelReport& report = view.report();
  std::string text;
  for (const RegionView& region : view.regions()) {
    // Headings are escaped for the terminal. The numbers after them are the raw dumps.
    text += request::terminal_text(region.heading) + "\n" + optimistic::report::summary(region.plan->report);
  }
  return text + "model cycles=" + vexa_codegen::mid::dump(report.cycles) +
         " memory=" + vexa_codegen::estimate::memory::dump(report.memory) +
         " resident=" + std::to_string(report.resident_bytes) + " searches=" + std::to_string(report.searches) +
         " combinations=" + std::to_string(report.combinations) + "\n";
}

std::vector<optimistic::trace::Explanation> explain_regions(const ModelView& view, std::uint16_t threads) {
  const request::PlanRequest& request = view.request().request;
  // The vector is sized before the loop and never resized. So each search's observer points to a
  // fixed element that stays valid.
  std::vector<optimistic::trace::Explanation> explanations(view.regions().size());
  for (std::size_t i = 0; i < view.regions().size(); ++i) {
    const RegionView& region = view.regions()[i];
    // Whatever the search gives again, its report is the region's, and the
    // explanation is read against that; only the events are wanted here.
    (void)optimistic::search::plan_region(
        *region.graph, region.plan->request, vexa_codegen::model::planner::region_config(request.config, *region.plan),
        request.limits, optimistic::search::SearchOptions{.threads = threads, .observer = &explanations[i]});
  }
  return explanations;
}

std::string carried_choice_words(const RegionPlan& region) {
  const auto rows = trial_rows(region);
  if (rows.empty()) {
    return {};
  }
  std::string text = "Why this carried format (the choice with the least model total wins):\n";
  for (const TrialRow& row : rows) {
    text += "  " + row.formats + ": ";
    // A choice without an iteration estimate, such as a failed one, prints only its note.
    if (!row.iteration) {
      text += request::terminal_text(row.note) + "\n";
      continue;
    }
    text += "one iteration " + cycles_words(*row.iteration) + ", ";
    text += row.model ? "model total " + cycles_words(*row.model) : std::string("no model total with this choice");
    if (row.chosen) {
      text += "; chosen, the least model total";
    } else if (row.model && !row.note.empty()) {
      text += "; " + row.note + " optimistic cycles over the chosen";
    }
    text += "\n";
  }
  return text;
}

std::string model_explanation(const ModelView& view, const std::vector<optimistic::trace::Explanation>& explanations,
                              const RegionExplainer& explain) {
  std::string text;
  // Stopping at the shorter of the two sizes means a short `explanations` vector simply leaves out
  // the later regions.
  for (std::size_t i = 0; i < view.regions().size() && i < explanations.size(); ++i) {
    const RegionView& region = view.regions()[i];
    // A blank line goes before every heading except the first.
    text += (i == 0 ? "" : "\n") + request::terminal_text(region.heading) + "\n";
    text += explain(explanations[i], region);
    text += carried_choice_words(*region.plan);
  }
  return text;
}

std::string model_explanation_words(const ModelView& view,
                                    const std::vector<optimistic::trace::Explanation>& explanations, Columns columns) {
  const std::string text =
      model_explanation(view, explanations, [columns](const auto& explanation, const RegionView& region) {
        return explanation_words(explanation, region.plan->report, region.naming, columns);
      });
  return fold_lines(text, columns.count, 4);
}

std::string model_dot(const ModelView& view) {
  // Attributes are taken from the first region that is drawn. Later regions' non-node lines are
  // dropped, so the merged digraph has them only once.
  std::string attributes;  // the drawings' own graph attributes, taken once from the first
  std::string clusters;
  for (const RegionView& region : view.regions()) {
    const auto* best = best_of(*region.plan);
    // A region with no candidate is not drawn. Cluster numbers follow region numbers, so they can
    // have gaps.
    if (best == nullptr) {
      continue;
    }
    const bool first = clusters.empty();
    const std::string dot = optimistic::report::to_dot(*best);
    // The prefix keeps node names apart between clusters: v3 in region 2 becomes r2_v3.
    const std::string prefix = "r" + std::to_string(region.number) + "_";
    clusters += "  subgraph cluster_" + std::to_string(region.number) + " {\n    label=";
    vexa_codegen::support::append_text(clusters, optimistic::report::wrap_label(region.heading));
    clusters += ";\n";
    for (std::size_t start = 0; start < dot.size();) {
      // If the last line has no line feed, `find` returns npos, so `min` clamps the line end to
      // the text's end.
      const std::size_t end = std::min(dot.find('\n', start), dot.size());
      const std::string_view line(dot.data() + start, end - start);
      if (auto renamed = cluster_line(line, prefix)) {
        clusters += *renamed + "\n";
      } else if (first && line.starts_with("  ")) {
        attributes += std::string(line) + "\n";
      }
      // Steps past the line feed. After the last line, start goes beyond the size and the loop
      // ends.
      start = end + 1;
    }
    clusters += "  }\n";
  }
  return "digraph vexa_model {\n" + attributes + clusters + "}\n";
}

}  // namespace vexa_codegen::present
