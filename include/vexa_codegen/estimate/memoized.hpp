// The caching cost model that a search uses.
//
// `MemoizedCostModel` wraps the target model and keeps every lowered and
// analysed program, so that a repeated request for the same plan and operand
// types costs one lookup and all requesters share one program. It is shared by
// the threads of one search: the program cache's lock is held only for lookup
// and insertion, never while a plan is lowered, so two threads may lower the
// same key at once (both get equal programs; the later insertion wins).
// Failed lowerings are not cached. Part of `estimate::cycles`; it sits in its
// own file because it lowers through `mid::implementation`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vexa_codegen/estimate/cycles.hpp"

namespace vexa_codegen::estimate::cycles {

/// The key of a lowered program: the plan, the operand types and the result
/// type, with its hash, computed once when the key is made.
struct ImplementationKey {
  vexa_codegen::mid::operators::OperatorPlan plan;
  std::vector<vexa_codegen::mid::layout::TensorType> inputs;
  vexa_codegen::mid::layout::TensorType output;
  std::size_t hash = 0;

  /// The hash of a key of these fields: the plan and the shapes of the
  /// operand and result types (the plan names their formats).
  [[nodiscard]] static std::size_t hash_of(const vexa_codegen::mid::operators::OperatorPlan& plan,
                                           const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
                                           const vexa_codegen::mid::layout::TensorType& output);

  friend bool operator==(const ImplementationKey&, const ImplementationKey&) = default;
};

/// A request's key as the caller holds it, with its hash computed once, so
/// that a lookup neither copies the key nor hashes it while the cache is locked.
struct ImplementationRequest {
  const vexa_codegen::mid::operators::OperatorPlan& plan;
  const std::vector<vexa_codegen::mid::layout::TensorType>& inputs;
  const vexa_codegen::mid::layout::TensorType& output;
  std::size_t hash;
};

/// Hashes keys and requests alike: both carry their hash.
struct ImplementationKeyHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(const ImplementationKey& key) const noexcept { return key.hash; }
  [[nodiscard]] std::size_t operator()(const ImplementationRequest& request) const noexcept { return request.hash; }
};

/// Compares keys and requests: the hashes first, then field by field.
struct ImplementationKeyEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const ImplementationKey& left, const ImplementationKey& right) const {
    return left == right;
  }
  [[nodiscard]] bool operator()(const ImplementationRequest& left, const ImplementationKey& right) const {
    return left.hash == right.hash && left.output == right.output && left.inputs == right.inputs &&
           left.plan == right.plan;
  }
  [[nodiscard]] bool operator()(const ImplementationKey& left, const ImplementationRequest& right) const {
    return (*this)(right, left);
  }
};

/// The key of figures asked for on the types a plan requires itself (its own
/// formats over the shapes, as `OperatorPlan::tensor_types` gives them), which
/// is how plans are priced for retention: the plan and the shapes determine
/// such types, so the key keeps the shapes and not the formats a second time.
/// It hashes as the `ImplementationKey` of the same request.
struct OwnTypesKey {
  vexa_codegen::mid::operators::OperatorPlan plan;
  std::vector<graph::TensorShape> inputs;
  graph::TensorShape output;
  std::size_t hash = 0;

  /// Whether `inputs` and `output` are the types `plan` requires on their shapes.
  [[nodiscard]] static bool describes(const vexa_codegen::mid::operators::OperatorPlan& plan,
                                      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
                                      const vexa_codegen::mid::layout::TensorType& output);

  friend bool operator==(const OwnTypesKey&, const OwnTypesKey&) = default;
};

/// Hashes own-types keys and requests alike: both carry their hash.
struct OwnTypesKeyHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(const OwnTypesKey& key) const noexcept { return key.hash; }
  [[nodiscard]] std::size_t operator()(const ImplementationRequest& request) const noexcept { return request.hash; }
};

/// Compares own-types keys with each other and with requests on the plan's
/// own types: the hashes first, then the shapes and the plan.
struct OwnTypesKeyEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const OwnTypesKey& left, const OwnTypesKey& right) const { return left == right; }
  [[nodiscard]] bool operator()(const ImplementationRequest& left, const OwnTypesKey& right) const;
  [[nodiscard]] bool operator()(const OwnTypesKey& left, const ImplementationRequest& right) const {
    return (*this)(right, left);
  }
};

/// The key of a rearrangement price: every argument of `rearrangement_cost`.
struct RearrangementKey {
  graph::TensorShape shape;
  vexa_codegen::mid::layout::Precision precision;
  vexa_codegen::mid::operators::ConversionStrategy strategy{};
  vexa_codegen::mid::layout::Layout from;
  vexa_codegen::mid::layout::Layout to;

  friend bool operator==(const RearrangementKey&, const RearrangementKey&) = default;
};

/// Hashes a rearrangement key field by field, in declaration order.
struct RearrangementKeyHash {
  [[nodiscard]] std::size_t operator()(const RearrangementKey& key) const noexcept;
};

/// How often a memoised model was asked for a program, and how often its cache
/// already held the answer.
struct CacheStatistics {
  std::size_t requests = 0;
  std::size_t hits = 0;

  friend bool operator==(const CacheStatistics&, const CacheStatistics&) = default;
};

/// A `CostModel` that caches the programs of the model it wraps.
class MemoizedCostModel final : public CostModel {
 public:
  /// A model with an empty cache over `model`, for a pipeline of `tiles` tiles.
  MemoizedCostModel(std::shared_ptr<const CostModel> model, std::uint32_t tiles);

  /// The cached program for this key, or the wrapped model's lowering of it
  /// (cached when it succeeds); null when the plan cannot be lowered.
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(
      const vexa_codegen::mid::operators::OperatorPlan& plan,
      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
      const vexa_codegen::mid::layout::TensorType& output) const override;
  /// `implementation`, as the cache's own pointer to the program: it stays
  /// valid, and is never replaced, while this model lives, so reading it
  /// touches no reference count; null when the plan cannot be lowered.
  [[nodiscard]] const std::shared_ptr<const MidProgram>* kept_implementation(
      const vexa_codegen::mid::operators::OperatorPlan& plan,
      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
      const vexa_codegen::mid::layout::TensorType& output) const;

  /// The figures of the cached program for this key, or of the figures cache,
  /// or of the wrapped model's lowering, of which only the figures are kept:
  /// retention prices many plans that are never tried, and their programs
  /// would hold most of a search's memory. Counted as a program request.
  [[nodiscard]] std::optional<ProgramFigures> figures(
      const vexa_codegen::mid::operators::OperatorPlan& plan,
      const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
      const vexa_codegen::mid::layout::TensorType& output) const override;

  /// Forwarded to the wrapped model.
  [[nodiscard]] std::uint64_t cast_cycles(const vexa_codegen::mid::layout::TensorType& source,
                                          const vexa_codegen::mid::layout::Precision& to) const override;

  /// The cached price for these arguments, or the wrapped model's (then cached).
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                     const vexa_codegen::mid::layout::Precision& precision,
                                                     vexa_codegen::mid::operators::ConversionStrategy strategy,
                                                     const vexa_codegen::mid::layout::Layout& from,
                                                     const vexa_codegen::mid::layout::Layout& to) const override;

  /// The tile count given at construction.
  [[nodiscard]] std::uint32_t tiles() const noexcept { return tiles_; }
  /// The number of cached programs.
  [[nodiscard]] std::size_t cached_programs() const;
  /// The program requests so far and how many of them the cache answered. The
  /// counts are kept for measurement only; no answer depends on them.
  [[nodiscard]] CacheStatistics statistics() const noexcept;

 private:
  // Counts a request and forms its key with its hash.
  [[nodiscard]] ImplementationRequest request(const vexa_codegen::mid::operators::OperatorPlan& plan,
                                              const std::vector<vexa_codegen::mid::layout::TensorType>& inputs,
                                              const vexa_codegen::mid::layout::TensorType& output) const;
  // The cached program of `request` (counted as a hit), or null; the caller
  // holds `implementations_mutex_`, and copies the pointer only to keep the
  // program past the lock.
  [[nodiscard]] const std::shared_ptr<const MidProgram>* cached_program(const ImplementationRequest& request) const;

  std::shared_ptr<const CostModel> model_;
  std::uint32_t tiles_;
  mutable std::atomic<std::size_t> requests_{0};
  mutable std::atomic<std::size_t> hits_{0};
  mutable std::mutex implementations_mutex_;
  mutable std::unordered_map<ImplementationKey, std::shared_ptr<const MidProgram>, ImplementationKeyHash,
                             ImplementationKeyEqual>
      implementations_;
  mutable std::unordered_map<ImplementationKey, std::optional<ProgramFigures>, ImplementationKeyHash,
                             ImplementationKeyEqual>
      figures_;  ///< guarded by `implementations_mutex_`; nothing for plans that do not lower
  mutable std::unordered_map<OwnTypesKey, std::optional<ProgramFigures>, OwnTypesKeyHash, OwnTypesKeyEqual>
      own_type_figures_;  ///< `figures_` of the requests on a plan's own types, kept without their formats
  mutable std::mutex rearrangements_mutex_;
  mutable std::unordered_map<RearrangementKey, RearrangementCost, RearrangementKeyHash> rearrangements_;
};

}  // namespace vexa_codegen::estimate::cycles
