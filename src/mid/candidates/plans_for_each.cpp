// Plan enumeration for several operand-type lists of one operation at once.

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vexa_codegen/mid/candidates.hpp"
#include "vexa_codegen/support/hash.hpp"
#include "vexa_codegen/support/parallel.hpp"

namespace vexa_codegen::mid::candidates {
namespace {

// Keeps the events of one enumeration for the host's receiver, asking that
// receiver which levels it wants.
class HeldEvents final : public support::DiagnosticReceiver {
 public:
  // Only a pointer to the host is kept, and it is consulted solely for `accepts`, so the host
  // receiver must outlive this object; received events go to the local list, not to the host.
  explicit HeldEvents(const support::DiagnosticReceiver& host) : host_(&host) {}

  [[nodiscard]] bool accepts(support::DiagnosticLevel level) const noexcept override { return host_->accepts(level); }
  void receive(const support::DiagnosticEvent& event) override {
    // The lock serializes concurrent `receive` calls on this one buffer.
    const std::scoped_lock lock(mutex_);
    events_.push_back(event);
  }
  // Hands every held event to `host` in the order received.
  void replay_to(support::DiagnosticReceiver& host) const {
    for (const support::DiagnosticEvent& event : events_) {
      host.receive(event);
    }
  }

 private:
  const support::DiagnosticReceiver* host_;
  std::mutex mutex_;
  std::vector<support::DiagnosticEvent> events_;
};

// For every entry, the position of the first entry with equal operand types.
std::vector<std::size_t> first_equal_entries(std::span<const std::vector<TensorType>> operand_types) {
  // Entries are bucketed by hash and then compared with ==, so type lists that collide but differ
  // stay distinct; for [A, B, A] the result is [0, 1, 0].
  std::vector<std::size_t> first(operand_types.size());
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
  for (std::size_t i = 0; i < operand_types.size(); ++i) {
    std::vector<std::size_t>& same_hash = by_hash[support::hash_value(operand_types[i])];
    const auto equal =
        std::ranges::find_if(same_hash, [&](std::size_t j) { return operand_types[j] == operand_types[i]; });
    first[i] = equal != same_hash.end() ? *equal : i;
    // Only the first of each equal group joins its bucket, so later lookups compare against
    // representatives alone.
    if (equal == same_hash.end()) {
      same_hash.push_back(i);
    }
  }
  return first;
}

}  // namespace

std::vector<std::shared_ptr<const std::vector<OperatorPlan>>> plans_for_each(
    const graph::Operation& operation, std::span<const std::vector<TensorType>> operand_types,
    const std::vector<bool>& parameter_flags, const graph::TensorShape& result_shape, const PipelineConfig& config,
    const estimate::cycles::CostModel& cost_model, std::span<const OutputDemand> demands,
    const GenerationContext& context) {
  // Plans are enumerated once per distinct operand-type list; duplicates reuse their
  // representative's result below.
  const std::vector<std::size_t> first = first_equal_entries(operand_types);
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == i) {
      distinct.push_back(i);
    }
  }

  std::vector<std::shared_ptr<const std::vector<OperatorPlan>>> lists(operand_types.size());
  std::vector<std::unique_ptr<HeldEvents>> held(operand_types.size());
  // Each task writes only lists[i] and held[i] for its own representative i, so no two tasks write
  // the same slot.
  support::parallel_for_each_index(context.threads, distinct.size(), [&](std::size_t d) {
    const std::size_t i = distinct[d];
    if (context.diagnostics != nullptr) {
      held[i] = std::make_unique<HeldEvents>(*context.diagnostics);
    }
    // Without a host receiver, held[i] stays empty and `own.diagnostics` is null; otherwise each
    // enumeration writes into its own buffer, so events from concurrent enumerations do not
    // interleave.
    const GenerationContext own{.diagnostics = held[i].get(),
                                .threads = context.threads,
                                .products = context.products,
                                .supports = context.supports};
    lists[i] = std::make_shared<const std::vector<OperatorPlan>>(
        plans(operation, operand_types[i], parameter_flags, result_shape, config, cost_model, demands, own));
  });

  // Because first[i] <= i and a representative is its own first, lists[first[i]] is already filled
  // when read. Events are replayed per entry in position order, independent of thread timing, and
  // a duplicate replays its representative's events again: for [A, B, A] the host receives A's,
  // B's, then A's events.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    lists[i] = lists[first[i]];
    if (context.diagnostics != nullptr) {
      held[first[i]]->replay_to(*context.diagnostics);
    }
  }
  return lists;
}

}  // namespace vexa_codegen::mid::candidates
