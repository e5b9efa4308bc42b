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
  /// The same, with the plan's hash (`std::hash<OperatorPlan>`) given.
  [[nodiscard]] bool supports(const operators::OperatorPlan& plan, std::size_t plan_hash,
                              const std::vector<layout::TensorType>& inputs, const graph::TensorShape& output);

 private:
  // A kept answer's key, and the key of a question, which refers to the
  // plan and types asked about instead of copying them.
  struct Key {
    operators::OperatorPlan plan;
    std::vector<graph::TensorShape> inputs;
    graph::TensorShape output;
    std::size_t hash = 0;
  };
  struct Question {
    const operators::OperatorPlan& plan;
    const std::vector<layout::TensorType>& inputs;
    const graph::TensorShape& output;
    std::size_t hash = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(const Key& key) const noexcept { return key.hash; }
    [[nodiscard]] std::size_t operator()(const Question& question) const noexcept { return question.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    [[nodiscard]] bool operator()(const Key& a, const Key& b) const;
    [[nodiscard]] bool operator()(const Question& a, const Key& b) const;
    [[nodiscard]] bool operator()(const Key& a, const Question& b) const { return (*this)(b, a); }
  };

  std::mutex mutex_;
  std::unordered_map<Key, bool, KeyHash, KeyEqual> answers_;
};

}  // namespace vexa_codegen::mid::candidates
