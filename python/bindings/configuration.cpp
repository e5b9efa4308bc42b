// The pipeline configuration in Python: the operator catalogue, the
// matrix-product plan constraints, the input formats and the search limits.
#include "bindings.hpp"

namespace vexa_python {
namespace {

using catalogue::OperatorCandidate;

// The name of the operator a catalogue entry plans; a product family plans
// matrix products.
std::string operator_name(const OperatorCandidate& candidate) {
  // A product family holds no concrete plan, so `get_if` returns null and the name falls back to
  // "Gemm"; a concrete entry dumps its plan's operator and keeps only the alternative's name from
  // that dump.
  const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>();
  return concrete == nullptr ? "Gemm" : alternative_name(operators::dump(concrete->candidate.plan.operator_));
}

// A list bound in place; it converts from any iterable of its elements, so
// that a field of this type can also be assigned a Python list.
template <class Vector>
void bind_list(py::module_& module, const char* name, const char* doc) {
  // `bind_vector` exposes the C++ vector as an opaque Python class whose list methods (append,
  // slicing, deletion) change the vector itself, and gives it a constructor from any iterable.
  py::bind_vector<Vector>(module, name, doc);
  // Lets a plain Python list stand wherever this type is expected, e.g.
  // `config.operator_candidates = [...]`; pybind11 builds a new vector through that iterable
  // constructor.
  py::implicitly_convertible<py::iterable, Vector>();
}

// A dict bound in place, keyed by value numbers (a `Value` converts to its
// number); it converts from a Python dict.
template <class Map>
void bind_value_map(py::module_& module, const char* name, const char* doc) {
  // Adds a constructor from a Python dict. Each key is cast to a value number, so a `Value` key
  // and an integer key naming the same value land in one entry, the later one in the dict's order
  // winning; a key or mapped value that does not cast raises.
  py::bind_map<Map>(module, name, doc).def(py::init([](const py::dict& entries) {
    Map map;
    for (const auto& [key, mapped] : entries) {
      map[key.template cast<graph::ValueId>()] = mapped.template cast<typename Map::mapped_type>();
    }
    return map;
  }));
  // Lets a plain dict be assigned to a field of this type; the conversion runs the dict
  // constructor above.
  py::implicitly_convertible<py::dict, Map>();
}

// Binds the catalogue entry type, the list type that holds the catalogue, and the function that
// builds the default catalogue.
void bind_catalogue(py::module_& module) {
  py::class_<OperatorCandidate> candidate(
      module, "OperatorCandidate",
      "One entry of the operator catalogue: a concrete plan, or a matrix-product family that plan enumeration "
      "expands for the shapes of each product.");
  value_protocol(candidate);
  candidate
      .def_static(
          "gemm_family",
          [](const layout::Precision& multiply, std::uint16_t tile_count, operators::AccumulationPrecision accumulate,
             bool transpose_left, bool transpose_right) {
            // The Python argument order differs from the C++ one: the transposes form the first
            // member, then the multiply precision, the accumulation precision and the tile count.
            // With only the required arguments, `gemm_family(p, 4)` accumulates in F16 with
            // neither operand transposed.
            return OperatorCandidate::gemm_family(
                {{transpose_left, transpose_right}, multiply, accumulate, tile_count});
          },
          py::arg("multiply"), py::arg("tile_count"), py::arg("accumulate") = operators::AccumulationPrecision::F16,
          py::arg("transpose_left") = false, py::arg("transpose_right") = false,
          "Every matrix-product plan that plan enumeration generates for a product with these transposes, "
          "multiplying in `multiply` and accumulating in `accumulate` on `tile_count` tiles.")
      .def_property_readonly("is_gemm_family",
                             [](const OperatorCandidate& c) { return c.is<OperatorCandidate::GemmFamily>(); })
      .def_property_readonly("operator", &operator_name,
                             "The name of the operator it plans: \"Gemm\", \"Gelu\", \"LayerNorm\", \"Add\", "
                             "\"View\", \"Slice\" or \"FlashAttention\" (\"Gemm\" for a product family).");

  // Bound as an opaque list, so edits made through `PipelineConfig.operator_candidates` reach the
  // configuration rather than a copy.
  bind_list<Catalogue>(module, "Catalogue",
                       "The operator catalogue, a list edited in place: filter it, append to it, assign a list.");
  module.def("default_operator_candidates", &catalogue::default_operator_candidates, py::arg("tiles"),
             "The catalogue for `tiles` tiles and then for every power of two below it.");
}

void bind_constraint(py::module_& module) {
  bind_enum<operators::GemmOrientation>(
      module, "GemmOrientation", "Whether a product's left operand streams first (Normal) or its right one (Swapped).",
      {{"Normal", operators::GemmOrientation::Normal}, {"Swapped", operators::GemmOrientation::Swapped}});
  bind_enum<operators::LocalOperandStaging>(module, "LocalOperandStaging",
                                            "How a product stages its local (non-streamed) operand.",
                                            {{"Direct", operators::LocalOperandStaging::Direct},
                                             {"MatchRemote", operators::LocalOperandStaging::MatchRemote}});

  using operators::ReductionStaging;
  py::class_<ReductionStaging> reduction(module, "ReductionStaging",
                                         "How the partial sums of a split reduction are combined: Complete, "
                                         "Streamed or Batched(count).");
  value_protocol(reduction);
  // Each factory forwards to the C++ static of the same name; only `batched` takes an argument.
  reduction.def_static("complete", &ReductionStaging::complete)
      .def_static("streamed", &ReductionStaging::streamed)
      .def_static("batched", &ReductionStaging::batched, py::arg("count"));

  using mid::GemmPlanConstraint;
  py::class_<GemmPlanConstraint> constraint(
      module, "GemmPlanConstraint",
      "A restriction of the matrix-product plans of one graph operation (`source_operation`, the number of "
      "the product's operation: `Value.operation`). The defaults describe an undistributed product on one tile.");
  value_protocol(constraint);
  // A default-constructed constraint supplies every keyword default below, so the Python defaults
  // follow the C++ ones. pybind11 converts each default to a Python object when `def` runs, which
  // is why the two enums and `ReductionStaging` are bound above before this class.
  const GemmPlanConstraint defaults;
  constraint
      .def(py::init([](std::uint32_t source_operation, operators::GemmOrientation orientation,
                       std::uint16_t row_partitions, std::uint16_t column_partitions, std::uint16_t inner_partitions,
                       std::uint16_t result_row_partitions, std::uint16_t result_column_partitions,
                       std::uint32_t output_column_block, layout::MemoryClass weight_memory_class,
                       const ReductionStaging& reduction_staging, operators::LocalOperandStaging local_weight_staging) {
             // Aggregate initialisation fills members in declaration order, so this list must
             // follow the struct's member order; several neighbours share `std::uint16_t`, and a
             // swap among them would still compile while exchanging the partition counts.
             return GemmPlanConstraint{source_operation,         orientation,         row_partitions,
                                       column_partitions,        inner_partitions,    result_row_partitions,
                                       result_column_partitions, output_column_block, weight_memory_class,
                                       reduction_staging,        local_weight_staging};
           }),
           py::arg("source_operation"), py::kw_only(), py::arg("orientation") = defaults.orientation,
           py::arg("row_partitions") = defaults.row_partitions,
           py::arg("column_partitions") = defaults.column_partitions,
           py::arg("inner_partitions") = defaults.inner_partitions,
           py::arg("result_row_partitions") = defaults.result_row_partitions,
           py::arg("result_column_partitions") = defaults.result_column_partitions,
           py::arg("output_column_block") = defaults.output_column_block,
           py::arg("weight_memory_class") = defaults.weight_memory_class,
           py::arg("reduction_staging") = defaults.reduction_staging,
           py::arg("local_weight_staging") = defaults.local_weight_staging)
      .def_readonly("source_operation", &GemmPlanConstraint::source_operation)
      .def_readonly("orientation", &GemmPlanConstraint::orientation)
      .def_readonly("row_partitions", &GemmPlanConstraint::row_partitions)
      .def_readonly("column_partitions", &GemmPlanConstraint::column_partitions)
      .def_readonly("inner_partitions", &GemmPlanConstraint::inner_partitions)
      .def_readonly("result_row_partitions", &GemmPlanConstraint::result_row_partitions)
      .def_readonly("result_column_partitions", &GemmPlanConstraint::result_column_partitions)
      .def_readonly("output_column_block", &GemmPlanConstraint::output_column_block)
      .def_readonly("weight_memory_class", &GemmPlanConstraint::weight_memory_class)
      .def_readonly("reduction_staging", &GemmPlanConstraint::reduction_staging)
      .def_readonly("local_weight_staging", &GemmPlanConstraint::local_weight_staging);
  // The constraint objects are read-only; a different restriction is made by constructing a new
  // constraint and replacing or appending it in this list.
  bind_list<GemmConstraints>(module, "GemmConstraints", "The matrix-product plan constraints, a list edited in place.");
}

void bind_pipeline(py::module_& module) {
  // Both maps key by value number, so a `Value` and its number are the same key; each converts
  // from a plain dict through the constructor added in `bind_value_map`.
  bind_value_map<InputFormats>(module, "InputFormats",
                               "Graph inputs with a fixed format, by value number (a Value may stand for its number).");
  bind_value_map<AutomaticInputs>(
      module, "AutomaticInputs",
      "Graph inputs whose layout the search chooses, with their precision, by value number.");

  using mid::PipelineConfig;
  py::class_<PipelineConfig> cls(
      module, "PipelineConfig",
      "The configuration of one search. `PipelineConfig(tiles)` fills every field with its default and the "
      "catalogue for `tiles` tiles; every field may then be edited. The search only reads it.");
  // `PipelineConfig::make` fills the defaults for `tiles`. Each `def_readwrite` getter returns its
  // field by reference tied to the configuration, so `cfg.operator_candidates.append(x)` edits
  // `cfg` in place and the returned list keeps `cfg` alive; assigning a list replaces the field
  // with a converted copy.
  cls.def(py::init(&PipelineConfig::make), py::arg("tiles"))
      .def_readwrite("operator_candidates", &PipelineConfig::operator_candidates,
                     "The catalogue plan enumeration consults.")
      .def_readwrite("gemm_constraints", &PipelineConfig::gemm_constraints,
                     "Matrix-product constraints; enumeration applies the first whose `source_operation` is the "
                     "operation being planned.")
      .def_readwrite("input_formats", &PipelineConfig::input_formats, "Graph inputs with a fixed format.")
      .def_readwrite("automatic_inputs", &PipelineConfig::automatic_inputs,
                     "Graph inputs whose layout the search chooses, with their precision.")
      .def_readwrite("reserved_bytes", &PipelineConfig::reserved_bytes, "Per-tile bytes kept free of tensors.")
      .def_readwrite("tile_memory_bytes", &PipelineConfig::tile_memory_bytes,
                     "Per-tile memory budget; a larger figure than the tile's 586960 bytes grants nothing more.")
      .def_readwrite("tiles", &PipelineConfig::tiles, "Tiles of the target.")
      .def_readwrite("unary_flattening", &PipelineConfig::unary_flattening,
                     "0, 1 or 2; 2 switches off flattened layouts for single-operand operations.")
      .def_readwrite("gemm_output_grouping", &PipelineConfig::gemm_output_grouping,
                     "0, 1 or 2; 2 keeps only products whose output order has an output group.")
      .def_readwrite("plan_filter", &PipelineConfig::plan_filter,
                     "0, 1 or 2: which flash-attention plans to drop (by block).")
      .def_readwrite("attention_variants", &PipelineConfig::attention_variants,
                     "0 to 3: which distributed product grids attention adds.")
      .def_readwrite("retained_gemm_plans", &PipelineConfig::retained_gemm_plans,
                     "Distributed matrix-product plans kept per orientation (at least 1).")
      .def_readwrite("reserved_settings", &PipelineConfig::reserved_settings,
                     "Seven settings carried for the host; the planner reads none.")
      .def_readwrite("spare_switch", &PipelineConfig::spare_switch, "A switch carried for the host.")
      .def(
          "with_automatic_input",
          [](const PipelineConfig& config, graph::ValueId value, const layout::Precision& precision) {
            // `config` is const here, so the configuration this is called on keeps its
            // `input_formats` and `automatic_inputs`; only the returned copy differs.
            return config.with_automatic_input(value, precision);
          },
          py::arg("value"), py::arg("precision"),
          "A copy with `value` removed from `input_formats` and given `precision` in `automatic_inputs`.")
      .def("tile_memory_capacity", &PipelineConfig::tile_memory_capacity,
           "The memory one tile offers a plan: `tile_memory_bytes`, but never more than the tile has.")
      .def("__copy__", [](const PipelineConfig& config) { return config; })
      .def(
          "__deepcopy__", [](const PipelineConfig& config, const py::dict&) { return config; }, py::arg("memo"))
      .def("__repr__", [](const PipelineConfig& config) { return dump(config); })
      .def(
          "__eq__", [](const PipelineConfig& left, const PipelineConfig& right) { return left == right; },
          py::is_operator());
  cls.attr("__hash__") = py::none();  // its fields are edited in place, so it is not hashable
}

// The fields of the search limits by name, for `SearchLimits.replace`.
const std::map<std::string, std::size_t optimistic::SearchLimits::*>& limit_fields() {
  using optimistic::SearchLimits;
  // Built once on first use and shared by every `replace` call; the keys are exactly the keywords
  // `replace` accepts, so a field missing here cannot be replaced.
  static const std::map<std::string, std::size_t SearchLimits::*> fields{
      {"max_operations", &SearchLimits::max_operations},
      {"beam_width", &SearchLimits::beam_width},
      {"max_conversion_steps", &SearchLimits::max_conversion_steps},
      {"max_conversion_paths", &SearchLimits::max_conversion_paths},
      {"max_expansions", &SearchLimits::max_expansions},
      {"max_fused_steps", &SearchLimits::max_fused_steps}};
  return fields;
}

void bind_limits(py::module_& module) {
  using optimistic::SearchLimits;
  py::class_<SearchLimits> cls(module, "SearchLimits",
                               "The limits of one search. `SearchLimits.usual(max_operations)` gives the usual ones.");
  value_protocol(cls);
  // Every limit defaults to 0 and must be given by keyword, so `SearchLimits()` holds all zeros
  // and `usual` is the route to other figures.
  cls.def(py::init([](std::size_t max_operations, std::size_t beam_width, std::size_t max_conversion_steps,
                      std::size_t max_conversion_paths, std::size_t max_expansions, std::size_t max_fused_steps) {
            return SearchLimits{max_operations,       beam_width,     max_conversion_steps,
                                max_conversion_paths, max_expansions, max_fused_steps};
          }),
          py::kw_only(), py::arg("max_operations") = 0, py::arg("beam_width") = 0, py::arg("max_conversion_steps") = 0,
          py::arg("max_conversion_paths") = 0, py::arg("max_expansions") = 0, py::arg("max_fused_steps") = 0)
      .def_static("usual", &SearchLimits::usual, py::arg("max_operations"),
                  "A beam of 16, conversion paths of up to 3 transforms with 8 kept per conversion, 2048 operator "
                  "plans over the whole search and fused groups of up to 4 steps.")
      .def(
          "replace",
          [](SearchLimits limits, const py::kwargs& changes) {
            // `limits` is taken by value, so every change lands on a copy and the receiver is
            // untouched. Keywords are applied in the order given, and because a raise leaves the
            // copy unreturned, a call that fails partway changes nothing visible.
            for (const auto& [key, value] : changes) {
              const auto field = limit_fields().find(key.cast<std::string>());
              // An unknown keyword raises TypeError, as Python does for an unexpected keyword
              // argument.
              if (field == limit_fields().end()) {
                throw py::type_error("SearchLimits has no field " + key.cast<std::string>());
              }
              // Loads without conversion: a Python int from 0 to the largest `std::size_t` passes,
              // while `beam_width=-1`, `beam_width=2.5` or a string fail the load and raise
              // TypeError rather than wrapping or truncating.
              py::detail::make_caster<std::size_t> number;
              if (!number.load(value, false)) {
                throw py::type_error(key.cast<std::string>() + " takes an integer from 0 up");
              }
              // Writes through the member pointer from `limit_fields`, so one branch serves all
              // six fields.
              limits.*(field->second) = py::detail::cast_op<std::size_t>(number);
            }
            return limits;
          },
          "A copy with the fields given by keyword replaced, e.g. `SearchLimits.usual(8).replace(beam_width=4)`.")
      .def_readonly("max_operations", &SearchLimits::max_operations, "Most operations a region may hold.")
      .def_readonly("beam_width", &SearchLimits::beam_width, "Most states kept between operations.")
      .def_readonly("max_conversion_steps", &SearchLimits::max_conversion_steps,
                    "Most transforms in one conversion path (1 to 4).")
      .def_readonly("max_conversion_paths", &SearchLimits::max_conversion_paths,
                    "Most conversion paths kept per conversion.")
      .def_readonly("max_expansions", &SearchLimits::max_expansions, "Most operator plans tried over the whole search.")
      .def_readonly("max_fused_steps", &SearchLimits::max_fused_steps,
                    "Most operator steps in one fused group; below 2 nothing is fused.");
}

}  // namespace

// Default arguments in `bind_constraint` and `bind_catalogue` use `MemoryClass` and
// `AccumulationPrecision`, which `bind_formats` registers, and pybind11 converts defaults when
// each `def` runs; so `bind_formats` must have run on this module before this call.
void bind_configuration(py::module_& module) {
  bind_catalogue(module);
  bind_constraint(module);
  bind_pipeline(module);
  bind_limits(module);
}

}  // namespace vexa_python
