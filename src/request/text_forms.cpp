/*
 * Parses the small text forms of layout and operator values into library values. TermReader turns
 * a text into a Term tree: an integer, or a name optionally followed by a parenthesised argument
 * list or a braced field list. Each public parser then matches the tree's shape against its
 * accepted forms and converts the leaves with integer_in, choose, block_major or argument. Parsers
 * whose values are single names skip the reader and match the trimmed text with choose. The first
 * failure ends the parse and is returned as a sentence; reader failures quote the whole text and
 * give the offset.
 */
#include "request/text_forms.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "request/naming.hpp"
#include "vexa_codegen/mid/layout/named.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::request {
namespace {

using layout::AmpOrder;
using layout::Layout;
using layout::MemoryClass;
using vexa_codegen::support::quote;

// Declared ahead so that Term can hold a vector of fields while each Field holds a Term by value.
struct Field;

// One parsed text: an integer, or a name with optional positional arguments
// `Name(a, b)` or record fields `Name { f: a }`.
struct Term {
  // For an integer term only `integer` is set; the name, arguments and fields stay empty.
  bool is_integer = false;
  std::int64_t integer = 0;
  std::string name;
  // Kept apart from `arguments.empty()` so that `Name()` is told apart from a bare `Name`.
  bool has_arguments = false;
  std::vector<Term> arguments;
  bool has_fields = false;
  std::vector<Field> fields;

  // `F16` is bare but `F16()` is not, so a parser that wants a plain name refuses the call form.
  [[nodiscard]] bool bare() const { return !is_integer && !has_arguments && !has_fields; }
};

// One record field of a term: `name: value`.
struct Field {
  std::string name;
  Term value;
};

// Reads the small grammar of dump forms. Nesting is bounded so that no text
// can exhaust the stack.
class TermReader {
 public:
  // The reader keeps only a view, so the caller's text must outlive it.
  explicit TermReader(std::string_view text) : text_(text) {}

  // Only whitespace may follow the term: "F16 x" stops at offset 4 with an unexpected "x".
  std::expected<Term, std::string> read() {
    auto term = read_term(0);
    if (!term) {
      return term;
    }
    skip_blanks();
    if (position_ != text_.size()) {
      return std::unexpected(fault("unexpected " + quote(text_.substr(position_, 1))));
    }
    return term;
  }

 private:
  // Depth 0 is the outer term, so 17 levels of nesting are read and a deeper one fails.
  static constexpr int max_depth = 16;

  // Every reader message quotes the whole text and the offset where reading stopped.
  std::string fault(const std::string& what) const {
    return "cannot read " + quote(text_) + ": " + what + " at offset " + std::to_string(position_);
  }

  void skip_blanks() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_])) != 0) {
      ++position_;
    }
  }

  // Blanks are skipped even when `c` is absent, so whitespace is allowed around every punctuation
  // mark.
  bool take(char c) {
    skip_blanks();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  // A digit may not start a name, so `F8F143` is one name while text starting with a digit is read
  // as an integer.
  static bool name_char(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) != 0 || c == '_' || (!first && std::isdigit(u) != 0);
  }

  // An empty name means end of text or a character that cannot start one, as in `Amp(,)`.
  std::expected<std::string, std::string> read_name() {
    skip_blanks();
    const std::size_t start = position_;
    while (position_ < text_.size() && name_char(text_[position_], position_ == start)) {
      ++position_;
    }
    if (position_ == start) {
      return std::unexpected(fault(position_ == text_.size() ? "unexpected end" : "expected a name"));
    }
    return std::string(text_.substr(start, position_ - start));
  }

  // Called only when the current character is '-' or a digit, so the first index is in range. Only
  // the digit run is taken: in "12ab" the 12 is read and read() then reports the "a". A lone '-'
  // or a value beyond 64 bits fails from_chars, and the offset is reset to where the number began.
  std::expected<Term, std::string> read_integer() {
    const std::size_t start = position_;
    if (text_[position_] == '-') {
      ++position_;
    }
    while (position_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[position_])) != 0) {
      ++position_;
    }
    Term term;
    term.is_integer = true;
    const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + position_, term.integer);
    if (error != std::errc{} || end != text_.data() + position_) {
      position_ = start;
      return std::unexpected(fault("expected a 64-bit integer"));
    }
    return term;
  }

  // The first character picks the form: a sign or digit gives an integer, which takes no suffix;
  // anything else must be a name.
  std::expected<Term, std::string> read_term(int depth) {
    if (depth > max_depth) {
      return std::unexpected(fault("nesting too deep"));
    }
    skip_blanks();
    if (position_ < text_.size() &&
        (text_[position_] == '-' || std::isdigit(static_cast<unsigned char>(text_[position_])) != 0)) {
      return read_integer();
    }
    auto name = read_name();
    if (!name) {
      return std::unexpected(name.error());
    }
    Term term;
    term.name = std::move(*name);
    if (take('(')) {
      term.has_arguments = true;
      // Empty parentheses are allowed, giving a call with zero arguments.
      if (take(')')) {
        return term;
      }
      // A comma must be followed by a term, so `f(1,)` fails.
      do {
        auto argument = read_term(depth + 1);
        if (!argument) {
          return argument;
        }
        term.arguments.push_back(std::move(*argument));
      } while (take(','));
      if (!take(')')) {
        return std::unexpected(fault("expected ',' or ')'"));
      }
    } else if (take('{')) {
      term.has_fields = true;
      // Braces need at least one field, since a name is read first; duplicate field names are not
      // refused here.
      do {
        auto field = read_name();
        if (!field) {
          return std::unexpected(field.error());
        }
        if (!take(':')) {
          return std::unexpected(fault("expected ':'"));
        }
        auto value = read_term(depth + 1);
        if (!value) {
          return value;
        }
        term.fields.emplace_back(std::move(*field), std::move(*value));
      } while (take(','));
      if (!take('}')) {
        return std::unexpected(fault("expected ',' or '}'"));
      }
    }
    return term;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

std::string unknown(std::string_view what, std::string_view text, std::string_view choices) {
  return "unknown " + std::string(what) + " " + quote(text) + "; expected " + std::string(choices);
}

// An integer term within [minimum, maximum].
std::expected<std::int64_t, std::string> integer_in(const Term& term, std::int64_t minimum, std::int64_t maximum,
                                                    std::string_view what) {
  // Both bounds are inclusive; a name and an out-of-range number get the same message.
  if (!term.is_integer || term.integer < minimum || term.integer > maximum) {
    return std::unexpected(std::string(what) + " must be an integer from " + std::to_string(minimum) + " to " +
                           std::to_string(maximum));
  }
  return term.integer;
}

// The value of a bare name from a closed list of (name, value) pairs.
template <class T, std::size_t N>
std::expected<T, std::string> choose(std::string_view text, std::string_view what,
                                     const std::array<std::pair<std::string_view, T>, N>& choices) {
  // Matching is exact and case-sensitive. The list of names is built during the scan, so when
  // nothing matches it holds every name in array order for the message.
  std::string listed;
  for (const auto& [name, value] : choices) {
    if (name == text) {
      return value;
    }
    listed += listed.empty() ? "" : ", ";
    listed += name;
  }
  return std::unexpected(unknown(what, text, "one of: " + listed));
}

// Used by the single-name parsers, which do not go through TermReader, so they too accept
// surrounding blanks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

// Spelled as the enumerators; this order is the order listed in error messages.
constexpr std::array amp_orders{
    std::pair{std::string_view("Left"), AmpOrder::Left},
    std::pair{std::string_view("TransposedLeft"), AmpOrder::TransposedLeft},
    std::pair{std::string_view("TransposedRight"), AmpOrder::TransposedRight},
    std::pair{std::string_view("Output"), AmpOrder::Output},
    std::pair{std::string_view("TransposedOutput"), AmpOrder::TransposedOutput},
};

constexpr std::array memory_classes{
    std::pair{std::string_view("Vexa21Standard"), MemoryClass::Vexa21Standard},
    std::pair{std::string_view("Vexa21Interleaved"), MemoryClass::Vexa21Interleaved},
};

// `Matrix { row_block: R, column_block: C }` or the same with `TransposedMatrix`.
std::expected<layout::BlockMajorOrder, std::string> block_major(const Term& term) {
  const bool transposed = term.name == "TransposedMatrix";
  if ((term.name != "Matrix" && !transposed) || !term.has_fields || term.fields.size() != 2) {
    return std::unexpected(
        std::string("a block-major order is Matrix { row_block: R, column_block: C } or TransposedMatrix { ... }"));
  }
  // -1 marks a field not yet seen; accepted values are never negative, so a repeated field is
  // caught. With exactly two fields and no repeat, both slots are filled after the loop, in either
  // order. A block of 0 is accepted here.
  std::int64_t blocks[2] = {-1, -1};
  for (const auto& [field, value] : term.fields) {
    const int slot = field == "row_block" ? 0 : field == "column_block" ? 1 : -1;
    if (slot < 0 || blocks[slot] >= 0) {
      return std::unexpected("unexpected field " + quote(field) + " in a block-major order");
    }
    const auto block = integer_in(value, 0, std::numeric_limits<std::uint16_t>::max(), field);
    if (!block) {
      return std::unexpected(block.error());
    }
    blocks[slot] = *block;
  }
  // Both values were checked against the 16-bit range, so the casts keep them.
  const auto row = static_cast<std::uint16_t>(blocks[0]);
  const auto column = static_cast<std::uint16_t>(blocks[1]);
  return transposed ? layout::BlockMajorOrder::transposed_matrix(row, column)
                    : layout::BlockMajorOrder::matrix(row, column);
}

// --- Named layouts ---------------------------------------------------------

// The argument `term` gives parameter `index` of `named`.
std::expected<layout::NamedArgument, std::string> argument(const layout::NamedLayout& named, std::size_t index,
                                                           const Term& term) {
  // `index` must be below the parameter count; parse_layout_call checks the count before calling.
  const layout::NamedParameter& parameter = named.parameters[index];
  // The message gives the 1-based position, the parameter name and the constructor name.
  const std::string what =
      "argument " + std::to_string(index + 1) + " (" + std::string(parameter.name) + ") of " + std::string(named.name);
  switch (parameter.kind) {
    case layout::ParameterKind::U16:
    case layout::ParameterKind::U32: {
      // The upper bound comes from count_limit for the parameter's kind; the value is widened to
      // 64 bits.
      const auto value = integer_in(term, 0, static_cast<std::int64_t>(layout::count_limit(parameter.kind)), what);
      if (!value) {
        return std::unexpected(value.error());
      }
      return layout::NamedArgument{static_cast<std::uint64_t>(*value)};
    }
    case layout::ParameterKind::Flag:
      // Only bare `true` or `false`; `true()` or an integer is refused.
      if (term.bare() && (term.name == "true" || term.name == "false")) {
        return layout::NamedArgument{term.name == "true"};
      }
      return std::unexpected(what + " must be true or false");
    case layout::ParameterKind::Memory: {
      // A memory class argument must be a bare name; an unknown name gets choose's message listing
      // both classes.
      if (!term.bare()) {
        return std::unexpected(what + " must be Vexa21Standard or Vexa21Interleaved");
      }
      const auto value = choose(term.name, "memory class", memory_classes);
      if (!value) {
        return std::unexpected(value.error());
      }
      return layout::NamedArgument{*value};
    }
  }
  // Reached only for a parameter kind outside the cases above.
  return std::unexpected(what + " has an unknown kind");
}

}  // namespace

// F16 and F32 must be bare. F8F143 needs exactly one field, named scale_exponent, in the signed
// 8-bit range -128 to 127: `F8F143 { scale_exponent: -4 }` is read, 200 is refused with the range
// message, and any other shape falls to the general list.
std::expected<layout::Precision, std::string> parse_precision(std::string_view text) {
  constexpr std::string_view choices = "F16, F32 or F8F143 { scale_exponent: N }";
  const auto term = TermReader(text).read();
  if (!term) {
    return std::unexpected(term.error());
  }
  if (term->bare() && term->name == "F16") {
    return layout::Precision::f16();
  }
  if (term->bare() && term->name == "F32") {
    return layout::Precision::f32();
  }
  if (term->name == "F8F143" && term->has_fields && term->fields.size() == 1 &&
      term->fields.front().name == "scale_exponent") {
    const auto exponent = integer_in(term->fields.front().value, std::numeric_limits<std::int8_t>::min(),
                                     std::numeric_limits<std::int8_t>::max(), "scale_exponent");
    if (!exponent) {
      return std::unexpected(exponent.error());
    }
    return layout::Precision::f8f143(static_cast<std::int8_t>(*exponent));
  }
  return std::unexpected(unknown("precision", text, choices));
}

std::expected<layout::ElementOrder, std::string> parse_element_order(std::string_view text) {
  constexpr std::string_view choices =
      "RowMajor, Amp(Left), Amp(TransposedLeft), Amp(TransposedRight), Amp(Output), Amp(TransposedOutput), "
      "BlockMajor(Matrix { row_block: R, column_block: C }) or BlockMajor(TransposedMatrix { ... })";
  const auto term = TermReader(text).read();
  if (!term) {
    return std::unexpected(term.error());
  }
  if (term->bare() && term->name == "RowMajor") {
    return layout::ElementOrder::row_major();
  }
  // The argument must be bare: `Amp(Left(1))` falls through to the general element order message,
  // while an unknown bare name gets choose's list of AMP orders.
  if (term->name == "Amp" && term->has_arguments && term->arguments.size() == 1 && term->arguments[0].bare()) {
    const auto order = choose(term->arguments[0].name, "AMP order", amp_orders);
    if (!order) {
      return std::unexpected(order.error());
    }
    return layout::ElementOrder::amp(*order);
  }
  // block_major's message replaces the general one, since it names the expected record form.
  if (term->name == "BlockMajor" && term->has_arguments && term->arguments.size() == 1) {
    const auto order = block_major(term->arguments[0]);
    if (!order) {
      return std::unexpected(order.error());
    }
    return layout::ElementOrder::block_major(*order);
  }
  return std::unexpected(unknown("element order", text, choices));
}

std::expected<layout::TensorAxis, std::string> parse_axis(std::string_view text) {
  constexpr std::string_view choices = "Leading(i), Trailing(i) or Flattened";
  const auto term = TermReader(text).read();
  if (!term) {
    return std::unexpected(term.error());
  }
  if (term->bare() && term->name == "Flattened") {
    return layout::TensorAxis::flattened();
  }
  // Leading and Trailing share one index check, 0 to 65535; the name picks the constructor.
  if ((term->name == "Leading" || term->name == "Trailing") && term->has_arguments && term->arguments.size() == 1) {
    const auto index = integer_in(term->arguments[0], 0, std::numeric_limits<std::uint16_t>::max(), "an axis index");
    if (!index) {
      return std::unexpected(index.error());
    }
    const auto value = static_cast<std::uint16_t>(*index);
    return term->name == "Leading" ? layout::TensorAxis::leading(value) : layout::TensorAxis::trailing(value);
  }
  return std::unexpected(unknown("axis", text, choices));
}

std::expected<layout::MemoryClass, std::string> parse_memory_class(std::string_view text) {
  return choose(trimmed(text), "memory class", memory_classes);
}

std::expected<layout::AxisPadding, std::string> parse_padding(std::string_view text) {
  return choose(trimmed(text), "padding",
                std::array{std::pair{std::string_view("Exact"), layout::AxisPadding::Exact},
                           std::pair{std::string_view("Padded"), layout::AxisPadding::Padded}});
}

std::expected<operators::AccumulationPrecision, std::string> parse_accumulation(std::string_view text) {
  return choose(trimmed(text), "accumulation precision",
                std::array{std::pair{std::string_view("F16"), operators::AccumulationPrecision::F16},
                           std::pair{std::string_view("F32"), operators::AccumulationPrecision::F32}});
}

std::expected<operators::GemmOrientation, std::string> parse_orientation(std::string_view text) {
  return choose(trimmed(text), "orientation",
                std::array{std::pair{std::string_view("Normal"), operators::GemmOrientation::Normal},
                           std::pair{std::string_view("Swapped"), operators::GemmOrientation::Swapped}});
}

std::expected<operators::LocalOperandStaging, std::string> parse_local_staging(std::string_view text) {
  return choose(trimmed(text), "local operand staging",
                std::array{std::pair{std::string_view("Direct"), operators::LocalOperandStaging::Direct},
                           std::pair{std::string_view("MatchRemote"), operators::LocalOperandStaging::MatchRemote}});
}

std::expected<operators::ReductionStaging, std::string> parse_reduction_staging(std::string_view text) {
  constexpr std::string_view choices = "Complete, Streamed or Batched(N)";
  const auto term = TermReader(text).read();
  if (!term) {
    return std::unexpected(term.error());
  }
  if (term->bare() && term->name == "Complete") {
    return operators::ReductionStaging::complete();
  }
  if (term->bare() && term->name == "Streamed") {
    return operators::ReductionStaging::streamed();
  }
  // Only `Batched` with one argument reaches the count check; other shapes get the general list.
  if (term->name == "Batched" && term->has_arguments && term->arguments.size() == 1) {
    // Partials are combined `count` at a time, so a count of zero means nothing.
    const auto count = integer_in(term->arguments[0], 1, std::numeric_limits<std::uint16_t>::max(), "the batch count");
    if (!count) {
      return std::unexpected(count.error());
    }
    return operators::ReductionStaging::batched(static_cast<std::uint16_t>(*count));
  }
  return std::unexpected(unknown("reduction staging", text, choices));
}

std::expected<layout::Layout, std::string> parse_layout_call(std::string_view text) {
  const auto term = TermReader(text).read();
  if (!term) {
    return std::unexpected(term.error());
  }
  // An integer has no name to look up, so it is treated as an unknown constructor and the whole
  // text is quoted.
  const layout::NamedLayout* named = term->is_integer ? nullptr : layout::find_named_layout(term->name);
  if (named == nullptr) {
    std::vector<std::string> names;
    for (const layout::NamedLayout& known : layout::named_layouts()) {
      names.emplace_back(known.name);
    }
    return std::unexpected(
        unknown("layout constructor", term->is_integer ? text : term->name, "one of: " + joined(names, ", ")));
  }
  // Parentheses are required, so a constructor written bare, with braces or with the wrong number
  // of arguments is refused with its signature.
  if (!term->has_arguments || term->arguments.size() != named->parameters.size()) {
    return std::unexpected(std::string(named->name) + " takes " + std::to_string(named->parameters.size()) +
                           " argument" + (named->parameters.size() == 1 ? "" : "s") + ": " + layout::signature(*named));
  }
  std::vector<layout::NamedArgument> arguments;
  // Arguments are converted in order and the first bad one ends the parse.
  for (std::size_t i = 0; i < term->arguments.size(); ++i) {
    auto value = argument(*named, i, term->arguments[i]);
    if (!value) {
      return std::unexpected(value.error());
    }
    arguments.push_back(*value);
  }
  return named->make(arguments);
}

}  // namespace vexa_codegen::request
