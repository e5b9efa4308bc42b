// The compute graph in Python: `Graph`, its builder calls, and the `Value`s
// they return.
#include <algorithm>
#include <string_view>

#include "bindings.hpp"

namespace vexa_python {

// Builds the Python view of value `id` from three sources: the library for its shape, this
// wrapper's `names` for an optional name, and a scan of every operation for the first whose
// results include `id`. A value no operation produces is a graph input, so `operation` stays None;
// the scan makes each call linear in the number of operations.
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
  // Ownership is checked by graph identity, not by number: a Value of a repeat body, or of any
  // other Graph, raises ValueError here even when its number exists in this graph.
  if (value.owner != identity) {
    throw py::value_error(graph::dump(value.id) + " belongs to another graph");
  }
  return value.id;
}

Graph with_input_names(graph::ComputeGraph graph) {
  // The library's graph is moved into the wrapper, which starts with no names.
  Graph named{std::move(graph), {}};
  for (const auto& input : named.graph.inputs()) {
    // Each input is named after its library name, so `value(name)` finds the arguments of a body
    // returned by `repeat_body`.
    named.names[input.value] = input.name;
  }
  return named;
}

std::map<graph::ValueId, layout::TensorFormat> output_formats(const Graph& graph, const py::dict& outputs) {
  std::map<graph::ValueId, layout::TensorFormat> formats;
  for (const auto& [key, format] : outputs) {
    // Each format is type-checked before its key, so an entry with both wrong reports the format.
    if (!py::isinstance<layout::TensorFormat>(format)) {
      throw py::type_error("an output's format is a TensorFormat, not " + std::string(py::str(format.get_type())));
    }
    // The key must load as a value number without conversion; anything the caster does not accept
    // that way raises TypeError.
    py::detail::make_caster<graph::ValueId> id;
    if (!id.load(key, false)) {
      throw py::type_error("an output is a Value or a value number, not " + std::string(py::str(key.get_type())));
    }
    const auto value = py::detail::cast_op<graph::ValueId>(id);
    // A `Value` key goes through `operand`, so a Value of another graph is refused; an int key is
    // used as the number it is. Keys naming the same value collapse into one entry, the later
    // format winning.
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
  // The result is unwrapped before any name is stored, so if unwrapping raises, `names` is
  // untouched.
  const graph::ValueId id = unwrap(std::move(result));
  if (name) {
    // A name overwrites any earlier name of that id; names are not checked for uniqueness, so
    // several values may share one.
    graph.names[id] = *name;
  }
  return graph.value(id);
}

// The identifiers of `values`, which must be values of `graph`.
std::vector<graph::ValueId> operands(const Graph& graph, const std::vector<Value>& values) {
  std::vector<graph::ValueId> ids;
  ids.reserve(values.size());
  for (const auto& value : values) {
    // Each operand is checked for ownership; the first foreign Value raises before the builder is
    // called.
    ids.push_back(graph.operand(value));
  }
  return ids;
}

graph::RepeatOperands repeat_operands(const Graph& graph, const std::vector<Value>& carried,
                                      const std::vector<Value>& invariant,
                                      std::vector<graph::ValueSequenceId> iterated) {
  // Carried and invariant Values become checked numbers; iterated sequences are already numbers
  // and pass through as given.
  return {operands(graph, carried), operands(graph, invariant), std::move(iterated)};
}

std::vector<Value> values_of(const Graph& graph, const std::vector<graph::ValueId>& ids) {
  std::vector<Value> values;
  values.reserve(ids.size());
  for (const auto id : ids) {
    // Each entry costs one `Graph::value` call, itself a scan of the operations.
    values.push_back(graph.value(id));
  }
  return values;
}

using Name = std::optional<std::string>;
constexpr auto no_name = Name{};
using Values = std::vector<Value>;
using Sequences = std::vector<graph::ValueSequenceId>;

// A graph's operations and the payload of its repeats, as the library holds
// them: the identifiers in them are numbers, and a body's are its own.
void bind_operations(py::module_& module) {
  py::class_<graph::Operation> operation(
      module, "Operation",
      "One operation of a graph: its number `id`, the numbers of its operand values `inputs` and of the values "
      "it defines `results`, and its `kind`; `repr` is its dump, payload included.");
  value_protocol(operation);
  // Exposes the raw numbers: `id` unwraps the operation's number, while `inputs` and `results`
  // stay the library's value numbers, not `Value`s.
  operation.def_property_readonly("id", [](const graph::Operation& o) { return o.id.number; })
      .def_property_readonly("inputs", [](const graph::Operation& o) { return o.inputs; })
      .def_property_readonly("results", [](const graph::Operation& o) { return o.results; })
      .def_property_readonly(
          "kind", [](const graph::Operation& o) { return alternative_name(graph::dump(o.kind)); },
          "The kind's name: \"Gemm\", \"Gelu\", \"LayerNorm\", \"Add\", \"View\", \"Slice\", "
          "\"FlashAttention\" or \"Repeat\".")
      .def_property_readonly(
          "repeat",
          [](const graph::Operation& o) -> std::optional<graph::Repeat> {
            // Only a repeat carries a payload; it is returned as a copy, or None for every other
            // kind.
            const auto* repeat = o.kind.get_if<graph::OperationKind::Repeat>();
            return repeat != nullptr ? std::optional(repeat->repeat) : std::nullopt;
          },
          "The payload of a repeat; None for the other kinds.");

  py::class_<graph::Repeat> repeat(
      module, "Repeat",
      "A body run `count` times: its first `carried_inputs` operands are carried from iteration to iteration, "
      "the next `invariant_inputs` reach every iteration unchanged, and iteration i also receives entry i of "
      "each sequence of `iterated_inputs`.");
  value_protocol(repeat);
  repeat.def_readonly("count", &graph::Repeat::count)
      .def_readonly("carried_inputs", &graph::Repeat::carried_inputs)
      .def_readonly("invariant_inputs", &graph::Repeat::invariant_inputs)
      .def_readonly("iterated_inputs", &graph::Repeat::iterated_inputs, "The numbers of the iterated sequences.")
      .def_readonly("body", &graph::Repeat::body);

  py::class_<graph::Region> region(
      module, "Region",
      "The body of a repeat, numbered apart from the graph: the values its `arguments` receive (carried, "
      "invariant, then one per iterated sequence), its `operations`, the values it `yields` (the next carried "
      "values) and the shape of each of its values.");
  value_protocol(region);
  region.def_readonly("arguments", &graph::Region::arguments)
      .def_readonly("operations", &graph::Region::operations)
      .def_readonly("yields", &graph::Region::yields)
      .def_readonly("value_shapes", &graph::Region::value_shapes);

  py::class_<graph::ValueSequence> sequence(
      module, "ValueSequence",
      "An ordered list of values of one shape, which a repeat iterates: entry i reaches iteration i. It stands "
      "for its `id` wherever a sequence number is taken.");
  value_protocol(sequence);
  sequence.def_readonly("name", &graph::ValueSequence::name)
      .def_readonly("entries", &graph::ValueSequence::entries, "The numbers of its values, in order.")
      .def_property_readonly("id", [](const graph::ValueSequence& s) { return s.id.number; });
}

}  // namespace

// Operations and repeats are bound first, since `Graph`'s properties return them.
void bind_graph(py::module_& module) {
  bind_operations(module);

  py::class_<Value> value_class(module, "Value",
                                "A value of a `Graph`: its number `id`, its `shape`, the `name` it was given (or None) "
                                "and the number of the `operation` that produces it (None for a graph input). Values "
                                "are equal when they are the same value of the same graph.");
  // A `Value` is a snapshot: shape, name and producing operation are filled when it is made, so a
  // later name given to that id does not update Values already handed out.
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
        // Hashes the same two things `__eq__` compares, owner identity and value number, so equal
        // Values hash equally and can key a dict or set; name and shape play no part.
        return std::hash<const GraphIdentity*>{}(v.owner.get()) ^ std::hash<graph::ValueId>{}(v.id);
      });

  // Every builder below returns through `added`, which records the name and wraps the id.
  py::class_<Graph> cls(module, "Graph",
                        "A compute graph under construction. Every call is checked when it is made: a refused "
                        "call raises `GraphError` and leaves the graph as it was. Each call that defines a value "
                        "returns it as a `Value`; `name=` gives it a name, which the plan table shows.");
  cls.def(py::init<>(), "An empty graph.")
      .def(
          "input",
          [](Graph& g, const std::string& name, const graph::TensorShape& shape, bool parameter) {
            // An input's name is passed both to the library and to `names`, so every input is
            // named.
            return added(g, g.graph.input(name, parameter, shape), name);
          },
          py::arg("name"), py::arg("shape"), py::arg("parameter") = false,
          "Registers a graph input of any shape; `parameter` marks weights, scales and biases rather than "
          "activations. The name must not be empty.")
      .def(
          "gemm",
          [](Graph& g, const Value& left, const Value& right, bool transpose_left, bool transpose_right,
             const Name& name) {
            // Both operands are checked for ownership before the library sees them, so a foreign
            // Value raises ValueError rather than referring to some value of this graph.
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
            // The four view parameters go to the library as given; the builder call decides
            // whether the axes and factor fit `x`.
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
            // `scale` arrives as an optional float, so `scale=None` and an omitted scale both
            // choose the inverse square root of the query width.
            const graph::AttentionOptions options{causal, scale ? graph::AttentionScale::fixed(*scale)
                                                                : graph::AttentionScale::inverse_sqrt_query_width()};
            return added(g, g.graph.flash_attention(g.operand(query), g.operand(key), g.operand(value), options), name);
          },
          py::arg("q"), py::arg("k"), py::arg("v"), py::arg("causal") = false, py::arg("scale") = py::none(),
          py::kw_only(), py::arg("name") = no_name,
          "Attention of the query over the keys and values; `scale` multiplies the scores (None: one over the "
          "square root of the query width).")
      .def(
          "set_outputs", [](Graph& g, const Values& outputs) { unwrap(g.graph.set_outputs(operands(g, outputs))); },
          py::arg("outputs"), "Replaces the graph outputs by `outputs`, in order.")
      .def(
          "value_sequence",
          [](Graph& g, const std::string& name, const Values& entries) {
            // Returns the sequence's number rather than a `Value`; entries are ownership-checked
            // and the name is not recorded in `names`.
            return unwrap(g.graph.value_sequence(name, operands(g, entries)));
          },
          py::arg("name"), py::arg("entries"),
          "Groups `entries`, values of one shape, into a new sequence and returns its number. The name must not "
          "be empty.")
      .def(
          "repeat_body",
          [](const Graph& g, const Values& carried, const Values& invariant, Sequences iterated) {
            // Only operands are checked and the library asked for a body graph; this graph is
            // const here and gains nothing, the body coming back as a separate `Graph` with its
            // own identity.
            const auto repeated = repeat_operands(g, carried, invariant, std::move(iterated));
            return with_input_names(unwrap(g.graph.repeat_body(repeated)));
          },
          py::arg("carried") = Values{}, py::arg("invariant") = Values{}, py::arg("iterated") = Sequences{},
          "A fresh graph in which to build the body of a repeat over these operands: its inputs are the body's "
          "arguments (the carried values, the invariant values, then one entry of each iterated sequence), and "
          "its outputs, once set, are the values the body yields. The body's values are values of that graph. "
          "This graph is unchanged.")
      .def(
          "repeat",
          [](Graph& g, std::uint32_t count, const Graph& body, const Values& carried, const Values& invariant,
             Sequences iterated) {
            // Operands are converted against this graph, then the library appends the repeat; if
            // unwrapping raises, nothing below runs and no body names are recorded.
            const auto ids =
                unwrap(g.graph.repeat(count, repeat_operands(g, carried, invariant, std::move(iterated)), body.graph));
            // The appended repeat is the last operation, so its number keys a copy of the body's
            // names; this must follow the append, and a later name given in `body` does not reach
            // this copy.
            g.body_names[g.graph.operations().back().id] = body.names;
            // Returned as Values of this graph, one per result number the library gave.
            return values_of(g, ids);
          },
          py::arg("count"), py::arg("body"), py::arg("carried") = Values{}, py::arg("invariant") = Values{},
          py::arg("iterated") = Sequences{},
          "Appends a repeat that runs `body` (a graph built from `repeat_body` over the same operands) `count` "
          "times and returns its results: the final carried values, in order.")
      .def(
          "value",
          [](const Graph& g, const std::string& name) {
            // A linear search over `names`; duplicates are allowed, so "first" is the first match
            // in the container's iteration order.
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
            // Copies the value numbers out of the library's input records, keeping the library's
            // order.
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
            // `values()` is copied into a vector so `values_of` can take it; each entry then
            // becomes a Value.
            return values_of(g, {g.graph.values().begin(), g.graph.values().end()});
          },
          "Every value, by number.")
      .def_property_readonly(
          "sequences", [](const Graph& g) { return g.graph.sequences(); }, "The value sequences, by number.")
      .def_property_readonly(
          "operations", [](const Graph& g) { return g.graph.operations(); }, "The operations, in append order.")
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
