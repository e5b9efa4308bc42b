/*
 * Remembers whether an operator plan supports a given set of input shapes and an output shape. A
 * question is hashed from the caller's plan hash, the input count, each input shape and then the
 * output shape. Lookups build a `Question` over the caller's inputs and compare it against stored
 * `Key`s, which keep only the shapes. The mutex is held only for the lookup and the insert, so two
 * threads may both compute the same answer; `try_emplace` keeps whichever was stored first.
 */
#include "vexa_codegen/mid/candidates/support_cache.hpp"

#include <algorithm>
#include <utility>

#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::mid::candidates {

namespace {

// The hash of a question: the plan's hash, then the shapes.
std::size_t question_hash(std::size_t plan_hash, const std::vector<layout::TensorType>& inputs,
                          const graph::TensorShape& output) {
  std::size_t seed = plan_hash;
  // Mixing in the count keeps questions with different numbers of inputs apart before any shape is
  // combined.
  support::hash_mix(seed, inputs.size());
  for (const layout::TensorType& input : inputs) {
    support::hash_combine(seed, input.shape);
  }
  support::hash_combine(seed, output);
  return seed;
}

}  // namespace

bool SupportCache::KeyEqual::operator()(const Key& a, const Key& b) const {
  return a.hash == b.hash && a.output == b.output && a.inputs == b.inputs && a.plan == b.plan;
}

// Only the input shapes are compared, so inputs that differ in format but not in shape share one
// cached answer.
bool SupportCache::KeyEqual::operator()(const Question& a, const Key& b) const {
  return a.hash == b.hash && a.output == b.output &&
         std::ranges::equal(a.inputs, b.inputs, {}, &layout::TensorType::shape) && a.plan == b.plan;
}

bool SupportCache::supports(const operators::OperatorPlan& plan, const std::vector<layout::TensorType>& inputs,
                            const graph::TensorShape& output) {
  // Callers that already hold the plan's hash can use the other overload and skip rehashing the
  // plan.
  return supports(plan, std::hash<operators::OperatorPlan>{}(plan), inputs, output);
}

bool SupportCache::supports(const operators::OperatorPlan& plan, std::size_t plan_hash,
                            const std::vector<layout::TensorType>& inputs, const graph::TensorShape& output) {
  const Question question{plan, inputs, output, question_hash(plan_hash, inputs, output)};
  {
    const std::scoped_lock lock(mutex_);
    if (const auto found = answers_.find(question); found != answers_.end()) {
      return found->second;
    }
  }
  const bool answer = plan.supports(inputs, output);  // outside the lock: it is the slow part
  Key key{plan, {}, output, question.hash};
  key.inputs.reserve(inputs.size());
  for (const layout::TensorType& input : inputs) {
    key.inputs.push_back(input.shape);
  }
  const std::scoped_lock lock(mutex_);
  // If another thread inserted the same key while the lock was released, its stored answer is
  // returned instead of this one.
  return answers_.try_emplace(std::move(key), answer).first->second;
}

}  // namespace vexa_codegen::mid::candidates
