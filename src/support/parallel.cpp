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
#endif

namespace vexa_codegen::support {

#ifdef VEXA_CODEGEN_PARALLEL_STD_THREADS

std::size_t thread_count(std::uint16_t threads) {
  return threads == 0 ? std::max(1U, std::thread::hardware_concurrency()) : threads;
}

void parallel_for_each_index(std::uint16_t threads, std::size_t count, const std::function<void(std::size_t)>& body) {
  const std::size_t workers = std::min(thread_count(threads), count);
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

void parallel_for_each_index(std::uint16_t threads, std::size_t count, const std::function<void(std::size_t)>& body) {
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        body(i);
      }
    });
  });
}

#endif

}  // namespace vexa_codegen::support
