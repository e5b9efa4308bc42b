// The report page: one self-contained HTML file (inline CSS and SVG, no
// script, nothing fetched) that shows a search to a person: the request's
// description and counters, the best candidate's plan table, a chart of the
// cycles of every step (optimistic and conservative side by side, conversions
// in their own colour), the memory peaks per class, the assumptions with what
// they stand in the way of, the candidates, and the drawing of the best
// candidate; or, for a failed search, why it failed. Every name is escaped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "present/failure.hpp"
#include "present/model_output.hpp"
#include "request/naming.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::present {

namespace optimistic = vexa_codegen::mid::optimistic;

/// What the page shows.
struct PageContent {
  std::string title;                                                    ///< where the request came from
  std::string description;                                              ///< the request's description; may be empty
  const vexa_codegen::mid::optimistic::SearchReport* report = nullptr;  ///< null when the search failed
  std::uint64_t tile_memory = 0;                                        ///< the tile memory the search had, bytes
  std::string error;                                                    ///< the failure's message
  const FailureReason* failure = nullptr;                               ///< and its reason, when known
  std::optional<std::string> drawing;                                   ///< the best candidate's drawing as SVG text
  std::string drawing_note;                                             ///< shown instead when there is no drawing
};

/// Steps per row of the cycle chart; a longer plan wraps onto further rows.
inline constexpr std::size_t chart_steps_per_row = 50;

/// The page.
[[nodiscard]] std::string report_page(const PageContent& content, const request::Naming& naming);

/// What the page of a planned model shows.
struct ModelPageContent {
  std::string title;                                 ///< where the request came from
  std::string description;                           ///< the request's description; may be empty
  const ModelView* model = nullptr;                  ///< the planned model
  std::uint64_t tile_memory = 0;                     ///< the tile memory of the model, bytes
  std::vector<std::optional<std::string>> drawings;  ///< per region, its best candidate's drawing as SVG text
  std::string drawing_note;                          ///< shown instead of a drawing that is missing
};

/// The page of a planned model: the model's counters, its total cycles and
/// memory peaks first, then a section per region with its heading (a repeat's
/// with its count), its total, the conversions made outside it, the carried
/// formats a repeat weighed, and the parts of the page of its search: the
/// plan, the cycle chart, the memory peaks, the assumptions, the candidates
/// and the drawing of its best candidate (a repeat's body drawn once).
[[nodiscard]] std::string model_page(const ModelPageContent& content);

}  // namespace vexa_codegen::present
