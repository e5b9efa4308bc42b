/*
 * Turns a search's decision trace into JSON lines and builds the --explain text from an
 * explanation and its search report. event_json uses std::visit with an Overloaded set of lambdas,
 * one per trace event alternative, each producing an object whose "event" field names the kind;
 * cycles_json and successors_json are shared by several alternatives. trace_lines serializes those
 * objects one per line. explanation_text combines trace::why_not results with the report's
 * assumption worth, and model_explanation_text reuses it for each region of a model.
 */
#include "explain_output.hpp"

#include "vexa_codegen/mid/optimistic/report.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_plan {
namespace {

// Both estimates are always written, under the keys "optimistic" and "conservative".
request::Json cycles_json(const vexa_codegen::mid::CycleEstimate& cycles) {
  return request::Json{{"optimistic", cycles.optimistic}, {"conservative", cycles.conservative}};
}

request::Json successors_json(const std::vector<trace::Successor>& successors) {
  request::Json list = request::Json::array();
  for (const trace::Successor& successor : successors) {
    request::Json conversions = request::Json::array();
    // Conversions are written by their dumped names, in the order the successor holds them.
    for (const optimistic::TransformKind kind : successor.conversions) {
      conversions.push_back(optimistic::dump(kind));
    }
    // Successors that were not kept are still listed, with "kept" false, so a reader can see what
    // was discarded.
    list.push_back(request::Json{{"conversions", std::move(conversions)},
                                 {"cycles", cycles_json(successor.cycles)},
                                 {"balanced_peak", successor.balanced_peak},
                                 {"kept", successor.kept}});
  }
  return list;
}

request::Json event_json(const trace::Event& event) {
  // std::visit needs a lambda for every alternative of event.value, and all of them must return
  // the same type, here request::Json.
  return std::visit(
      vexa_codegen::support::Overloaded{
          [](const trace::PlanTried& tried) {
            request::Json required = request::Json::array();
            for (const auto& type : tried.required) {
              required.push_back(vexa_codegen::mid::layout::dump(type));
            }
            return request::Json{
                {"event", "plan_tried"},
                {"operation", tried.operation},
                {"id", tried.id.number},
                {"state", tried.state},
                {"plan", dump(tried.plan)},
                {"required", std::move(required)},
                {"result", vexa_codegen::mid::layout::dump(tried.result)},
                {"fate", trace::dump(tried.fate)},
                {"cycles", tried.cycles ? cycles_json(*tried.cycles) : request::Json()},
                {"memory",
                 tried.memory ? request::Json(vexa_codegen::estimate::memory::dump(*tried.memory)) : request::Json()},
                {"successors", successors_json(tried.successors)}};
          },
          [](const trace::BudgetExhausted& exhausted) {
            request::Json untried = request::Json::array();
            for (const auto& plan : exhausted.untried) {
              untried.push_back(dump(plan));
            }
            return request::Json{{"event", "budget_exhausted"},
                                 {"operation", exhausted.operation},
                                 {"id", exhausted.id.number},
                                 {"state", exhausted.state},
                                 {"untried", std::move(untried)}};
          },
          [](const trace::Pruned& pruned) {
            return request::Json{{"event", "pruned"},
                                 {"site", trace::dump(pruned.site)},
                                 {"states_in", pruned.states_in},
                                 {"states_out", pruned.states_out},
                                 {"truncated", pruned.truncated}};
          },
          [](const trace::OutputDelivered& delivered) {
            return request::Json{{"event", "output_delivered"},
                                 {"output", delivered.output.number},
                                 {"state", delivered.state},
                                 {"successors", successors_json(delivered.successors)}};
          },
          [](const trace::FusionOffered& offered) {
            return request::Json{{"event", "fusion_offered"},
                                 {"state", offered.state},
                                 {"fused", offered.fused ? cycles_json(*offered.fused) : request::Json()},
                                 {"unfused_kept", offered.unfused_kept}};
          }},
      event.value);
}

}  // namespace

std::string trace_lines(const std::vector<trace::Event>& events) {
  std::string text;
  for (const trace::Event& event : events) {
    // An indent of -1 gives compact output with no line breaks, so each object fits on one line;
    // invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII is not escaped.
    text += event_json(event).dump(-1, ' ', false, request::Json::error_handler_t::replace);
    text += '\n';
  }
  return text;
}

std::string explanation_text(const trace::Explanation& explanation, const optimistic::SearchReport& report) {
  std::string text = "why not:\n";
  for (const trace::WhyNot& why : trace::why_not(explanation, report)) {
    text += "  " + vexa_codegen::graph::dump(why.operation) + ": used ";
    // The fused case takes precedence over a chosen plan; "nothing" is printed only when neither
    // is set.
    text += why.fused ? std::string("a fused step") : why.chosen ? dump(*why.chosen) : std::string("nothing");
    text += '\n';
    if (why.alternative) {
      text += "    best not used: " + dump(*why.alternative) + '\n';
      // An unpriced alternative prints "not priced" in place of cycles; a missing loss reason is
      // reported as Budget.
      text += "    " + (why.cycles ? vexa_codegen::mid::dump(*why.cycles) : std::string("not priced")) + ", lost on " +
              trace::dump(why.reason.value_or(trace::LossReason::Budget)) + '\n';
    } else {
      text += "    no other plan was seen\n";
    }
  }
  const auto worth = optimistic::report::assumption_worth(report);
  text += "what each missing piece is worth:\n";
  // With no worth entries, a single explanatory line stands in for the list.
  if (worth.empty()) {
    text += "  nothing: no opportunity beats the reference\n";
  }
  for (const auto& entry : worth) {
    // Each saving is printed as a plain integer through std::to_string, followed by "cycles
    // faster".
    text += "  " + optimistic::dump(entry.assumption) + ": up to " + std::to_string(entry.saving) + " cycles faster\n";
  }
  return text;
}

std::string model_explanation_text(const present::ModelView& view,
                                   const std::vector<trace::Explanation>& explanations) {
  // The callback formats each region's explanation against that region's own plan report, so the
  // per-region text matches what explanation_text gives for a single search.
  return present::model_explanation(view, explanations,
                                    [](const trace::Explanation& explanation, const present::RegionView& region) {
                                      return explanation_text(explanation, region.plan->report);
                                    });
}

}  // namespace vexa_plan
