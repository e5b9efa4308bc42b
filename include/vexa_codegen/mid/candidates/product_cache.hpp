// The distributed-product plans of one search, kept per request.
//
// The plans that distributed matrix-product generation offers for one
// orientation depend on the product, the tile count, the operand and result
// shapes, the constraint and the output demands, and not on the layouts in
// which the operands happen to arrive; the states of a beam that hold an
// operation's operands in different layouts ask for the same list. A
// `ProductPlanCache` keeps each list with the figures of its diagnostic event,
// so that a repeated request is answered, and its event emitted, without
// generating and pricing the variants again. One cache serves one search: one
// configuration and one cost model. It may be used from several threads at
// once; two threads that miss the same request both generate it and the first
// to store it wins (both lists are equal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vexa_codegen/graph/shape.hpp"
#include "vexa_codegen/mid/candidates/demand.hpp"
#include "vexa_codegen/mid/operators.hpp"
#include "vexa_codegen/mid/pipeline.hpp"

namespace vexa_codegen::mid::candidates {

/// What identifies a request for the distributed products of one orientation.
struct ProductRequest {
  operators::MidOperator operator_;
  std::uint16_t tile_count = 0;
  std::vector<graph::TensorShape> operand_shapes;
  graph::TensorShape result_shape;
  operators::GemmOrientation orientation = operators::GemmOrientation::Normal;
  std::optional<GemmPlanConstraint> constraint;
  std::vector<demand::OutputDemand> demands;

  friend bool operator==(const ProductRequest&, const ProductRequest&) = default;
};

/// The answer to a request: the plans selected and the counts that the
/// "retained parallel GEMM candidates" event reports.
struct ProductPlans {
  std::vector<operators::OperatorPlan> selected;
  std::size_t generated_grids = 0;
  std::size_t proxy_frontier_grids = 0;
  std::size_t generated_variants = 0;
  std::size_t generated_grouped_variants = 0;
  std::size_t retained_grouped_variants = 0;
};

class ProductPlanCache {
 public:
  /// The stored answer to `request`, or null.
  [[nodiscard]] std::shared_ptr<const ProductPlans> find(const ProductRequest& request) const;
  /// Stores `plans` for `request` unless an answer is there already; returns the stored answer.
  std::shared_ptr<const ProductPlans> insert(ProductRequest request, ProductPlans plans);

 private:
  struct RequestHash {
    [[nodiscard]] std::size_t operator()(const ProductRequest& request) const noexcept;
  };

  mutable std::mutex mutex_;
  std::unordered_map<ProductRequest, std::shared_ptr<const ProductPlans>, RequestHash> answers_;
};

}  // namespace vexa_codegen::mid::candidates
