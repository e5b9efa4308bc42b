#include "vexa_codegen/support/parallel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace vexa_codegen::support {
namespace {

class ParallelMapThreads : public ::testing::TestWithParam<std::tuple<std::uint16_t, std::size_t>> {};

// Every index is visited exactly once, whatever the thread and index counts,
// and what each call wrote is there when the map returns.
TEST_P(ParallelMapThreads, CallsTheBodyOnceForEveryIndex) {
  const auto [threads, count] = GetParam();
  std::vector<std::atomic<int>> calls(count);
  std::vector<std::size_t> written(count, 0);
  parallel_for_each_index(threads, count, [&](std::size_t i) {
    calls[i].fetch_add(1);
    written[i] = i * i;
  });
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(calls[i].load(), 1) << "index " << i;
    EXPECT_EQ(written[i], i * i) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelMapThreads,
                         ::testing::Combine(::testing::Values(std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2},
                                                              std::uint16_t{7}),
                                            ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{3},
                                                              std::size_t{1000})));

// A map may run inside another one's body, as plan enumeration inside the
// search's trial of plans does.
TEST(ParallelMapThreads, NestedMapsVisitEveryPair) {
  constexpr std::size_t outer = 6;
  constexpr std::size_t inner = 50;
  std::vector<std::atomic<int>> calls(outer * inner);
  parallel_for_each_index(2, outer, [&](std::size_t i) {
    parallel_for_each_index(2, inner, [&](std::size_t j) { calls[i * inner + j].fetch_add(1); });
  });
  for (const auto& call : calls) {
    EXPECT_EQ(call.load(), 1);
  }
}

TEST(ParallelMapThreads, ThreadCountIsTheRequestOrTheMachines) {
  EXPECT_EQ(thread_count(3), 3U);
  EXPECT_GE(thread_count(0), 1U);
}

}  // namespace
}  // namespace vexa_codegen::support
