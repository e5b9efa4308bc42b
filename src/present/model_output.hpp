// A planned model as a person reads it: the model's totals first, then each
// region in execution order under a heading that says what it covers, with
// its plan table (its values named as the request named them), the
// conversions made outside it and, for a repeat, the carried formats weighed.
// The default output, the summary lines, the explanation in words and the
// Graphviz drawing of a model; the page and the JSON form build on the same
// views and rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "present/text_table.hpp"
#include "request/model.hpp"
#include "request/naming.hpp"
#include "vexa_codegen/mid/cycle_estimate.hpp"
#include "vexa_codegen/mid/optimistic/trace.hpp"
#include "vexa_codegen/model/types.hpp"

namespace vexa_codegen::present {

namespace optimistic = vexa_codegen::mid::optimistic;

/// One region of a planned model as the outputs show it.
struct RegionView {
  const model::RegionPlan* plan;
  std::size_t number = 0;  ///< from 1, in execution order
  /// `Region 1: operations 0 to 4 (ln1 to out)`; `Region 2: repeat layers × 12,
  /// body planned once`; for a folded run, the first block's operations and
  /// the run's.
  std::string heading;
  const graph::ComputeGraph* graph;  ///< the graph searched: the model's, or the repeat's body
  request::Naming naming;            ///< names of that graph's values, as the request gave them
  std::size_t operations = 0;        ///< operations the region's search planned
};

/// A planned model and the request it was planned for, with a view of every
/// region. The report and the request must outlive the view.
class ModelView {
 public:
  ModelView(const model::ModelReport& report, const request::ModelRequest& request);

  [[nodiscard]] const model::ModelReport& report() const noexcept { return *report_; }
  [[nodiscard]] const request::ModelRequest& request() const noexcept { return *request_; }
  [[nodiscard]] const std::vector<RegionView>& regions() const noexcept { return regions_; }
  /// Names of the model graph's values and operations.
  [[nodiscard]] const request::Naming& naming() const noexcept { return naming_; }

 private:
  const model::ModelReport* report_;
  const request::ModelRequest* request_;
  request::Naming naming_;
  std::vector<RegionView> regions_;
};

/// A conversion made outside every region, in words. Names as given, not escaped.
struct ConversionRow {
  std::string value;  ///< the converted value's name
  std::string from;   ///< its type before, in short notation
  std::string to;     ///< and after
  std::string path;   ///< the conversion steps joined by " + "
  vexa_codegen::mid::CycleEstimate cycles;
  std::vector<std::string> assumptions;  ///< in words
};

/// `conversions` (a region's entry or exit list) in order, named by `naming`.
[[nodiscard]] std::vector<ConversionRow> conversion_rows(const std::vector<model::BoundaryConversion>& conversions,
                                                         const request::Naming& naming);

/// One choice of carried formats that a repeat weighed, in words.
struct TrialRow {
  std::string formats;  ///< one per carried value in short notation, joined by ", "
  std::optional<vexa_codegen::mid::CycleEstimate> iteration;
  std::optional<vexa_codegen::mid::CycleEstimate> model;
  bool chosen = false;
  /// `chosen: the least model total`, the optimistic cycles more than the
  /// chosen choice's model total (`+200`), or why the choice failed.
  std::string note;
};

/// The trials of `region` in the order they were weighed; empty for a straight region.
[[nodiscard]] std::vector<TrialRow> trial_rows(const model::RegionPlan& region);

/// The first line of a model's output: operations, tiles, regions and
/// repeats, region searches run and format choices weighed, ending in a line feed.
[[nodiscard]] std::string model_counters_line(const ModelView& view);

/// The model total (optimistic and conservative cycles) and its memory peak
/// per tile with what stays resident, two lines each ending in a line feed.
[[nodiscard]] std::string model_total_lines(const ModelView& view);

/// What a region costs in all, in one line ending in a line feed: its cycles,
/// how they are made up (iterations of the best candidate and conversions),
/// and the bytes a tile holds across it for values living past it.
[[nodiscard]] std::string region_total_line(const model::RegionPlan& region);

/// vexa-plan's default output for a model: the counters line and the totals;
/// then per region its heading, its plan table as for a search, the
/// conversions before and after it, the carried formats a repeat weighed, and
/// its total. Names escaped for a terminal.
/// The tables' rows are at most `columns` wide: they fold their widest text
/// cells.
[[nodiscard]] std::string model_table(const ModelView& view, Columns columns = {});

/// Per region its heading and the summary lines of its search report, then
/// `model cycles=... memory=... resident=N searches=N combinations=N`.
[[nodiscard]] std::string model_summary(const ModelView& view);

/// The decision trace of every region's search, watched anew: each region's
/// search is run again with the configuration it was searched with (the
/// search is deterministic, so it decides exactly as it did).
[[nodiscard]] std::vector<optimistic::trace::Explanation> explain_regions(const ModelView& view, std::uint16_t threads);

/// For a repeat, "Why this carried format:" and one line per choice weighed
/// with its iteration and model cycles, and why the chosen one won or why a
/// choice failed; nothing for a straight region. Names escaped for a terminal.
[[nodiscard]] std::string carried_choice_words(const model::RegionPlan& region);

/// What a model's explanation says of one region's search.
using RegionExplainer =
    std::function<std::string(const optimistic::trace::Explanation& explanation, const RegionView& region)>;

/// The explanation of a model: per region, a blank line apart, its heading,
/// what `explain` says of its search and, for a repeat, the carried choice.
/// `explanations` holds one per region, as `explain_regions` gives them.
[[nodiscard]] std::string model_explanation(const ModelView& view,
                                            const std::vector<optimistic::trace::Explanation>& explanations,
                                            const RegionExplainer& explain);

/// `model_explanation` with each search explained in words (`explanation_words`).
[[nodiscard]] std::string model_explanation_words(const ModelView& view,
                                                  const std::vector<optimistic::trace::Explanation>& explanations,
                                                  Columns columns = {});

/// One Graphviz digraph of the model: per region a cluster `cluster_N`,
/// labelled with its heading (a repeat's with its count, `× 12`), holding
/// the drawing of its best candidate as `report::to_dot` draws it.
[[nodiscard]] std::string model_dot(const ModelView& view);

}  // namespace vexa_codegen::present
