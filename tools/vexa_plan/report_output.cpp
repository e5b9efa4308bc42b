/*
 * Turns search reports, planned models and failures into request::Json documents. The file-local
 * helpers build the pieces from the bottom up: value_json and step_json feed candidate_json,
 * report_json calls candidate_json for each candidate, and model_json calls report_json for each
 * region's search. Elsewhere in a document a candidate is referred to by its position in
 * report.candidates, found by subtracting the address of the first candidate, so the reference and
 * the opportunities are taken as pointers into that same array. Library values with no JSON shape
 * of their own are written in their dump form.
 */
#include "report_output.hpp"

#include <algorithm>

namespace vexa_plan {
namespace {

using optimistic::DiagnosticMidGraph;
using optimistic::StepKind;

// Both halves of the estimate become an object keyed optimistic and conservative. Steps,
// candidates, conversion paths, trials and regions all use this same shape.
request::Json cycles_json(const vexa_codegen::mid::CycleEstimate& cycles) {
  return request::Json{{"optimistic", cycles.optimistic}, {"conservative", cycles.conservative}};
}

// Each assumption becomes its dump string, in the order the container yields them. An empty set
// gives an empty array, not null.
request::Json assumptions_json(const optimistic::Assumptions& assumptions) {
  request::Json list = request::Json::array();
  for (const auto& assumption : assumptions) {
    list.push_back(dump(assumption));
  }
  return list;
}

// index is the value's position in candidate.values, and high is the number of the graph value it
// stands for. The name is looked up by that graph value; a value missing from names gets JSON null
// rather than an empty string. The parts of the layout are given both as separate fields and as
// the dump of the whole layout.
request::Json value_json(std::size_t index, const optimistic::Value& value,
                         const std::map<graph::ValueId, std::string>& names) {
  const auto& tensor = value.tensor;
  const auto name = names.find(value.high);
  return request::Json{{"index", index},
                       {"high", value.high.number},
                       {"name", name != names.end() ? request::Json(name->second) : request::Json()},
                       {"shape", tensor.shape.dimensions},
                       {"precision", dump(tensor.format.precision)},
                       {"order", dump(tensor.format.layout.order)},
                       {"memory_class", dump(tensor.format.layout.memory_class)},
                       {"tile_count", tensor.format.layout.tiling.tile_count},
                       {"replication", tensor.format.layout.tiling.replication},
                       {"layout", dump(tensor.format.layout)}};
}

// The common keys come first and the kind-specific keys are added after them. A step whose kind
// matches none of the three checks below gets no kind key at all.
request::Json step_json(const optimistic::Step& step) {
  request::Json operations = request::Json::array();
  // Operations are listed by their graph number only; their names are not resolved here.
  for (const auto& operation : step.operations) {
    operations.push_back(operation.number);
  }
  request::Json json{{"operations", operations},
                     {"inputs", step.inputs},
                     {"outputs", step.outputs},
                     {"cycles", cycles_json(step.cycles)},
                     {"assumptions", assumptions_json(step.assumptions)}};
  // An operator step adds its operator and the dispatch of its plan. A transform adds its kind and
  // the two formats it converts between. A fused step adds the kinds of its fused operations, in
  // order.
  if (const auto* op = step.kind.get_if<StepKind::Operator>()) {
    json["kind"] = "Operator";
    json["operator"] = dump(op->plan.operator_);
    json["dispatch"] = dump(op->plan.dispatch);
  } else if (const auto* transform = step.kind.get_if<StepKind::Transform>()) {
    json["kind"] = "Transform";
    json["transform"] = dump(transform->transform.kind);
    json["from"] = dump(transform->transform.from);
    json["to"] = dump(transform->transform.to);
  } else if (const auto* fused = step.kind.get_if<StepKind::Fused>()) {
    json["kind"] = "Fused";
    request::Json kinds = request::Json::array();
    for (const auto& operation : fused->operations) {
      kinds.push_back(dump(operation.kind));
    }
    json["fused"] = kinds;
  }
  return json;
}

// The keys are the field names of the peaks. model_json uses this same helper for the model's
// total memory, so both documents share these keys.
request::Json memory_json(const vexa_codegen::estimate::memory::MemoryPeaks& memory) {
  return request::Json{{"standard", memory.standard},
                       {"interleaved", memory.interleaved},
                       {"total", memory.total},
                       {"exchange_rows", memory.exchange_rows},
                       {"maximum_standard_allocation", memory.maximum_standard_allocation}};
}

// index is the candidate's position in report.candidates. Each value's own index is its position
// in candidate.values.
request::Json candidate_json(std::size_t index, const DiagnosticMidGraph& candidate,
                             const std::map<graph::ValueId, std::string>& names) {
  request::Json values = request::Json::array();
  for (std::size_t i = 0; i < candidate.values.size(); ++i) {
    values.push_back(value_json(i, candidate.values[i], names));
  }
  request::Json steps = request::Json::array();
  for (const auto& step : candidate.steps) {
    steps.push_back(step_json(step));
  }
  return request::Json{{"index", index},
                       {"cycles", cycles_json(candidate.cycles)},
                       {"memory", memory_json(candidate.memory)},
                       {"balanced_peak", candidate.balanced_peak},
                       {"assumptions", assumptions_json(candidate.assumptions)},
                       {"tiles", candidate.tiles},
                       {"inputs", candidate.inputs},
                       {"outputs", candidate.outputs},
                       {"values", values},
                       {"steps", steps}};
}

}  // namespace

// Every key of the reason is present from the start, with null standing in for absent optional
// parts; operation and output are filled in afterwards when the reason has them. Example: a reason
// with excess = 4096 and no operation gives "excess_bytes": 4096 and "operation": null.
request::Json failure_json(const std::string& message, const present::FailureReason& reason,
                           const request::Naming& naming) {
  request::Json json{
      {"kind", present::kind_name(reason.kind)},
      {"operation", request::Json()},
      {"output", request::Json()},
      {"tried", reason.tried},
      {"untried", reason.untried},
      {"excess_bytes", reason.excess ? request::Json(*reason.excess) : request::Json()},
      {"max_expansions", reason.max_expansions ? request::Json(*reason.max_expansions) : request::Json()},
      {"words", reason.words}};
  // The operation is named through naming, which supplies both its name and its kind, and its
  // graph number is kept beside them.
  if (reason.operation) {
    json["operation"] = request::Json{{"name", naming.operation(*reason.operation)},
                                      {"kind", naming.kind(*reason.operation)},
                                      {"id", reason.operation->number}};
  }
  if (reason.output) {
    json["output"] = request::Json{{"name", naming.value(*reason.output)}, {"id", reason.output->number}};
  }
  // The reason is moved into the wrapper because it is not used again.
  return request::Json{{"error", message}, {"reason", std::move(json)}};
}

// Only the names are taken from places; the JSON pointers into the request do not appear in the
// report.
request::Json report_json(const optimistic::SearchReport& report, const request::Places& places) {
  return report_json(report, places.names);
}

request::Json report_json(const optimistic::SearchReport& report, const std::map<graph::ValueId, std::string>& names) {
  namespace queries = optimistic::report;
  // reference may be null. Both it and each opportunity are turned into indices by subtracting
  // first, the address of candidate 0.
  const DiagnosticMidGraph* reference = queries::reference(report);
  const DiagnosticMidGraph* first = report.candidates.data();
  request::Json opportunities = request::Json::array();
  for (const auto& opportunity : queries::opportunities(report)) {
    // Example: an opportunity that is report.candidates[3] gives &opportunity - first = 3.
    opportunities.push_back(static_cast<std::size_t>(&opportunity - first));
  }
  request::Json candidates = request::Json::array();
  for (std::size_t i = 0; i < report.candidates.size(); ++i) {
    candidates.push_back(candidate_json(i, report.candidates[i], names));
  }
  // The counters and truncated are copied as they stand. reference_cycles repeats the reference
  // candidate's conservative cycles; both it and reference are null when there is no reference.
  return request::Json{
      {"expanded", report.expanded},
      {"memory_rejections", report.memory_rejections},
      {"implementation_rejections", report.implementation_rejections},
      {"truncated", report.truncated},
      {"reference",
       reference != nullptr ? request::Json(static_cast<std::size_t>(reference - first)) : request::Json()},
      {"reference_cycles", reference != nullptr ? request::Json(reference->cycles.conservative) : request::Json()},
      {"opportunities", opportunities},
      {"candidates", candidates}};
}

// view supplies the report, the request and the naming. The lambdas below shape the parts that
// every region entry uses.
request::Json model_json(const present::ModelView& view) {
  const model::ModelReport& report = view.report();
  const auto format_json = [](const layout::TensorFormat& format) {
    return request::Json{{"precision", dump(format.precision)}, {"layout", dump(format.layout)}};
  };
  // Each conversion made at a region's edge becomes one entry: the value by number and by name,
  // the two layouts, the kinds of the path's transforms in order, and the path's cycles and
  // assumptions.
  const auto conversions_json = [&](const std::vector<model::BoundaryConversion>& conversions) {
    request::Json list = request::Json::array();
    for (const model::BoundaryConversion& conversion : conversions) {
      request::Json transforms = request::Json::array();
      for (const optimistic::Transform& transform : conversion.path.transforms) {
        transforms.push_back(optimistic::dump(transform.kind));
      }
      list.push_back(request::Json{{"value", conversion.value.number},
                                   {"name", view.naming().value(conversion.value)},
                                   {"from", layout::dump(conversion.from)},
                                   {"to", layout::dump(conversion.to)},
                                   {"transforms", std::move(transforms)},
                                   {"cycles", cycles_json(conversion.path.cycles)},
                                   {"assumptions", assumptions_json(conversion.path.assumptions)}});
    }
    return list;
  };
  // A half-open range [start, end).
  const auto range_json = [](std::size_t start, std::size_t end) {
    return request::Json{{"start", start}, {"end", end}};
  };
  // A trial's cycle figures are optional; a missing figure becomes JSON null.
  const auto optional_cycles = [](const std::optional<vexa_codegen::mid::CycleEstimate>& cycles) {
    return cycles ? cycles_json(*cycles) : request::Json();
  };

  request::Json regions = request::Json::array();
  // The loop variable view_of_region is distinct from the model's view. Each region's plan is
  // reached through the region view's plan pointer.
  for (const present::RegionView& view_of_region : view.regions()) {
    const model::RegionPlan& region = *view_of_region.plan;
    const auto& written = view.request().written;
    const std::size_t start = region.operations.start;
    // last is the index of the region's final operation; the max handles an empty range. Example:
    // operations [4, 7) give last 6, while an empty [4, 4) gives max(4, 5) - 1 = 4 instead of 3,
    // and a start of 0 cannot wrap below zero.
    const std::size_t last = std::max(region.operations.end, start + 1) - 1;
    request::Json trials = request::Json::array();
    for (const model::CarriedTrial& trial : region.trials) {
      request::Json formats = request::Json::array();
      for (const auto& format : trial.formats) {
        formats.push_back(format_json(format));
      }
      trials.push_back(request::Json{
          {"formats", std::move(formats)},
          {"iteration", optional_cycles(trial.iteration)},
          {"model", optional_cycles(trial.model)},
          {"failure", trial.failure ? request::Json(optimistic::message(*trial.failure)) : request::Json()}});
    }
    // written_operations runs from the start of the request's range for the region's first
    // operation to the end of the range for its last; it is null when last lies outside written.
    // chosen is given only for a repeat region. The region's report is named with the region
    // view's own naming.
    regions.push_back(request::Json{
        {"kind", region.kind == model::RegionKind::Repeat ? "repeat" : "straight"},
        {"heading", view_of_region.heading},
        {"operations", range_json(region.operations.start, region.operations.end)},
        {"written_operations",
         last < written.size() ? range_json(written[start].start, written[last].end) : request::Json()},
        {"count", region.count},
        {"report", report_json(region.report, view_of_region.naming.names())},
        {"entry", conversions_json(region.entry)},
        {"exit", conversions_json(region.exit)},
        {"trials", std::move(trials)},
        {"chosen", region.kind == model::RegionKind::Repeat ? request::Json(region.chosen) : request::Json()},
        {"resident_bytes", region.resident_bytes},
        {"cycles", cycles_json(region.cycles)}});
  }
  // Boundary formats are keyed by each value's name, not by its number.
  request::Json boundaries = request::Json::object();
  for (const auto& [value, format] : report.boundaries) {
    boundaries[view.naming().value(value)] = format_json(format);
  }
  // total groups the model's cycles and memory peaks under the same keys that cycles_json and
  // memory_json give a candidate.
  return request::Json{{"regions", std::move(regions)},
                       {"boundaries", std::move(boundaries)},
                       {"total", {{"cycles", cycles_json(report.cycles)}, {"memory", memory_json(report.memory)}}},
                       {"resident_bytes", report.resident_bytes},
                       {"searches", report.searches},
                       {"combinations", report.combinations}};
}

}  // namespace vexa_plan
