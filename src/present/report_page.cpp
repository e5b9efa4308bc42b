/*
 * Builds self-contained HTML pages from search results. report_page covers one search, or shows a
 * failure notice when there is no report. model_page covers a model split into regions, each with
 * its boundary conversions, its carried-format trials and its own search. search_sections is the
 * shared body of a search: the counters, plan table, bar charts, memory table, assumptions,
 * candidate list and drawing, built from plan_table's StepRows and helpers, with notation
 * supplying the short forms. A Placement passed to every section sets the heading level and an id
 * suffix, so ids stay distinct when one page holds several searches.
 */
#include "present/report_page.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "present/notation.hpp"
#include "present/plan_table.hpp"
#include "present/text_table.hpp"
#include "vexa_codegen/mid/optimistic/report.hpp"

namespace vexa_codegen::present {
namespace {

using optimistic::DiagnosticMidGraph;
using optimistic::SearchReport;

// The classes styled here are the ones the sections emit: `convert` and `fused` table rows, the
// `operator-` and `convert-` bar pairs of the chart, `memory-bar`, `failure`, `note` and
// `drawing`. Each colour class sets both fill, for the SVG bars, and background, for the legend
// swatches.
constexpr std::string_view style = R"(
body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5em 2em; color: #1d2433; background: #fff; }
h1 { font-size: 1.4em; margin-bottom: .2em; }
h2 { font-size: 1.1em; margin-top: 1.6em; border-bottom: 1px solid #d8dde6; padding-bottom: .2em; }
p.description { color: #4a5468; max-width: 60em; }
p.counters { font-weight: 600; }
.scroll { max-height: 32em; overflow: auto; border: 1px solid #d8dde6; }
table { border-collapse: collapse; font-size: 13px; }
th, td { padding: .25em .7em; text-align: left; white-space: nowrap; border-bottom: 1px solid #eef0f4; }
th { position: sticky; top: 0; background: #f3f5f9; }
td.number, th.number { text-align: right; font-variant-numeric: tabular-nums; }
td.notation { font-family: ui-monospace, monospace; font-size: 12px; }
tr.convert td { color: #7a4b10; }
tr.fused td { color: #1d6b3a; }
tfoot td { font-weight: 600; background: #f3f5f9; }
.charts { display: flex; flex-wrap: wrap; gap: 1em; }
.chart { border: 1px solid #d8dde6; }
.legend span { display: inline-block; margin-right: 1.2em; }
.swatch { display: inline-block; width: .9em; height: .9em; vertical-align: middle; margin-right: .3em; }
.operator-optimistic { fill: #3b6fb6; background: #3b6fb6; }
.operator-conservative { fill: #9bb8e0; background: #9bb8e0; }
.convert-optimistic { fill: #d07a1f; background: #d07a1f; }
.convert-conservative { fill: #f0c48e; background: #f0c48e; }
.memory-bar { fill: #6a7fa8; }
.failure { border-left: 4px solid #c0392b; padding: .5em 1em; background: #fdf1ef; }
.note { color: #6b7385; font-style: italic; }
.drawing { max-height: 48em; overflow: auto; border: 1px solid #d8dde6; }
.drawing svg { max-width: 100%; height: auto; }
)";

// What a model's page adds to the style: regions set apart, their parts' titles
// a step below the regions', the chosen carried format picked out.
constexpr std::string_view model_style = R"(
section.region { margin-top: 2em; }
h3 { font-size: 1em; margin-top: 1.3em; }
p.total, p.repeat { font-weight: 600; }
tr.chosen td { font-weight: 600; background: #eef5ec; }
)";

// Every piece of request text or notation on the page goes through this. Numbers are written with
// std::to_string and are not escaped.
std::string escaped(std::string_view text) { return request::html_text(text); }

// Where a part of the page stands: the element of its titles and the suffix of
// its element ids, so that one page can hold the parts of several searches.
struct Placement {
  // report_page uses this default, with `h2` headings and no suffix. model_page uses `h3` with
  // suffixes such as `-model` or `-region-2`.
  std::string_view title = "h2";
  std::string ids;

  [[nodiscard]] std::string heading(std::string_view text) const {
    return "<" + std::string(title) + ">" + std::string(text) + "</" + std::string(title) + ">\n";
  }
  // With ids `-region-2`, id("plan") gives `id="plan-region-2"`. Neither part is escaped; the
  // callers build them only from fixed words and numbers.
  [[nodiscard]] std::string id(std::string_view name) const { return "id=\"" + std::string(name) + ids + "\""; }
};

// The text is escaped, but the class is inserted as it stands; every caller passes a fixed class
// name.
std::string cell(std::string_view text, std::string_view css_class = {}) {
  return css_class.empty() ? "<td>" + escaped(text) + "</td>"
                           : "<td class=\"" + std::string(css_class) + "\">" + escaped(text) + "</td>";
}

std::string number_cell(std::uint64_t value) { return "<td class=\"number\">" + std::to_string(value) + "</td>"; }

// Each pair is a heading and whether its column holds numbers. A numeric column gets the `number`
// class, which right-aligns it with tabular figures.
std::string heading_row(std::initializer_list<std::pair<std::string_view, bool>> headings) {
  std::string row = "<tr>";
  for (const auto& [heading, numeric] : headings) {
    row += numeric ? "<th class=\"number\">" : "<th>";
    row += std::string(heading) + "</th>";
  }
  return row + "</tr>";
}

std::string plan_section(const DiagnosticMidGraph& best, const std::vector<StepRow>& rows, const Placement& at) {
  std::string html = at.heading("Plan of the best candidate") + "<div class=\"scroll\"><table " + at.id("plan") +
                     ">\n<thead>" +
                     heading_row({{"#", true},
                                  {"step", false},
                                  {"kind", false},
                                  {"plan", false},
                                  {"output", false},
                                  {"optimistic", true},
                                  {"conservative", true},
                                  {"assumption", false}}) +
                     "</thead>\n<tbody>\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StepRow& row = rows[i];
    // The conversion flag is checked before the kind word, so a fused step gets the `tr.fused`
    // colour and any other step counts as an operator.
    const std::string kind_class = row.conversion ? "convert" : row.kind == "fused" ? "fused" : "operator";
    html += "<tr class=\"step " + kind_class + "\">" + number_cell(i + 1) + cell(row.name) + cell(row.kind) +
            cell(row.plan, "notation") + cell(row.type, "notation") + number_cell(row.cycles.optimistic) +
            number_cell(row.cycles.conservative) + cell(request::joined(row.assumptions, "; ")) + "</tr>\n";
  }
  // The footer keeps the eight columns aligned with empty cells and shows the candidate's own
  // totals.
  html += "</tbody>\n<tfoot><tr><td></td><td>total</td><td></td><td></td><td></td>" +
          number_cell(best.cycles.optimistic) + number_cell(best.cycles.conservative) + "<td></td></tr></tfoot>\n";
  return html + "</table></div>\n";
}

// One SVG per `chart_steps_per_row` steps, every step a pair of bars on one scale.
std::string chart_section(const std::vector<StepRow>& rows, const Placement& at) {
  // Each step takes a pair of 7-pixel bars plus a 5-pixel gap, 19 pixels in all. The plot area is
  // 140 pixels high inside an 18-pixel margin.
  constexpr int bar = 7;
  constexpr int pair = 2 * bar + 5;
  constexpr int height = 140;
  constexpr int margin = 18;
  // Starting from 1 keeps the divisor non-zero when every step has 0 cycles. The maximum is taken
  // over all rows, so every chart of the section shares one scale.
  std::uint64_t highest = 1;
  for (const StepRow& row : rows) {
    highest = std::max({highest, row.cycles.optimistic, row.cycles.conservative});
  }
  const auto bar_height = [&](std::uint64_t cycles) {
    // Rounds up, so the largest value fills all 140 pixels and any non-zero step shows at least
    // one pixel. With a highest of 1000, 3 cycles give (420 + 999) / 1000 = 1 pixel and 500 cycles
    // give 70.
    return static_cast<int>((cycles * static_cast<std::uint64_t>(height) + highest - 1) / highest);
  };
  std::string html =
      at.heading("Cycles per step") +
      "<p class=\"legend\">"
      "<span><i class=\"swatch operator-optimistic\"></i>optimistic</span>"
      "<span><i class=\"swatch operator-conservative\"></i>conservative</span>"
      "<span><i class=\"swatch convert-optimistic\"></i><i class=\"swatch convert-conservative\"></i>conversions</span>"
      "<span>tallest bar: " +
      std::to_string(highest) + " cycles</span></p>\n<div class=\"charts\">\n";
  // Each SVG holds up to chart_steps_per_row steps and the last one holds the remainder; its width
  // is count × 19 + 36 pixels.
  for (std::size_t first = 0; first < rows.size(); first += chart_steps_per_row) {
    const std::size_t count = std::min(chart_steps_per_row, rows.size() - first);
    const int width = static_cast<int>(count) * pair + 2 * margin;
    html += "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
            "\" height=\"" + std::to_string(height + 2 * margin) + "\" role=\"img\">\n";
    for (std::size_t i = first; i < first + count; ++i) {
      const StepRow& row = rows[i];
      // Fused steps are drawn in the operator colours; only conversions have colours of their own.
      const std::string kind = row.conversion ? "convert" : "operator";
      const int x = margin + static_cast<int>(i - first) * pair;
      const int optimistic = bar_height(row.cycles.optimistic);
      const int conservative = bar_height(row.cycles.conservative);
      html += "<g class=\"pair\"><title>" + std::to_string(i + 1) + " " + escaped(row.name) + " (" + escaped(row.kind) +
              "): " + std::to_string(row.cycles.optimistic) + " to " + std::to_string(row.cycles.conservative) +
              " cycles</title>";
      // SVG y grows downward, so each bar starts at margin + height − its own height, and all bars
      // stand on the baseline at y = 158.
      html += "<rect class=\"bar " + kind + "-optimistic\" x=\"" + std::to_string(x) + "\" y=\"" +
              std::to_string(margin + height - optimistic) + "\" width=\"" + std::to_string(bar) + "\" height=\"" +
              std::to_string(optimistic) + "\"/>";
      html += "<rect class=\"bar " + kind + "-conservative\" x=\"" + std::to_string(x + bar) + "\" y=\"" +
              std::to_string(margin + height - conservative) + "\" width=\"" + std::to_string(bar) + "\" height=\"" +
              std::to_string(conservative) + "\"/></g>\n";
    }
    // The label sits 4 pixels above the bottom edge, at y = 172, and names the 1-based range of
    // steps in this chart.
    html += "<text x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(height + 2 * margin - 4) +
            "\" font-size=\"11\">steps " + std::to_string(first + 1) + " to " + std::to_string(first + count) +
            "</text>\n</svg>\n";
  }
  return html + "</div>\n";
}

using Peaks = std::vector<std::pair<std::string, std::uint64_t>>;

// The memory peaks of `memory` by class, then `last`.
Peaks peaks_of(const vexa_codegen::estimate::memory::MemoryPeaks& memory, std::pair<std::string, std::uint64_t> last) {
  // Four fixed rows come first, then the caller's own last row; the search page and the model page
  // each add a different one.
  return {{"standard", memory.standard},
          {"interleaved", memory.interleaved},
          {"total", memory.total},
          {"largest standard allocation", memory.maximum_standard_allocation},
          std::move(last)};
}

std::string memory_section(const Peaks& peaks, std::uint64_t tile_memory, const Placement& at) {
  std::string html = at.heading("Memory peaks per tile") + "<table " + at.id("memory") + "><thead>" +
                     heading_row({{"class", false}, {"bytes", true}, {"KiB", true}, {"of the tile", false}}) +
                     "</thead><tbody>\n";
  for (const auto& [name, bytes] : peaks) {
    // Each bar shows the peak as a share of the tile memory on a 200-pixel scale: 65536 bytes of
    // 262144 give 50 pixels. A peak above the tile memory is capped at 200, and with no tile
    // memory the bar is 0 wide.
    const std::uint64_t width = tile_memory == 0 ? 0 : std::min<std::uint64_t>(200, bytes * 200 / tile_memory);
    html += "<tr>" + cell(name) + number_cell(bytes) + cell(kibibytes(bytes), "number") +
            "<td><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"202\" height=\"12\"><rect x=\"0\" y=\"1\" "
            "width=\"202\" height=\"10\" fill=\"#eef0f4\"/><rect class=\"memory-bar\" x=\"1\" y=\"2\" width=\"" +
            std::to_string(width) + "\" height=\"8\"/></svg></td></tr>\n";
  }
  return html + "</tbody></table>\n<p class=\"note\">Bars against a tile memory of " + std::to_string(tile_memory) +
         " bytes.</p>\n";
}

std::string assumptions_section(const SearchReport& report, const Placement& at) {
  std::string html = at.heading("Assumptions");
  // Reads the first candidate without a check; search_sections calls this only after returning
  // early for an empty candidate list.
  const auto& best = report.candidates.front();
  if (best.assumptions.empty()) {
    html += "<p>The best candidate rests on no assumption.</p>\n";
  } else {
    html += "<p>The best candidate rests on:</p>\n<ul>\n";
    for (const std::string& words : assumption_words(best.assumptions)) {
      html += "<li class=\"assumption\">" + escaped(words) + "</li>\n";
    }
    html += "</ul>\n";
  }
  // Each entry pairs a missing piece with the cycles it stands in the way of, and the table lists
  // them in the order the report gives.
  const auto worth = optimistic::report::assumption_worth(report);
  if (worth.empty()) {
    html += "<p>What each missing piece is worth: nothing, no opportunity beats the reference.</p>\n";
    return html;
  }
  html += "<table " + at.id("worth") + "><thead>" +
          heading_row({{"missing piece", false}, {"stands in the way of (cycles)", true}}) + "</thead><tbody>\n";
  for (const auto& entry : worth) {
    html += "<tr>" + cell(notation::assumption(entry.assumption)) + number_cell(entry.saving) + "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

std::string candidates_section(const SearchReport& report, const Placement& at) {
  const DiagnosticMidGraph* reference = optimistic::report::reference(report);
  const auto& best = report.candidates.front();
  std::string html = at.heading("Candidates") + "<div class=\"scroll\"><table " + at.id("candidates") + "><thead>" +
                     heading_row({{"candidate", true},
                                  {"optimistic", true},
                                  {"conservative", true},
                                  {"vs best", true},
                                  {"memory total", true},
                                  {"role", false},
                                  {"assumptions", false}}) +
                     "</thead><tbody>\n";
  // Opportunities are matched by address, so a row is marked only if the opportunity list refers
  // to that very element.
  std::set<const DiagnosticMidGraph*> opportunities;
  for (const DiagnosticMidGraph& opportunity : optimistic::report::opportunities(report)) {
    opportunities.insert(&opportunity);
  }
  for (std::size_t i = 0; i < report.candidates.size(); ++i) {
    const DiagnosticMidGraph& candidate = report.candidates[i];
    // The reference is tested first, so a candidate that is both reference and opportunity reads
    // `reference`; a candidate that is neither gets an empty role.
    const std::string role = &candidate == reference              ? "reference"
                             : opportunities.contains(&candidate) ? "opportunity"
                                                                  : "";
    // Row 0 reads `best` in the difference column; the other rows compare their optimistic cycles
    // with the best's.
    html += "<tr>" + number_cell(i) + number_cell(candidate.cycles.optimistic) +
            number_cell(candidate.cycles.conservative) +
            cell(i == 0 ? "best" : signed_difference(candidate.cycles.optimistic, best.cycles.optimistic), "number") +
            cell(kibibytes(candidate.memory.total), "number") + cell(role) +
            cell(request::joined(assumption_words(candidate.assumptions), "; ")) + "</tr>\n";
  }
  return html + "</tbody></table></div>\n";
}

// The SVG that dot wrote, without its XML declaration and document type.
std::string inline_svg(const std::string& svg) {
  // Everything before the first `<svg` is dropped. A text without one yields an empty drawing.
  const auto start = svg.find("<svg");
  return start == std::string::npos ? std::string() : svg.substr(start);
}

std::string failure_section(const PageContent& content) {
  std::string html =
      "<h2>The search failed</h2>\n<div class=\"failure\" id=\"failure\"><p>" + escaped(content.error) + "</p>\n";
  // The failure details are optional; the error text is shown either way.
  if (content.failure != nullptr) {
    html += "<p class=\"reason\" data-kind=\"" + kind_name(content.failure->kind) + "\">" +
            escaped(content.failure->words) + "</p>\n";
  }
  return html + "</div>\n";
}

// The page up to its content: the head with the style (and `more_style`), the
// title and the description.
std::string page_top(const std::string& title, const std::string& description, std::string_view more_style) {
  // The title appears twice, in the document title and the h1, and is escaped both times.
  // more_style comes after the shared style, so its rules follow the shared ones.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\">\n<title>vexa-plan: " +
      escaped(title) + "</title>\n<style>" + std::string(style) + std::string(more_style) +
      "</style>\n</head>\n<body>\n<h1>vexa-plan: " + escaped(title) + "</h1>\n";
  // An empty description leaves the paragraph out entirely.
  if (!description.empty()) {
    html += "<p class=\"description\">" + escaped(description) + "</p>\n";
  }
  return html;
}

// What the page shows of one search of `operations` operations: its counters
// and, when it has candidates, the best one's plan, its cycles per step and
// memory peaks, the assumptions, the candidates and the drawing.
std::string search_sections(const SearchReport& report, const request::Naming& naming, std::size_t operations,
                            std::uint64_t tile_memory, const std::optional<std::string>& drawing,
                            const std::string& drawing_note, const Placement& at) {
  // The counters line is escaped whole, and its trailing line feed stays inside the paragraph.
  std::string html = "<p class=\"counters\">" + escaped(counters_line(report, operations)) + "</p>\n";
  // Without candidates there is no best to show, so every section that reads the first candidate
  // is skipped.
  if (report.candidates.empty()) {
    return html;
  }
  const DiagnosticMidGraph& best = report.candidates.front();
  // The rows are built once and shared by the plan table and the chart, so both show the same
  // steps in the same order.
  const auto rows = step_rows(best, naming);
  html += plan_section(best, rows, at);
  html += chart_section(rows, at);
  html +=
      memory_section(peaks_of(best.memory, {"balanced peak (live values spread over the tiles)", best.balanced_peak}),
                     tile_memory, at);
  html += assumptions_section(report, at);
  html += candidates_section(report, at);
  html += at.heading("Drawing of the best candidate");
  // Without a drawing, the escaped drawing_note takes its place under an id of its own.
  html += drawing ? "<div class=\"drawing\">" + inline_svg(*drawing) + "</div>\n"
                  : "<p class=\"note\" " + at.id("no-drawing") + ">" + escaped(drawing_note) + "</p>\n";
  return html;
}

// An empty list adds nothing, not even the heading. The id argument, `entry` or `exit` from
// model_page, keeps a region's two tables apart.
std::string conversions_section(std::string_view title, const std::vector<model::BoundaryConversion>& conversions,
                                const request::Naming& naming, const Placement& at, std::string_view id) {
  if (conversions.empty()) {
    return {};
  }
  std::string html = at.heading(title) + "<table " + at.id(id) + "><thead>" +
                     heading_row({{"value", false},
                                  {"from", false},
                                  {"to", false},
                                  {"path", false},
                                  {"optimistic", true},
                                  {"conservative", true},
                                  {"assumption", false}}) +
                     "</thead><tbody>\n";
  for (const ConversionRow& row : conversion_rows(conversions, naming)) {
    html += "<tr class=\"convert\">" + cell(row.value) + cell(row.from, "notation") + cell(row.to, "notation") +
            cell(row.path, "notation") + number_cell(row.cycles.optimistic) + number_cell(row.cycles.conservative) +
            cell(request::joined(row.assumptions, "; ")) + "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

std::string trials_section(const model::RegionPlan& region, const Placement& at) {
  const auto rows = trial_rows(region);
  if (rows.empty()) {
    return {};
  }
  std::string html = at.heading("Carried formats tried") + "<table " + at.id("trials") + "><thead>" +
                     heading_row({{"carried formats", false},
                                  {"iteration optimistic", true},
                                  {"iteration conservative", true},
                                  {"model optimistic", true},
                                  {"model conservative", true},
                                  {"", false}}) +
                     "</thead><tbody>\n";
  // A trial without an estimate gets an empty cell, which keeps the columns aligned.
  const auto figure = [](const std::optional<vexa_codegen::mid::CycleEstimate>& cycles, bool optimistic) {
    return cycles ? number_cell(optimistic ? cycles->optimistic : cycles->conservative) : std::string("<td></td>");
  };
  for (const TrialRow& row : rows) {
    // The chosen carried formats get the `chosen` row class, which model_style highlights.
    html += std::string(row.chosen ? "<tr class=\"chosen\">" : "<tr>") + cell(row.formats, "notation") +
            figure(row.iteration, true) + figure(row.iteration, false) + figure(row.model, true) +
            figure(row.model, false) + cell(row.note) + "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

}  // namespace

std::string model_page(const ModelPageContent& content) {
  // The view is dereferenced without a check.
  const ModelView& view = *content.model;
  const model::ModelReport& report = view.report();
  std::string html = page_top(content.title, content.description, model_style);
  html += "<p class=\"counters\">" + escaped(model_counters_line(view)) + "</p>\n";
  html += "<h2 id=\"model-total\">Model total</h2>\n";
  const std::string totals = model_total_lines(view);
  // Splits the totals at line feeds into one paragraph per line. `a\nb\n` gives `a` and `b`,
  // because after the last line feed start moves past the end and no empty paragraph is written.
  for (std::size_t start = 0; start < totals.size();) {
    const std::size_t end = std::min(totals.find('\n', start), totals.size());
    html += "<p class=\"total\">" + escaped(std::string_view(totals).substr(start, end - start)) + "</p>\n";
    start = end + 1;
  }
  // The model-wide memory table uses h3 headings and the `-model` id suffix. Its extra row is the
  // bytes kept on the tiles for the whole model.
  html += memory_section(
      peaks_of(report.memory, {"inputs and weights, on the tiles for the whole model", report.resident_bytes}),
      content.tile_memory, Placement{.title = "h3", .ids = "-model"});
  for (const RegionView& region : view.regions()) {
    const std::string number = std::to_string(region.number);
    // Every section of a region carries the suffix `-region-N`, so ids are not repeated when a
    // page holds several regions.
    const Placement at{.title = "h3", .ids = "-region-" + number};
    const model::RegionPlan& plan = *region.plan;
    html += "<section class=\"region\" id=\"region-" + number + "\">\n<h2>" + escaped(region.heading) + "</h2>\n";
    if (plan.kind == model::RegionKind::Repeat) {
      // A repeated region is planned and shown once, together with its repeat count.
      html +=
          "<p class=\"repeat\">The body is planned and drawn once and runs × " + std::to_string(plan.count) + ".</p>\n";
    }
    html += "<p class=\"region-total\">" + escaped(region_total_line(plan)) + "</p>\n";
    html += conversions_section("Conversions before the region, outside it", plan.entry, view.naming(), at, "entry");
    html += conversions_section("Conversions after the region, outside it", plan.exit, view.naming(), at, "exit");
    html += trials_section(plan, at);
    // Drawings are indexed by region number less one. A region past the end of content.drawings
    // gets no drawing and shows the note instead.
    const std::size_t index = region.number - 1;
    html += search_sections(plan.report, region.naming, region.operations, content.tile_memory,
                            index < content.drawings.size() ? content.drawings[index] : std::nullopt,
                            content.drawing_note, at);
    html += "</section>\n";
  }
  return html + "</body>\n</html>\n";
}

std::string report_page(const PageContent& content, const request::Naming& naming) {
  std::string html = page_top(content.title, content.description, "");
  // Without a report, the page shows only the failure and closes.
  if (content.report == nullptr) {
    html += failure_section(content);
    return html + "</body>\n</html>\n";
  }
  // The whole graph's operation count feeds the counters line, and the default Placement gives h2
  // headings and ids without a suffix.
  html += search_sections(*content.report, naming, naming.graph().operations().size(), content.tile_memory,
                          content.drawing, content.drawing_note, Placement{});
  return html + "</body>\n</html>\n";
}

}  // namespace vexa_codegen::present
