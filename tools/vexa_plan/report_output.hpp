// The whole search report as JSON, which vexa-plan prints instead of the
// summary lines (`report::summary`) when asked.
#pragma once

#include <string>

#include "json_input.hpp"
#include "request.hpp"

namespace vexa_plan {

/// The whole report as JSON: the counters, the reference and the
/// opportunities (as candidate indices), and every candidate with its values,
/// steps, cycle pairs, assumptions, memory peaks and balanced peak. Library
/// values without a JSON shape of their own (precisions, layouts, operators,
/// plans' dispatches, assumptions) are given in their dump form, which the
/// request format reads back where it takes such a value.
[[nodiscard]] Json report_json(const optimistic::SearchReport& report, const Places& places);

}  // namespace vexa_plan
