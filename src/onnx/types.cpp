/*
 * Turns the ONNX importer's results into text. `message` renders each alternative of an
 * `ImportError` variant as a sentence, and the `dump` overloads render the imported graph, host
 * nodes, model and unmapped nodes field by field through `support::RecordDump`. An `Unmapped`
 * error lists every node with its input shapes and reason, then appends `supported_text`, so the
 * user sees both what failed and what the importer maps. `dump(ImportError)` reuses `message`, so
 * the dump and the user message always agree.
 */
#include <type_traits>
#include "onnx/text.hpp"

#include "onnx/loaded.hpp"
#include "vexa_codegen/onnx/import.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::onnx {
namespace {

using detail::format;
using support::quote;

// Shared by the Unmapped and Builder messages so that a node reads the same in both: its name
// passed through `quote`, then its op type in parentheses.
std::string node_words(const std::string& name, const std::string& op_type) {
  return format("node {} ({})", quote(name), op_type);
}

}  // namespace

// A fixed prose list of the ONNX forms that are mapped, appended after the list of unmapped nodes.
std::string supported_text() {
  return "Mapped are: MatMul and Gemm (alpha 1, beta 1) with a bias Add; LayerNormalization and its written-out form "
         "(ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div, Mul, Add) over the last axis; GELU (Gelu, and its Erf "
         "and Tanh formulas); Add; attention (MatMul of the head-split query and transposed key, an optional "
         "constant scale and causal mask, Softmax over the last axis, MatMul with the value, the head merge); Split, "
         "Slice and the Gather of a packed projection; a Reshape or Flatten that moves one factor between two axes; "
         "Identity, Dropout and Cast between floats (nothing); nodes that compute only constants (folded).";
}

std::string message(const ImportError& error) {
  // Each branch is chosen at compile time by the alternative's decayed type. The final
  // `static_assert` makes any alternative without its own branch, other than `Empty`, a compile
  // error, so a new `ImportError` alternative cannot go unhandled.
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, ImportError::Unreadable>) {
          return format("cannot read {}: {}", alternative.path, alternative.text);
        } else if constexpr (std::is_same_v<Alternative, ImportError::NotOnnx>) {
          return "not an ONNX model: " + alternative.text;
        } else if constexpr (std::is_same_v<Alternative, ImportError::UnsupportedOpset>) {
          // `first_opset` and `last_opset` bound the range reported to the user.
          return format("the model's opset {} is not supported; supported are {} to {}", alternative.opset, first_opset,
                        last_opset);
        } else if constexpr (std::is_same_v<Alternative, ImportError::Invalid>) {
          return "the ONNX checker refuses the model: " + alternative.text;
        } else if constexpr (std::is_same_v<Alternative, ImportError::ExternalData>) {
          return format("tensor {} keeps its data in {}, which {}", quote(alternative.tensor),
                        quote(alternative.location), alternative.text);
        } else if constexpr (std::is_same_v<Alternative, ImportError::Dimension>) {
          // A symbolic dimension needs a concrete extent from the user; the message names the
          // input, the dimension's symbol and its axis.
          return format("input {} has the symbolic dimension {} (axis {}); give its extent", quote(alternative.input),
                        quote(alternative.dimension), alternative.axis);
        } else if constexpr (std::is_same_v<Alternative, ImportError::Shape>) {
          return format("tensor {} ({}): {}", quote(alternative.tensor), alternative.where, alternative.text);
        } else if constexpr (std::is_same_v<Alternative, ImportError::Unmapped>) {
          // The count picks the verb form: one node gives `1 node has`, three give `3 nodes have`.
          std::string text = format("{} node{} no mapping to the accelerator's operations:", alternative.nodes.size(),
                                    alternative.nodes.size() == 1 ? " has" : "s have");
          for (const UnmappedNode& node : alternative.nodes) {
            std::string shapes;
            for (const auto& shape : node.input_shapes) {
              // Shapes are joined with commas and no separator before the first; a node with no
              // inputs prints `none`.
              shapes += (shapes.empty() ? "" : ", ") + detail::shape_text(shape);
            }
            text += format("\n  {}, inputs {}: {}", node_words(node.name, node.op_type),
                           shapes.empty() ? "none" : shapes, node.reason);
          }
          return text + "\n" + supported_text();
        } else if constexpr (std::is_same_v<Alternative, ImportError::Builder>) {
          // A builder failure carries a graph-level error, rendered by `graph::message` after the
          // node's words.
          return format("{}: {}", node_words(alternative.node, alternative.op_type), graph::message(alternative.error));
        } else {
          static_assert(std::is_same_v<Alternative, ImportError::Empty>);
          return "the model has no node the accelerator runs";
        }
      },
      error.value);
}

std::string dump(const ImportedGraph& imported) {
  // Each field is written under its member's name, in declaration order.
  return support::RecordDump("ImportedGraph")
      .field("graph", imported.graph)
      .field("names", imported.names)
      .field("nodes", imported.nodes)
      .str();
}

std::string dump(const HostNode& node) {
  return support::RecordDump("HostNode")
      .field("name", node.name)
      .field("op_type", node.op_type)
      .field("inputs", node.inputs)
      .field("outputs", node.outputs)
      .field("reason", node.reason)
      .str();
}

std::string dump(const ImportedModel& model) {
  return support::RecordDump("ImportedModel")
      .field("regions", model.regions)
      .field("host_nodes", model.host_nodes)
      .field("precision", model.precision)
      .field("dims", model.dims)
      .field("opset", model.opset)
      .str();
}

std::string dump(const UnmappedNode& node) {
  return support::RecordDump("UnmappedNode")
      .field("name", node.name)
      .field("op_type", node.op_type)
      .field("input_shapes", node.input_shapes)
      .field("reason", node.reason)
      .str();
}

// An error is dumped as its user message, quoted inside `ImportError(...)`, not field by field, so
// the dump changes whenever a message's wording does.
std::string dump(const ImportError& error) { return "ImportError(" + support::quote(message(error)) + ")"; }

}  // namespace vexa_codegen::onnx
