// The library's one parallel map: a call per index, spread over worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vexa_codegen::support {

/// Calls `body(i)` once for every `i` in [0, `count`), on up to `threads`
/// threads (0: as many as the machine has), the calling thread among them,
/// and returns when every call has returned. Calls for different indices may
/// run at once and in any order, so `body` must be safe to call concurrently
/// with distinct indices; whatever one call writes for its index is visible to
/// the caller afterwards. `body` must not throw.
///
/// The threads come from oneTBB's work-stealing pool; a build configured with
/// `VEXA_CODEGEN_PARALLEL_STD_THREADS` starts plain `std::thread`s instead, so
/// that ThreadSanitizer, which cannot see the synchronisation inside the
/// uninstrumented oneTBB library, sees every hand-over between threads.
void parallel_for_each_index(std::uint16_t threads, std::size_t count, const std::function<void(std::size_t)>& body);

/// The number of threads `parallel_for_each_index` runs on at most when given
/// `threads`: `threads` itself, or for 0 the machine's (at least 1).
[[nodiscard]] std::size_t thread_count(std::uint16_t threads);

}  // namespace vexa_codegen::support
