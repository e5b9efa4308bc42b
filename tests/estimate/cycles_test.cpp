/*
 * Tests the Vexa21 cost model's rearrangement and cast prices against hand-derived figures. They
 * also test MemoizedCostModel, which wraps another model, by putting it in front of CountingModel,
 * a stub that counts its calls and returns fixed answers. The counts and the cache statistics show
 * which questions reach the wrapped model and which are answered from the cache. They also show
 * that results are keyed by all of their arguments and that concurrent callers share one cached
 * program.
 */
#include "vexa_codegen/estimate/cycles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vexa_codegen/estimate/memoized.hpp"

namespace vexa_codegen::estimate::cycles {
namespace layout = vexa_codegen::mid::layout;
namespace operators = vexa_codegen::mid::operators;
namespace {

using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;
using operators::ConversionStrategy;

graph::TensorShape shape(std::vector<std::uint32_t> dimensions) { return graph::TensorShape{std::move(dimensions)}; }

TEST(Vexa21CostModel, OrderChangeBetweenMatrixOrdersHasNoFigure) {
  Layout block = Layout::row_sharded(2);
  block.order = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  Layout amp = Layout::row_sharded(2);
  amp.order = ElementOrder::amp(layout::AmpOrder::Left);
  const auto cost = Vexa21CostModel{}.rearrangement_cost(shape({128, 128}), Precision::f16(),
                                                         ConversionStrategy::ChangeOrder, block, amp);
  // The model has no figure for a change between a block-major and an AMP order. Both fields then
  // carry the same large value, and has_figure reports false for it.
  EXPECT_EQ(cost, (RearrangementCost{2305843009213693951ULL, 2305843009213693951ULL}));
  EXPECT_FALSE(cost.has_figure());
}

// A destination sharded over zero tiles cannot be priced, so the model returns
// RearrangementCost::none().
TEST(Vexa21CostModel, UnresolvableLayoutHasNoFigure) {
  const auto cost = Vexa21CostModel{}.rearrangement_cost(shape({8, 128}), Precision::f16(),
                                                         ConversionStrategy::PreserveOrder, Layout::row_sharded(2),
                                                         Layout::row_sharded(0));
  EXPECT_EQ(cost, RearrangementCost::none());
}

TEST(Vexa21CostModel, RearrangementWithoutTrafficCostsOnlyLocalWork) {
  // Identical layouts: nothing crosses tiles; each tile copies its 4 x 128 F16 rows.
  const auto cost = Vexa21CostModel{}.rearrangement_cost(shape({8, 128}), Precision::f16(),
                                                         ConversionStrategy::PreserveOrder, Layout::row_sharded(2),
                                                         Layout::row_sharded(2));
  EXPECT_EQ(cost.exchange, 0u);
  // Each tile holds 4 x 128 x 2 = 1024 bytes, so the local copy costs 1024 / 8 + 288 = 416 cycles.
  // The exchange is zero because nothing moves between tiles.
  EXPECT_EQ(cost.cycles, 1024u / 8 + 288);
}

TEST(Vexa21CostModel, RedistributionPricesTheExchange) {
  // row_sharded(2) -> row_sharded(4) of [8, 128] F16: the largest endpoint moves
  // 1024 bytes; two fragments; tile 0 keeps 512 bytes of its own box locally.
  const auto preserve = Vexa21CostModel{}.rearrangement_cost(shape({8, 128}), Precision::f16(),
                                                             ConversionStrategy::PreserveOrder,
                                                             Layout::row_sharded(2), Layout::row_sharded(4));
  // max(256, 320) + 600 = 920 cycles, where the fragment term 2 x 160 outweighs the byte term 1024
  // / 4.
  const std::uint64_t exchange = std::max<std::uint64_t>(1024 / 4, 2 * 160) + 600;
  EXPECT_EQ(preserve.exchange, exchange);
  // 64 + 288 + 920 = 1272. Only the 512 bytes that stay on the tile count as local work, and the
  // exchange is added on top.
  EXPECT_EQ(preserve.cycles, 512 / 8 + 288 + exchange);

  // Changing the order prices the whole destination region twice, without fragments.
  const auto change = Vexa21CostModel{}.rearrangement_cost(shape({8, 128}), Precision::f16(),
                                                           ConversionStrategy::ChangeOrder, Layout::row_sharded(2),
                                                           Layout::row_sharded(4));
  // Without fragments, only the byte term remains: 256 + 600 = 856.
  EXPECT_EQ(change.exchange, 1024 / 4 + 600);
  // 128 + 288 + 856 = 1272. The doubled local copy makes up exactly for the cheaper exchange here.
  EXPECT_EQ(change.cycles, 2 * 512 / 8 + 288 + change.exchange);
}

TEST(Vexa21CostModel, CastOfRowMajorShard) {
  // The largest shard holds one row of 128 F16 values: 256 bytes, E = 128, group 0.
  const TensorType source{shape({2, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(2)}};
  // This matches ceil(E x 6 / 8) + 11 with E = 128: 96 + 11 = 107.
  EXPECT_EQ(Vexa21CostModel{}.cast_cycles(source, Precision::f32()), 107u);
}

TEST(Vexa21CostModel, CastFormatUsesTheTargetLayout) {
  const TensorType source{shape({2, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(1)}};
  const TensorFormat target{Precision::f32(), Layout::row_sharded(2)};
  const Vexa21CostModel model;
  const TensorType relaid{shape({2, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(2)}};
  // The source is on one tile (256 elements), but the price follows the target's two-tile layout.
  // A tile then holds 128 elements, so the cost is 107 rather than 203.
  EXPECT_EQ(model.cast_format_cycles(source, target), model.cast_cycles(relaid, Precision::f32()));
  EXPECT_EQ(model.cast_format_cycles(source, target), 107u);
}

// A model that counts lowering requests and answers with one fixed program, or
// with nothing for plans whose result type has no tiles.
class CountingModel final : public CostModel {
 public:
  // Each call counts as a request, including the ones that return null; the tests use
  // row_sharded(0) to reach the null case. Every successful call builds a new program, so getting
  // the same pointer back twice proves that the memoizing layer answered.
  std::shared_ptr<const MidProgram> implementation(const operators::OperatorPlan&,
                                                   const std::vector<TensorType>&,
                                                   const TensorType& output) const override {
    ++requests;
    if (output.format.layout.tiling.tile_count == 0) {
      return nullptr;
    }
    MidProgram program;
    program.cycles = {3, 4};
    program.memory.standard = 9;
    return std::make_shared<const MidProgram>(std::move(program));
  }
  // This question is not counted, so the tests can see it pass straight through.
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return 7; }
  RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&, ConversionStrategy,
                                       const Layout&, const Layout&) const override {
    ++rearrangements;
    return {11, 5};
  }

  // The counters are mutable because the overrides are const, and atomic because the threaded test
  // calls implementation concurrently.
  mutable std::atomic<int> requests{0};
  mutable std::atomic<int> rearrangements{0};
};

TEST(MemoizedCostModel, SharesOneProgramPerKeyAcrossThreads) {
  auto counting = std::make_shared<CountingModel>();
  const MemoizedCostModel model(counting, 4);
  const operators::OperatorPlan plan{};
  const TensorType output{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(2)}};

  std::vector<std::shared_ptr<const MidProgram>> programs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // i is captured by value so each thread writes its own slot; the vector is sized before any
    // thread starts.
    threads.emplace_back([&, i] { programs[i] = model.implementation(plan, {output}, output); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& program : programs) {
    ASSERT_NE(program, nullptr);
  }
  // However the threads raced, only one program is kept for the key.
  EXPECT_EQ(model.cached_programs(), 1u);
  // The number of lowerings is read rather than assumed to be 1, since threads that miss at the
  // same time may each lower the plan.
  const int lowered = counting->requests;
  // Both calls return the cached pointer, so they compare equal and the wrapped model is not
  // called again.
  EXPECT_EQ(model.implementation(plan, {output}, output), model.implementation(plan, {output}, output));
  EXPECT_EQ(counting->requests, lowered);  // later requests are served from the cache
  // Every request either lowered the plan or was a hit.
  const auto lowerings = static_cast<std::size_t>(counting->requests.load());
  // 8 threaded calls plus 2 later ones make 10 requests. If two threads happened to lower the
  // plan, there would be 8 hits.
  EXPECT_EQ(model.statistics(), (CacheStatistics{.requests = 10, .hits = 10 - lowerings}));
}

TEST(MemoizedCostModel, FailuresAreNotCached) {
  auto counting = std::make_shared<CountingModel>();
  const MemoizedCostModel model(counting, 4);
  const TensorType impossible{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(0)}};
  // A null result is not stored, so the second call also reaches the wrapped model.
  EXPECT_EQ(model.implementation({}, {}, impossible), nullptr);
  EXPECT_EQ(model.implementation({}, {}, impossible), nullptr);
  EXPECT_EQ(counting->requests, 2);
  EXPECT_EQ(model.cached_programs(), 0u);
  EXPECT_EQ(model.statistics(), (CacheStatistics{.requests = 2, .hits = 0}));
}

// Retention prices many plans that are never tried: their figures are kept,
// their programs are not, and a program asked for later is lowered then.
TEST(MemoizedCostModel, PricedPlansKeepTheirFiguresNotTheirPrograms) {
  auto counting = std::make_shared<CountingModel>();
  const MemoizedCostModel model(counting, 4);
  const TensorType output{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(2)}};
  const ProgramFigures expected{.cycles = {3, 4}, .memory = {.standard = 9}};
  // Only the cycles and memory are kept, so asking for figures leaves no program in the cache.
  EXPECT_EQ(model.figures({}, {output}, output), expected);
  EXPECT_EQ(model.figures({}, {output}, output), expected);
  // The second figures call is answered from the kept figures.
  EXPECT_EQ(counting->requests, 1);
  EXPECT_EQ(model.cached_programs(), 0u);

  // The program was dropped after pricing, so asking for it lowers the plan a second time.
  ASSERT_NE(model.implementation({}, {output}, output), nullptr);
  EXPECT_EQ(counting->requests, 2);
  EXPECT_EQ(model.cached_programs(), 1u);

  // A plan that does not lower has no figures, and is not lowered twice for them.
  const TensorType impossible{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(0)}};
  // The first call lowers the plan and records the failure. The second call is answered from that
  // record, so the request count rises by only one.
  EXPECT_EQ(model.figures({}, {}, impossible), std::nullopt);
  EXPECT_EQ(model.figures({}, {}, impossible), std::nullopt);
  EXPECT_EQ(counting->requests, 3);
  // Five requests: two figures calls, one implementation call and two more figures calls. The two
  // hits are the repeated figures calls, one successful and one failed.
  EXPECT_EQ(model.statistics(), (CacheStatistics{.requests = 5, .hits = 2}));
}

// Figures asked for on a plan's own types are kept by the plan and the shapes
// alone; the same plan and shapes in other formats are another request.
TEST(MemoizedCostModel, FiguresOnOwnTypesAndOnOtherTypesAreKeptApart) {
  auto counting = std::make_shared<CountingModel>();
  const MemoizedCostModel model(counting, 4);
  const TensorFormat own{Precision::f16(), Layout::row_sharded(2)};
  operators::OperatorPlan plan;
  plan.storage.operands = {operators::OperandRequirement{.format = own}};
  plan.storage.output = operators::OperandRequirement{.format = own};
  const TensorType own_type{shape({8, 128}), own};
  const TensorType other_type{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(4)}};
  const TensorType unlowered{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(0)}};
  // describes is true only when every operand and the output carry the formats that the plan's
  // storage requirements name.
  ASSERT_TRUE(OwnTypesKey::describes(plan, {own_type}, own_type));
  ASSERT_FALSE(OwnTypesKey::describes(plan, {other_type}, own_type));
  ASSERT_FALSE(OwnTypesKey::describes(plan, {own_type}, unlowered));

  EXPECT_TRUE(model.figures(plan, {own_type}, own_type));
  EXPECT_TRUE(model.figures(plan, {other_type}, own_type));
  EXPECT_FALSE(model.figures(plan, {own_type}, unlowered));  // the plan's own shapes, another result format
  // The three combinations are three separate keys, so each one lowers the plan once.
  EXPECT_EQ(counting->requests, 3);
  EXPECT_TRUE(model.figures(plan, {own_type}, own_type));
  EXPECT_TRUE(model.figures(plan, {other_type}, own_type));
  EXPECT_FALSE(model.figures(plan, {own_type}, unlowered));
  EXPECT_EQ(counting->requests, 3);
  // Six requests; the three repeated calls are the hits.
  EXPECT_EQ(model.statistics(), (CacheStatistics{.requests = 6, .hits = 3}));
}

TEST(MemoizedCostModel, RearrangementPricesAreAskedForOnce) {
  auto counting = std::make_shared<CountingModel>();
  const MemoizedCostModel model(counting, 4);
  // Only the destination layout varies between calls, so each distinct destination must reach the
  // wrapped model once.
  const auto price = [&](const Layout& to) {
    return model.rearrangement_cost(shape({8, 128}), Precision::f16(), ConversionStrategy::PreserveOrder,
                                    Layout::row_sharded(2), to);
  };
  EXPECT_EQ(price(Layout::row_sharded(4)), (RearrangementCost{11, 5}));
  EXPECT_EQ(price(Layout::row_sharded(4)), (RearrangementCost{11, 5}));
  EXPECT_EQ(counting->rearrangements, 1);
  // A new destination is a new key even though the stub's answer is the same.
  EXPECT_EQ(price(Layout::row_sharded(2)), (RearrangementCost{11, 5}));
  EXPECT_EQ(counting->rearrangements, 2);
}

TEST(MemoizedCostModel, ForwardsTheOtherQuestions) {
  const MemoizedCostModel model(std::make_shared<CountingModel>(), 4);
  const TensorType source{shape({8, 128}), TensorFormat{Precision::f16(), Layout::row_sharded(2)}};
  EXPECT_EQ(model.cast_cycles(source, Precision::f32()), 7u);
  EXPECT_EQ(model.rearrangement_cost(source.shape, Precision::f16(), ConversionStrategy::PreserveOrder,
                                     Layout::row_sharded(2), Layout::row_sharded(2)),
            (RearrangementCost{11, 5}));
  // tiles reports the count given to the wrapper's constructor, not anything from the wrapped
  // model.
  EXPECT_EQ(model.tiles(), 4u);
}

}  // namespace
}  // namespace vexa_codegen::estimate::cycles
