/*
 * Wraps another cost model in caches guarded by mutexes, so that repeated queries for the same
 * plan and operands are answered without lowering again. Lowered programs, figures-only results
 * and rearrangement costs each have their own table. A lookup takes the lock, the wrapped model
 * runs without it, and the result is inserted with try_emplace so the first stored entry wins.
 * figures first consults the program table, then one of two figure tables. The choice depends on
 * whether the operand formats match the plan's own storage formats; in that case the key holds
 * only shapes. Request and hit counters are relaxed atomics read by statistics.
 */
#include "vexa_codegen/estimate/memoized.hpp"

#include <algorithm>
#include <utility>

#include "vexa_codegen/mid/implementation.hpp"
#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::estimate::cycles {

namespace layout = vexa_codegen::mid::layout;
namespace operators = vexa_codegen::mid::operators;

// The target model lowers through the implementation layer, which sits above
// the cost model; the definition lives here so that no header includes upward.
std::shared_ptr<const MidProgram> Vexa21CostModel::implementation(const operators::OperatorPlan& plan,
                                                                  const std::vector<layout::TensorType>& inputs,
                                                                  const layout::TensorType& output) const {
  return vexa_codegen::mid::implementation::implement(plan, inputs, output);
}

std::size_t ImplementationKey::hash_of(const operators::OperatorPlan& plan,
                                       const std::vector<layout::TensorType>& inputs,
                                       const layout::TensorType& output) {
  // The hash covers the plan and only the shapes of the inputs and output. Keys that differ only
  // in format collide, and telling them apart is left to the key comparison.
  std::size_t seed = support::hash_value(plan);
  for (const layout::TensorType& input : inputs) {
    support::hash_combine(seed, input.shape);
  }
  support::hash_combine(seed, output.shape);
  return seed;
}

bool OwnTypesKey::describes(const operators::OperatorPlan& plan, const std::vector<layout::TensorType>& inputs,
                            const layout::TensorType& output) {
  const auto& operands = plan.storage.operands;
  // True only when the operand counts match and every input and the output carry exactly the
  // formats the plan's storage declares. Such a request is then fully described by the plan and
  // the shapes.
  return inputs.size() == operands.size() && output.format == plan.storage.output.format &&
         std::ranges::equal(inputs, operands,
                            [](const layout::TensorType& input, const operators::OperandRequirement& r) {
                              return input.format == r.format;
                            });
}

bool OwnTypesKeyEqual::operator()(const ImplementationRequest& left, const OwnTypesKey& right) const {
  // The stored hash is compared first because it is cheapest, then the shapes, and the plan last.
  return left.hash == right.hash && left.output.shape == right.output &&
         std::ranges::equal(left.inputs, right.inputs, {}, &layout::TensorType::shape) && left.plan == right.plan;
}

MemoizedCostModel::MemoizedCostModel(std::shared_ptr<const CostModel> model, std::uint32_t tiles)
    : model_(std::move(model)), tiles_(tiles) {}

namespace {

// The figures of `program`.
ProgramFigures figures_of(const MidProgram& program) { return ProgramFigures{program.cycles, program.memory}; }

}  // namespace

ImplementationRequest MemoizedCostModel::request(const operators::OperatorPlan& plan,
                                                 const std::vector<layout::TensorType>& inputs,
                                                 const layout::TensorType& output) const {
  // Every request is counted, hit or not; hits are counted separately in cached_program and
  // figures.
  requests_.fetch_add(1, std::memory_order_relaxed);
  return ImplementationRequest{plan, inputs, output, ImplementationKey::hash_of(plan, inputs, output)};
}

const std::shared_ptr<const MidProgram>* MemoizedCostModel::cached_program(const ImplementationRequest& request) const {
  // The caller must hold implementations_mutex_. The pointer returned refers to the table entry
  // itself.
  if (const auto found = implementations_.find(request); found != implementations_.end()) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return &found->second;
  }
  return nullptr;
}

std::shared_ptr<const MidProgram> MemoizedCostModel::implementation(const operators::OperatorPlan& plan,
                                                                    const std::vector<layout::TensorType>& inputs,
                                                                    const layout::TensorType& output) const {
  const auto* kept = kept_implementation(plan, inputs, output);
  // A missing program becomes an empty shared_ptr, which CostModel::figures reads as no program.
  return kept != nullptr ? *kept : nullptr;
}

const std::shared_ptr<const MidProgram>* MemoizedCostModel::kept_implementation(
    const operators::OperatorPlan& plan, const std::vector<layout::TensorType>& inputs,
    const layout::TensorType& output) const {
  // The request and its hash are built once and reused for both the lookup and the stored key.
  const ImplementationRequest asked = request(plan, inputs, output);
  {
    const std::lock_guard lock(implementations_mutex_);
    if (const auto* program = cached_program(asked)) {
      return program;
    }
  }
  auto program = model_->implementation(plan, inputs, output);  // lowered without holding the lock
  // A failed lowering is not cached here, so a plan that cannot be lowered is lowered again on
  // every call.
  if (!program) {
    return nullptr;
  }
  // Two threads that lowered the same plan at once made equal programs; the
  // first one kept stays, so a pointer handed out is never replaced.
  const std::lock_guard lock(implementations_mutex_);
  // try_emplace leaves an existing entry untouched and returns it. A thread that lost the race
  // therefore drops its own program and hands out the stored one.
  return &implementations_.try_emplace(ImplementationKey{plan, inputs, output, asked.hash}, std::move(program))
              .first->second;
}

std::optional<ProgramFigures> MemoizedCostModel::figures(const operators::OperatorPlan& plan,
                                                         const std::vector<layout::TensorType>& inputs,
                                                         const layout::TensorType& output) const {
  const ImplementationRequest asked = request(plan, inputs, output);
  // This is computed before the lock because it reads only the arguments.
  const bool own_types = OwnTypesKey::describes(plan, inputs, output);
  {
    const std::lock_guard lock(implementations_mutex_);
    // A full program kept by kept_implementation also answers a figures query.
    if (const auto* program = cached_program(asked)) {
      return figures_of(**program);
    }
    const auto kept = [&](const auto& table) -> const std::optional<ProgramFigures>* {
      const auto found = table.find(asked);
      return found != table.end() ? &found->second : nullptr;
    };
    if (const auto* found = own_types ? kept(own_type_figures_) : kept(figures_)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return *found;
    }
  }
  const auto program = model_->implementation(plan, inputs, output);  // lowered without holding the lock
  // Here a failed lowering is cached as an empty optional, so the failure is remembered, unlike in
  // kept_implementation.
  const std::optional<ProgramFigures> figures = program ? std::optional(figures_of(*program)) : std::nullopt;
  if (own_types) {
    // The own-types key stores shapes only; the formats follow from the plan, as describes has
    // just checked.
    OwnTypesKey key{plan, {}, output.shape, asked.hash};
    key.inputs.reserve(inputs.size());
    for (const layout::TensorType& input : inputs) {
      key.inputs.push_back(input.shape);
    }
    const std::lock_guard lock(implementations_mutex_);
    // Only the figures are stored; the lowered program itself is dropped after this call.
    own_type_figures_.try_emplace(std::move(key), figures);
  } else {
    const std::lock_guard lock(implementations_mutex_);
    figures_.try_emplace(ImplementationKey{plan, inputs, output, asked.hash}, figures);
  }
  return figures;
}

std::uint64_t MemoizedCostModel::cast_cycles(const layout::TensorType& source, const layout::Precision& to) const {
  // Cast prices are not cached and go straight to the wrapped model.
  return model_->cast_cycles(source, to);
}

std::size_t RearrangementKeyHash::operator()(const RearrangementKey& key) const noexcept {
  // Every field of the key takes part in the hash.
  return support::hash_fields(key.shape, key.precision, key.strategy, key.from, key.to);
}

RearrangementCost MemoizedCostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                        const layout::Precision& precision,
                                                        operators::ConversionStrategy strategy,
                                                        const layout::Layout& from, const layout::Layout& to) const {
  RearrangementKey key{shape, precision, strategy, from, to};
  {
    const std::lock_guard lock(rearrangements_mutex_);
    if (const auto found = rearrangements_.find(key); found != rearrangements_.end()) {
      return found->second;
    }
  }
  // This is computed without the lock, so two threads may price the same key; the first insertion
  // is the one kept.
  const RearrangementCost cost = model_->rearrangement_cost(shape, precision, strategy, from, to);
  const std::lock_guard lock(rearrangements_mutex_);
  rearrangements_.try_emplace(std::move(key), cost);
  return cost;
}

std::size_t MemoizedCostModel::cached_programs() const {
  const std::lock_guard lock(implementations_mutex_);
  // Only full programs stored by kept_implementation are counted, not figures-only entries.
  return implementations_.size();
}

CacheStatistics MemoizedCostModel::statistics() const noexcept {
  // The two counters are loaded independently, so under concurrent use the pair need not be a
  // consistent snapshot.
  return CacheStatistics{.requests = requests_.load(std::memory_order_relaxed),
                         .hits = hits_.load(std::memory_order_relaxed)};
}

}  // namespace vexa_codegen::estimate::cycles
