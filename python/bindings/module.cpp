// The entry point of the Python module `vexa_codegen._core` and its
// exception hierarchy.
#include <Python.h>

#include "bindings.hpp"

namespace vexa_python {
namespace {

// The exception classes, owned by the module (which outlives every call that
// raises them).
PyObject* vexa_error = nullptr;
PyObject* graph_error = nullptr;
PyObject* layout_error = nullptr;
PyObject* search_error = nullptr;
PyObject* request_error = nullptr;
PyObject* model_error = nullptr;

// Builds the dotted name from `package` and `name` and creates the class with `base` as its
// parent. For example, "vexa_codegen.onnx" and "OnnxImportError" give
// "vexa_codegen.onnx.OnnxImportError"; Python splits that at the last dot to set the class's
// module and name. The module attribute takes its own reference through reinterpret_borrow. The
// returned pointer keeps the reference the creation call returned.
PyObject* exception_class(py::module_& module, const char* name, const char* doc, PyObject* base,
                          const std::string& package = "vexa_codegen") {
  const std::string qualified = package + "." + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  // A failed creation has already set Python's error indicator, so error_already_set carries that
  // error back to Python unchanged.
  if (type == nullptr) {
    throw py::error_already_set();
  }
  module.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

// Sets an already built instance as the pending exception, then throws so pybind11 unwinds the C++
// frames and hands that exact instance to the caller. Being noreturn, it lets callers use it where
// a value would otherwise have to be returned.
[[noreturn]] void raise_instance(PyObject* type, const py::object& error) {
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// Calls the class with the message as its only argument, so `str(error)` is the message. `dump` is
// then set on the instance, shadowing the class-level None.
py::object dumped_error(PyObject* type, const std::string& message, const std::string& dump) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  error.attr("dump") = dump;
  return error;
}

}  // namespace

// Lets other binding files add subclasses of VexaError under their own package path. It reads
// `vexa_error`, so it works only once bind_errors has run.
PyObject* error_class(py::module_& module, const std::string& package, const char* name, const char* doc) {
  return exception_class(module, name, doc, vexa_error, package);
}

void raise_dumped(PyObject* type, const std::string& message, const std::string& dump) {
  raise_instance(type, dumped_error(type, message, dump));
}

void raise(const graph::GraphError& error) { raise_dumped(graph_error, graph::message(error), graph::dump(error)); }
void raise(const layout::LayoutError& error) {
  raise_dumped(layout_error, layout::message(error), layout::dump(error));
}
void raise(const optimistic::SearchError& error) {
  raise_dumped(search_error, optimistic::message(error), optimistic::dump(error));
}

void raise(const model::ModelError& error) { raise_dumped(model_error, model::message(error), model::dump(error)); }

// Builds the same SearchError instance `raise` would, but returns it unraised.
py::object error_object(const optimistic::SearchError& error) {
  return dumped_error(search_error, optimistic::message(error), optimistic::dump(error));
}

// The pointer prefixes the message only when it is non-empty. For example, "/outputs/0" and
// "unknown format" give "at /outputs/0: unknown format"; an empty pointer gives just "unknown
// format". `dump` keeps the bare message without the prefix.
void raise_request(const std::string& pointer, const std::string& message) {
  py::object error =
      py::reinterpret_borrow<py::object>(request_error)(pointer.empty() ? message : "at " + pointer + ": " + message);
  error.attr("pointer") = pointer;
  error.attr("dump") = message;
  raise_instance(request_error, error);
}

// VexaError is created first because every other class here, and any made later through
// error_class, uses it as its base.
void bind_errors(py::module_& module) {
  vexa_error = exception_class(
      module, "VexaError",
      "A failure the planner reports. The message is the library's message; `dump` is the error's dump.",
      PyExc_Exception);
  // A class-level None gives `dump` a value on instances that never had one set, such as a
  // VexaError raised from Python code.
  PyObject_SetAttrString(vexa_error, "dump", py::none().ptr());
  graph_error =
      exception_class(module, "GraphError",
                      "A graph builder call was refused (`graph::GraphError`); the graph is unchanged.", vexa_error);
  layout_error =
      exception_class(module, "LayoutError", "A layout does not fit a shape (`layout::LayoutError`).", vexa_error);
  search_error = exception_class(module, "SearchError", "A search failed (`optimistic::SearchError`).", vexa_error);
  request_error = exception_class(
      module, "RequestError",
      "A request document could not be read: `pointer` is the JSON pointer of the part concerned "
      "(empty for the whole document) and the message says what is wrong with it; `dump` is the message.",
      vexa_error);
  // Likewise, `pointer` reads None on a RequestError built without going through raise_request.
  PyObject_SetAttrString(request_error, "pointer", py::none().ptr());
  model_error =
      exception_class(module, "ModelError", "A model could not be planned (`model::ModelError`).", vexa_error);
}

}  // namespace vexa_python

PYBIND11_MODULE(_core, module) {
  module.doc() =
      "The VEXA21 planning library: build a compute graph, configure the pipeline, plan it with `plan` and read "
      "the report.";
  // The exception classes come first because bind_onnx calls error_class, which needs `vexa_error`
  // already set.
  vexa_python::bind_errors(module);
  vexa_python::bind_graph(module);
  vexa_python::bind_formats(module);
  vexa_python::bind_configuration(module);
  vexa_python::bind_search(module);
  vexa_python::bind_model(module);
  vexa_python::bind_onnx(module);
}
