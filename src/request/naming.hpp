// How the human-facing outputs of vexa-plan name the parts of a graph: a
// value by the name its request gave it, an operation by the name of its
// result and by the word its request kind is written with ("gemm",
// "layer_norm"), and every name made safe for where it is shown.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vexa_codegen/graph/builder.hpp"

namespace vexa_codegen::request {

namespace graph = vexa_codegen::graph;

/// The names a person gave a graph's values, looked up by value and by
/// operation. A value without a name is shown by its number (`#12`). The
/// graph and the names must outlive the naming.
class Naming {
 public:
  Naming(const graph::ComputeGraph& graph, const std::map<graph::ValueId, std::string>& names);

  /// The value's name, or `#` and its number.
  [[nodiscard]] std::string value(graph::ValueId id) const;
  /// The name of the operation's (first) result, or `#` and the operation's
  /// number when it has no result.
  [[nodiscard]] std::string operation(graph::OperationId id) const;
  /// The kind of the operation as a request writes it (`gemm`, `flash_attention`),
  /// or `operation` for an identifier the graph does not hold.
  [[nodiscard]] std::string kind(graph::OperationId id) const;
  /// The operation with identifier `id`, or null.
  [[nodiscard]] const graph::Operation* find(graph::OperationId id) const;

  [[nodiscard]] const graph::ComputeGraph& graph() const noexcept { return *graph_; }
  /// The names given, by value.
  [[nodiscard]] const std::map<graph::ValueId, std::string>& names() const noexcept { return *names_; }

 private:
  const graph::ComputeGraph* graph_;
  const std::map<graph::ValueId, std::string>* names_;
  std::map<graph::OperationId, std::size_t> operations_;  ///< index in the graph's operation list
};

/// The word a request writes an operation kind with: `gemm`, `gelu`,
/// `layer_norm`, `add`, `view`, `slice`, `flash_attention` or `repeat`.
[[nodiscard]] std::string kind_word(const graph::OperationKind& kind);

/// `text` for a terminal: control characters (below 0x20, and 0x7F) written as
/// `\n`, `\t`, `\r`, `\e` or `\xHH`, and a backslash doubled; everything else,
/// including UTF-8, as it is.
[[nodiscard]] std::string terminal_text(std::string_view text);

/// `text` for HTML element content and quoted attribute values: `&`, `<`,
/// `>`, `"` and `'` written as character references.
[[nodiscard]] std::string html_text(std::string_view text);

/// `parts` with `separator` between each two.
[[nodiscard]] std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace vexa_codegen::request
