// The ONNX importer: compute graphs from the ONNX files frameworks export.
//
// A file is parsed, checked and shape-inferred with the ONNX library, its
// symbolic dimensions are set from the caller's values, computations of
// constants (the shape arithmetic exporters write around reshapes) are folded,
// and the node patterns exporters write for the operations the accelerator
// runs (matrix products with their bias, layer norm, GELU, residual adds,
// attention with its head split and merge, packed projections split into
// query, key and value, reshapes that move a factor between two axes) become
// the graph's operations. Nodes that only forward a value (`Identity`,
// `Dropout` in inference, `Cast` between float precisions) become nothing.
//
// Every value keeps the name of the ONNX tensor it stands for (a pattern's
// result is named after the tensor its last node writes; an initializer used
// by an operation becomes a parameter input of its own name), and every
// operation records the ONNX nodes it was matched from.
//
// A node no pattern maps is refused with every such node listed, unless the
// caller asks for a partition: then the model is cut into the regions that
// map, between which the unmapped nodes run on the host.
//
// This module is its own library target (`vexa_codegen::onnx`), so that
// programs that do not import ONNX files do not link the ONNX library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/graph/types.hpp"
#include "vexa_codegen/mid/layout.hpp"

namespace vexa_codegen::onnx {

/// The opsets of the default domain the importer reads.
inline constexpr std::int64_t first_opset = 13;
inline constexpr std::int64_t last_opset = 20;

/// What the caller decides for an import. `dims` gives every symbolic
/// dimension of the model's inputs its extent; `precision` is the precision
/// every input and weight is planned in (a float model's own precision is not
/// kept: the accelerator computes in the precision asked for); `partition`
/// leaves nodes no pattern maps to the host instead of refusing the model.
struct ImportOptions {
  std::map<std::string, std::uint32_t, std::less<>> dims;
  mid::layout::Precision precision = mid::layout::Precision::f16();
  bool partition = false;
};

/// The graph of one region of a model, with the ONNX names of its values and
/// the ONNX nodes behind each operation. Every value of `graph` has an entry
/// in `names`, and the names are unique; `nodes` lists, per operation, the
/// names of the nodes it was matched from in file order.
struct ImportedGraph {
  graph::ComputeGraph graph;
  std::map<graph::ValueId, std::string> names;
  std::map<graph::OperationId, std::vector<std::string>> nodes;

  friend bool operator==(const ImportedGraph&, const ImportedGraph&) = default;
};

/// A node left to the host by a partition: its name, op type, the tensors it
/// reads and writes (names), and why no pattern maps it.
struct HostNode {
  std::string name;
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string reason;

  friend bool operator==(const HostNode&, const HostNode&) = default;
};

/// What an import gives: the regions (exactly one unless partitioned; in
/// execution order), the nodes left to the host (file order; empty unless
/// partitioned), the precision, the symbolic dimensions set (those of the
/// options the model has) and the model's opset.
struct ImportedModel {
  std::vector<ImportedGraph> regions;
  std::vector<HostNode> host_nodes;
  mid::layout::Precision precision;
  std::map<std::string, std::uint32_t, std::less<>> dims;
  std::int64_t opset = 0;

  friend bool operator==(const ImportedModel&, const ImportedModel&) = default;
};

/// A node that no pattern maps: its name, op type, the shapes of its inputs
/// (empty for an input without a known shape) and why.
struct UnmappedNode {
  std::string name;
  std::string op_type;
  std::vector<std::vector<std::int64_t>> input_shapes;
  std::string reason;

  friend bool operator==(const UnmappedNode&, const UnmappedNode&) = default;
};

/// Why a file could not be imported. `message` gives the display text; every
/// alternative that concerns one node names it and its op type.
struct ImportError {
  /// "cannot read {path}: {text}"
  struct Unreadable {
    std::string path;
    std::string text;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  /// "not an ONNX model: {text}" (not a model at all, or truncated)
  struct NotOnnx {
    std::string text;
    friend bool operator==(const NotOnnx&, const NotOnnx&) = default;
  };
  /// "the model's opset {opset} is not supported; supported are 13 to 20"
  /// (no import of the default domain counts as opset 0)
  struct UnsupportedOpset {
    std::int64_t opset = 0;
    friend bool operator==(const UnsupportedOpset&, const UnsupportedOpset&) = default;
  };
  /// "the ONNX checker refuses the model: {text}" (also for the shape
  /// inference's refusals, which name the node)
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  /// "tensor {tensor} keeps its data in {location}, which {text}"
  struct ExternalData {
    std::string tensor;
    std::string location;
    std::string text;
    friend bool operator==(const ExternalData&, const ExternalData&) = default;
  };
  /// "input {input} has the symbolic dimension {dimension} (axis {axis}); give
  /// its extent". (A dimension given that the model does not have is left
  /// alone, so one set of dimensions serves several models.)
  struct Dimension {
    std::string input;
    std::string dimension;
    std::size_t axis = 0;
    friend bool operator==(const Dimension&, const Dimension&) = default;
  };
  /// "tensor {tensor} ({where}): {text}" — a shape the graph cannot hold (an
  /// extent unknown, negative or beyond 32 bits) or an element type that is
  /// not a float where an operation computes.
  struct Shape {
    std::string tensor;
    std::string where;
    std::string text;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  /// "{count} nodes have no mapping to the accelerator's operations:" and one
  /// line per node, then what is supported.
  struct Unmapped {
    std::vector<UnmappedNode> nodes;
    friend bool operator==(const Unmapped&, const Unmapped&) = default;
  };
  /// "node {node} ({op_type}): {error}" — the graph builder refused what a
  /// pattern made of it.
  struct Builder {
    std::string node;
    std::string op_type;
    graph::GraphError error;
    friend bool operator==(const Builder&, const Builder&) = default;
  };
  /// "the model has no node the accelerator runs" (a partition that leaves
  /// every node to the host, or a model without nodes)
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };

  std::variant<Unreadable, NotOnnx, UnsupportedOpset, Invalid, ExternalData, Dimension, Shape, Unmapped, Builder, Empty>
      value;

  friend bool operator==(const ImportError&, const ImportError&) = default;
};

/// The display text of `error`.
[[nodiscard]] std::string message(const ImportError& error);

/// The op types the importer maps, in words, as the error about unmapped
/// nodes ends.
[[nodiscard]] std::string supported_text();

/// Imports the model in `path`. External data is read relative to the file's
/// folder, and only from below it.
[[nodiscard]] std::expected<ImportedModel, ImportError> import_file(const std::filesystem::path& path,
                                                                    const ImportOptions& options);

/// Imports the model serialised in `bytes`; external data is looked for below
/// `folder` (none is allowed when `folder` is empty).
[[nodiscard]] std::expected<ImportedModel, ImportError> import_bytes(std::span<const std::byte> bytes,
                                                                     const ImportOptions& options,
                                                                     const std::filesystem::path& folder = {});

[[nodiscard]] std::string dump(const ImportedGraph& imported);
[[nodiscard]] std::string dump(const HostNode& node);
[[nodiscard]] std::string dump(const ImportedModel& model);
[[nodiscard]] std::string dump(const UnmappedNode& node);
[[nodiscard]] std::string dump(const ImportError& error);

}  // namespace vexa_codegen::onnx
