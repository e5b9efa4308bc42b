/*
 * Checks the mid-level program types. Cycle estimates add with saturation, each field on its own.
 * Dumps print fields in declaration order. A MidProgram compares equal only when every figure
 * matches. gelu_program builds one small analysed program. Each equality test copies it and
 * changes a single field. Operator steps reach their callee program through a shared pointer:
 * equality looks through that pointer to the program's value, and copying a step keeps pointing at
 * the same object.
 */
#include "vexa_codegen/mid/program.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa_codegen::mid {
namespace {

using estimate::memory::MemoryPeaks;

// The largest uint64_t value, so any sum that reaches it must clamp there rather than wrap to a
// small number.
constexpr std::uint64_t M = 18446744073709551615ULL;

TEST(CycleEstimate, SumsSaturateFieldByField) {
  // Optimistic M + 1 clamps to M while conservative 1 + 1 still gives 2, so saturating one field
  // does not spill into the other.
  EXPECT_EQ((CycleEstimate{M, 1} + CycleEstimate{1, 1}), (CycleEstimate{M, 2}));
  CycleEstimate total{10, 12};
  // 12 + (M - 12) lands exactly on M without overflowing; the next addition of 1 then has to stay
  // at M.
  total += CycleEstimate{5, M - 12};
  EXPECT_EQ(total, (CycleEstimate{15, M}));
  total += CycleEstimate{0, 1};
  EXPECT_EQ(total, (CycleEstimate{15, M}));
  EXPECT_EQ(dump(CycleEstimate{10, 12}), "CycleEstimate { optimistic: 10, conservative: 12 }");
}

TEST(MemoryPeaks, DumpsFieldsInOrder) {
  EXPECT_EQ(dump(MemoryPeaks{1, 2, 3, 4, 5}),
            "MemoryPeaks { standard: 1, interleaved: 2, total: 3, exchange_rows: 4, maximum_standard_allocation: 5 }");
}

// A one-operation program: a GELU over a [4, 8] tensor, analysed.
MidProgram gelu_program() {
  // Both values of the program share this [4, 8] f16 type, sharded by rows onto a single tile.
  const layout::TensorType tensor{graph::TensorShape{{4, 8}}, {layout::Precision::f16(), layout::Layout::row_sharded(1)}};
  MidProgram program;
  program.inputs = {{"", 0, false}};
  program.values = {{tensor, 0, 0, 0, 0}, {tensor, 1, 0, 1, 0}};
  primitive::Primitive gelu{primitive::Primitive::Compute{{operators::TileKernelSpec::Gelu{}}, {{}}, std::nullopt, {}}};
  program.operations = {{{0}, {1}, {MidOperationKind::Primitive{gelu}}, std::nullopt, {}}};
  program.outputs = {1};
  // Arbitrary nonzero figures, so that each edit below changes a value the comparison must notice.
  program.cycles = {100, 120};
  program.memory = {64, 0, 64, 0, 64};
  program.tile_footprint = 1;
  return program;
}

// If operator== skipped any of these fields, the edit that touches it would leave the copy equal,
// and the failure message names that edit by its index.
TEST(MidProgram, EveryFigureTakesPartInEquality) {
  const MidProgram base = gelu_program();
  EXPECT_EQ(gelu_program(), base);
  const std::vector<std::function<void(MidProgram&)>> edits{
      [](MidProgram& p) { p.memory.standard += 1; },
      [](MidProgram& p) { p.memory.interleaved += 1; },
      [](MidProgram& p) { p.memory.total += 1; },
      [](MidProgram& p) { p.memory.exchange_rows += 1; },
      [](MidProgram& p) { p.memory.maximum_standard_allocation += 1; },
      [](MidProgram& p) { p.cycles.conservative += 1; },
      [](MidProgram& p) { p.tile_footprint = 2; },
      [](MidProgram& p) { p.inputs[0].flag = true; },
      [](MidProgram& p) { p.values[1].graph_value = 3; },
      [](MidProgram& p) { p.operations[0].reserved_figures[1] = 1; },
      [](MidProgram& p) { p.outputs.push_back(0); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Each edit starts from a fresh copy of the base, so one field differs at a time and edits
    // never accumulate.
    MidProgram edited = base;
    edits[i](edited);
    EXPECT_NE(edited, base) << "edit " << i;
  }
}

MidOperationKind::Operator operator_step(std::shared_ptr<const MidProgram> program) {
  // Every step built here shares this plan, so two steps can differ only in their bindings or in
  // the program pointer.
  const operators::OperatorPlan plan{{}, {operators::OperatorDispatch::Alias{}}, {operators::MidOperator::Gelu{}}};
  return {plan, {}, std::move(program)};
}

TEST(MidOperationKind, OperatorProgramsCompareByIdentityOrValue) {
  const auto shared = std::make_shared<const MidProgram>(gelu_program());
  const auto equal_copy = std::make_shared<const MidProgram>(gelu_program());
  MidProgram other_program = gelu_program();
  other_program.cycles.optimistic = 99;
  const auto other = std::make_shared<const MidProgram>(other_program);

  // Null equals null. The same pointer, or distinct pointers to equal programs, compare equal. A
  // program with other contents, or null against non-null in either order, compares unequal.
  EXPECT_EQ(operator_step(nullptr), operator_step(nullptr));
  EXPECT_EQ(operator_step(shared), operator_step(shared));
  EXPECT_EQ(operator_step(shared), operator_step(equal_copy));
  EXPECT_NE(operator_step(shared), operator_step(other));
  EXPECT_NE(operator_step(shared), operator_step(nullptr));
  EXPECT_NE(operator_step(nullptr), operator_step(shared));

  MidOperationKind::Operator bound = operator_step(shared);
  // Adding one binding is enough to make otherwise identical steps differ.
  bound.bindings.push_back({1, 2, 3, std::nullopt, 4, 5});
  EXPECT_NE(bound, operator_step(shared));

  // Programs holding the same shared implementation are equal, and copying a
  // program shares the implementation rather than copying it.
  MidProgram outer = gelu_program();
  outer.operations[0].kind = {operator_step(shared)};
  const MidProgram copy = outer;
  EXPECT_EQ(copy, outer);
  // The copied step's pointer is the very object held by shared, so copying the outer program did
  // not duplicate the inner one.
  EXPECT_EQ(copy.operations[0].kind.get_if<MidOperationKind::Operator>()->program.get(), shared.get());
}

}  // namespace
}  // namespace vexa_codegen::mid
