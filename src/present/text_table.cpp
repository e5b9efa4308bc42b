#include "present/text_table.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::present {

namespace {

// Whether `byte` starts a character: it is not a UTF-8 continuation byte.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// The byte offset of character `characters` of `text`, or its size.
std::size_t offset_of(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_character(text[i]) && seen++ == characters) {
      return i;
    }
  }
  return text.size();
}

// The narrowest a folded column gets: its heading, and never below this.
constexpr std::size_t narrowest_fold = 10;

}  // namespace

std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, starts_character));
}

std::string cut_to_width(std::string text, std::size_t columns) {
  text.resize(offset_of(text, columns));
  return text;
}

namespace {

// `text` split into its first line of at most `columns` characters and the
// rest: broken at the last blank that fits, or, for a word longer than the
// line, inside it; the blanks at the break belong to neither part.
std::pair<std::string_view, std::string_view> split_at_width(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) {
    return {text, {}};
  }
  const std::size_t limit = offset_of(text, std::max<std::size_t>(columns, 1));
  const std::size_t blank = text.substr(0, limit + 1).rfind(' ');
  const std::size_t end = blank == std::string_view::npos || blank == 0 ? limit : blank;
  std::string_view line = text.substr(0, end);
  line.remove_suffix(line.size() - (line.find_last_not_of(' ') + 1));
  std::string_view rest = text.substr(end);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return {line, rest};
}

}  // namespace

std::vector<std::string> fold_to_width(std::string_view text, std::size_t columns) {
  std::vector<std::string> lines;
  do {
    const auto [line, rest] = split_at_width(text, columns);
    lines.emplace_back(line);
    text = rest;
  } while (!text.empty());
  return lines;
}

std::string fold_line(std::string_view line, std::size_t columns, std::size_t hanging) {
  const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
  const std::size_t continuation = indent + hanging;
  std::string text(line.substr(0, indent));
  std::string_view rest = line.substr(indent);
  std::size_t room = columns > indent ? columns - indent : 1;
  for (;;) {
    const auto [piece, remainder] = split_at_width(rest, room);
    text += piece;
    if (remainder.empty()) {
      return text;
    }
    text += '\n' + std::string(continuation, ' ');
    rest = remainder;
    room = columns > continuation ? columns - continuation : 1;
  }
}

std::string fold_lines(std::string_view text, std::size_t columns, std::size_t hanging) {
  std::string folded;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    folded += fold_line(text.substr(0, end), columns, hanging);
    if (end < text.size()) {
      folded += '\n';
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return folded;
}

TextTable::TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

void TextTable::add(std::vector<std::string> cells) {
  if (cells.size() > columns_.size()) {
    vexa_codegen::support::invariant_failed("a table row with more cells than columns");
  }
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
}

std::size_t TextTable::line_width(std::size_t indent, const std::vector<std::size_t>& widths, bool notes) const {
  const auto shown = static_cast<std::size_t>(
      std::ranges::count_if(columns_, [&](const Column& column) { return !(notes && column.note); }));
  const std::size_t gaps = shown == 0 ? 0 : 2 * (shown - 1);
  return indent + gaps + std::accumulate(widths.begin(), widths.end(), std::size_t{0});
}

std::vector<std::size_t> TextTable::widths(std::size_t indent, std::size_t columns, bool notes) const {
  std::vector<std::size_t> widths;
  for (const Column& column : columns_) {
    widths.push_back(notes && column.note ? 0 : display_width(column.heading));
  }
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!(notes && columns_[i].note)) {
        widths[i] = std::max(widths[i], display_width(row[i]));
      }
    }
  }
  // Narrow the widest text column, a character at a time, until the lines
  // fit: first no column below its longest word, so that cells break between
  // words only; then, if that is not enough, down to the narrowest a column
  // gets.
  std::size_t total = line_width(indent, widths, notes);
  std::vector<std::size_t> narrowest(columns_.size());
  std::vector<std::size_t> longest_word(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    narrowest[i] = std::min(widths[i], std::max(display_width(columns_[i].heading), narrowest_fold));
    longest_word[i] = narrowest[i];
    for (const auto& row : rows_) {
      std::size_t word = 0;  // characters of the word read so far
      for (const char byte : row[i]) {
        word = byte == ' ' ? 0 : word + (starts_character(byte) ? 1 : 0);
        longest_word[i] = std::max(longest_word[i], std::min(word, widths[i]));
      }
    }
  }
  for (const std::vector<std::size_t>* floors : {&longest_word, &narrowest}) {
    while (total > columns) {
      std::size_t widest = columns_.size();
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].align == Align::Left && !(notes && columns_[i].note) && widths[i] > (*floors)[i] &&
            (widest == columns_.size() || widths[i] > widths[widest])) {
          widest = i;
        }
      }
      if (widest == columns_.size()) {
        break;
      }
      --widths[widest];
      --total;
    }
  }
  return widths;
}

std::string TextTable::str(std::size_t indent, std::size_t columns) const {
  // Notes only when the table is too wide with every column in it.
  const std::vector<std::size_t> natural = this->widths(indent, std::numeric_limits<std::size_t>::max(), false);
  const bool notes = line_width(indent, natural, false) > columns &&
                     std::ranges::any_of(columns_, [](const Column& column) { return column.note; });
  const std::vector<std::size_t> widths = this->widths(indent, columns, notes);
  const auto in_lines = [&](std::size_t i) { return !(notes && columns_[i].note); };
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text(indent, ' ');
    bool first = true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!in_lines(i)) {
        continue;
      }
      const std::string& cell = cells[i];
      const std::string padding(widths[i] - std::min(widths[i], display_width(cell)), ' ');
      text += first ? "" : "  ";
      first = false;
      text += columns_[i].align == Align::Right ? padding + cell : cell + padding;
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text + '\n';
  };
  // A row whose cells are wider than their columns takes several lines, each
  // cell folded within its column.
  const auto row_lines = [&](const std::vector<std::string>& row, bool with_notes) {
    std::vector<std::vector<std::string>> pieces;
    std::size_t height = 1;
    for (std::size_t i = 0; i < row.size(); ++i) {
      pieces.push_back(!in_lines(i) || display_width(row[i]) <= widths[i]
                           ? std::vector<std::string>{in_lines(i) ? row[i] : ""}
                           : fold_to_width(row[i], widths[i]));
      height = std::max(height, pieces.back().size());
    }
    std::string text;
    for (std::size_t k = 0; k < height; ++k) {
      std::vector<std::string> cells;
      for (const auto& cell : pieces) {
        cells.push_back(k < cell.size() ? cell[k] : std::string());
      }
      text += line(cells);
    }
    // The notes under the row, where the second column starts.
    const std::size_t note_indent = indent + (widths.empty() ? 0 : widths.front() + 2);
    for (std::size_t i = 0; with_notes && i < row.size(); ++i) {
      if (!in_lines(i) && !row[i].empty()) {
        const std::string note = std::string(note_indent, ' ') + columns_[i].heading + ": " + row[i];
        text += fold_line(note, columns, 2) + '\n';
      }
    }
    return text;
  };
  std::vector<std::string> headings;
  for (const Column& column : columns_) {
    headings.push_back(column.heading);
  }
  std::string text = row_lines(headings, false);
  for (const auto& row : rows_) {
    text += row_lines(row, true);
  }
  return text;
}

}  // namespace vexa_codegen::present
