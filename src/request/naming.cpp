/*
 * Turns ids of a graph into the words used in messages, and escapes text for a terminal or for
 * HTML. Naming keeps pointers to the graph and to the name map, which must outlive it, and indexes
 * the operations by id once so that find is a map lookup. A value reads as its name, an operation
 * as the name of its first result, and anything unknown as # and its number. The escape helpers
 * and joined work on plain text alone.
 */
#include "request/naming.hpp"

#include <array>
#include <variant>

namespace vexa_codegen::request {

Naming::Naming(const graph::ComputeGraph& graph, const std::map<graph::ValueId, std::string>& names)
    : graph_(&graph), names_(&names) {
  const auto& operations = graph.operations();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // The index holds positions in the operation list, so that list must stay unchanged while the
    // Naming is used; for a repeated id, emplace keeps the first position.
    operations_.emplace(operations[i].id, i);
  }
}

std::string Naming::value(graph::ValueId id) const {
  const auto found = names_->find(id);
  // An unnamed value numbered 7 reads as #7.
  return found != names_->end() ? found->second : "#" + std::to_string(id.number);
}

const graph::Operation* Naming::find(graph::OperationId id) const {
  const auto found = operations_.find(id);
  return found != operations_.end() ? &graph_->operations()[found->second] : nullptr;
}

std::string Naming::operation(graph::OperationId id) const {
  const graph::Operation* operation = find(id);
  // An operation that is unknown or has no results reads as its own id number, e.g. #4.
  if (operation == nullptr || operation->results.empty()) {
    return "#" + std::to_string(id.number);
  }
  return value(operation->results.front());
}

std::string Naming::kind(graph::OperationId id) const {
  const graph::Operation* operation = find(id);
  return operation != nullptr ? kind_word(operation->kind) : std::string("operation");
}

std::string kind_word(const graph::OperationKind& kind) {
  // In the order of the kind's alternatives.
  static constexpr std::array<std::string_view, 8> words{"gemm", "gelu",  "layer_norm",      "add",
                                                         "view", "slice", "flash_attention", "repeat"};
  // The static_assert ties the count of words to the count of alternatives, so adding a kind
  // without a word stops the build.
  static_assert(words.size() == std::variant_size_v<decltype(kind.value)>);
  return std::string(words[kind.value.index()]);
}

std::string terminal_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        shown += "\\\\";
        break;
      case '\n':
        shown += "\\n";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\x1b':
        shown += "\\e";
        break;
      default:
        // Other control bytes and DEL become \x and two lowercase hex digits, e.g. byte 1 becomes
        // \x01. Bytes from 0x80 up pass unchanged, so UTF-8 text stays intact.
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr std::string_view digits = "0123456789abcdef";
          shown += "\\x";
          shown += digits[byte >> 4];
          shown += digits[byte & 0xf];
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

std::string html_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Both quote characters are escaped, so the result can stand inside an attribute quoted either
    // way.
    switch (c) {
      case '&':
        shown += "&amp;";
        break;
      case '<':
        shown += "&lt;";
        break;
      case '>':
        shown += "&gt;";
        break;
      case '"':
        shown += "&quot;";
        break;
      case '\'':
        shown += "&#39;";
        break;
      default:
        shown += c;
    }
  }
  return shown;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first; no parts give an empty string.
    text += i == 0 ? std::string_view() : separator;
    text += parts[i];
  }
  return text;
}

}  // namespace vexa_codegen::request
