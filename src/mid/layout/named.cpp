/*
 * Holds a table of eleven named layout constructors, each pairing a positional parameter list with
 * a builder lambda and a function that proposes argument lists from an existing Layout. Going
 * forward, build checks the argument count and each argument's kind and range with fits, then
 * calls the lambda. find_named_layout looks up an entry by name. Going backward, name_of walks the
 * table in order and tries each entry's candidates, keeping the first whose rebuilt layout equals
 * the input, so the order of table entries and of candidates decides which name wins. call_text
 * and signature render a call or a parameter list as text.
 */
#include "vexa_codegen/mid/layout/named.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vexa_codegen::mid::layout {
namespace {

using Arguments = std::span<const NamedArgument>;
using Candidates = std::vector<std::vector<NamedArgument>>;
using P = ParameterKind;

// The table's lambdas call these after build has checked the alternative and the range, so
// std::get does not throw and the casts drop no bits.
std::uint16_t u16(const NamedArgument& argument) {
  return static_cast<std::uint16_t>(std::get<std::uint64_t>(argument));
}
std::uint32_t u32(const NamedArgument& argument) {
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(argument));
}
bool flag(const NamedArgument& argument) { return std::get<bool>(argument); }
MemoryClass memory(const NamedArgument& argument) { return std::get<MemoryClass>(argument); }

// The grid constructors share one parameter list each.
constexpr std::array<NamedParameter, 1> row_sharded_parameters{{{"tiles", P::U16}}};
// Argument i is bound to parameter i, so the order of names here fixes which a[i] each lambda
// passes on. Both attention entries share this list.
constexpr std::array<NamedParameter, 2> attention_parameters{
    {{"batch_partitions", P::U16}, {"sequence_partitions", P::U16}}};
// Shared by the two non-transposed grids; transposed_grid below differs only in taking
// column_partitions before row_partitions.
constexpr std::array<NamedParameter, 5> output_grid{{{"block", P::U32},
                                                     {"tiles", P::U16},
                                                     {"row_partitions", P::U16},
                                                     {"column_partitions", P::U16},
                                                     {"column_major", P::Flag}}};
constexpr std::array<NamedParameter, 5> transposed_grid{{{"block", P::U32},
                                                         {"tiles", P::U16},
                                                         {"column_partitions", P::U16},
                                                         {"row_partitions", P::U16},
                                                         {"column_major", P::Flag}}};
// The replication count sits between the two partition counts, and the last slot is
// column_partitions.
constexpr std::array<NamedParameter, 5> parallel_grid{{{"block", P::U32},
                                                       {"tiles", P::U16},
                                                       {"row_partitions", P::U16},
                                                       {"replication", P::U16},
                                                       {"column_partitions", P::U16}}};
constexpr std::array<NamedParameter, 6> matrix_storage{{{"row_block", P::U16},
                                                        {"column_panel", P::U32},
                                                        {"column_partitions", P::U16},
                                                        {"row_partitions", P::U16},
                                                        {"replication", P::U16},
                                                        {"memory_class", P::Memory}}};

// What a layout's tilings say, for the candidate arguments: the tile count,
// the replication, and the first two axis tilings when there are two.
struct Reading {
  std::uint64_t tiles;
  std::uint64_t replication;
  // The two pointers are set together, so the candidate functions test only first for null before
  // reading second.
  const AxisTiling* first = nullptr;
  const AxisTiling* second = nullptr;
};

Reading read(const Layout& layout) {
  const auto& axes = layout.tiling.axes;
  Reading reading{layout.tiling.tile_count, layout.tiling.replication};
  // A tiling with fewer than two axes leaves both pointers null, and every candidate function
  // except row_sharded's then proposes nothing.
  if (axes.size() >= 2) {
    reading.first = &axes[0];
    reading.second = &axes[1];
  }
  return reading;
}

// Always exactly one candidate; build rejects it later if the tile count exceeds 65535.
Candidates row_sharded_candidates(const Layout& layout) { return {{read(layout).tiles}}; }

// Axis 0's parts fill batch_partitions and axis 1's fill sequence_partitions; for parts 2 and 4
// the candidate is (2, 4).
Candidates attention_key_candidates(const Layout& layout) {
  const Reading r = read(layout);
  if (r.first == nullptr) {
    return {};
  }
  return {{std::uint64_t{r.first->parts}, std::uint64_t{r.second->parts}}};
}

// The reverse of the key order: for the same parts 2 and 4 the candidate is (4, 2).
Candidates attention_output_candidates(const Layout& layout) {
  const Reading r = read(layout);
  if (r.first == nullptr) {
    return {};
  }
  return {{std::uint64_t{r.second->parts}, std::uint64_t{r.first->parts}}};
}

// A product result: a plain row split first, then a row x column grid with
// either tile order.
Candidates output_grid_candidates(const Layout& layout) {
  const Reading r = read(layout);
  if (r.first == nullptr) {
    return {};
  }
  // The block comes from axis 0's panel, except in the plain row split, which always uses 64.
  const std::uint64_t block = r.first->panel;
  // The plain split: row partitions from axis 0, one column partition, row-major. With axis 0 at 4
  // parts and panel 128, axis 1 at 2 parts, and 8 tiles, the candidates are (64, 8, 4, 1, false),
  // (128, 8, 2, 4, false) and (128, 8, 2, 4, true). name_of discards any candidate that does not
  // rebuild the same layout.
  Candidates candidates{{std::uint64_t{64}, r.tiles, std::uint64_t{r.first->parts}, std::uint64_t{1}, false}};
  for (const bool column_major : {false, true}) {
    candidates.push_back({block, r.tiles, std::uint64_t{r.second->parts}, std::uint64_t{r.first->parts}, column_major});
  }
  return candidates;
}

// Proposes only the two grid orders, with no plain split. Axis 1's parts go to column_partitions
// and axis 0's to row_partitions, matching transposed_grid's positions.
Candidates transposed_grid_candidates(const Layout& layout) {
  const Reading r = read(layout);
  if (r.first == nullptr) {
    return {};
  }
  Candidates candidates;
  for (const bool column_major : {false, true}) {
    candidates.push_back({std::uint64_t{r.first->panel}, r.tiles, std::uint64_t{r.second->parts},
                          std::uint64_t{r.first->parts}, column_major});
  }
  return candidates;
}

// Proposes one candidate: axis 1's parts as row_partitions, the tiling's replication, and axis 0's
// parts as column_partitions.
Candidates parallel_grid_candidates(const Layout& layout) {
  const Reading r = read(layout);
  if (r.first == nullptr) {
    return {};
  }
  return {{std::uint64_t{r.first->panel}, r.tiles, std::uint64_t{r.second->parts}, r.replication,
           std::uint64_t{r.first->parts}}};
}

Candidates matrix_storage_candidates(const Layout& layout) {
  const Reading r = read(layout);
  // row_block exists only on a block-major order, so any other order yields no candidate.
  const auto* blocks = layout.order.as_block_major();
  if (r.first == nullptr || blocks == nullptr) {
    return {};
  }
  // Positions follow matrix_storage: axis 0 supplies the panel and column_partitions, axis 1
  // supplies row_partitions, and the memory class is copied from the layout.
  return {{std::uint64_t{blocks->row_block()}, std::uint64_t{r.first->panel}, std::uint64_t{r.first->parts},
           std::uint64_t{r.second->parts}, r.replication, layout.memory_class}};
}

// Each entry holds a name, a description, parameters, a builder and a candidate function. Several
// entries share a candidate function and differ only in the order their builder sets. name_of's
// equality test tells them apart, and the first entry whose build matches wins.
constexpr std::array<NamedLayout, 11> table{{
    {"row_sharded", "Rows (the second-last axis) dealt out to `tiles` tiles; row-major, standard memory.",
     row_sharded_parameters, [](Arguments a) { return Layout::row_sharded(u16(a[0])); }, row_sharded_candidates},
    {"attention_key",
     "Attention keys: batch x sequence shards, 64-row sequence panels and 16-element columns; order "
     "Amp(TransposedRight).",
     attention_parameters, [](Arguments a) { return Layout::attention_key(u16(a[0]), u16(a[1])); },
     attention_key_candidates},
    {"attention_output", "Attention output: sequence x batch shards with 16-element columns; row-major.",
     attention_parameters, [](Arguments a) { return Layout::attention_output(u16(a[0]), u16(a[1])); },
     attention_output_candidates},
    {"amp_output_grid",
     "A product result over a row x column grid of tiles, columns padded to `block`; order Amp(Output), interleaved "
     "memory.",
     output_grid,
     [](Arguments a) { return Layout::amp_output_grid(u32(a[0]), u16(a[1]), u16(a[2]), u16(a[3]), flag(a[4])); },
     output_grid_candidates},
    {"amp_left_result_grid", "As `amp_output_grid` with order Amp(Left).", output_grid,
     [](Arguments a) { return Layout::amp_left_result_grid(u32(a[0]), u16(a[1]), u16(a[2]), u16(a[3]), flag(a[4])); },
     output_grid_candidates},
    {"amp_transposed_output_grid",
     "The transposed product result: rows padded to `block`; order Amp(TransposedOutput), interleaved memory.",
     transposed_grid,
     [](Arguments a) {
       return Layout::amp_transposed_output_grid(u32(a[0]), u16(a[1]), u16(a[2]), u16(a[3]), flag(a[4]));
     },
     transposed_grid_candidates},
    {"amp_transposed_left_result_grid", "As `amp_transposed_output_grid` with order Amp(TransposedLeft).",
     transposed_grid,
     [](Arguments a) {
       return Layout::amp_transposed_left_result_grid(u32(a[0]), u16(a[1]), u16(a[2]), u16(a[3]), flag(a[4]));
     },
     transposed_grid_candidates},
    {"amp_left_parallel_grid",
     "A replicated left operand: columns padded to `block`; order Amp(Left), standard memory.", parallel_grid,
     [](Arguments a) { return Layout::amp_left_parallel_grid(u32(a[0]), u16(a[1]), u16(a[2]), u16(a[3]), u16(a[4])); },
     parallel_grid_candidates},
    {"amp_transposed_left_parallel_grid",
     "As `amp_left_parallel_grid` with order Amp(TransposedLeft) and the two axes exchanged.", parallel_grid,
     [](Arguments a) {
       return Layout::amp_transposed_left_parallel_grid(u32(a[0]), u16(a[1]), u16(a[2]), u16(a[3]), u16(a[4]));
     },
     parallel_grid_candidates},
    {"block_major_matrix_storage", "Block-major matrix storage with blocks of `row_block` x 16.", matrix_storage,
     [](Arguments a) {
       return Layout::block_major_matrix_storage(u16(a[0]), u32(a[1]), u16(a[2]), u16(a[3]), u16(a[4]), memory(a[5]));
     },
     matrix_storage_candidates},
    {"transposed_block_major_matrix_storage",
     "As `block_major_matrix_storage` for the transposed matrix, axes exchanged.", matrix_storage,
     [](Arguments a) {
       return Layout::transposed_block_major_matrix_storage(u16(a[0]), u32(a[1]), u16(a[2]), u16(a[3]), u16(a[4]),
                                                            memory(a[5]));
     },
     matrix_storage_candidates},
}};

}  // namespace

// Flag and Memory fall through to 0. fits never compares those kinds against the limit.
std::uint64_t count_limit(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::U16:
      return std::numeric_limits<std::uint16_t>::max();
    case ParameterKind::U32:
      return std::numeric_limits<std::uint32_t>::max();
    case ParameterKind::Flag:
    case ParameterKind::Memory:
      break;
  }
  return 0;
}

// A numeric kind takes only the uint64 alternative within its limit: 70000 fails U16 but passes
// U32. A bool is never read as a number, and a number is never read as a flag.
bool fits(ParameterKind kind, const NamedArgument& argument) {
  switch (kind) {
    case ParameterKind::U16:
    case ParameterKind::U32:
      return std::holds_alternative<std::uint64_t>(argument) && std::get<std::uint64_t>(argument) <= count_limit(kind);
    case ParameterKind::Flag:
      return std::holds_alternative<bool>(argument);
    case ParameterKind::Memory:
      return std::holds_alternative<MemoryClass>(argument);
  }
  // Reached only when kind is not one of the four enumerators.
  return false;
}

// Rejects a wrong count before looking at kinds, so make always receives exactly parameters.size()
// arguments, each of the expected kind and range.
std::optional<Layout> NamedLayout::build(std::span<const NamedArgument> arguments) const {
  if (arguments.size() != parameters.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!fits(parameters[i].kind, arguments[i])) {
      return std::nullopt;
    }
  }
  return make(arguments);
}

// The table is a namespace-scope array, so the span stays valid for the whole program.
std::span<const NamedLayout> named_layouts() { return table; }

const NamedLayout* find_named_layout(std::string_view name) {
  // Linear search by name over the table's eleven distinct names; an unknown name yields null.
  const auto* found = std::ranges::find(table, name, &NamedLayout::name);
  return found == table.end() ? nullptr : found;
}

// The temporary candidate vector lives for the whole inner loop, so moving an element out of it on
// a match is fine. A failed build yields an empty optional, which compares unequal to any layout.
std::optional<NamedCall> name_of(const Layout& layout) {
  for (const NamedLayout& named : table) {
    for (std::vector<NamedArgument>& arguments : named.candidates(layout)) {
      if (named.build(arguments) == layout) {
        return NamedCall{&named, std::move(arguments)};
      }
    }
  }
  return std::nullopt;
}

// Counts print in decimal, flags as true or false, and memory classes through dump, giving text
// such as "row_sharded(4)".
std::string call_text(const NamedCall& call) {
  std::string text = std::string(call.layout->name) + "(";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    text += i == 0 ? "" : ", ";
    const NamedArgument& argument = call.arguments[i];
    if (const auto* count = std::get_if<std::uint64_t>(&argument)) {
      text += std::to_string(*count);
    } else if (const auto* set = std::get_if<bool>(&argument)) {
      text += *set ? "true" : "false";
    } else {
      text += dump(std::get<MemoryClass>(argument));
    }
  }
  return text + ")";
}

// Lists parameter names only, such as "row_sharded(tiles)".
std::string signature(const NamedLayout& layout) {
  std::string text = std::string(layout.name) + "(";
  for (std::size_t i = 0; i < layout.parameters.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::string(layout.parameters[i].name);
  }
  return text + ")";
}

}  // namespace vexa_codegen::mid::layout
