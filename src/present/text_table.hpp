// Plain-text tables with aligned columns whose widths fit their content, and
// text folded to the width of a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "request/naming.hpp"

namespace vexa_codegen::present {

/// The width the readable output is laid out for when no terminal says
/// otherwise (output to a file or a pipe, the Python module).
inline constexpr std::size_t default_columns = 120;

/// The width of the lines of a readable output, in characters.
struct Columns {
  std::size_t count = default_columns;
};

/// The width of `text` on a terminal, counted in characters (UTF-8 code
/// points): every character of the notation is one column wide.
[[nodiscard]] std::size_t display_width(std::string_view text);

/// `text` cut to at most `columns` characters (a UTF-8 sequence counts as one
/// and is never split).
[[nodiscard]] std::string cut_to_width(std::string text, std::size_t columns);

/// `text` as lines of at most `columns` characters, broken at blanks (the
/// blanks at a break dropped) and inside a word only when it alone is wider;
/// one line, `text` itself, when it fits.
[[nodiscard]] std::vector<std::string> fold_to_width(std::string_view text, std::size_t columns);

/// One line of text (no line feed) folded to `columns`: the first line keeps
/// its indent, the lines after it are indented `hanging` blanks more.
[[nodiscard]] std::string fold_line(std::string_view line, std::size_t columns, std::size_t hanging);

/// Every line of `text` folded as `fold_line` does.
[[nodiscard]] std::string fold_lines(std::string_view text, std::size_t columns, std::size_t hanging);

using request::joined;

/// A table built row by row and written with every column as wide as its
/// widest cell, columns two blanks apart, numbers aligned to the right. A
/// table wider than its lines may be writes the cells of its note columns on
/// lines of their own under their row, and narrows its widest text columns,
/// folding their cells within them over several lines.
class TextTable {
 public:
  enum class Align { Left, Right };
  struct Column {
    std::string heading;
    Align align = Align::Left;
    /// Whether, in a table too wide for its lines, the column's cells are
    /// written under their row (`heading: cell`) instead of in the table.
    bool note = false;
  };

  explicit TextTable(std::vector<Column> columns);

  /// Adds a row; missing cells are empty, extra cells are an error of the caller.
  void add(std::vector<std::string> cells);

  /// The heading line and the rows, each line indented by `indent` blanks and
  /// ending in a line feed, with no blanks at the end of a line. Lines are at
  /// most `columns` characters wide unless the numbers and the narrowest text
  /// columns (their heading, or 10 characters) alone are wider.
  [[nodiscard]] std::string str(std::size_t indent = 0, std::size_t columns = default_columns) const;

 private:
  // The width of the lines for these column widths, with or without the note
  // columns.
  [[nodiscard]] std::size_t line_width(std::size_t indent, const std::vector<std::size_t>& widths, bool notes) const;
  // The width of every column for lines of at most `columns` characters; 0
  // for a column that is not in the lines.
  [[nodiscard]] std::vector<std::size_t> widths(std::size_t indent, std::size_t columns, bool notes) const;

  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vexa_codegen::present
