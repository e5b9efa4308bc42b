// Plain-text tables with aligned columns whose widths fit their content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "request/naming.hpp"

namespace vexa_codegen::present {

/// The width of `text` on a terminal, counted in characters (UTF-8 code
/// points): every character of the notation is one column wide.
[[nodiscard]] std::size_t display_width(std::string_view text);

/// `text` cut to at most `columns` characters (a UTF-8 sequence counts as one
/// and is never split).
[[nodiscard]] std::string cut_to_width(std::string text, std::size_t columns);

using request::joined;

/// A table built row by row and written with every column as wide as its
/// widest cell, columns two blanks apart, numbers aligned to the right.
class TextTable {
 public:
  enum class Align { Left, Right };
  struct Column {
    std::string heading;
    Align align = Align::Left;
  };

  explicit TextTable(std::vector<Column> columns);

  /// Adds a row; missing cells are empty, extra cells are an error of the caller.
  void add(std::vector<std::string> cells);

  /// The heading line and the rows, each line indented by `indent` blanks and
  /// ending in a line feed, with no blanks at the end of a line.
  [[nodiscard]] std::string str(std::size_t indent = 0) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vexa_codegen::present
