// The named layouts: the one table of the constructors of `Layout` that make a
// layout from a few numbers (`Layout::row_sharded`, the product grids, the
// attention layouts and the block-major matrix storage), each with its
// parameters, what it makes in one sentence, and the arguments with which it
// could have made a given layout. Every form that names a layout is made from
// this table: the calls of request documents (`row_sharded(8)`), the short
// notation of a layout and the Python module's constructors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexa_codegen/mid/layout.hpp"

namespace vexa_codegen::mid::layout {

/// What one parameter of a named layout takes: a count of at most 16 or 32
/// bits, a flag, or a memory class.
enum class ParameterKind : std::uint8_t { U16, U32, Flag, Memory };

/// One parameter of a named layout.
struct NamedParameter {
  std::string_view name;
  ParameterKind kind = ParameterKind::U16;
};

/// One argument of a named layout: a count, a flag or a memory class.
using NamedArgument = std::variant<std::uint64_t, bool, MemoryClass>;

/// The largest count a parameter of `kind` takes (U16 or U32); 0 for a flag
/// or a memory class.
[[nodiscard]] std::uint64_t count_limit(ParameterKind kind);

/// Whether `argument` is a value `kind` takes (a count in its range, a flag, a
/// memory class).
[[nodiscard]] bool fits(ParameterKind kind, const NamedArgument& argument);

/// One named layout of the table.
struct NamedLayout {
  std::string_view name;                       ///< the constructor's name
  std::string_view summary;                    ///< what it makes, in one sentence
  std::span<const NamedParameter> parameters;  ///< in the constructor's order
  /// The layout, from arguments that fit the parameters one by one.
  Layout (*make)(std::span<const NamedArgument> arguments) = nullptr;
  /// The argument lists, in the order to try them, with which this
  /// constructor could have made `layout` (read off its tilings); none when
  /// the layout is not of its shape.
  std::vector<std::vector<NamedArgument>> (*candidates)(const Layout& layout) = nullptr;

  /// The layout for `arguments`, or nothing when they are not as many as the
  /// parameters or one does not fit its parameter.
  [[nodiscard]] std::optional<Layout> build(std::span<const NamedArgument> arguments) const;
};

/// The table, in a fixed order (the order in which `name_of` tries them).
[[nodiscard]] std::span<const NamedLayout> named_layouts();

/// The named layout called `name`, or null.
[[nodiscard]] const NamedLayout* find_named_layout(std::string_view name);

/// A named layout with its arguments.
struct NamedCall {
  const NamedLayout* layout = nullptr;
  std::vector<NamedArgument> arguments;
};

/// The first named layout of the table, with the first of its candidate
/// arguments, that makes exactly `layout`; nothing when none does.
[[nodiscard]] std::optional<NamedCall> name_of(const Layout& layout);

/// `name(argument, ...)`: counts in decimal, flags `true` or `false`, memory
/// classes by name (`Vexa21Standard`).
[[nodiscard]] std::string call_text(const NamedCall& call);

/// `name(parameter, ...)`, the parameters by name.
[[nodiscard]] std::string signature(const NamedLayout& layout);

}  // namespace vexa_codegen::mid::layout
