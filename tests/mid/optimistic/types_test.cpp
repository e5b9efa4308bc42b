/*
 * Tests the optimistic search's value types: how assumption sets order and dump, the messages and
 * dumps of search errors and limits, the rules of valid_tensor, and that every field of the hashed
 * key structs reaches both hash and dump. The helper `tensor` builds each TensorType from a shape,
 * precision, element order, axis tilings and tile count, always in the Vexa21Standard memory
 * class. The key-field test first builds a Transform, then a Step holding it, then a candidate
 * holding that Step, so each table can change one field to a value that differs from the one set.
 * Cycle and memory figures are checked only inside the keys that hold them, through `holding`.
 */
#include "vexa_codegen/mid/optimistic/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/fields.hpp"
#include "support/tilings.hpp"
#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid::optimistic {
namespace {

using graph::TensorShape;
using layout::AmpOrder;
using layout::AxisPadding;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorTiling;
using layout::TensorType;
using testing::exact_cut;
using testing::expect_fields_reach_hash_and_dump;
using testing::FieldChange;
using testing::panel_cut;
using testing::wrapped_in;

// ---- assumptions -------------------------------------------------------------

TEST(Assumption, SetsListKernelsByTextThenTheOthersInDeclarationOrder) {
  // The set is built out of order, with kernel "b" before kernel "a", so the dump shows the set
  // sorts its members instead of keeping insertion order.
  const Assumptions set{Assumption::missing_cost_model(), Assumption::missing_kernel("b"),
                        Assumption::missing_kernel("a"), Assumption::missing_equivalence_rule(),
                        Assumption::conversion_eligibility()};
  EXPECT_EQ(support::dump_value(set),
            "{MissingKernel(\"a\"), MissingKernel(\"b\"), MissingEquivalenceRule, ConversionEligibility, "
            "MissingCostModel}");
  // An empty set dumps as bare braces, with no separator.
  EXPECT_EQ(support::dump_value(Assumptions{}), "{}");
}

TEST(Assumption, KernelTextsCompareAsUnsignedBytesWithPrefixesFirst) {
  const auto kernel = [](std::string text) { return Assumption::missing_kernel(std::move(text)); };
  // A text sorts before any longer text that starts with it.
  EXPECT_LT(kernel("F16"), kernel("F16 RowMajor"));
  // The comparison is by byte, not case-folded: 'B' is 0x42 and 'a' is 0x61, so uppercase sorts
  // first.
  EXPECT_LT(kernel("B"), kernel("a"));
  // A byte above 0x7f sorts after every ASCII byte, whatever the signedness of char.
  EXPECT_LT(kernel("z"), kernel("\xc3\xa9"));
  // The explicit length keeps the embedded NUL; byte 0 is below 'b', so the three-byte text sorts
  // before "ab".
  EXPECT_LT(kernel(std::string("a\0b", 3)), kernel("ab"));
  EXPECT_EQ(kernel("x") <=> kernel("x"), std::strong_ordering::equal);
  // Any missing kernel, even one made of the highest byte, sorts before the other kinds of
  // assumption.
  EXPECT_LT(kernel("\xff"), Assumption::missing_equivalence_rule());
  EXPECT_LT(Assumption::conversion_eligibility(), Assumption::missing_cost_model());
}

TEST(Assumption, KernelTextsAreDumpedEscaped) {
  // Quotes and backslashes in kernel text are escaped in the dump.
  EXPECT_EQ(dump(Assumption::missing_kernel("say \"hi\" \\ now")), R"(MissingKernel("say \"hi\" \\ now"))");
  // Braces, parentheses and arrows pass through unescaped; the x delimiter is needed because the
  // expected text contains a closing parenthesis followed by a quote.
  EXPECT_EQ(dump(Assumption::missing_kernel("F16 RowMajor -> F8F143 { scale_exponent: 0 } Amp(Left)")),
            R"x(MissingKernel("F16 RowMajor -> F8F143 { scale_exponent: 0 } Amp(Left)"))x");
}

// ---- errors ------------------------------------------------------------------

TEST(SearchError, MessagesAndDumps) {
  // Each case pairs an error with its user-facing message and its dump form.
  struct Case {
    SearchError error;
    std::string message;
    std::string dump;
  };
  // NoCandidates is checked with every counter at zero and with three distinct counters, so a
  // counter printed under the wrong label would fail.
  const std::vector<Case> cases{
      {invalid("invalid operation range"), "invalid optimistic search request: invalid operation range",
       R"(InvalidRequest("invalid operation range"))"},
      {invalid("say \"no\""), "invalid optimistic search request: say \"no\"", R"(InvalidRequest("say \"no\""))"},
      {SearchError{SearchError::UnsupportedOperation{graph::OperationId{3}}},
       "unsupported regional operator OperationId(3); choose a straight-line region",
       "UnsupportedOperation(OperationId(3))"},
      {SearchError{SearchError::NoCandidates{.expanded = 40, .memory = 3, .implementations = 0}},
       "no regional candidates; expanded 40, memory rejections 3, implementation rejections 0",
       "NoCandidates { expanded: 40, memory: 3, implementations: 0 }"},
      {SearchError{SearchError::NoCandidates{}},
       "no regional candidates; expanded 0, memory rejections 0, implementation rejections 0",
       "NoCandidates { expanded: 0, memory: 0, implementations: 0 }"},
      {SearchError{SearchError::NoCandidates{.expanded = 1, .memory = 2, .implementations = 3}},
       "no regional candidates; expanded 1, memory rejections 2, implementation rejections 3",
       "NoCandidates { expanded: 1, memory: 2, implementations: 3 }"},
  };
  // Both forms are checked for every case, so a message and a dump cannot drift apart unnoticed.
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.error), c.message);
    EXPECT_EQ(dump(c.error), c.dump);
  }
}

// The source string is overwritten after the error is made; if the error still holds the old text,
// it owns a copy and not a view of the caller's string.
TEST(SearchError, InvalidCopiesItsText) {
  std::string text = "unknown input";
  const SearchError error = invalid(text);
  text.assign("changed");
  ASSERT_TRUE(error.is<SearchError::InvalidRequest>());
  EXPECT_EQ(error.get_if<SearchError::InvalidRequest>()->text, "unknown input");
}

TEST(SearchLimits, DumpListsTheSixSizesInOrder) {
  // Each limit has a distinct value, so two fields printed under swapped names would fail the
  // comparison.
  const SearchLimits limits{.max_operations = 8,
                            .beam_width = 16,
                            .max_conversion_steps = 3,
                            .max_conversion_paths = 8,
                            .max_expansions = 2048,
                            .max_fused_steps = 4};
  EXPECT_EQ(dump(limits),
            "SearchLimits { max_operations: 8, beam_width: 16, max_conversion_steps: 3, max_conversion_paths: 8, "
            "max_expansions: 2048, max_fused_steps: 4 }");
}

// ---- tensor validity ---------------------------------------------------------

TensorType tensor(std::vector<std::uint32_t> shape, Precision precision, ElementOrder order,
                  std::vector<AxisTiling> axes, std::uint16_t tile_count) {
  // The tile_count here belongs to the type's own tiling; valid_tensor is also given the
  // pipeline's tile count, and the cases below vary the two separately.
  return TensorType{
      .shape = TensorShape{std::move(shape)},
      .format = {.precision = precision,
                 .layout = Layout{.order = order,
                                  .tiling = TensorTiling{.axes = std::move(axes), .tile_count = tile_count},
                                  .memory_class = MemoryClass::Vexa21Standard}}};
}

// In each case `tiles` is the pipeline's tile count, which is passed to valid_tensor apart from
// the tiling's own count.
TEST(ValidTensor, Rules) {
  const ElementOrder row = ElementOrder::row_major();
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const Precision f16 = Precision::f16();
  const TensorAxis rows = TensorAxis::trailing(2);
  const TensorAxis columns = TensorAxis::trailing(1);
  // Shapes made of this extent push the per-tile element and byte counts to overflow.
  constexpr std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();

  struct Case {
    const char* name;
    TensorType type;
    std::uint16_t tiles;
    bool valid;
  };
  // The huge x huge shape is valid in f8f143 but not in f32, so the byte count is checked for
  // overflow as well as the element count; a 4-way cut of the rows over a tiling of 3 tiles fails
  // to resolve.
  const std::vector<Case> cases{
      {"row-major rows over all tiles", tensor({8, 16}, f16, row, {exact_cut(rows, 4)}, 4), 4, true},
      {"more tiles than the pipeline", tensor({8, 16}, f16, row, {exact_cut(rows, 4)}, 4), 2, false},
      {"no tiles", tensor({8, 16}, f16, row, {}, 0), 4, false},
      {"does not resolve", tensor({8, 16}, f16, row, {exact_cut(rows, 4)}, 3), 4, false},
      {"per-tile elements fit", tensor({huge, huge}, Precision::f8f143(0), row, {}, 1), 1, true},
      {"per-tile bytes overflow", tensor({huge, huge}, Precision::f32(), row, {}, 1), 1, false},
      // 65535 x 42009217 x 6700417 = 2^64 - 1: the figure that stands for "no figure".
      {"per-tile bytes equal the absent figure", tensor({65535, 42009217, 6700417}, Precision::f8f143(0), row, {}, 1),
       1, false},
      {"per-tile elements saturate", tensor({huge, huge, huge}, Precision::f8f143(0), row, {}, 1), 1, false},
      {"AMP left with whole vectors", tensor({2, 32}, f16, left, {}, 1), 1, true},
      {"AMP left with a partial vector", tensor({2, 24}, f16, left, {}, 1), 1, false},
      {"AMP left over one axis", tensor({32}, f16, left, {}, 1), 1, false},
      {"AMP left flattened",
       tensor({2, 32}, f16, left, {AxisTiling{.axis = TensorAxis::flattened(), .parts = 2, .panel = 32}}, 2), 2,
       false},
      // 56 columns in panels of 8 over two tiles: shards of 32 and 24 columns;
      // the smaller one does not hold whole 16-element vectors.
      {"a smaller shard is refused", tensor({2, 56}, f16, left, {panel_cut(columns, 2, 8)}, 2), 2, false},
      {"every shard size accepted", tensor({2, 64}, f16, left, {panel_cut(columns, 2, 16)}, 2), 2, true},
      {"block-major whole blocks", tensor({32, 32}, f16, blocks, {exact_cut(rows, 2)}, 2), 2, true},
      {"block-major partial block", tensor({32, 24}, f16, blocks, {}, 1), 1, false},
  };
  // The case name is streamed so that a failure says which rule broke.
  for (const Case& c : cases) {
    EXPECT_EQ(valid_tensor(c.type, c.tiles), c.valid) << c.name;
  }
}

// Repeats the tiling of the refused AMP case with row-major order: the row-major type is accepted,
// so the AMP refusal comes from its vector rule and not from the uneven shards themselves.
TEST(ValidTensor, TheUnevenShardCaseReallyHasTwoShardSizes) {
  const TensorType type = tensor({2, 56}, Precision::f16(), ElementOrder::row_major(),
                                 {panel_cut(TensorAxis::trailing(1), 2, 8)}, 2);
  const auto resolution = type.format.layout.resolve(type.shape);
  ASSERT_TRUE(resolution.has_value());
  // 56 columns make 7 panels of 8; split over two tiles as 4 and 3 panels, they give 32 and 24
  // columns, listed here as {24, 32}.
  EXPECT_EQ(resolution->axes[1].extent_sizes(), (std::vector<std::uint32_t>{24, 32}));
  EXPECT_TRUE(valid_tensor(type, 2));
}

// ---- key fields --------------------------------------------------------------

// Candidates, their steps and values are hashed to find equal states: every
// field must reach the hash and the dump. A field added to one of these
// structs makes its table stop compiling (see support/fields.hpp). The cycle
// and memory figures are checked through the keys whose hashes list their
// fields.
TEST(KeyFields, EveryFieldReachesHashAndDump) {
  // The two types differ only in column count, so swapping `from` and `to` in the transform is a
  // real change.
  const TensorType rows = tensor({8, 16}, Precision::f16(), ElementOrder::row_major(), {}, 1);
  const TensorType wide = tensor({8, 32}, Precision::f16(), ElementOrder::row_major(), {}, 1);

  // An Assumption's only field is its variant value; replacing a missing kernel with a missing
  // cost model must change both hash and dump.
  expect_fields_reach_hash_and_dump(Assumption::missing_kernel("a"),
                                    {{"value", [](auto& a) { a = Assumption::missing_cost_model(); }}});
  expect_fields_reach_hash_and_dump(Assumption::MissingKernel{"a"}, wrapped_in<Assumption>,
                                    {{"text", [](auto& a) { a.text = "b"; }}});

  // Every field is set to a value that the table's change makes different: rows to wide, cycles
  // {10, 12}, one assumption and the Redistribute kind.
  const Transform transform{rows, wide, {10, 12}, {Assumption::missing_cost_model()}, TransformKind::Redistribute};
  expect_fields_reach_hash_and_dump(transform,
                                    {{"from", [&](auto& t) { t.from = wide; }},
                                     {"to", [&](auto& t) { t.to = rows; }},
                                     {"cycles", [](auto& t) { t.cycles.conservative = 13; }},
                                     {"assumptions", [](auto& t) { t.assumptions.clear(); }},
                                     {"kind", [](auto& t) { t.kind = TransformKind::Cast; }}});

  const Value value{rows, graph::ValueId{0}};
  // Both the tensor and the high value id must take part, so values differing only in `high` are
  // not merged.
  expect_fields_reach_hash_and_dump(value, {{"tensor", [&](auto& v) { v.tensor = wide; }},
                                            {"high", [](auto& v) { v.high = graph::ValueId{1}; }}});

  const graph::Operation gelu{graph::OperationId{2}, {graph::ValueId{0}}, {graph::ValueId{1}},
                              graph::OperationKind::gelu()};
  // Changing the variant from the Transform alternative to the Fused one must show in both hash
  // and dump.
  expect_fields_reach_hash_and_dump(StepKind{StepKind::Transform{transform}},
                                    {{"value", [&](auto& k) { k.value = StepKind::Fused{{gelu}}; }}});
  // The program is left out of the hash: equal programs may be distinct objects.
  expect_fields_reach_hash_and_dump(
      StepKind::Operator{operators::OperatorPlan{}, nullptr}, wrapped_in<StepKind>,
      {{"plan", [](auto& o) { o.plan.storage.output.alignment = 16; }},
       {.field = "program",
        .apply = [](auto& o) { o.program = std::make_shared<const MidProgram>(); },
        .hashed = false}});
  // Each alternative is also checked on its own, through wrapped_in<StepKind>, like the Operator
  // alternative above.
  expect_fields_reach_hash_and_dump(StepKind::Transform{transform}, wrapped_in<StepKind>,
                                    {{"transform", [](auto& t) { t.transform.kind = TransformKind::Cast; }}});
  expect_fields_reach_hash_and_dump(StepKind::Fused{{gelu}}, wrapped_in<StepKind>,
                                    {{"operations", [](auto& f) { f.operations[0].id = graph::OperationId{3}; }}});

  // Fields are set as operations {2}, inputs {0}, outputs {1}, cycles {1, 2} and no assumptions;
  // each change below sets a different value.
  const Step step{{graph::OperationId{2}}, {0}, {1}, StepKind{StepKind::Fused{{gelu}}}, {1, 2}, {}};
  expect_fields_reach_hash_and_dump(
      step, {{"operations", [](auto& s) { s.operations = {graph::OperationId{3}}; }},
             {"inputs", [](auto& s) { s.inputs = {1}; }},
             {"outputs", [](auto& s) { s.outputs = {2}; }},
             {"kind", [&](auto& s) { s.kind = StepKind{StepKind::Transform{transform}}; }},
             {"cycles", [](auto& s) { s.cycles.optimistic = 2; }},
             {"assumptions", [](auto& s) { s.assumptions = {Assumption::missing_equivalence_rule()}; }}});

  // The nine fields are values, inputs, outputs, steps, cycles, memory peaks, balanced peak,
  // assumptions and tiles; the table changes each to a value unlike this one, for example a
  // balanced peak of 7 becoming 8 and 4 tiles becoming 8.
  const DiagnosticMidGraph candidate{
      {value, Value{wide, graph::ValueId{1}}}, {0}, {1}, {step}, {5, 6}, {1, 2, 3, 4, 5}, 7, {}, 4};
  expect_fields_reach_hash_and_dump(
      candidate, {{"values", [](auto& g) { g.values.pop_back(); }},
                  {"inputs", [](auto& g) { g.inputs.clear(); }},
                  {"outputs", [](auto& g) { g.outputs.clear(); }},
                  {"steps", [](auto& g) { g.steps.pop_back(); }},
                  {"cycles", [](auto& g) { g.cycles.conservative = 7; }},
                  {"memory", [](auto& g) { g.memory.total = 9; }},
                  {"balanced_peak", [](auto& g) { g.balanced_peak = 8; }},
                  {"assumptions", [](auto& g) { g.assumptions = {Assumption::conversion_eligibility()}; }},
                  {"tiles", [](auto& g) { g.tiles = 8; }}});

  // Each key with these figures in place of its own.
  const auto holding = [](auto key, auto member) {
    // Returns a function that copies the key and puts the given figures in one member through the
    // member pointer, so the checks below see the figures only by their effect on that key.
    return [key, member](const auto& figures) {
      auto changed = key;
      changed.*member = figures;
      return changed;
    };
  };
  // 11 and 13 differ from both fields of {10, 12}, so a change is noticed even if the two fields
  // were swapped.
  const FieldChange<CycleEstimate> cycle_changes[] = {{"optimistic", [](auto& c) { c.optimistic = 11; }},
                                                      {"conservative", [](auto& c) { c.conservative = 13; }}};
  const CycleEstimate cycles{10, 12};
  // The same cycle figures are checked in each of the three keys that hold a CycleEstimate:
  // transform, step and candidate.
  expect_fields_reach_hash_and_dump(cycles, holding(transform, &Transform::cycles), cycle_changes);
  expect_fields_reach_hash_and_dump(cycles, holding(step, &Step::cycles), cycle_changes);
  expect_fields_reach_hash_and_dump(cycles, holding(candidate, &DiagnosticMidGraph::cycles), cycle_changes);
  // Every change sets a field to 6, which differs from each of the starting figures 1 to 5.
  expect_fields_reach_hash_and_dump(
      estimate::memory::MemoryPeaks{1, 2, 3, 4, 5}, holding(candidate, &DiagnosticMidGraph::memory),
      {{"standard", [](auto& m) { m.standard = 6; }},
       {"interleaved", [](auto& m) { m.interleaved = 6; }},
       {"total", [](auto& m) { m.total = 6; }},
       {"exchange_rows", [](auto& m) { m.exchange_rows = 6; }},
       {"maximum_standard_allocation", [](auto& m) { m.maximum_standard_allocation = 6; }}});
}

}  // namespace
}  // namespace vexa_codegen::mid::optimistic
