// The submodule `vexa_codegen.onnx`: compute graphs imported from ONNX files,
// their values named by the ONNX tensors they stand for, and the model an
// import gives (its regions, the nodes left to the host, the precision,
// dimensions and opset).
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <limits>

#include "bindings.hpp"
#include "vexa_codegen/onnx/import.hpp"

namespace vexa_python {
namespace {

namespace onnx = vexa_codegen::onnx;
using Dims = std::map<std::string, std::uint32_t, std::less<>>;
using vexa_codegen::support::quote;

// The exception class of a failed import, owned by the submodule.
PyObject* import_error = nullptr;

// An import as Python holds it: each region a `Graph` with the ONNX names of
// its values, made once so that the values taken from a region belong to it
// on every access (and a region edited stays edited).
struct Model {
  std::vector<Graph> regions;
  std::vector<onnx::HostNode> host_nodes;
  layout::Precision precision;
  Dims dims;
  std::int64_t opset = 0;
};

Model model_of(onnx::ImportedModel imported) {
  Model model{{}, std::move(imported.host_nodes), imported.precision, std::move(imported.dims), imported.opset};
  for (auto& region : imported.regions) {
    model.regions.push_back(Graph{std::move(region.graph), std::move(region.names)});
  }
  return model;
}

std::string type_name(const py::handle& object) { return py::str(py::type::handle_of(object).attr("__name__")); }

// The precision given as a `Precision` or by its short name, as vexa-plan's
// --precision takes it.
layout::Precision precision_of(const py::handle& given) {
  if (py::isinstance<layout::Precision>(given)) {
    return given.cast<layout::Precision>();
  }
  if (!py::isinstance<py::str>(given)) {
    throw py::type_error("a precision is a Precision or \"f16\", \"f8\" or \"f32\", not " + type_name(given));
  }
  const auto text = given.cast<std::string>();
  if (text == "f16") {
    return layout::Precision::f16();
  }
  if (text == "f8") {
    return layout::Precision::f8f143();
  }
  if (text == "f32") {
    return layout::Precision::f32();
  }
  throw py::value_error("a precision is \"f16\", \"f8\" or \"f32\", not " + quote(text));
}

// The extents of symbolic dimensions, by name: a mapping of names to integers
// from 1 to 2^32 - 1, or None for none.
Dims dims_of(const py::handle& given) {
  Dims dims;
  if (given.is_none()) {
    return dims;
  }
  if (!py::isinstance(given, py::module_::import("collections.abc").attr("Mapping"))) {
    throw py::type_error("dims is a mapping of dimension names to extents, not " + type_name(given));
  }
  for (const auto& item : given.attr("items")()) {
    const auto entry = item.cast<py::tuple>();
    const py::handle name = entry[0];
    const py::handle extent = entry[1];
    if (!py::isinstance<py::str>(name)) {
      throw py::type_error("a dimension's name is a str, not " + type_name(name));
    }
    const auto text = name.cast<std::string>();
    if (py::isinstance<py::bool_>(extent) || PyIndex_Check(extent.ptr()) == 0) {
      throw py::type_error("the extent of " + quote(text) + " is an int, not " + type_name(extent));
    }
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(extent.ptr()));
    if (!index) {
      throw py::error_already_set();
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < 1 || number > std::numeric_limits<std::uint32_t>::max()) {
      throw py::value_error("the extent of " + quote(text) + " is from 1 to 4294967295, not " +
                            std::string(py::str(extent)));
    }
    dims.emplace(text, static_cast<std::uint32_t>(number));
  }
  return dims;
}

Model load_model(const std::filesystem::path& path, const py::object& dims, const py::object& precision,
                 bool partition) {
  const onnx::ImportOptions options{dims_of(dims), precision_of(precision), partition};
  std::optional<std::expected<onnx::ImportedModel, onnx::ImportError>> result;
  {
    const py::gil_scoped_release release;
    result = onnx::import_file(path, options);
  }
  if (!*result) {
    raise_dumped(import_error, onnx::message(result->error()), onnx::dump(result->error()));
  }
  return model_of(std::move(**result));
}

// Binds `load` as `name`, with the options every import takes and `doc`
// followed by what they mean.
template <class Load>
void def_import(py::module_& module, const char* name, Load load, const std::string& doc) {
  module.def(
      name, load, py::arg("path"), py::kw_only(), py::arg("dims") = py::none(), py::arg("precision") = "f16",
      py::arg("partition") = false,
      (doc + " `dims` gives every symbolic dimension of the model's inputs its extent (from 1 to 2^32 - 1). "
             "`precision` (a Precision, or \"f16\", \"f8\" or \"f32\") is the precision every input and "
             "weight is to be planned in; the ImportedModel records it (a Graph carries none: plan its inputs in "
             "it through PipelineConfig.automatic_inputs). With `partition`, the nodes that map to no operation "
             "of the accelerator are left to the host and the model is cut into the regions between them, "
             "instead of being refused. A file that cannot be imported raises OnnxImportError; the GIL is "
             "released while the file is read.")
          .c_str());
}

}  // namespace

void bind_onnx(py::module_& module) {
  py::module_ submodule = module.def_submodule(
      "onnx",
      "Compute graphs imported from ONNX files: every value is named after the ONNX tensor it stands for, so "
      "that an imported graph is planned, and its plan read, like a graph built by calls.");
  import_error = error_class(submodule, "vexa_codegen.onnx", "OnnxImportError",
                             "An ONNX file could not be imported; the message says why and names the node concerned.");

  py::class_<onnx::HostNode> host_node(
      submodule, "HostNode",
      "A node a partition leaves to the host: its `name`, `op_type`, the tensors it reads (`inputs`) and writes "
      "(`outputs`), by name, and the `reason` no operation of the accelerator stands for it.");
  value_protocol(host_node);
  host_node.def_readonly("name", &onnx::HostNode::name)
      .def_readonly("op_type", &onnx::HostNode::op_type)
      .def_readonly("inputs", &onnx::HostNode::inputs)
      .def_readonly("outputs", &onnx::HostNode::outputs)
      .def_readonly("reason", &onnx::HostNode::reason);

  py::class_<Model> model(
      submodule, "ImportedModel",
      "What an import gives: the `regions` the accelerator runs, in execution order (exactly one unless "
      "partitioned), each a Graph whose values carry their ONNX names; the `host_nodes` a partition leaves to "
      "the host, in file order; the `precision` asked for; the extents of the symbolic `dims` the model has, by "
      "name; and the model's `opset`.");
  model.def_readonly("regions", &Model::regions)
      .def_readonly("host_nodes", &Model::host_nodes)
      .def_readonly("precision", &Model::precision)
      .def_readonly("dims", &Model::dims)
      .def_readonly("opset", &Model::opset);

  def_import(submodule, "load_model", &load_model,
             "Imports the ONNX model in `path` and returns its ImportedModel, partitioned or not.");
  def_import(
      submodule, "load",
      [](const std::filesystem::path& path, const py::object& dims, const py::object& precision,
         bool partition) -> py::object {
        Model imported = load_model(path, dims, precision, partition);
        return partition ? py::cast(std::move(imported)) : py::cast(std::move(imported.regions.front()));
      },
      "Imports the ONNX model in `path` and returns its Graph, every value named by the ONNX tensor it stands "
      "for; with `partition`, its ImportedModel instead (as `load_model`).");
}

}  // namespace vexa_python
