// Tensor formats in Python: precisions, memory classes, layouts and their
// named constructors, formats and types, and the figures a report gives
// (cycle pairs, memory peaks, assumptions).
#include "bindings.hpp"

namespace vexa_python {
namespace {

using layout::Layout;
using layout::Precision;

void bind_layout(py::module_& module) {
  py::class_<Layout> cls(module, "Layout",
                         "Element order, tiling and memory class of a tensor: how it is stored inside a tile and "
                         "dealt out to the tiles. Built by the named constructors, which never validate their "
                         "arguments; the search rejects a layout that does not fit.");
  value_protocol(cls);
  cls.def_static("row_sharded", &Layout::row_sharded, py::arg("tiles"),
                 "Rows (the second-last axis) dealt out to `tiles` tiles; row-major, standard memory.")
      .def_static("attention_key", &Layout::attention_key, py::arg("batch_partitions"), py::arg("sequence_partitions"),
                  "Attention keys: batch x sequence shards, 64-row sequence panels and 16-element columns; order "
                  "Amp(TransposedRight).")
      .def_static("attention_output", &Layout::attention_output, py::arg("batch_partitions"),
                  py::arg("sequence_partitions"),
                  "Attention output: sequence x batch shards with 16-element columns; row-major.")
      .def_static("amp_output_grid", &Layout::amp_output_grid, py::arg("block"), py::arg("tiles"),
                  py::arg("row_partitions"), py::arg("column_partitions"), py::arg("column_major"),
                  "A product result over a row x column grid of tiles, columns padded to `block`; order "
                  "Amp(Output), interleaved memory.")
      .def_static("amp_left_result_grid", &Layout::amp_left_result_grid, py::arg("block"), py::arg("tiles"),
                  py::arg("row_partitions"), py::arg("column_partitions"), py::arg("column_major"),
                  "As `amp_output_grid` with order Amp(Left).")
      .def_static("amp_transposed_output_grid", &Layout::amp_transposed_output_grid, py::arg("block"), py::arg("tiles"),
                  py::arg("column_partitions"), py::arg("row_partitions"), py::arg("column_major"),
                  "The transposed product result: rows padded to `block`; order Amp(TransposedOutput), "
                  "interleaved memory.")
      .def_static("amp_transposed_left_result_grid", &Layout::amp_transposed_left_result_grid, py::arg("block"),
                  py::arg("tiles"), py::arg("column_partitions"), py::arg("row_partitions"), py::arg("column_major"),
                  "As `amp_transposed_output_grid` with order Amp(TransposedLeft).")
      .def_static("amp_left_parallel_grid", &Layout::amp_left_parallel_grid, py::arg("block"), py::arg("tiles"),
                  py::arg("row_partitions"), py::arg("replication"), py::arg("column_partitions"),
                  "A replicated left operand: columns padded to `block`; order Amp(Left), standard memory.")
      .def_static("amp_transposed_left_parallel_grid", &Layout::amp_transposed_left_parallel_grid, py::arg("block"),
                  py::arg("tiles"), py::arg("row_partitions"), py::arg("replication"), py::arg("column_partitions"),
                  "As `amp_left_parallel_grid` with order Amp(TransposedLeft) and the two axes exchanged.")
      .def_static("block_major_matrix_storage", &Layout::block_major_matrix_storage, py::arg("row_block"),
                  py::arg("column_panel"), py::arg("column_partitions"), py::arg("row_partitions"),
                  py::arg("replication"), py::arg("memory_class"),
                  "Block-major matrix storage with blocks of `row_block` x 16.")
      .def_static("transposed_block_major_matrix_storage", &Layout::transposed_block_major_matrix_storage,
                  py::arg("row_block"), py::arg("column_panel"), py::arg("column_partitions"),
                  py::arg("row_partitions"), py::arg("replication"), py::arg("memory_class"),
                  "As `block_major_matrix_storage` for the transposed matrix, axes exchanged.")
      .def_property_readonly(
          "order", [](const Layout& l) { return vexa_codegen::support::dump_value(l.order); },
          "The element order inside a tile, in its dump form.")
      .def_property_readonly("memory_class", [](const Layout& l) { return l.memory_class; })
      .def_property_readonly(
          "tile_count", [](const Layout& l) { return l.tiling.tile_count; }, "Tiles the tensor occupies.")
      .def_property_readonly(
          "replication", [](const Layout& l) { return l.tiling.replication; }, "Tiles holding each shard.")
      .def(
          "padded_shape",
          [](const Layout& l, const graph::TensorShape& shape) {
            const auto extents = unwrap(l.padded_shape(shape));
            return graph::TensorShape{extents};
          },
          py::arg("shape"), "The shape after padding; `LayoutError` names the first rule of the layout it breaks.");
}

}  // namespace

void bind_formats(py::module_& module) {
  bind_enum<layout::MemoryClass>(module, "MemoryClass", "The kind of tile memory a tensor lives in.",
                                 {{"Vexa21Standard", layout::MemoryClass::Vexa21Standard},
                                  {"Vexa21Interleaved", layout::MemoryClass::Vexa21Interleaved}});
  bind_enum<operators::AccumulationPrecision>(
      module, "AccumulationPrecision", "The precision partial sums accumulate in.",
      {{"F16", operators::AccumulationPrecision::F16}, {"F32", operators::AccumulationPrecision::F32}});

  py::class_<Precision> precision(module, "Precision",
                                  "Element precision: `F16`, `F32` or `F8F143 { scale_exponent: N }` (8-bit "
                                  "floating point with a scale exponent).");
  value_protocol(precision);
  precision.def_static("f16", &Precision::f16)
      .def_static("f32", &Precision::f32)
      .def_static("f8f143", &Precision::f8f143, py::arg("scale_exponent") = 0)
      .def_property_readonly("is_f16", &Precision::is_f16)
      .def_property_readonly("is_f32", &Precision::is_f32)
      .def_property_readonly("is_f8f143", &Precision::is_f8f143)
      .def_property_readonly(
          "scale_exponent",
          [](const Precision& p) -> std::optional<int> {
            const auto* f8 = std::get_if<Precision::F8F143>(&p.value);
            return f8 != nullptr ? std::optional<int>(f8->scale_exponent) : std::nullopt;
          },
          "The scale exponent of an F8F143 precision; None for the others.")
      .def_property_readonly("element_bytes", &Precision::element_bytes, "Bytes of one element: 1, 2 or 4.");

  bind_layout(module);

  py::class_<layout::TensorFormat> format(module, "TensorFormat",
                                          "Everything about a tensor except its shape: a precision and a layout.");
  value_protocol(format);
  format.def(py::init<Precision, Layout>(), py::arg("precision"), py::arg("layout"))
      .def_readonly("precision", &layout::TensorFormat::precision)
      .def_readonly("layout", &layout::TensorFormat::layout);

  py::class_<layout::TensorType> type(module, "TensorType", "A tensor: its shape and its format.");
  value_protocol(type);
  type.def(py::init<graph::TensorShape, layout::TensorFormat>(), py::arg("shape"), py::arg("format"))
      .def_property_readonly("shape", [](const layout::TensorType& t) { return t.shape; })
      .def_readonly("format", &layout::TensorType::format);

  py::class_<mid::CycleEstimate> cycles(
      module, "CycleEstimate",
      "An optimistic and a conservative cycle figure: `optimistic` holds if every assumption holds, "
      "`conservative` if none does.");
  value_protocol(cycles);
  cycles.def_readonly("optimistic", &mid::CycleEstimate::optimistic)
      .def_readonly("conservative", &mid::CycleEstimate::conservative);

  using vexa_codegen::estimate::memory::MemoryPeaks;
  py::class_<MemoryPeaks> peaks(module, "MemoryPeaks", "Per-tile byte figures of a program or a candidate.");
  value_protocol(peaks);
  peaks.def_readonly("standard", &MemoryPeaks::standard)
      .def_readonly("interleaved", &MemoryPeaks::interleaved)
      .def_readonly("total", &MemoryPeaks::total)
      .def_readonly("exchange_rows", &MemoryPeaks::exchange_rows)
      .def_readonly("maximum_standard_allocation", &MemoryPeaks::maximum_standard_allocation);

  py::class_<optimistic::Assumption> assumption(
      module, "Assumption",
      "A gap in the planner's knowledge that a step was priced across: MissingKernel(text), "
      "MissingEquivalenceRule, ConversionEligibility or MissingCostModel.");
  value_protocol(assumption);
  assumption
      .def_property_readonly(
          "kind", [](const optimistic::Assumption& a) { return alternative_name(optimistic::dump(a)); },
          "The alternative's name, e.g. \"MissingKernel\".")
      .def_property_readonly(
          "text",
          [](const optimistic::Assumption& a) -> std::optional<std::string> {
            const auto* missing = std::get_if<optimistic::Assumption::MissingKernel>(&a.value);
            return missing != nullptr ? std::optional(missing->text) : std::nullopt;
          },
          "The conversion a MissingKernel assumption names; None for the others.")
      .def(
          "__lt__", [](const optimistic::Assumption& l, const optimistic::Assumption& r) { return l < r; },
          py::is_operator());
}

}  // namespace vexa_python
