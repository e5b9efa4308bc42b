/*
 * Prints a failed invariant's message to stderr with the file, line and function of the check,
 * flushes, and aborts. index_out_of_bounds first builds its message; length 3 and index 5 give
 * "the len is 3 but the index is 5".
 */
#include "vexa_codegen/support/invariant.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexa_codegen::support {

void invariant_failed(std::string_view message, std::source_location location) noexcept {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fprintf(stderr, "\n  (invariant checked at %s:%u in %s)\n", location.file_name(),
               static_cast<unsigned>(location.line()), location.function_name());
  std::fflush(stderr);
  std::abort();
}

void index_out_of_bounds(std::size_t length, std::size_t index, std::source_location location) noexcept {
  invariant_failed(
      "index out of bounds: the len is " + std::to_string(length) + " but the index is " + std::to_string(index),
      location);
}

}  // namespace vexa_codegen::support
