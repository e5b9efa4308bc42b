// Model planning from Python: unrolled layers folded into repeats and back,
// `plan_model`, and the model report with the plan of each region.
#include "bindings.hpp"
#include "vexa_codegen/model/fold.hpp"
#include "vexa_codegen/model/planner.hpp"

namespace vexa_python {
namespace {

namespace fold = vexa_codegen::model::fold;
using vexa_codegen::support::RecordDump;
using ValueMap = std::map<graph::ValueId, graph::ValueId>;

// ---------------------------------------------------------------------------
// Folding

// One run that became a repeat.
struct FoldedRun {
  // The library's run record, wrapped so Python gets its own class; `repeat` is the repeat
  // operation's id in the folded graph, and `body_origin` maps body values to original values.
  fold::FoldedRun run;

  // Memberwise equality: two runs are equal exactly when their library records are.
  friend bool operator==(const FoldedRun&, const FoldedRun&) = default;
};

// Builds the text form field by field from the wrapped record, listing all five of its fields.
std::string dump(const FoldedRun& folded) {
  const auto& run = folded.run;
  return RecordDump("FoldedRun")
      .field("repeat", run.repeat)
      .field("first_operation", run.first_operation)
      .field("block_length", run.block_length)
      .field("count", run.count)
      .field("body_origin", run.body_origin)
      .str();
}

// A folded graph as Python holds it: the graph carries the names of the
// original values its values stand for, its bodies' values included.
struct Folded {
  // The folded graph; its `names` and `body_names` are filled by fold_repeats below from the
  // original graph's names, not by the library fold.
  Graph graph;
  // Kept in the order the library fold returned them.
  std::vector<FoldedRun> runs;
  // Each folded value mapped to the original value it stands for; name_after reads it to carry
  // names across.
  ValueMap origin;

  // Only the inner graphs are compared, not their value names, so two results that differ only in
  // naming compare equal.
  friend bool operator==(const Folded& left, const Folded& right) {
    return left.graph.graph == right.graph.graph && left.runs == right.runs && left.origin == right.origin;
  }
};

// Dumps the inner graph alone, leaving names out, as equality does.
std::string dump(const Folded& folded) {
  return RecordDump("Folded")
      .field("graph", folded.graph.graph)
      .field("runs", folded.runs)
      .field("origin", folded.origin)
      .str();
}

// Gives each value of `origin` the name of the original value it stands for.
void name_after(ValueNames& names, const ValueMap& origin, const ValueNames& original) {
  // Values whose source has no name in `original` are skipped and keep any name they had; a found
  // name overwrites an existing entry.
  for (const auto& [value, source] : origin) {
    if (const auto name = original.find(source); name != original.end()) {
      // `operator[]` creates the entry when the value had no name yet.
      names[value] = name->second;
    }
  }
}

// Runs the library fold, then restores names in three steps: top-level values through `origin`,
// each new repeat's body through its run's `body_origin`, and bodies of repeats already in the
// input graph.
Folded fold_repeats(const Graph& original) {
  auto result = fold::fold_repeats(original.graph);
  // Names start empty, so the steps below decide every name the folded graph gets.
  Folded folded{Graph{std::move(result.graph), {}}, {}, std::move(result.origin)};
  auto& graph = folded.graph;
  // For example, if folded value 3 has origin 7 and the original names value 7 "x", value 3 is
  // named "x".
  name_after(graph.names, folded.origin, original.names);
  for (auto& run : result.runs) {
    // Body names are keyed by the new repeat's id; `operator[]` creates that body's name map
    // before it is filled.
    name_after(graph.body_names[run.repeat], run.body_origin, original.names);
    // The run is moved only after its `body_origin` was read above; swapping these steps would
    // read a moved-from map.
    folded.runs.push_back({std::move(run)});
  }
  // A repeat the graph already had keeps its body, whose names are found
  // through the repeat it was: the producer of its first result's origin.
  for (const auto& operation : graph.graph.operations()) {
    // Skips non-repeats, repeats without results (no origin to follow), and repeats whose body was
    // named from a folded run in the loop above.
    if (!operation.kind.is<graph::OperationKind::Repeat>() || operation.results.empty() ||
        graph.body_names.contains(operation.id)) {
      continue;
    }
    // `at` throws if the repeat's first result has no origin entry; `operation` is the producer of
    // the original value, left empty when that value has no producing operation.
    const auto source = original.value(folded.origin.at(operation.results.front())).operation;
    // With no producer there is no original repeat to look up, so `end()` stands for "no names".
    const auto names = source ? original.body_names.find(*source) : original.body_names.end();
    if (names != original.body_names.end()) {
      // Copies the original repeat's whole body name map unchanged.
      graph.body_names[operation.id] = names->second;
    }
  }
  return folded;
}

// FoldedRun is registered before Folded, whose `runs` field returns a list of them.
void bind_fold(py::module_& module) {
  py::class_<FoldedRun> run(module, "FoldedRun", "One run of identical blocks that became a repeat.");
  value_protocol(run);
  // `repeat` hands Python only the id's number, not the id itself.
  run.def_property_readonly(
         "repeat", [](const FoldedRun& r) { return r.run.repeat.number; },
         "The number of the repeat in the folded graph.")
      .def_property_readonly(
          "first_operation", [](const FoldedRun& r) { return r.run.first_operation; },
          "The index of the run's first operation in the original graph's operation list.")
      .def_property_readonly(
          "block_length", [](const FoldedRun& r) { return r.run.block_length; }, "Operations per block.")
      .def_property_readonly(
          "count", [](const FoldedRun& r) { return r.run.count; }, "Blocks in the run.")
      .def_property_readonly(
          "body_origin", [](const FoldedRun& r) { return r.run.body_origin; },
          "Every value of the repeat's body mapped to the original value of the run's first block it stands for "
          "(for an argument, the repeat's operand).");

  py::class_<Folded> folded(module, "Folded",
                            "A graph with its runs of identical blocks folded into repeats: the folded `graph` "
                            "(its values named after the values they stand for), the `runs` that were folded, in "
                            "operation order, and the `origin` of every value of the folded graph in the original.");
  value_protocol(folded);
  // `def_readonly` lets Python read these fields but not reassign them.
  folded.def_readonly("graph", &Folded::graph)
      .def_readonly("runs", &Folded::runs)
      .def_readonly("origin", &Folded::origin,
                    "Every value of the folded graph mapped to the original value it stands for (a repeat's result: "
                    "the last block's).");

  module.def("fold_repeats", &fold_repeats, py::arg("graph"),
             "Folds every run of at least two consecutive, structurally identical blocks of the graph's operation "
             "list into a repeat: the value passed from block to block is carried, values every block reads alike "
             "are invariant, and the weights that differ from block to block become iterated sequences. The fold "
             "is exact: `unfold_repeats(fold_repeats(g).graph) == g`. A graph without such a run comes back "
             "unchanged, with no runs.");
  // The unfolded graph is wrapped by with_input_names; body and folded names are not carried over.
  module.def(
      "unfold_repeats", [](const Graph& g) { return with_input_names(fold::unfold_repeats(g.graph)); },
      py::arg("graph"),
      "The graph with every repeat of its operation list written out iteration by iteration and the sequences "
      "they iterated dropped; values and operations are numbered in the order they are created, and only the "
      "inputs keep their names.");
}

// ---------------------------------------------------------------------------
// Model reports

// A model report as Python holds it: the library's report and, per region,
// the graph its search ran on with its value names (the model graph for a
// straight region, the body for a repeat).
struct ModelPlan {
  // Shared ownership lets every PlannedRegion and Report handed to Python keep the report alive
  // after this object goes.
  std::shared_ptr<const model::ModelReport> report;
  // Same length and order as the report's regions: entry i is the graph region i was searched on.
  // Straight regions all share the one model graph pointer.
  std::vector<std::shared_ptr<const Graph>> searched;
};

// One region of a model report, which it keeps alive.
struct PlannedRegion {
  // A copy of the plan; its shared pointers keep the report and searched graphs alive for as long
  // as the region object lives.
  ModelPlan model;
  std::size_t index = 0;

  // No bounds check: `index` is set only by the `regions` property below, which counts up to the
  // regions' size.
  [[nodiscard]] const model::RegionPlan& get() const { return model.report->regions[index]; }
};

// The body a repeat region was searched on, its values named by the names
// given when the body was built and its arguments after what they receive.
Graph searched_body(const Graph& graph, const model::RegionPlan& region) {
  // Starts from the body with its inputs named by with_input_names.
  Graph body = with_input_names(*region.body);
  // A repeat region's operation range starts at the repeat itself, and that repeat's id keys
  // `body_names`.
  const auto repeat = graph.graph.operations()[region.operations.start].id;
  if (const auto names = graph.body_names.find(repeat); names != graph.body_names.end()) {
    // `insert` skips keys already present, so names set by with_input_names take precedence over
    // the stored body names.
    body.names.insert(names->second.begin(), names->second.end());  // keeps the arguments' names
  }
  return body;
}

// The report is taken by value and moved into shared ownership, so no copy of it is made here.
ModelPlan model_plan(model::ModelReport report, const std::shared_ptr<const Graph>& graph) {
  ModelPlan plan{std::make_shared<const model::ModelReport>(std::move(report)), {}};
  for (const auto& region : plan.report->regions) {
    // Repeat regions get their own named body graph; straight regions reuse the model graph
    // pointer rather than copying it.
    plan.searched.push_back(region.body ? std::make_shared<const Graph>(searched_body(*graph, region)) : graph);
  }
  return plan;
}

ModelPlan plan_model(const Graph& graph, const mid::PipelineConfig& config, const py::dict& outputs,
                     const optimistic::SearchLimits& limits, std::optional<std::uint16_t> threads) {
  // The planner works on copies, so that other Python threads may go on
  // using the caller's objects while it runs without the GIL.
  const auto formats = output_formats(graph, outputs);
  // This shared copy is also the graph that straight regions in the returned plan point to.
  auto planned = std::make_shared<const Graph>(graph);
  const mid::PipelineConfig configuration = config;
  const optimistic::SearchLimits model_limits = limits;
  // Declared outside the block so the planner's result outlives the scope that releases the GIL.
  std::optional<std::expected<model::ModelReport, model::ModelError>> result;
  {
    // The GIL is released only until the end of this block and is held again before unwrap, which
    // may raise into Python.
    const py::gil_scoped_release release;
    // A `threads` of None becomes 0, which the docstring gives as the machine's own thread count.
    result = model::planner::plan_model(planned->graph, configuration, formats, model_limits,
                                        {.threads = threads.value_or(0)});
  }
  // `unwrap` yields the report or raises ModelError when the planner failed.
  return model_plan(unwrap(std::move(*result)), planned);
}

// An operation range as Python's `range` of operation indices.
py::object index_range(const optimistic::OperationRange& range) {
  // Builds a real Python `range` with end exclusive: start 4 and end 7 give indices 4, 5 and 6.
  return py::module_::import("builtins").attr("range")(range.start, range.end);
}

// Formats by value as a `dict` of value numbers (the bound `InputFormats` is
// the configuration's own, edited in place).
py::dict formats_dict(const std::map<graph::ValueId, layout::TensorFormat>& formats) {
  // Keys are plain Python ints taken from value numbers, not ValueId objects.
  py::dict dict;
  for (const auto& [value, format] : formats) {
    dict[py::int_(value.number)] = format;
  }
  return dict;
}

void bind_parts(py::module_& module) {
  namespace conversion = optimistic::conversion;
  py::class_<conversion::ConversionPath> path(
      module, "ConversionPath",
      "A chain of conversion steps between two tensor types, with its cycles and the "
      "assumptions it rests on; a path without steps is the identity.");
  // Equality and text form come from the shared value protocol.
  value_protocol(path);
  path.def_property_readonly(
          "transforms",
          [](const conversion::ConversionPath& p) {
            // Each step's kind is turned into its name by `optimistic::dump`.
            std::vector<std::string> kinds;
            for (const auto& transform : p.transforms) {
              kinds.push_back(optimistic::dump(transform.kind));
            }
            return kinds;
          },
          "What each step changes, in order: Alias, Cast, Pack, CastAndPack or Redistribute.")
      .def_readonly("cycles", &conversion::ConversionPath::cycles)
      .def_property_readonly("assumptions", [](const conversion::ConversionPath& p) {
        // Copies the assumptions into a vector so Python gets a list.
        return std::vector(p.assumptions.begin(), p.assumptions.end());
      });

  using model::BoundaryConversion;
  py::class_<BoundaryConversion> boundary(
      module, "BoundaryConversion",
      "A conversion made between regions: a value entering a repeat in another format than the one it carries, "
      "or a repeat's result that an output needs in another format. `from_` is the type it has, `to` the one it "
      "takes, by the best `path`.");
  value_protocol(boundary);
  // `value` exposes only the ValueId's number.
  boundary.def_property_readonly("value", [](const BoundaryConversion& b) { return b.value.number; })
      .def_readonly("from_", &BoundaryConversion::from)
      .def_readonly("to", &BoundaryConversion::to)
      .def_readonly("path", &BoundaryConversion::path);

  using model::CarriedTrial;
  py::class_<CarriedTrial> trial(
      module, "CarriedTrial",
      "One choice of formats for a repeat's carried values (both entering and leaving each iteration): what one "
      "iteration costs with it and the least model total it allows, or why the body could not be planned so.");
  value_protocol(trial);
  trial.def_readonly("formats", &CarriedTrial::formats, "One per carried value, in carried order.")
      .def_readonly("iteration", &CarriedTrial::iteration, "The body's best candidate's cycles, or None.")
      .def_readonly("model", &CarriedTrial::model, "The least model total with this choice, or None.")
      .def_property_readonly(
          "failure",
          [](const CarriedTrial& t) -> py::object { return t.failure ? error_object(*t.failure) : py::none(); },
          "The SearchError of the body's search when it failed (not raised), else None.");

  using optimistic::RegionRequest;
  py::class_<RegionRequest> request(
      module, "RegionRequest",
      "What a region search was asked: its `operations` (a range of indices into the operation list of the "
      "graph searched) and the formats of its boundary inputs and outputs, by value number.");
  value_protocol(request);
  // Each property builds a fresh Python object on every access from the stored request.
  request.def_property_readonly("operations", [](const RegionRequest& r) { return index_range(r.operations); })
      .def_property_readonly("inputs", [](const RegionRequest& r) { return formats_dict(r.inputs); })
      .def_property_readonly("outputs", [](const RegionRequest& r) { return formats_dict(r.outputs); });
}

void bind_model_report(py::module_& module) {
  // Registers both RegionKind members under Python names.
  bind_enum<model::RegionKind>(module, "RegionKind",
                               "Whether a region is a straight run of the model's operations or a repeat's body.",
                               {{"Straight", model::RegionKind::Straight}, {"Repeat", model::RegionKind::Repeat}});

  py::class_<PlannedRegion> region(
      module, "RegionPlan",
      "The plan of one region of a model: a straight run of its operations, searched on the model graph, or a "
      "repeat, whose body was searched on a graph of its own and counted `count` times. `cycles` is the entry "
      "conversions, plus `count` times the best candidate, plus the exit conversions.");
  // The accessor hands the protocol the library record behind the wrapper, so equality and text
  // form are those of RegionPlan.
  wrapped_value_protocol(region, [](const PlannedRegion& r) -> const model::RegionPlan& { return r.get(); });
  region.def_property_readonly("kind", [](const PlannedRegion& r) { return r.get().kind; })
      .def_property_readonly(
          "operations", [](const PlannedRegion& r) { return index_range(r.get().operations); },
          "The indices of its operations in the model's operation list (a repeat's is the repeat alone).")
      .def_property_readonly(
          "count", [](const PlannedRegion& r) { return r.get().count; }, "Iterations; 1 for a straight region.")
      .def_property_readonly(
          "body",
          [](const PlannedRegion& r) -> std::optional<Graph> {
            // Copies the searched body graph into the result; Python gets its own Graph rather
            // than a view of the shared one.
            return r.get().body ? std::optional(*r.model.searched[r.index]) : std::nullopt;
          },
          "A repeat's body as the graph that was searched (its arguments are its inputs, its yields its "
          "outputs); None for a straight region.")
      .def_property_readonly(
          "request", [](const PlannedRegion& r) { return r.get().request; },
          "The search's request; a repeat's names values of its body.")
      .def_property_readonly(
          "report",
          [](const PlannedRegion& r) {
            // The region's report pointer is paired with the owning ModelReport so it stays valid
            // while Python holds it, and the searched graph goes along so values carry the names
            // used in the search.
            return Report{{r.model.report, &r.get().report}, r.model.searched[r.index], nullptr};
          },
          "The region search's report; its best candidate is the region's plan.")
      .def_property_readonly(
          "entry", [](const PlannedRegion& r) { return r.get().entry; },
          "The conversions before the region (into a loop).")
      .def_property_readonly(
          "exit", [](const PlannedRegion& r) { return r.get().exit; },
          "The conversions after it (a repeat's results into their output formats).")
      .def_property_readonly(
          "trials", [](const PlannedRegion& r) { return r.get().trials; },
          "A repeat's choices of carried formats, in the order they were weighed.")
      .def_property_readonly(
          "chosen", [](const PlannedRegion& r) { return r.get().chosen; }, "The index of the trial taken.")
      .def_property_readonly(
          "resident_bytes", [](const PlannedRegion& r) { return r.get().resident_bytes; },
          "Bytes per tile of the values that live across the region.")
      .def_property_readonly("cycles", [](const PlannedRegion& r) { return r.get().cycles; });

  py::class_<ModelPlan> report(
      module, "ModelReport",
      "The plan of a whole model: its regions in execution order, the format of every value passed from one "
      "region to a later one, and the totals. `cycles` sums the regions'; `memory` is the peaks of the region "
      "holding the most; `resident_bytes` what a tile holds for the graph inputs throughout.");
  // As for regions, equality and text form are those of the library's ModelReport.
  wrapped_value_protocol(report, [](const ModelPlan& m) -> const model::ModelReport& { return *m.report; });
  report
      .def_property_readonly(
          "regions",
          [](const ModelPlan& m) {
            // Builds one wrapper per region, each copying `m` (only shared pointers), so each
            // access returns fresh objects.
            std::vector<PlannedRegion> regions;
            for (std::size_t i = 0; i < m.report->regions.size(); ++i) {
              regions.push_back({m, i});
            }
            return regions;
          },
          "The regions, in execution order.")
      .def_property_readonly(
          "boundaries", [](const ModelPlan& m) { return formats_dict(m.report->boundaries); },
          "The format of every value passed from one region to a later one, by value number.")
      .def_property_readonly("cycles", [](const ModelPlan& m) { return m.report->cycles; })
      .def_property_readonly("memory", [](const ModelPlan& m) { return m.report->memory; })
      .def_property_readonly("resident_bytes", [](const ModelPlan& m) { return m.report->resident_bytes; })
      .def_property_readonly(
          "searches", [](const ModelPlan& m) { return m.report->searches; }, "Region searches run.")
      .def_property_readonly(
          "combinations", [](const ModelPlan& m) { return m.report->combinations; },
          "Choices of boundary and carried formats weighed.");

  // `threads` is keyword-only and defaults to None.
  module.def("plan_model", &plan_model, py::arg("graph"), py::arg("config"), py::arg("outputs"), py::arg("limits"),
             py::kw_only(), py::arg("threads") = py::none(),
             "Plans a graph whose operation list may hold repeats, region by region: the straight runs between "
             "repeats are searched on the graph, each repeat's body once per choice of carried formats and counted "
             "as many times as it runs, and the formats in which values pass between regions are chosen to "
             "minimise the total. `outputs` maps each graph output to the TensorFormat it must leave in; `limits` "
             "bound each region search. Releases the GIL while it plans; `threads` worker threads price plans "
             "(None: the machine's). Raises ModelError when the model cannot be planned.");
}

}  // namespace

// bind_parts runs before bind_model_report, registering the types that RegionPlan's properties
// return.
void bind_model(py::module_& module) {
  bind_fold(module);
  bind_parts(module);
  bind_model_report(module);
}

}  // namespace vexa_python
