// The one stop for broken internal invariants.
//
// Conditions that ordinary input cannot reach (an index a builder never
// produces, a map entry an earlier check guarantees) end the program here with
// a fixed message and the place of the check; everything a caller can cause
// is a returned error instead.
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

namespace vexa_codegen::support {

/// Prints `message` and the place of the failed check to standard error and
/// aborts the process.
[[noreturn]] void invariant_failed(std::string_view message,
                                   std::source_location location = std::source_location::current()) noexcept;

/// Stops the process with "index out of bounds: the len is `length` but the
/// index is `index`".
[[noreturn]] void index_out_of_bounds(std::size_t length, std::size_t index,
                                      std::source_location location = std::source_location::current()) noexcept;

/// `items[index]` of a random-access container whose callers guarantee the
/// index, stopping the process when it is out of range.
template <class Container>
[[nodiscard]] decltype(auto) checked_at(Container& items, std::size_t index,
                                        std::source_location location = std::source_location::current()) {
  if (index >= items.size()) {
    index_out_of_bounds(items.size(), index, location);
  }
  return items[index];
}

/// The value of `key` in a map whose callers guarantee the entry, stopping the
/// process with "no entry found for key" when it is missing.
template <class Map, class Key>
[[nodiscard]] decltype(auto) checked_value(Map& map, const Key& key,
                                           std::source_location location = std::source_location::current()) {
  const auto found = map.find(key);
  if (found == map.end()) {
    invariant_failed("no entry found for key", location);
  }
  return (found->second);
}

}  // namespace vexa_codegen::support
