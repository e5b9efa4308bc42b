// The whole search report as JSON, which vexa-plan prints instead of the
// summary lines (`report::summary`) when asked.
#pragma once

#include <map>
#include <string>

#include "namespaces.hpp"
#include "present/failure.hpp"
#include "present/model_output.hpp"
#include "request/json_input.hpp"
#include "request/naming.hpp"
#include "request/request.hpp"

namespace vexa_plan {

/// The whole report as JSON: the counters, the reference and the
/// opportunities (as candidate indices), and every candidate with its values,
/// steps, cycle pairs, assumptions, memory peaks and balanced peak. Library
/// values without a JSON shape of their own (precisions, layouts, operators,
/// plans' dispatches, assumptions) are given in their dump form, which the
/// request format reads back where it takes such a value.
[[nodiscard]] request::Json report_json(const optimistic::SearchReport& report, const request::Places& places);
/// The same with the values named by `names` (a value without a name has a null name).
[[nodiscard]] request::Json report_json(const optimistic::SearchReport& report,
                                        const std::map<graph::ValueId, std::string>& names);

/// A planned model as JSON: `regions`, each with its `kind` (`straight` or
/// `repeat`), `operations` (the planned graph's half-open range) and
/// `written_operations` (the request's), `count`, its search's `report` as
/// `report_json` gives it (the body's values for a repeat), the `entry` and
/// `exit` conversions made outside it, the carried formats' `trials`, the
/// `chosen` trial, `resident_bytes` and `cycles`; `boundaries`, the format of
/// every value passed between regions, by name; `total` with the model's
/// `cycles` and `memory` peaks (the keys `report_json` uses); `resident_bytes`,
/// `searches` and `combinations`. Library values are given in their dump form.
[[nodiscard]] request::Json model_json(const present::ModelView& view);

/// A failed search as JSON: `{"error": message, "reason": {...}}`, the reason
/// with its kind (`no_plan`, `memory`, `no_conversion`, `no_implementation`,
/// `invalid_type`, `budget`, `output`, `unknown`), the operation (name, kind and
/// number) or output (name and number) that emptied the beam, the plans tried
/// and left untried, the bytes the closest state missed the tile memory by, a
/// `max_expansions` that reaches the operation, and the reason in words.
[[nodiscard]] request::Json failure_json(const std::string& message, const present::FailureReason& reason,
                                         const request::Naming& naming);

}  // namespace vexa_plan
