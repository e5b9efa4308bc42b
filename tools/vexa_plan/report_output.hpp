// The whole search report as JSON, which vexa-plan prints instead of the
// summary lines (`report::summary`) when asked.
#pragma once

#include <string>

#include "failure.hpp"
#include "json_input.hpp"
#include "naming.hpp"
#include "request.hpp"

namespace vexa_plan {

/// The whole report as JSON: the counters, the reference and the
/// opportunities (as candidate indices), and every candidate with its values,
/// steps, cycle pairs, assumptions, memory peaks and balanced peak. Library
/// values without a JSON shape of their own (precisions, layouts, operators,
/// plans' dispatches, assumptions) are given in their dump form, which the
/// request format reads back where it takes such a value.
[[nodiscard]] Json report_json(const optimistic::SearchReport& report, const Places& places);

/// A failed search as JSON: `{"error": message, "reason": {...}}`, the reason
/// with its kind (`no_plan`, `memory`, `no_conversion`, `no_implementation`,
/// `invalid_type`, `budget`, `output`, `unknown`), the operation (name, kind and
/// number) or output (name and number) that emptied the beam, the plans tried
/// and left untried, the bytes the closest state missed the tile memory by, a
/// `max_expansions` that reaches the operation, and the reason in words.
[[nodiscard]] Json failure_json(const std::string& message, const FailureReason& reason, const Naming& naming);

}  // namespace vexa_plan
