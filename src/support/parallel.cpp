#include "vexa_codegen/support/parallel.hpp"

#include <algorithm>

#ifdef VEXA_CODEGEN_PARALLEL_STD_THREADS
#include <atomic>
#include <thread>
#include <vector>
#else
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <mutex>
#endif

namespace vexa_codegen::support {

#ifdef VEXA_CODEGEN_PARALLEL_STD_THREADS

std::size_t thread_count(std::uint16_t threads) {
  return threads == 0 ? std::max(1U, std::thread::hardware_concurrency()) : threads;
}

void parallel_for_each_index(std::uint16_t threads, std::size_t count, const std::function<void(std::size_t)>& body) {
  const std::size_t workers = std::min(thread_count(threads), count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      body(i);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < workers; ++t) {
      helpers.emplace_back(work);
    }
    work();
  }  // joins the helpers
}

#else

std::size_t thread_count(std::uint16_t threads) {
  return threads == 0 ? static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())) : threads;
}

namespace {

// The arena of each thread count, made on first use and kept for the life of
// the process (the table is never destroyed, so that no arena outlives
// oneTBB's own teardown): making an arena for every call costs more than many
// small maps.
tbb::task_arena& arena_for(std::uint16_t threads) {
  static std::mutex mutex;
  static auto* const arenas = new std::map<std::uint16_t, tbb::task_arena>();
  const std::scoped_lock lock(mutex);
  return arenas->try_emplace(threads, threads == 0 ? tbb::task_arena::automatic : static_cast<int>(threads))
      .first->second;
}

}  // namespace

void parallel_for_each_index(std::uint16_t threads, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count <= 1 || thread_count(threads) == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
    }
    return;
  }
  arena_for(threads).execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        body(i);
      }
    });
  });
}

#endif

}  // namespace vexa_codegen::support
