// Planning from Python: `plan`, the report and its candidates and steps, the
// decision events an observer receives, and requests read from their JSON
// documents by vexa-plan's reader.
#include <exception>
#include <iterator>

#include "bindings.hpp"
#include "present/explanation.hpp"
#include "present/plan_table.hpp"
#include "request/request.hpp"

namespace vexa_python {
namespace {

namespace present = vexa_codegen::present;
namespace request = vexa_codegen::request;

using optimistic::DiagnosticMidGraph;
using optimistic::SearchReport;
using SharedReport = std::shared_ptr<const SearchReport>;

// The explanation exists only when `plan` ran with explain=True; otherwise plan stores a null
// pointer. Both `why_not` and `explain` pass through here, so either raises ValueError instead of
// dereferencing null.
const trace::Explanation& explanation_of(const Report& report) {
  if (!report.explanation) {
    throw py::value_error("the search kept no explanation; plan with explain=True");
  }
  return *report.explanation;
}

// One candidate of a report, which it keeps alive.
struct Candidate {
  // Shared ownership keeps the report's candidate vector alive for as long as any Candidate, or
  // any Step built from one, is held in Python, even after the SearchReport object is gone.
  SharedReport report;
  // get() indexes without a bounds check. Every Candidate built here takes its index from the same
  // vector, through candidates_of or candidate_at.
  std::size_t index = 0;

  [[nodiscard]] const DiagnosticMidGraph& get() const { return report->candidates[index]; }
};

// One step of a candidate.
struct Step {
  // The Step holds its Candidate by value, and with it the shared report, so a Step stays usable
  // on its own.
  Candidate candidate;
  std::size_t index = 0;

  // The step is looked up through the candidate on each call rather than kept as a reference.
  [[nodiscard]] const optimistic::Step& get() const { return candidate.get().steps[index]; }
};

// A request read from its document.
struct Request {
  // `outputs` is keyed by Values of this `graph`, as `plan` takes it, so the four fields can be
  // passed straight to `plan` in order.
  Graph graph;
  mid::PipelineConfig config;
  py::dict outputs;
  optimistic::SearchLimits limits;
};

// Recovers the index by pointer arithmetic, so `candidate` must be an element of this same
// report's vector. For example, a reference to the third candidate gives 2.
Candidate candidate_at(const SharedReport& report, const DiagnosticMidGraph& candidate) {
  return {report, static_cast<std::size_t>(&candidate - report->candidates.data())};
}

// Hands the search's decisions to the explanation being kept and to the
// caller's Python callable. The search calls it on the thread that called
// `plan`, which does not hold the GIL while the search runs. The first
// exception the callable raises ends the calls and is raised by `plan` once
// the search is over.
class Forwarder final : public trace::SearchObserver {
 public:
  // `explanation` may be null (explain=False). It is not owned here; the shared pointer in `plan`
  // owns it and outlives the forwarder.
  Forwarder(py::object callback, trace::Explanation* explanation)
      : callback_(std::move(callback)), explanation_(explanation) {}

  // The explanation is fed first, and without the GIL, since it is plain C++. After the callable
  // has failed once, later events still reach the explanation but no longer the callable.
  void observe(const trace::Event& event) override {
    if (explanation_ != nullptr) {
      explanation_->observe(event);
    }
    if (callback_.is_none() || failure_) {
      return;
    }
    // The search thread runs inside plan's release scope, so the GIL must be taken back before any
    // Python object is touched.
    const py::gil_scoped_acquire acquire;
    try {
      // The copy policy gives Python its own Event object rather than a reference into the
      // search's event.
      callback_(py::cast(event, py::return_value_policy::copy));  // the callable may keep it
    } catch (...) {
      // The exception is stored rather than let out, so it never unwinds through the search's own
      // code. It is rethrown once `plan` holds the GIL again.
      failure_ = std::current_exception();
    }
  }

  // Does nothing when the callable never raised.
  void rethrow() const {
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

 private:
  py::object callback_;
  trace::Explanation* explanation_;
  std::exception_ptr failure_;
};

// The dict of outputs is turned into formats here, while the GIL is still held, because reading it
// touches Python objects.
Report plan(const Graph& graph, const mid::PipelineConfig& config, const py::dict& outputs,
            const optimistic::SearchLimits& limits, std::optional<std::uint16_t> threads, py::object observer,
            bool explain) {
  // The search works on copies, so that other Python threads may go on using
  // the caller's objects while it runs without the GIL.
  auto formats = output_formats(graph, outputs);
  // Kept in a shared pointer and stored in the Report, so `graph`, `plan_table` and `explain` name
  // values from the graph that was actually planned, even if the caller's Graph is edited later.
  auto planned = std::make_shared<const Graph>(graph);
  const mid::PipelineConfig configuration = config;
  const optimistic::SearchLimits search_limits = limits;
  auto explanation = explain ? std::make_shared<trace::Explanation>() : nullptr;
  // With neither explain nor a callable, the search is handed no observer at all rather than one
  // that ignores events.
  const bool observed = explain || !observer.is_none();
  Forwarder forwarder(std::move(observer), explanation.get());
  // threads=None becomes 0, which the docstring says means the machine's thread count.
  const optimistic::search::SearchOptions options{.threads = threads.value_or(0),
                                                  .observer = observed ? &forwarder : nullptr};
  // Declared outside the release scope so the result outlives it; the optional lets it start
  // empty.
  std::optional<std::expected<SearchReport, optimistic::SearchError>> result;
  {
    const py::gil_scoped_release release;
    result = optimistic::search::plan_graph(planned->graph, configuration, std::move(formats), search_limits, options);
  }
  // Checked before the result is used, so an exception raised by the callable takes precedence
  // over the search's own report or error.
  forwarder.rethrow();
  // The report, the planned graph copy and the explanation (null without explain) are bundled
  // together, so every accessor of the SearchReport shares them.
  return Report{std::make_shared<const SearchReport>(unwrap(std::move(*result))), planned, std::move(explanation)};
}

// Reading has two stages: parsing the JSON text, then reading the parsed document. A failure at
// either stage raises RequestError carrying the JSON pointer and message that stage reported.
Request read_request(const std::string& text) {
  const auto document = request::parse_document(text);
  if (!document) {
    raise_request(document.error().pointer, document.error().message);
  }
  auto request = request::read_request(*document);
  if (!request) {
    raise_request(request.error().pointer, request.error().message);
  }
  // The graph takes the document's names, so its values read as they are named in the document.
  Request read{Graph{std::move(request->graph), std::move(request->places.names)},
               std::move(request->config),
               {},
               request->limits};
  // Each output id is turned into a Value of the new graph, so the dict's keys belong to
  // `read.graph`, as `plan` expects.
  for (const auto& [id, format] : request->outputs) {
    read.outputs[py::cast(read.graph.value(id))] = format;
  }
  return read;
}

// Makes one Candidate per index, all sharing the report; an empty report gives an empty list.
std::vector<Candidate> candidates_of(const SharedReport& report) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < report->candidates.size(); ++i) {
    candidates.push_back({report, i});
  }
  return candidates;
}

// A Candidate is used as it stands, without checking which report it came from. Anything else must
// cast to an index. For example, with 3 candidates, index 3 raises IndexError "the report has 3
// candidates".
const DiagnosticMidGraph& chosen(const Report& report, const py::object& candidate) {
  if (py::isinstance<Candidate>(candidate)) {
    return candidate.cast<const Candidate&>().get();
  }
  const auto index = candidate.cast<std::size_t>();
  if (index >= report.report->candidates.size()) {
    throw py::index_error("the report has " + std::to_string(report.report->candidates.size()) + " candidates");
  }
  return report.report->candidates[index];
}

// Maps a step's value indices to tensor types through its candidate's `values`. For example,
// indices [0, 2] give the types of values 0 and 2, in that order.
std::vector<layout::TensorType> types_of(const Step& step, const std::vector<std::size_t>& indices) {
  std::vector<layout::TensorType> types;
  for (const auto index : indices) {
    types.push_back(step.candidate.get().values[index].tensor);
  }
  return types;
}

std::vector<std::uint32_t> numbers(const std::vector<graph::OperationId>& ids) {
  std::vector<std::uint32_t> out;
  for (const auto id : ids) {
    out.push_back(id.number);
  }
  return out;
}

// A plan as the trace names it, in its dump form.
[[maybe_unused]] std::string plan_text(const std::string& dumped) { return dumped; }
// These overloads let WhyNot and PlanTried go through one call whatever form of plan they hold. A
// string passes through unchanged, an OperatorPlan is dumped, and an empty optional becomes None.
std::string plan_text(const operators::OperatorPlan& plan) { return operators::dump(plan); }

template <class Plan>
std::optional<std::string> plan_text(const std::optional<Plan>& plan) {
  return plan ? std::optional(plan_text(*plan)) : std::nullopt;
}

void bind_events(py::module_& module) {
  using trace::Event;
  py::class_<Event> event(
      module, "Event",
      "One decision of a search, as an observer receives it: `kind` is PlanTried, BudgetExhausted, Pruned, "
      "OutputDelivered or FusionOffered; `repr` is its dump.");
  value_protocol(event);
  // `kind` is taken from the event's dump text through alternative_name.
  event.def_property_readonly("kind", [](const Event& e) { return alternative_name(trace::dump(e)); })
      .def_property_readonly(
          "operation",
          [](const Event& e) -> std::optional<std::uint32_t> {
            // Only PlanTried and BudgetExhausted carry an operation id; every other kind falls
            // through to None.
            if (const auto* tried = e.get_if<trace::PlanTried>()) {
              return tried->id.number;
            }
            if (const auto* exhausted = e.get_if<trace::BudgetExhausted>()) {
              return exhausted->id.number;
            }
            return std::nullopt;
          },
          "The number of the graph operation a PlanTried or BudgetExhausted event concerns; None for the others.")
      .def_property_readonly(
          "plan",
          [](const Event& e) -> std::optional<std::string> {
            const auto* tried = e.get_if<trace::PlanTried>();
            return tried != nullptr ? std::optional(plan_text(tried->plan)) : std::nullopt;
          },
          "The dump of the plan a PlanTried event tried; None for the others.");

  using trace::WhyNot;
  py::class_<WhyNot> why(module, "WhyNot",
                         "For one operation: the plan the best candidate used and the best plan not used, with its "
                         "cycles when it was priced and the reason it lost.");
  value_protocol(why);
  why.def_property_readonly("operation", [](const WhyNot& w) { return w.operation.number; })
      .def_property_readonly(
          "chosen", [](const WhyNot& w) { return plan_text(w.chosen); }, "The dump of the plan used, or None.")
      .def_readonly("fused", &WhyNot::fused)
      .def_property_readonly(
          "alternative", [](const WhyNot& w) { return plan_text(w.alternative); },
          "The dump of the best plan not used, or None.")
      .def_readonly("cycles", &WhyNot::cycles)
      .def_property_readonly("reason", [](const WhyNot& w) -> std::optional<std::string> {
        // The reason is optional; when present it is exposed as its dump text.
        return w.reason ? std::optional(trace::dump(*w.reason)) : std::nullopt;
      });
}

void bind_steps(py::module_& module) {
  py::class_<Step> step(module, "Step",
                        "One step of a candidate program: an operator, a layout conversion or fused element-wise "
                        "operators.");
  wrapped_value_protocol(step, [](const Step& s) -> const optimistic::Step& { return s.get(); });
  step.def_property_readonly(
          "kind", [](const Step& s) { return alternative_name(optimistic::dump(s.get().kind)); },
          "\"Operator\", \"Transform\" or \"Fused\".")
      .def_property_readonly(
          "operations", [](const Step& s) { return numbers(s.get().operations); },
          "The numbers of the graph operations it carries out (none for a conversion).")
      .def_property_readonly(
          "inputs", [](const Step& s) { return s.get().inputs; }, "Indices into the candidate's values.")
      .def_property_readonly(
          "outputs", [](const Step& s) { return s.get().outputs; }, "Indices into the candidate's values.")
      .def_property_readonly(
          "types",
          [](const Step& s) { return py::make_tuple(types_of(s, s.get().inputs), types_of(s, s.get().outputs)); },
          "The tensor types it reads and those it writes, as a pair of lists.")
      .def_property_readonly(
          "plan",
          [](const Step& s) -> std::optional<std::string> {
            const auto* op = s.get().kind.get_if<optimistic::StepKind::Operator>();
            return op != nullptr ? std::optional(operators::dump(op->plan)) : std::nullopt;
          },
          "The dump of an operator step's plan; None for the other steps.")
      .def_property_readonly(
          "transform",
          [](const Step& s) -> std::optional<std::string> {
            const auto* transform = s.get().kind.get_if<optimistic::StepKind::Transform>();
            return transform != nullptr ? std::optional(optimistic::dump(transform->transform.kind)) : std::nullopt;
          },
          "What a conversion step changes (Alias, Cast, Pack, CastAndPack, Redistribute); None for the others.")
      .def_property_readonly(
          "fused",
          [](const Step& s) -> std::optional<std::vector<std::string>> {
            const auto* fused = s.get().kind.get_if<optimistic::StepKind::Fused>();
            if (fused == nullptr) {
              return std::nullopt;
            }
            std::vector<std::string> kinds;
            for (const auto& operation : fused->operations) {
              kinds.push_back(alternative_name(graph::dump(operation.kind)));
            }
            return kinds;
          },
          "The kinds of the operations a fused step runs, in order; None for the others.")
      .def_property_readonly("cycles", [](const Step& s) { return s.get().cycles; })
      .def_property_readonly("assumptions", [](const Step& s) {
        // Copied into a vector so Python receives a plain list whatever container the step uses.
        return std::vector(s.get().assumptions.begin(), s.get().assumptions.end());
      });

  py::class_<Candidate> candidate(module, "Candidate", "One candidate program of a report.");
  wrapped_value_protocol(candidate, [](const Candidate& c) -> const DiagnosticMidGraph& { return c.get(); });
  candidate.def_readonly("index", &Candidate::index, "Its place in the report, best first.")
      .def_property_readonly("cycles", [](const Candidate& c) { return c.get().cycles; })
      .def_property_readonly("memory", [](const Candidate& c) { return c.get().memory; })
      .def_property_readonly(
          "balanced_peak", [](const Candidate& c) { return c.get().balanced_peak; },
          "Peak bytes of the live values spread evenly over the tiles.")
      .def_property_readonly(
          "assumptions",
          [](const Candidate& c) { return std::vector(c.get().assumptions.begin(), c.get().assumptions.end()); },
          "The assumptions it rests on, in their order.")
      .def_property_readonly("tiles", [](const Candidate& c) { return c.get().tiles; })
      .def_property_readonly(
          "values",
          [](const Candidate& c) {
            // Pairs are in the same order as the candidate's values, so a step's value index also
            // indexes this list.
            std::vector<std::pair<std::uint32_t, layout::TensorType>> values;
            for (const auto& value : c.get().values) {
              values.emplace_back(value.high.number, value.tensor);
            }
            return values;
          },
          "Every tensor it holds, as (graph value number, type) pairs; steps refer to them by index.")
      .def_property_readonly(
          "inputs", [](const Candidate& c) { return c.get().inputs; }, "Indices of its boundary inputs.")
      .def_property_readonly(
          "outputs", [](const Candidate& c) { return c.get().outputs; }, "Indices of its outputs.")
      .def_property_readonly(
          "steps",
          [](const Candidate& c) {
            // Each Step copies the Candidate, and with it the shared report, so the steps remain
            // valid after the Candidate is released.
            std::vector<Step> steps;
            for (std::size_t i = 0; i < c.get().steps.size(); ++i) {
              steps.push_back({c, i});
            }
            return steps;
          },
          "Its steps, in program order.")
      .def(
          "to_dot", [](const Candidate& c) { return optimistic::report::to_dot(c.get()); }, "Its Graphviz DOT text.");
}

void bind_report(py::module_& module) {
  py::class_<Report> cls(module, "SearchReport",
                         "The result of a successful search: the candidates best first and counters of what was "
                         "tried and rejected.");
  wrapped_value_protocol(cls, [](const Report& r) -> const SearchReport& { return *r.report; });
  cls.def_property_readonly(
         "candidates", [](const Report& r) { return candidates_of(r.report); }, "The candidates, best first.")
      .def_property_readonly(
          "expanded", [](const Report& r) { return r.report->expanded; }, "Operator plans tried.")
      .def_property_readonly(
          "memory_rejections", [](const Report& r) { return r.report->memory_rejections; },
          "States dropped for not fitting the tile memory.")
      .def_property_readonly(
          "implementation_rejections", [](const Report& r) { return r.report->implementation_rejections; },
          "Plans without an implementation.")
      .def_property_readonly(
          "truncated", [](const Report& r) { return r.report->truncated; },
          "Whether something was dropped because of a limit.")
      .def(
          "reference",
          [](const Report& r) -> std::optional<Candidate> {
            // A null result means every candidate rests on an assumption, and becomes None.
            const auto* reference = optimistic::report::reference(*r.report);
            return reference != nullptr ? std::optional(candidate_at(r.report, *reference)) : std::nullopt;
          },
          "The assumption-free candidate with the fewest conservative cycles, or None when every candidate "
          "rests on an assumption.")
      .def(
          "opportunities",
          [](const Report& r) {
            std::vector<Candidate> found;
            // candidate_at works only because `candidate` is an element of this same report's
            // vector.
            for (const auto& candidate : optimistic::report::opportunities(*r.report)) {
              found.push_back(candidate_at(r.report, candidate));
            }
            return found;
          },
          "The candidates with assumptions whose optimistic cycles are below the reference's conservative "
          "cycles, in report order.")
      .def(
          "assumption_worth",
          [](const Report& r) {
            // Flattened into pairs of (assumption, saving in cycles), kept in the order the
            // library returns them.
            std::vector<std::pair<optimistic::Assumption, std::uint64_t>> worth;
            for (const auto& entry : optimistic::report::assumption_worth(*r.report)) {
              worth.emplace_back(entry.assumption, entry.saving);
            }
            return worth;
          },
          "Every distinct assumption among the opportunities with the largest saving, in cycles, it stands in "
          "the way of; largest first.")
      .def(
          "summary", [](const Report& r) { return optimistic::report::summary(*r.report); },
          "The summary lines the demonstration driver and vexa-plan print.")
      .def(
          "to_dot",
          [](const Report& r, const py::object& candidate) { return optimistic::report::to_dot(chosen(r, candidate)); },
          py::arg("candidate") = 0, "The Graphviz DOT text of a candidate (a Candidate or an index; the best).")
      .def(
          "why_not", [](const Report& r) { return trace::why_not(explanation_of(r), *r.report); },
          "For every operation, the plan the best candidate used and the best plan not used (needs a search "
          "planned with explain=True).")
      .def(
          "plan_table",
          [](const Report& r) {
            // Names come from the graph copy stored at planning time, not from the caller's
            // current graph.
            return present::plan_table(*r.report, request::Naming(r.graph->graph, r.graph->names));
          },
          "The plan as vexa-plan prints it: the counters in words, the best candidate's steps as a table named "
          "by the graph's value names (a value without a name by its number), its totals, the reference, its "
          "memory peaks and the next candidates.")
      .def(
          "explain",
          [](const Report& r) {
            return present::explanation_words(explanation_of(r), *r.report,
                                              request::Naming(r.graph->graph, r.graph->names));
          },
          "`why_not` in words, as vexa-plan's --explain prints it, and what each assumption stands in the way "
          "of (needs a search planned with explain=True).")
      .def_property_readonly(
          "graph", [](const Report& r) { return *r.graph; }, "A copy of the graph that was planned.");
}

}  // namespace

void bind_search(py::module_& module) {
  bind_events(module);
  bind_steps(module);
  bind_report(module);

  // `threads`, `observer` and `explain` are keyword-only, while the first four follow Request's
  // field order.
  module.def("plan", &plan, py::arg("graph"), py::arg("config"), py::arg("outputs"), py::arg("limits"), py::kw_only(),
             py::arg("threads") = py::none(), py::arg("observer") = py::none(), py::arg("explain") = false,
             "Plans the whole graph as one region. `outputs` maps each graph output (a Value or its number) to the "
             "TensorFormat it must leave in. The search releases the GIL; `threads` worker threads price plans "
             "(None: the machine's); `observer`, a callable, receives every decision Event on the calling thread; "
             "`explain` keeps what `SearchReport.why_not` needs. Raises SearchError when the search fails.");

  py::class_<Request> request(module, "Request",
                              "A planning request read from its JSON document: the graph (its values named as in "
                              "the document), the pipeline configuration, the output formats and the limits.");
  request.def_readonly("graph", &Request::graph)
      .def_readonly("config", &Request::config)
      .def_readonly("outputs", &Request::outputs)
      .def_readonly("limits", &Request::limits);
  // Returns a Request whose graph, config, outputs and limits can be passed to `plan` as its first
  // four arguments.
  module.def("_read_request", &read_request, py::arg("text"));
}

}  // namespace vexa_python
