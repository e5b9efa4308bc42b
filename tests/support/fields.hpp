// Checks that every field of a key type takes part in its comparison, its hash
// and its dump.
//
// A key type names its fields in three places: the struct, its `std::hash`
// specialisation and its `dump`. A test lists one change per field of a
// record, in declaration order: the field's name and a callable that alters
// that field of a copy. `expect_fields_reach_hash_and_dump` then checks, for
// every change, that the changed value compares unequal to the base, hashes
// differently and dumps differently (the dump found by argument-dependent
// lookup, as `support::dump_value` finds it). It also checks that each change
// altered its own field and no other, so that a change cannot stand in for a
// field it does not touch and the labels in the failure messages are true.
//
// The list cannot fall behind the struct unnoticed: the helper binds the
// record with a structured binding of exactly as many names as changes were
// given. A field added to the struct (or taken from it) makes that binding,
// and so the test, fail to compile, with a message that names the struct and
// its new number of fields. Structured bindings reach records whose
// fields are all public members of one class (and pairs), which every plain
// value of the library is; classes with private members are out of reach.
//
// A record may also be checked through a key that holds it: the payload of an
// alternative of a tagged variant (`wrapped_in<Key>`), or a part of a key whose
// hash lists the part's fields itself. The second argument then makes the key
// from the record, and the comparison, hash and dump checked are the key's.
#pragma once

#include <cstddef>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::testing {

/// One change of a field-by-field check: `apply` alters the field named
/// `field`, and only that field, of the copy it is given. `hashed` is false
/// only for a field that the key's hash leaves out on purpose; the check then
/// requires the hash to stay the same instead.
template <class Record>
struct FieldChange {
  std::string_view field;
  std::function<void(Record&)> apply;
  bool hashed = true;
};

/// Makes the key `Key{record}`: the tagged variant holding a payload.
template <class Key>
inline constexpr auto wrapped_in = [](const auto& record) { return Key{record}; };

namespace detail {

inline constexpr std::size_t most_fields = 12;

// The fields of `record` as a tuple of references, bound with exactly `Count`
// names: for a record with another number of fields this does not compile.
template <std::size_t Count, class Record>
auto tie_fields(const Record& record) {
  static_assert(Count >= 1 && Count <= most_fields, "give one change per field (at most most_fields)");
#define VEXA_CODEGEN_TIE_FIELDS(count, ...) \
  if constexpr (Count == (count)) {         \
    const auto& [__VA_ARGS__] = record;     \
    return std::tie(__VA_ARGS__);           \
  } else
  VEXA_CODEGEN_TIE_FIELDS(1, a)
  VEXA_CODEGEN_TIE_FIELDS(2, a, b)
  VEXA_CODEGEN_TIE_FIELDS(3, a, b, c)
  VEXA_CODEGEN_TIE_FIELDS(4, a, b, c, d)
  VEXA_CODEGEN_TIE_FIELDS(5, a, b, c, d, e)
  VEXA_CODEGEN_TIE_FIELDS(6, a, b, c, d, e, f)
  VEXA_CODEGEN_TIE_FIELDS(7, a, b, c, d, e, f, g)
  VEXA_CODEGEN_TIE_FIELDS(8, a, b, c, d, e, f, g, h)
  VEXA_CODEGEN_TIE_FIELDS(9, a, b, c, d, e, f, g, h, i)
  VEXA_CODEGEN_TIE_FIELDS(10, a, b, c, d, e, f, g, h, i, j)
  VEXA_CODEGEN_TIE_FIELDS(11, a, b, c, d, e, f, g, h, i, j, k)
  VEXA_CODEGEN_TIE_FIELDS(12, a, b, c, d, e, f, g, h, i, j, k, l) {
    return std::tuple<>{};
  }
#undef VEXA_CODEGEN_TIE_FIELDS
}

// The positions (in declaration order) at which two field tuples differ.
template <class Fields, std::size_t... Index>
std::string differing_fields(const Fields& left, const Fields& right, std::index_sequence<Index...>) {
  std::string positions;
  (
      [&] {
        if (!(std::get<Index>(left) == std::get<Index>(right))) {
          positions += (positions.empty() ? "" : ", ") + std::to_string(Index);
        }
      }(),
      ...);
  return positions;
}

}  // namespace detail

/// Checks every change of `changes` (one per field of `Record`, in declaration
/// order) against the key `wrap(base)`: the change alters its own field only,
/// and the key it makes differs from the base key in `==`, in `std::hash`
/// (unless the change is marked unhashed) and in its dump. Failures name the
/// field and the line of the call.
template <class Record, class Wrap, std::size_t Count>
void expect_fields_reach_hash_and_dump(const Record& base, Wrap wrap, const FieldChange<Record> (&changes)[Count],
                                       std::source_location where = std::source_location::current()) {
  using Key = std::remove_cvref_t<std::invoke_result_t<Wrap&, const Record&>>;
  const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "field changes listed here");
  const auto base_fields = detail::tie_fields<Count>(base);
  const Key base_key = wrap(base);
  const std::size_t base_hash = std::hash<Key>{}(base_key);
  const std::string base_dump = support::dump_value(base_key);

  for (std::size_t index = 0; index < Count; ++index) {
    const FieldChange<Record>& change = changes[index];
    Record changed = base;
    change.apply(changed);
    const std::string altered = detail::differing_fields(base_fields, detail::tie_fields<Count>(changed),
                                                         std::make_index_sequence<Count>{});
    EXPECT_EQ(altered, std::to_string(index))
        << "the change of `" << change.field << "` must alter field " << index
        << " (declaration order) and no other; it altered [" << altered << "]";

    const Key changed_key = wrap(changed);
    EXPECT_FALSE(changed_key == base_key) << "`" << change.field << "` does not take part in equality";
    const std::size_t changed_hash = std::hash<Key>{}(changed_key);
    if (change.hashed) {
      EXPECT_NE(changed_hash, base_hash) << "`" << change.field << "` is missing from the hash";
    } else {
      EXPECT_EQ(changed_hash, base_hash) << "`" << change.field << "` is to be left out of the hash";
    }
    EXPECT_NE(support::dump_value(changed_key), base_dump) << "`" << change.field << "` is missing from the dump";
  }
}

/// As above for a record that is its own key.
template <class Record, std::size_t Count>
void expect_fields_reach_hash_and_dump(const Record& base, const FieldChange<Record> (&changes)[Count],
                                       std::source_location where = std::source_location::current()) {
  expect_fields_reach_hash_and_dump(base, std::identity{}, changes, where);
}

}  // namespace vexa_codegen::testing
