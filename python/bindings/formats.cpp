// Tensor formats in Python: precisions, memory classes, layouts and their
// named constructors, formats and types, and the figures a report gives
// (cycle pairs, memory peaks, assumptions).
#include "bindings.hpp"

#include "vexa_codegen/mid/layout/named.hpp"

namespace vexa_python {
namespace {

using layout::Layout;
using layout::Precision;

// The argument `value` gives a parameter of `kind`, or a TypeError (as for
// an argument of the wrong type).
layout::NamedArgument named_argument(layout::ParameterKind kind, const py::handle& value, const std::string& what) {
  // Converts one Python argument by the parameter's kind; every rejection raises TypeError naming
  // `what`, so a bad argument reads like any other wrong-type argument.
  switch (kind) {
    case layout::ParameterKind::U16:
    case layout::ParameterKind::U32: {
      const std::uint64_t maximum = layout::count_limit(kind);
      // A Python bool is an int subclass, so True and False pass this check as 1 and 0.
      if (py::isinstance<py::int_>(value)) {
        int overflow = 0;
        // This conversion reports out-of-range values through `overflow` instead of raising, so an
        // integer beyond `long long`, a negative one and one above `maximum` all reach the
        // TypeError below; e.g. -1 gives `number` -1 and fails `number >= 0`.
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && number >= 0 && static_cast<unsigned long long>(number) <= maximum) {
          return static_cast<std::uint64_t>(number);
        }
      }
      throw py::type_error(what + " must be an integer from 0 to " + std::to_string(maximum));
    }
    case layout::ParameterKind::Flag:
      try {
        return value.cast<bool>();
      } catch (const py::cast_error&) {
        throw py::type_error(what + " must be true or false");
      }
    case layout::ParameterKind::Memory:
      try {
        return value.cast<layout::MemoryClass>();
      } catch (const py::cast_error&) {
        throw py::type_error(what + " must be a MemoryClass");
      }
  }
  // Reached only when `kind` holds a value none of the cases names.
  throw py::type_error(what + " has an unknown kind");
}

// One named layout as a static method of `Layout`, taking its parameters by
// position or by name.
void bind_named_layout(py::class_<Layout>& cls, const layout::NamedLayout& named) {
  // The docstring puts the signature first so `help()` shows how to call the method, then the
  // summary.
  const std::string doc = layout::signature(named) + "\n\n" + std::string(named.summary);
  cls.def_static(
      named.name.data(),
      [&named](const py::args& args, const py::kwargs& kwargs) {
        const std::string name(named.name);
        // More positional arguments than parameters can never be matched, so they are refused
        // before any is converted.
        if (args.size() > named.parameters.size()) {
          throw py::type_error(name + " takes " + std::to_string(named.parameters.size()) +
                               " arguments: " + layout::signature(named));
        }
        std::vector<layout::NamedArgument> arguments;
        std::size_t keywords = 0;
        // Walks the parameters in declared order: the first `args.size()` come by position and the
        // rest must come by keyword, so `arguments` is always in parameter order. For parameters
        // (a, b), `f(1, b=2)` takes a by position, b by keyword, and counts one keyword.
        for (std::size_t i = 0; i < named.parameters.size(); ++i) {
          const std::string parameter(named.parameters[i].name);
          const std::string what = "argument " + parameter + " of " + name;
          if (i < args.size()) {
            // A parameter given both by position and by keyword is refused, as Python refuses a
            // duplicated argument.
            if (kwargs.contains(parameter)) {
              throw py::type_error(name + " got " + parameter + " twice");
            }
            arguments.push_back(named_argument(named.parameters[i].kind, args[i], what));
          } else if (kwargs.contains(parameter)) {
            arguments.push_back(named_argument(named.parameters[i].kind, kwargs[parameter.c_str()], what));
            ++keywords;
          } else {
            throw py::type_error(name + " is missing " + what + ": " + layout::signature(named));
          }
        }
        // Every matched keyword was counted, so a surplus here is a keyword naming no parameter:
        // `f(1, b=2, c=3)` counts 1 against 2 keywords and raises.
        if (keywords != kwargs.size()) {
          throw py::type_error(name + " takes only " + layout::signature(named));
        }
        // `make` receives exactly one converted argument per parameter, in parameter order.
        return named.make(arguments);
      },
      doc.c_str());
}

void bind_layout(py::module_& module) {
  py::class_<Layout> cls(module, "Layout",
                         "Element order, tiling and memory class of a tensor: how it is stored inside a tile and "
                         "dealt out to the tiles. Built by the named constructors, which never validate their "
                         "arguments; the search rejects a layout that does not fit.");
  value_protocol(cls);
  // Each named layout becomes a static method of `Layout` under its own name, so the Python
  // constructors follow `named_layouts()`.
  for (const layout::NamedLayout& named : layout::named_layouts()) {
    bind_named_layout(cls, named);
  }
  // `order` is handed to Python as its dump string rather than as an object.
  cls.def_property_readonly(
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
            // `padded_shape` yields extents wrapped in a result that `unwrap` unpacks; the extents
            // are then wrapped back into a `TensorShape` for Python.
            const auto extents = unwrap(l.padded_shape(shape));
            return graph::TensorShape{extents};
          },
          py::arg("shape"), "The shape after padding; `LayoutError` names the first rule of the layout it breaks.");
}

}  // namespace

void bind_formats(py::module_& module) {
  // `MemoryClass` and `AccumulationPrecision` are registered here, and `bind_configuration` uses
  // them as default arguments, so this function must run first.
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
  // `f8f143()` with no argument gives scale exponent 0.
  precision.def_static("f16", &Precision::f16)
      .def_static("f32", &Precision::f32)
      .def_static("f8f143", &Precision::f8f143, py::arg("scale_exponent") = 0)
      .def_property_readonly("is_f16", &Precision::is_f16)
      .def_property_readonly("is_f32", &Precision::is_f32)
      .def_property_readonly("is_f8f143", &Precision::is_f8f143)
      .def_property_readonly(
          "scale_exponent",
          [](const Precision& p) -> std::optional<int> {
            // Only the F8F143 alternative carries a scale exponent; for F16 and F32 `get_if`
            // returns null and Python sees None.
            const auto* f8 = std::get_if<Precision::F8F143>(&p.value);
            return f8 != nullptr ? std::optional<int>(f8->scale_exponent) : std::nullopt;
          },
          "The scale exponent of an F8F143 precision; None for the others.")
      .def_property_readonly("element_bytes", &Precision::element_bytes, "Bytes of one element: 1, 2 or 4.");

  bind_layout(module);

  py::class_<layout::TensorFormat> format(module, "TensorFormat",
                                          "Everything about a tensor except its shape: a precision and a layout.");
  value_protocol(format);
  // Constructed from a precision and a layout; both fields are then read-only.
  format.def(py::init<Precision, Layout>(), py::arg("precision"), py::arg("layout"))
      .def_readonly("precision", &layout::TensorFormat::precision)
      .def_readonly("layout", &layout::TensorFormat::layout);

  py::class_<layout::TensorType> type(module, "TensorType", "A tensor: its shape and its format.");
  value_protocol(type);
  // `shape` is a property returning a copy rather than a readonly member, so editing the returned
  // shape does not change the type.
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
  // `kind` is taken from the dump by `alternative_name`, and `__lt__` uses the C++ ordering, so
  // `sorted()` works on a list of assumptions.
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
