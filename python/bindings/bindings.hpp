// What the translation units of the Python module share: the module's own
// value types (graph values, graphs, reports), the conversions of library
// identifiers, the helpers that give every value type its dump, equality and
// hash, and the exceptions that carry the library's errors into Python.
//
// Library failures arrive as `std::expected`; the module turns each into a
// Python exception of its own hierarchy (`VexaError` and below) whose message
// is the library's message and whose `dump` attribute is the error's dump.
// Arguments that Python cannot convert (wrong types, integers out of the
// parameter's range) are refused by pybind11 with a `TypeError`, and a value
// of another graph with a `ValueError`, before the library is called.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexa_codegen/model/types.hpp"
#include "vexa_codegen/vexa_codegen.hpp"

namespace vexa_python {

namespace py = pybind11;
namespace graph = vexa_codegen::graph;
namespace mid = vexa_codegen::mid;
namespace layout = vexa_codegen::mid::layout;
namespace operators = vexa_codegen::mid::operators;
namespace catalogue = vexa_codegen::mid::catalogue;
namespace optimistic = vexa_codegen::mid::optimistic;
namespace trace = vexa_codegen::mid::optimistic::trace;
namespace model = vexa_codegen::model;

using Catalogue = std::vector<catalogue::OperatorCandidate>;
using GemmConstraints = std::vector<mid::GemmPlanConstraint>;
using InputFormats = std::map<graph::ValueId, layout::TensorFormat>;
using AutomaticInputs = std::map<graph::ValueId, layout::Precision>;
using ValueNames = std::map<graph::ValueId, std::string>;

}  // namespace vexa_python

// Edited in place from Python (`config.operator_candidates.append(...)`), so
// they are bound as classes of their own rather than converted to copies.
PYBIND11_MAKE_OPAQUE(vexa_python::Catalogue)
PYBIND11_MAKE_OPAQUE(vexa_python::GemmConstraints)
PYBIND11_MAKE_OPAQUE(vexa_python::InputFormats)
PYBIND11_MAKE_OPAQUE(vexa_python::AutomaticInputs)

namespace vexa_python {

// ---------------------------------------------------------------------------
// Graphs and their values

/// What tells the graphs apart: every graph owns one, and each of its values
/// holds it, so a value of another graph is recognised even when its number
/// exists here too.
struct GraphIdentity {};

/// A value of a graph as Python sees it: its identifier, its shape, the name
/// it was given and the operation that produces it (none for an input).
struct Value {
  std::shared_ptr<const GraphIdentity> owner;
  graph::ValueId id;
  graph::TensorShape shape;
  std::optional<std::string> name;
  std::optional<graph::OperationId> operation;
};

/// A compute graph with the names of its values. The values of a repeat's
/// body are numbered apart from the graph's, so their names are kept per
/// repeat, by the repeat's operation.
struct Graph {
  graph::ComputeGraph graph;
  ValueNames names;
  std::shared_ptr<const GraphIdentity> identity = std::make_shared<const GraphIdentity>();
  std::map<graph::OperationId, ValueNames> body_names{};

  /// The value `id` of this graph (which must have it).
  [[nodiscard]] Value value(graph::ValueId id) const;
  /// The identifier of `value`; a `ValueError` when it belongs to another graph.
  [[nodiscard]] graph::ValueId operand(const Value& value) const;
};

/// `graph` with each of its inputs named as it was declared.
[[nodiscard]] Graph with_input_names(graph::ComputeGraph graph);

/// The graph outputs and their formats, keyed by `Value`s of `graph` or by
/// value numbers.
[[nodiscard]] std::map<graph::ValueId, layout::TensorFormat> output_formats(const Graph& graph,
                                                                            const py::dict& outputs);

/// A search report as Python holds it: the library's report, the graph that
/// was searched (with its value names) and, when the search was asked to
/// explain itself, what its decision trace kept.
struct Report {
  std::shared_ptr<const optimistic::SearchReport> report;
  std::shared_ptr<const Graph> graph;
  std::shared_ptr<const trace::Explanation> explanation;
};

// ---------------------------------------------------------------------------
// Errors

/// Raises `GraphError`, `LayoutError`, `SearchError` or `ModelError` with
/// the error's message and dump.
[[noreturn]] void raise(const graph::GraphError& error);
[[noreturn]] void raise(const layout::LayoutError& error);
[[noreturn]] void raise(const optimistic::SearchError& error);
[[noreturn]] void raise(const model::ModelError& error);
/// A `SearchError` carrying `error`, not raised: a report may hold why a
/// search it tried failed.
[[nodiscard]] py::object error_object(const optimistic::SearchError& error);
/// Raises `RequestError` for a fault at the JSON pointer `pointer`.
[[noreturn]] void raise_request(const std::string& pointer, const std::string& message);
/// A new exception class `name` under `VexaError`, added to `module` (a
/// submodule of `package`, the name Python shows it under).
[[nodiscard]] PyObject* error_class(py::module_& module, const std::string& package, const char* name, const char* doc);
/// Raises an exception of the class `type` (one of the module's) with
/// `message` and `dump`.
[[noreturn]] void raise_dumped(PyObject* type, const std::string& message, const std::string& dump);

/// The value of `result`, or its error raised.
template <class T, class E>
T unwrap(std::expected<T, E> result) {
  if (!result) {
    raise(result.error());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// ---------------------------------------------------------------------------
// Value classes

template <class T>
concept LibraryHashed = requires(const T& value) {
  { std::hash<T>{}(value) } -> std::convertible_to<std::size_t>;
};

/// The hash of `value`: the library's where it has one, else that of its dump
/// (equal values have equal dumps).
template <class T>
std::size_t hash_of(const T& value) {
  if constexpr (LibraryHashed<T>) {
    return std::hash<T>{}(value);
  } else {
    using vexa_codegen::support::dump_value;
    return std::hash<std::string>{}(dump_value(value));
  }
}

/// Gives a bound class the protocol of a value: `repr` is its dump, `==`
/// compares field by field, and equal values hash alike.
template <class T, class... Options>
py::class_<T, Options...>& value_protocol(py::class_<T, Options...>& cls) {
  cls.def("__repr__", [](const T& value) { return vexa_codegen::support::dump_value(value); });
  cls.def(
      "__eq__", [](const T& left, const T& right) { return left == right; }, py::is_operator());
  cls.def("__hash__", [](const T& value) { return hash_of(value); });
  return cls;
}

/// Gives a bound class that refers into a library value (`get` returns it)
/// the protocol of that value.
template <class Wrapper, class Get>
void wrapped_value_protocol(py::class_<Wrapper>& cls, Get get) {
  cls.def("__repr__", [get](const Wrapper& w) { return vexa_codegen::support::dump_value(get(w)); })
      .def(
          "__eq__", [get](const Wrapper& left, const Wrapper& right) { return get(left) == get(right); },
          py::is_operator())
      .def("__hash__", [get](const Wrapper& w) { return hash_of(get(w)); });
}

/// The name of the alternative a variant holds, read from its dump (`Name`,
/// `Name(...)` or `Name { ... }`).
inline std::string alternative_name(const std::string& dump) { return dump.substr(0, dump.find_first_of(" ({")); }

/// Binds the enumeration `E` with its `values`; its `repr` is its dump (the bare name).
template <class E>
void bind_enum(py::module_& module, const char* name, const char* doc,
               std::initializer_list<std::pair<const char*, E>> values) {
  py::enum_<E> enumeration(module, name, doc);
  for (const auto& [value_name, value] : values) {
    enumeration.value(value_name, value);
  }
  // Replaces pybind11's own `__repr__` (a `def` would only add an overload after it).
  enumeration.attr("__repr__") =
      py::cpp_function([](E value) { return vexa_codegen::support::dump_value(value); }, py::is_method(enumeration));
}

// ---------------------------------------------------------------------------
// The parts of the module, bound in this order by the module's entry point.

void bind_errors(py::module_& module);
void bind_graph(py::module_& module);
void bind_formats(py::module_& module);
void bind_configuration(py::module_& module);
void bind_search(py::module_& module);
void bind_model(py::module_& module);
/// Adds the submodule `onnx`.
void bind_onnx(py::module_& module);

}  // namespace vexa_python

namespace pybind11::detail {

/// An identifier of the graph is a Python `int`; an `Object` (the module's
/// class of what it identifies) converts to its `id`.
template <class Id, class Object>
struct identifier_caster {
  PYBIND11_TYPE_CASTER(Id, const_name("int"));

  bool load(handle source, bool convert) {
    if (isinstance<Object>(source)) {
      value = source.cast<const Object&>().id;
      return true;
    }
    make_caster<std::uint32_t> number;
    if (!number.load(source, convert)) {
      return false;
    }
    value.number = cast_op<std::uint32_t>(number);
    return true;
  }

  static handle cast(Id id, return_value_policy, handle) { return PyLong_FromUnsignedLong(id.number); }
};

/// A graph value identifier; a `Value` converts to its id.
template <>
struct type_caster<vexa_codegen::graph::ValueId> : identifier_caster<vexa_codegen::graph::ValueId, vexa_python::Value> {
};

/// A value sequence identifier; a `ValueSequence` converts to its id.
template <>
struct type_caster<vexa_codegen::graph::ValueSequenceId>
    : identifier_caster<vexa_codegen::graph::ValueSequenceId, vexa_codegen::graph::ValueSequence> {};

/// A tensor shape is a tuple of extents; any sequence of extents converts.
template <>
struct type_caster<vexa_codegen::graph::TensorShape> {
  PYBIND11_TYPE_CASTER(vexa_codegen::graph::TensorShape, const_name("tuple[int, ...]"));

  bool load(handle source, bool convert) {
    make_caster<std::vector<std::uint32_t>> dimensions;
    if (!dimensions.load(source, convert)) {
      return false;
    }
    value.dimensions = cast_op<std::vector<std::uint32_t>&&>(std::move(dimensions));
    return true;
  }

  static handle cast(const vexa_codegen::graph::TensorShape& shape, return_value_policy, handle) {
    tuple extents(shape.dimensions.size());
    for (std::size_t i = 0; i < shape.dimensions.size(); ++i) {
      extents[i] = pybind11::int_(shape.dimensions[i]);
    }
    return extents.release();
  }
};

}  // namespace pybind11::detail
