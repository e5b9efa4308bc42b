/*
 * Memoizes answers to product-plan requests in a map guarded by one mutex. `find` returns the
 * shared stored answer or null, and `insert` never replaces an existing answer but returns
 * whatever is stored, so callers racing on one request all end up sharing the first answer stored.
 */
#include "vexa_codegen/mid/candidates/product_cache.hpp"

#include <utility>

#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::mid::candidates {

std::size_t ProductPlanCache::RequestHash::operator()(const ProductRequest& request) const noexcept {
  // The fields that tell requests of one search apart; equal requests agree on them.
  return support::hash_fields(request.operator_, request.tile_count, request.operand_shapes, request.result_shape,
                              request.orientation);
}

std::shared_ptr<const ProductPlans> ProductPlanCache::find(const ProductRequest& request) const {
  const std::scoped_lock lock(mutex_);
  const auto found = answers_.find(request);
  return found == answers_.end() ? nullptr : found->second;
}

std::shared_ptr<const ProductPlans> ProductPlanCache::insert(ProductRequest request, ProductPlans plans) {
  // The answer is built before the lock is taken; if the request is already present, this new one
  // is discarded.
  auto answer = std::make_shared<const ProductPlans>(std::move(plans));
  const std::scoped_lock lock(mutex_);
  return answers_.try_emplace(std::move(request), std::move(answer)).first->second;
}

}  // namespace vexa_codegen::mid::candidates
