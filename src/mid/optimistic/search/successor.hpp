// A successor priced before it is built.
//
// Trying a plan on a beam state leads to successors: the state with each
// operand brought into the plan's type (a conversion path replayed, reusing
// values the state already holds) and the plan's step appended. Most of them
// are dropped, for not fitting the tile memory or by the beam's cut, so the
// search first lists what a successor would add to its parent, in scratch
// space that keeps its room between uses, and reads its figures from there;
// only the successors the beam keeps are built as states. Listing and
// building replay the same choices through `bring`, so a built successor is
// exactly the one that was priced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/mid/optimistic/summaries.hpp"

namespace vexa_codegen::mid::optimistic::search::successor {

/// The first value of `graph` that carries `high` in `tensor`.
[[nodiscard]] std::optional<std::size_t> held_as(const DiagnosticMidGraph& graph, vexa_codegen::graph::ValueId high,
                                                 const layout::TensorType& tensor);

/// The conversion paths from `source` to `target` in `cache`, enumerated and
/// cached on first use (a lookup of the cache either way). An enumeration
/// error is not cached. Two threads missing the same pair at once both
/// enumerate it; the first to insert wins, and both lists are equal.
[[nodiscard]] std::expected<const ConversionCache::Entry*, SearchError> cached_paths(const layout::TensorType& source,
                                                                                     const layout::TensorType& target,
                                                                                     std::uint16_t tiles,
                                                                                     const SearchLimits& limits,
                                                                                     ConversionCache& cache);

/// How one operand reaches its type: the conversion path replayed, with what
/// each of its transforms' results holds while live when that is known; no
/// path when a value of the state already carries the graph value in that
/// type.
struct Choice {
  const conversion::ConversionPath* path = nullptr;
  const estimate::memory::LiveBytes::Bytes* bytes = nullptr;
};

/// The figures of a successor that the search reads before building it: its
/// summaries as a refresh would leave them.
struct Figures {
  std::size_t values = 0;
  std::size_t steps = 0;
  CycleEstimate cycles;
  MemorySweep::Peaks peaks;
  std::size_t assumptions = 0;

  [[nodiscard]] Score score() const {
    return {cycles.optimistic, cycles.conservative, peaks.memory.total, assumptions};
  }

  friend bool operator==(const Figures&, const Figures&) = default;
};

/// The values of a candidate ordered by the graph value they carry, then by
/// index: where `Growth` looks for a value already carrying a graph value.
class Carriers {
 public:
  Carriers() = default;
  explicit Carriers(const DiagnosticMidGraph& graph);

  /// The first value of the candidate that carries `high` in `tensor`.
  [[nodiscard]] std::optional<std::size_t> find(const DiagnosticMidGraph& graph, vexa_codegen::graph::ValueId high,
                                                const layout::TensorType& tensor) const;

 private:
  std::vector<std::pair<vexa_codegen::graph::ValueId, std::size_t>> by_value_;
};

/// What a successor adds to a parent state, listed as a replay adds it. One
/// growth serves one thread; it keeps its room between successors.
class Growth {
 public:
  /// Starts listing the additions to `parent`, a refreshed state whose
  /// values `carriers` orders (both must outlive the growth's use).
  void start(const State& parent, const Carriers& carriers);

  /// The first value of the grown state that carries `high` in `tensor`.
  [[nodiscard]] std::optional<std::size_t> held(vexa_codegen::graph::ValueId high,
                                                const layout::TensorType& tensor) const;
  /// Adds a value carrying `high` in `tensor` (which must outlive the growth's
  /// use), holding `bytes` while live (null: computed here), and returns its index.
  std::size_t add_value(vexa_codegen::graph::ValueId high, const layout::TensorType& tensor,
                        const estimate::memory::LiveBytes::Bytes* bytes);
  /// Adds the step of `transform` (which must outlive the growth's use).
  void add_transform(const Transform& transform, std::size_t input, std::size_t output);
  /// Adds the step of operation `operation` run by `plan` with `program`
  /// (both of which must outlive the growth's use), reading `operands`.
  void add_operator(vexa_codegen::graph::OperationId operation, const operators::OperatorPlan& plan,
                    const std::shared_ptr<const MidProgram>& program, std::span<const std::size_t> operands,
                    std::size_t output);

  /// A point to come back to with `rewind`.
  struct Mark {
    std::size_t values = 0;
    std::size_t steps = 0;
    std::size_t inputs = 0;
    CycleEstimate cycles;
  };
  [[nodiscard]] Mark mark() const;
  /// Forgets what was added since `mark`.
  void rewind(const Mark& mark);

  /// The figures of the parent grown by what is listed.
  [[nodiscard]] Figures figures() const;

  /// The kinds of the transforms listed, in order.
  [[nodiscard]] std::vector<TransformKind> transform_kinds() const;

  /// Whether the candidates two growths list (each its parent with what it
  /// adds) hold equal values, steps, boundary lists and assumptions; their
  /// other summaries are `figures`, compared apart.
  friend bool same_candidate(const Growth& left, const Growth& right);

 private:
  // A step added: a transform's, or an operator's.
  struct AddedStep {
    std::size_t inputs = 0;  // where its inputs start in inputs_
    std::size_t input_count = 0;
    std::size_t output = 0;
    bool alias = false;
    std::uint64_t standard = 0;
    std::uint64_t interleaved = 0;
    const Transform* transform = nullptr;
    vexa_codegen::graph::OperationId operation{};
    const operators::OperatorPlan* plan = nullptr;
    const std::shared_ptr<const MidProgram>* program = nullptr;
  };

  [[nodiscard]] std::span<const std::size_t> inputs_of(const AddedStep& step) const {
    return std::span(inputs_).subspan(step.inputs, step.input_count);
  }
  // Whether `step` is the step `added` stands for.
  [[nodiscard]] bool matches(const Step& step, const AddedStep& added) const;
  // The assumptions of the transforms that the parent does not rest on yet,
  // into `new_assumptions_`.
  void collect_new_assumptions() const;

  const State* parent_ = nullptr;
  const Carriers* carriers_ = nullptr;
  std::vector<vexa_codegen::graph::ValueId> highs_;
  std::vector<const layout::TensorType*> tensors_;
  std::vector<estimate::memory::LiveBytes::Bytes> bytes_;
  std::vector<AddedStep> steps_;
  std::vector<std::size_t> inputs_;
  CycleEstimate cycles_;
  mutable std::vector<MemorySweep::GrownStep> grown_;
  mutable std::vector<const Assumption*> new_assumptions_;
};

/// Brings the value at `source`, which carries `high`, into `target` on
/// `sink` (a `Growth`, or a `StateSink` that builds): the value already
/// carrying it in that type when there is one, else `choice` replayed, each
/// transform whose result the sink already holds skipped. Returns the index of
/// the value that carries `high` in `target`.
template <class Sink>
std::size_t bring(Sink& sink, std::size_t source, vexa_codegen::graph::ValueId high, const layout::TensorType& target,
                  Choice choice) {
  if (const auto existing = sink.held(high, target)) {
    return *existing;
  }
  if (choice.path == nullptr) {
    support::invariant_failed("a conversion replayed without its path");
  }
  std::size_t current = source;
  const auto& transforms = choice.path->transforms;
  for (std::size_t t = 0; t < transforms.size(); ++t) {
    const Transform& transform = transforms[t];
    if (const auto existing = sink.held(high, transform.to)) {
      current = *existing;  // the state already holds this step's result
      continue;
    }
    const std::size_t written =
        sink.add_value(high, transform.to, choice.bytes != nullptr ? &choice.bytes[t] : nullptr);
    sink.add_transform(transform, current, written);
    current = written;
  }
  return current;
}

/// A state as `bring` builds it.
class StateSink {
 public:
  explicit StateSink(State& state) : state_(state) {}
  [[nodiscard]] std::optional<std::size_t> held(vexa_codegen::graph::ValueId high,
                                                const layout::TensorType& tensor) const;
  std::size_t add_value(vexa_codegen::graph::ValueId high, const layout::TensorType& tensor,
                        const estimate::memory::LiveBytes::Bytes* bytes);
  void add_transform(const Transform& transform, std::size_t input, std::size_t output);

 private:
  State& state_;
};

}  // namespace vexa_codegen::mid::optimistic::search::successor
