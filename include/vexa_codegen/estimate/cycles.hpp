// The target's cost model: the pricing questions the search asks.
//
// `CostModel` answers what a plan costs once lowered (its analysed program),
// what a precision cast costs, and what a layout rearrangement costs.
// `Vexa21CostModel` is the model of the VEXA21 processor; its operations are
// pure, so it may be used from any number of threads. Given a cache of
// conversion sides it keeps the grouped boxes of every layout it measures,
// which changes no figure.
// (The caching model the search uses is `MemoizedCostModel`, estimate/memoized.hpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa_codegen/estimate/traffic.hpp"
#include "vexa_codegen/graph/shape.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/operators.hpp"
#include "vexa_codegen/mid/program.hpp"

namespace vexa_codegen::estimate::cycles {

using vexa_codegen::mid::MidProgram;

/// The price of a layout rearrangement: its whole cost and the part spent on
/// the exchange between tiles.
struct RearrangementCost {
  /// Both fields of the no-figure value: 2^61 - 1.
  static constexpr std::uint64_t no_figure = (std::uint64_t{1} << 61) - 1;
  /// Any `cycles` at or above this (2^60 - 1) stands for the absence of a figure.
  static constexpr std::uint64_t absent_threshold = (std::uint64_t{1} << 60) - 1;

  std::uint64_t cycles = 0;
  std::uint64_t exchange = 0;

  /// The value a model returns when it has no figure.
  [[nodiscard]] static constexpr RearrangementCost none() noexcept { return {no_figure, no_figure}; }
  /// Whether this is a real figure rather than the lack of one.
  [[nodiscard]] constexpr bool has_figure() const noexcept { return cycles < absent_threshold; }

  friend bool operator==(const RearrangementCost&, const RearrangementCost&) = default;
};

[[nodiscard]] std::string dump(const RearrangementCost& cost);

/// The figures of a lowered and analysed program that plan selection reads.
struct ProgramFigures {
  vexa_codegen::mid::CycleEstimate cycles;
  memory::MemoryPeaks memory;

  friend bool operator==(const ProgramFigures&, const ProgramFigures&) = default;
};

/// The pricing interface of a target.
class CostModel {
 public:
  CostModel() = default;
  CostModel(const CostModel&) = default;
  CostModel& operator=(const CostModel&) = default;
  virtual ~CostModel() = default;

  /// The lowered and analysed program of `plan` for these operand types and this
  /// result type; null when the plan cannot be lowered for them.
  [[nodiscard]] virtual std::shared_ptr<const MidProgram> implementation(
      const vexa_codegen::mid::operators::OperatorPlan& plan,
      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
      const vexa_codegen::mid::layout::TensorType& output) const = 0;

  /// The figures of the program `implementation` gives, or nothing when the
  /// plan cannot be lowered. The default lowers the plan; a model may keep the
  /// figures without the program.
  [[nodiscard]] virtual std::optional<ProgramFigures> figures(
      const vexa_codegen::mid::operators::OperatorPlan& plan,
      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
      const vexa_codegen::mid::layout::TensorType& output) const;

  /// The cycles of casting `source`, as one tile holds it, to precision `to`.
  [[nodiscard]] virtual std::uint64_t cast_cycles(const vexa_codegen::mid::layout::TensorType& source,
                                                  const vexa_codegen::mid::layout::Precision& to) const = 0;

  /// The cycles of casting `source` into `target`: `cast_cycles` of a tensor with
  /// `source`'s shape and precision laid out as `target` says.
  [[nodiscard]] std::uint64_t cast_format_cycles(const vexa_codegen::mid::layout::TensorType& source,
                                                 const vexa_codegen::mid::layout::TensorFormat& target) const;

  /// The price of moving a tensor of this shape and precision from layout `from`
  /// to layout `to` with the given strategy; `RearrangementCost::none()` when the
  /// model has no figure.
  [[nodiscard]] virtual RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                             const vexa_codegen::mid::layout::Precision& precision,
                                                             vexa_codegen::mid::operators::ConversionStrategy strategy,
                                                             const vexa_codegen::mid::layout::Layout& from,
                                                             const vexa_codegen::mid::layout::Layout& to) const = 0;
};

/// The cycles of the VEXA21 cast kernel casting `source`, as one tile holds
/// it, to precision `to`: over the largest shard, with the cast group that
/// the source's element order implies (`Vexa21CostModel::cast_cycles`).
[[nodiscard]] std::uint64_t vexa21_cast_cycles(const vexa_codegen::mid::layout::TensorType& source,
                                               const vexa_codegen::mid::layout::Precision& to);

/// The cost model of the VEXA21 processor.
class Vexa21CostModel final : public CostModel {
 public:
  /// A model that measures every conversion afresh.
  Vexa21CostModel() = default;
  /// A model that keeps the sides of the conversions it measures in `sides`.
  explicit Vexa21CostModel(std::shared_ptr<traffic::SideCache> sides) : sides_(std::move(sides)) {}

  /// Lowers and analyses the plan (defined with the memoised model, which sits
  /// above the lowering).
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(
      const vexa_codegen::mid::operators::OperatorPlan& plan,
      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
      const vexa_codegen::mid::layout::TensorType& output) const override;

  /// The cast kernel's cycles over the largest shard, with the cast group that
  /// the source's element order implies.
  [[nodiscard]] std::uint64_t cast_cycles(const vexa_codegen::mid::layout::TensorType& source,
                                          const vexa_codegen::mid::layout::Precision& to) const override;

  /// Local work plus exchange, from the conversion traffic (and, when the order
  /// is kept, the fragment count). No figure for an order change between two
  /// non-row-major layouts or when either layout cannot produce its fragments.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                     const vexa_codegen::mid::layout::Precision& precision,
                                                     vexa_codegen::mid::operators::ConversionStrategy strategy,
                                                     const vexa_codegen::mid::layout::Layout& from,
                                                     const vexa_codegen::mid::layout::Layout& to) const override;

 private:
  std::shared_ptr<traffic::SideCache> sides_;
};

}  // namespace vexa_codegen::estimate::cycles
