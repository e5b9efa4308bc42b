// The support checks of one search, kept per plan and shapes.
//
// Whether a plan supports its operands and result (`OperatorPlan::supports`)
// depends on the plan and on the shapes alone, not on the layouts in which the
// operands arrive; the states of a beam, and operations over equal shapes,
// check the same plans again and again, and every check resolves the plan's
// layouts. A `SupportCache` keeps each answer. One cache serves one search; it
// may be used from several threads at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vexa_codegen/graph/shape.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/operators.hpp"

namespace vexa_codegen::mid::candidates {

class SupportCache {
 public:
  /// `plan.supports(inputs, output)`, computed once per plan and shapes.
  [[nodiscard]] bool supports(const operators::OperatorPlan& plan, const std::vector<layout::TensorType>& inputs,
                              const graph::TensorShape& output);

 private:
  struct Key {
    operators::OperatorPlan plan;
    std::vector<graph::TensorShape> inputs;
    graph::TensorShape output;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    [[nodiscard]] std::size_t operator()(const Key& key) const noexcept;
  };

  std::mutex mutex_;
  std::unordered_map<Key, bool, KeyHash> answers_;
};

}  // namespace vexa_codegen::mid::candidates
