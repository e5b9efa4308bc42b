#include "vexa_codegen/mid/candidates/support_cache.hpp"

#include <utility>

#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::mid::candidates {

std::size_t SupportCache::KeyHash::operator()(const Key& key) const noexcept {
  return support::hash_fields(key.plan, key.inputs, key.output);
}

bool SupportCache::supports(const operators::OperatorPlan& plan, const std::vector<layout::TensorType>& inputs,
                            const graph::TensorShape& output) {
  Key key{plan, {}, output};
  key.inputs.reserve(inputs.size());
  for (const layout::TensorType& input : inputs) {
    key.inputs.push_back(input.shape);
  }
  {
    const std::scoped_lock lock(mutex_);
    if (const auto found = answers_.find(key); found != answers_.end()) {
      return found->second;
    }
  }
  const bool answer = plan.supports(inputs, output);  // outside the lock: it is the slow part
  const std::scoped_lock lock(mutex_);
  return answers_.try_emplace(std::move(key), answer).first->second;
}

}  // namespace vexa_codegen::mid::candidates
