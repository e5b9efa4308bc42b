// The compute graph in Python: `Graph`, its builder calls, and the `Value`s
// they return.
#include <algorithm>
#include <string_view>

#include "bindings.hpp"

namespace vexa_python {

Value Graph::value(graph::ValueId id) const {
  Value value{identity, id, graph.value_shape(id)->get(), std::nullopt, std::nullopt};
  if (const auto name = names.find(id); name != names.end()) {
    value.name = name->second;
  }
  const auto& operations = graph.operations();
  const auto producer = std::ranges::find_if(operations, [id](const graph::Operation& operation) {
    return std::ranges::find(operation.results, id) != operation.results.end();
  });
  if (producer != operations.end()) {
    value.operation = producer->id;
  }
  return value;
}

graph::ValueId Graph::operand(const Value& value) const {
  if (value.owner != identity) {
    throw py::value_error(graph::dump(value.id) + " belongs to another graph");
  }
  return value.id;
}

std::map<graph::ValueId, layout::TensorFormat> output_formats(const Graph& graph, const py::dict& outputs) {
  std::map<graph::ValueId, layout::TensorFormat> formats;
  for (const auto& [key, format] : outputs) {
    if (!py::isinstance<layout::TensorFormat>(format)) {
      throw py::type_error("an output's format is a TensorFormat, not " + std::string(py::str(format.get_type())));
    }
    py::detail::make_caster<graph::ValueId> id;
    if (!id.load(key, false)) {
      throw py::type_error("an output is a Value or a value number, not " + std::string(py::str(key.get_type())));
    }
    const auto value = py::detail::cast_op<graph::ValueId>(id);
    formats[py::isinstance<Value>(key) ? graph.operand(key.cast<const Value&>()) : value] =
        format.cast<layout::TensorFormat>();
  }
  return formats;
}

namespace {

std::string dump(const Value& value) {
  return vexa_codegen::support::RecordDump("Value")
      .field("id", value.id)
      .field("name", value.name)
      .field("shape", value.shape)
      .str();
}

// Adds the result of a builder call to the graph's names, as a `Value`.
Value added(Graph& graph, std::expected<graph::ValueId, graph::GraphError> result,
            const std::optional<std::string>& name) {
  const graph::ValueId id = unwrap(std::move(result));
  if (name) {
    graph.names[id] = *name;
  }
  return graph.value(id);
}

std::vector<Value> values_of(const Graph& graph, const std::vector<graph::ValueId>& ids) {
  std::vector<Value> values;
  values.reserve(ids.size());
  for (const auto id : ids) {
    values.push_back(graph.value(id));
  }
  return values;
}

using Name = std::optional<std::string>;
constexpr auto no_name = Name{};

}  // namespace

void bind_graph(py::module_& module) {
  py::class_<Value> value_class(module, "Value",
                                "A value of a `Graph`: its number `id`, its `shape`, the `name` it was given (or None) "
                                "and the number of the `operation` that produces it (None for a graph input). Values "
                                "are equal when they are the same value of the same graph.");
  value_class.def_property_readonly("id", [](const Value& v) { return v.id.number; })
      .def_property_readonly("shape", [](const Value& v) { return v.shape; })
      .def_property_readonly("name", [](const Value& v) { return v.name; })
      .def_property_readonly("operation",
                             [](const Value& v) -> std::optional<std::uint32_t> {
                               return v.operation ? std::optional(v.operation->number) : std::nullopt;
                             })
      .def("__repr__", [](const Value& v) { return dump(v); })
      .def(
          "__eq__",
          [](const Value& left, const Value& right) { return left.owner == right.owner && left.id == right.id; },
          py::is_operator())
      .def("__hash__", [](const Value& v) {
        return std::hash<const GraphIdentity*>{}(v.owner.get()) ^ std::hash<graph::ValueId>{}(v.id);
      });

  py::class_<Graph> cls(module, "Graph",
                        "A compute graph under construction. Every call is checked when it is made: a refused "
                        "call raises `GraphError` and leaves the graph as it was. Each call that defines a value "
                        "returns it as a `Value`; `name=` gives it a name, which the plan table shows.");
  cls.def(py::init<>(), "An empty graph.")
      .def(
          "input",
          [](Graph& g, const std::string& name, const graph::TensorShape& shape, bool parameter) {
            return added(g, g.graph.input(name, parameter, shape), name);
          },
          py::arg("name"), py::arg("shape"), py::arg("parameter") = false,
          "Registers a graph input of any shape; `parameter` marks weights, scales and biases rather than "
          "activations. The name must not be empty.")
      .def(
          "gemm",
          [](Graph& g, const Value& left, const Value& right, bool transpose_left, bool transpose_right,
             const Name& name) {
            return added(g, g.graph.gemm(g.operand(left), g.operand(right), {transpose_left, transpose_right}), name);
          },
          py::arg("left"), py::arg("right"), py::arg("transpose_left") = false, py::arg("transpose_right") = false,
          py::kw_only(), py::arg("name") = no_name,
          "The batched matrix product of `left` and `right`; a transposed operand is stored transposed in its "
          "last two axes.")
      .def(
          "gelu", [](Graph& g, const Value& x, const Name& name) { return added(g, g.graph.gelu(g.operand(x)), name); },
          py::arg("x"), py::kw_only(), py::arg("name") = no_name, "The element-wise GELU activation of `x`.")
      .def(
          "add",
          [](Graph& g, const Value& left, const Value& right, const Name& name) {
            return added(g, g.graph.add(g.operand(left), g.operand(right)), name);
          },
          py::arg("left"), py::arg("right"), py::kw_only(), py::arg("name") = no_name,
          "The element-wise sum of `left` and `right`, broadcast against each other.")
      .def(
          "layer_norm",
          [](Graph& g, const Value& x, const Value& scale, const Value& bias, const Name& name) {
            return added(g, g.graph.layer_norm(g.operand(x), g.operand(scale), g.operand(bias)), name);
          },
          py::arg("x"), py::arg("scale"), py::arg("bias"), py::kw_only(), py::arg("name") = no_name,
          "Layer normalisation of `x` over its last axis; `scale` and `bias` are last-axis vectors (every extent "
          "but the last is 1).")
      .def(
          "view",
          [](Graph& g, const Value& x, std::size_t split_axis, std::size_t merge_axis, std::uint32_t factor,
             bool reversed, const Name& name) {
            return added(g, g.graph.view(g.operand(x), {split_axis, merge_axis, factor, reversed}), name);
          },
          py::arg("x"), py::arg("split_axis"), py::arg("merge_axis"), py::arg("factor"), py::arg("reversed") = false,
          py::kw_only(), py::arg("name") = no_name,
          "`x` viewed with `factor` taken out of the extent of `split_axis` and multiplied into `merge_axis` (the "
          "other way round when `reversed`).")
      .def(
          "slice",
          [](Graph& g, const Value& x, std::size_t axis, std::uint32_t start, std::uint32_t length, const Name& name) {
            return added(g, g.graph.slice(g.operand(x), {axis, start, length}), name);
          },
          py::arg("x"), py::arg("axis"), py::arg("start"), py::arg("length"), py::kw_only(), py::arg("name") = no_name,
          "`length` elements of `axis` of `x` from `start`.")
      .def(
          "flash_attention",
          [](Graph& g, const Value& query, const Value& key, const Value& value, bool causal,
             std::optional<float> scale, const Name& name) {
            const graph::AttentionOptions options{causal, scale ? graph::AttentionScale::fixed(*scale)
                                                                : graph::AttentionScale::inverse_sqrt_query_width()};
            return added(g, g.graph.flash_attention(g.operand(query), g.operand(key), g.operand(value), options), name);
          },
          py::arg("q"), py::arg("k"), py::arg("v"), py::arg("causal") = false, py::arg("scale") = py::none(),
          py::kw_only(), py::arg("name") = no_name,
          "Attention of the query over the keys and values; `scale` multiplies the scores (None: one over the "
          "square root of the query width).")
      .def(
          "set_outputs",
          [](Graph& g, const std::vector<Value>& outputs) {
            std::vector<graph::ValueId> ids;
            for (const auto& output : outputs) {
              ids.push_back(g.operand(output));
            }
            unwrap(g.graph.set_outputs(ids));
          },
          py::arg("outputs"), "Replaces the graph outputs by `outputs`, in order.")
      .def(
          "value",
          [](const Graph& g, const std::string& name) {
            const auto found = std::ranges::find_if(g.names, [&](const auto& entry) { return entry.second == name; });
            if (found == g.names.end()) {
              throw py::key_error("no value is called " + vexa_codegen::support::quote(name));
            }
            return g.value(found->first);
          },
          py::arg("name"), "The first value called `name`; `KeyError` when there is none.")
      .def_property_readonly(
          "inputs",
          [](const Graph& g) {
            std::vector<graph::ValueId> ids;
            for (const auto& input : g.graph.inputs()) {
              ids.push_back(input.value);
            }
            return values_of(g, ids);
          },
          "The graph inputs, in creation order.")
      .def_property_readonly(
          "outputs", [](const Graph& g) { return values_of(g, g.graph.outputs()); }, "The graph outputs, in order.")
      .def_property_readonly(
          "values",
          [](const Graph& g) {
            return values_of(g, {g.graph.values().begin(), g.graph.values().end()});
          },
          "Every value, by number.")
      .def_property_readonly(
          "operation_count", [](const Graph& g) { return g.graph.operations().size(); }, "The number of operations.")
      .def("__repr__", [](const Graph& g) { return graph::dump(g.graph); })
      .def(
          "__eq__", [](const Graph& left, const Graph& right) { return left.graph == right.graph; }, py::is_operator(),
          "Graphs compare as the library compares them: inputs, operations and outputs (value names other than "
          "the inputs' are not part of a graph).");
  cls.attr("__hash__") = py::none();  // a graph grows, so it is not hashable
}

}  // namespace vexa_python
