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

#include "failure.hpp"
#include "naming.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_plan {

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
[[nodiscard]] std::string report_page(const PageContent& content, const Naming& naming);

}  // namespace vexa_plan
