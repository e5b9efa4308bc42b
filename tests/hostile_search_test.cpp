// Legal requests at the edges of what the search accepts, each of which once
// made it crash, stop or run for a very long time, or whose edge behaviour the
// search promises: they must finish with the answer promised.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "examples/demonstration.hpp"
#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/mid/catalogue.hpp"
#include "vexa_codegen/mid/optimistic/conversion.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/mid/pipeline.hpp"

namespace vexa_codegen::mid::optimistic {
namespace {

using graph::TensorShape;
using graph::ValueId;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;
using SearchResult = std::expected<SearchReport, SearchError>;

constexpr std::uint16_t max_tiles = std::numeric_limits<std::uint16_t>::max();

// The demonstration's limits, wide enough that no request below meets them
// unless it says so.
constexpr SearchLimits limits = examples::demonstration_limits;

template <class T, class E>
T ok(std::expected<T, E> result) {
  EXPECT_TRUE(result.has_value());
  return std::move(result).value();
}

// The columns (the last axis) dealt out to `tiles` tiles.
Layout column_sharded(std::uint16_t tiles) {
  Layout layout = Layout::row_sharded(tiles);
  layout.tiling.axes.front().axis = layout::TensorAxis::trailing(1);
  return layout;
}

// The whole tensor on each of `tiles` tiles.
Layout everywhere(std::uint16_t tiles) {
  return Layout{.order = layout::ElementOrder::row_major(),
                .tiling = layout::TensorTiling{.axes = {}, .tile_count = tiles, .replication = tiles},
                .memory_class = layout::MemoryClass::Vexa21Standard};
}

// ---------------------------------------------------------------------------
// Conversion paths over 65535 tiles

struct WideConversionCase {
  std::string name;
  TensorShape shape;
  Layout target;
  Assumptions assumptions;
};

class WideConversions : public ::testing::TestWithParam<WideConversionCase> {};

// Gathering a row split on every one of 65535 tiles and transposing rows into
// columns over them both hung while the redistribution was priced. The gather
// is priced from its measured traffic; the transposition, too large to
// measure, is priced optimistically on the assumption of a missing cost model.
TEST_P(WideConversions, RedistributionOverEveryTileIsPriced) {
  const WideConversionCase& c = GetParam();
  SearchLimits one_step = limits;
  one_step.max_conversion_steps = 1;
  const TensorType source{c.shape, {Precision::f8f143(0), Layout::row_sharded(max_tiles)}};
  const TensorType target{c.shape, {Precision::f8f143(0), c.target}};
  const auto paths = conversion::enumerate_conversions(source, target, max_tiles, one_step);
  ASSERT_TRUE(paths.has_value()) << message(paths.error());
  ASSERT_EQ(paths->size(), 1U);
  const conversion::ConversionPath& path = paths->front();
  ASSERT_EQ(path.transforms.size(), 1U);
  EXPECT_EQ(path.transforms.front().kind, TransformKind::Redistribute);
  EXPECT_EQ(path.assumptions, c.assumptions);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, WideConversions,
    ::testing::Values(WideConversionCase{"Gather", TensorShape{{max_tiles, 4}}, everywhere(max_tiles), {}},
                      WideConversionCase{"Transposition", TensorShape{{max_tiles, max_tiles}},
                                         column_sharded(max_tiles), {Assumption::missing_cost_model()}}),
    [](const ::testing::TestParamInfo<WideConversionCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Whole searches

// GELU of a [2^31, 2] F16 tensor on 65535 tiles (131 KiB a tile): converting
// it into the flattened layout offered to element-wise operations listed two
// billion fragments and ended the program with std::bad_alloc.
TEST(HostileSearch, TwoBillionRowsOnEveryTileArePlanned) {
  graph::ComputeGraph graph;
  const ValueId x = ok(graph.input("x", false, TensorShape{{1U << 31, 2}}));
  const ValueId y = ok(graph.gelu(x));
  const PipelineConfig config = PipelineConfig::make(max_tiles).with_automatic_input(x, Precision::f16());
  const SearchResult result =
      search::plan_graph(graph, config, {{y, TensorFormat{Precision::f16(), Layout::row_sharded(max_tiles)}}}, limits);
  ASSERT_TRUE(result.has_value()) << dump(result.error());
  EXPECT_FALSE(result->candidates.empty());
}

// The catalogue is the caller's to edit. A product whose weights are stored
// block-major with a zero row block stopped the program while plan
// enumeration spread the weights over their own tiles. Such an entry offers
// no variant of its own storage, and the search plans with the rest.
TEST(HostileSearch, CatalogueEntryWithZeroRowBlockIsPlannedAround) {
  graph::ComputeGraph graph;
  const ValueId x = ok(graph.input("x", false, TensorShape{{1, 8, 128}}));
  const ValueId w = ok(graph.parameter("w", {128, 128}));
  const ValueId y = ok(graph.gemm(x, w));
  PipelineConfig config =
      PipelineConfig::make(8).with_automatic_input(x, Precision::f16()).with_automatic_input(w, Precision::f16());
  std::size_t edited = 0;
  for (catalogue::OperatorCandidate& candidate : config.operator_candidates) {
    auto* concrete = std::get_if<catalogue::OperatorCandidate::Concrete>(&candidate.value);
    if (concrete == nullptr) {
      continue;
    }
    for (auto& operand : concrete->candidate.plan.storage.operands) {
      if (const auto* blocks = operand.format.layout.order.as_block_major(); blocks != nullptr) {
        operand.format.layout.order = layout::ElementOrder::block_major(
            layout::BlockMajorOrder::matrix(0, blocks->column_block()));
        ++edited;
      }
    }
  }
  ASSERT_GT(edited, 0U);
  const SearchResult result =
      search::plan_graph(graph, config, {{y, TensorFormat{Precision::f16(), Layout::row_sharded(8)}}}, limits);
  ASSERT_TRUE(result.has_value()) << dump(result.error());
  EXPECT_FALSE(result->candidates.empty());
}

// A chain of `length` GELUs of x [1, 8, 128] on 8 tiles, its end the output.
struct Chain {
  explicit Chain(std::size_t length) {
    x = ok(graph.input("x", false, TensorShape{{1, 8, 128}}));
    end = x;
    for (std::size_t i = 0; i < length; ++i) {
      end = ok(graph.gelu(end));
    }
  }

  SearchResult plan(const SearchLimits& bounds) const {
    const PipelineConfig config = PipelineConfig::make(8).with_automatic_input(x, Precision::f16());
    return search::plan_graph(graph, config, {{end, TensorFormat{Precision::f16(), Layout::row_sharded(8)}}}, bounds);
  }

  graph::ComputeGraph graph;
  ValueId x;
  ValueId end;
};

// Three hundred operations against the region limit: one more than
// `max_operations` is refused before any work; exactly as many, with one state
// and one plan per operation, are planned plan by plan.
TEST(HostileSearch, HundredsOfOperationsMeetTheOperationLimit) {
  const Chain chain(300);
  SearchLimits narrow = limits;
  narrow.max_operations = 299;
  narrow.beam_width = 1;
  narrow.max_expansions = 300;
  const SearchResult refused = chain.plan(narrow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), invalid("empty region or invalid/exceeded search limits"));

  narrow.max_operations = 300;
  const SearchResult planned = chain.plan(narrow);
  ASSERT_TRUE(planned.has_value()) << dump(planned.error());
  EXPECT_EQ(planned->expanded, 300U);
  EXPECT_TRUE(planned->truncated);
}

// A budget of one plan over the whole search: a single operation tries its
// first plan; with two operations the first gets 1 / 2 = 0 plans, nothing is
// tried and the search has no candidates.
TEST(HostileSearch, OnePlanBudgetIsSharedDownToZero) {
  SearchLimits one_plan = limits;
  one_plan.max_expansions = 1;
  const SearchResult single = Chain(1).plan(one_plan);
  ASSERT_TRUE(single.has_value()) << dump(single.error());
  EXPECT_EQ(single->expanded, 1U);
  EXPECT_TRUE(single->truncated);

  const SearchResult starved = Chain(2).plan(one_plan);
  ASSERT_FALSE(starved.has_value());
  EXPECT_EQ(starved.error(), (SearchError{SearchError::NoCandidates{0, 0, 0}}));
}

}  // namespace
}  // namespace vexa_codegen::mid::optimistic
