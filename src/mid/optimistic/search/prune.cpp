/*
 * Applies the beam's generic cut to built states. `StateEntries` answers the cut's questions from
 * each state's graph and live-value map, and `prune` then moves out the states at the kept
 * positions. The kept order is signature leaders, then followers, then possibly one appended
 * assumption-free reserve.
 */
#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include "prune.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/hash.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::optimistic::search {

namespace {

// Built states as the beam's cut reads them.
class StateEntries {
 public:
  // Holds a reference only, so `states` must not be moved from until the cut has finished reading
  // it.
  explicit StateEntries(const std::vector<State>& states) : states_(states) {}

  [[nodiscard]] std::size_t size() const { return states_.size(); }
  [[nodiscard]] Score score(std::size_t i) const { return search::score(states_[i].graph); }
  [[nodiscard]] bool rests_on_nothing(std::size_t i) const { return states_[i].graph.assumptions.empty(); }
  [[nodiscard]] bool equal(std::size_t i, std::size_t j) const { return states_[i] == states_[j]; }

  // Mixes the graph's summary figures with each live (value, index) pair in the map's ascending
  // key order. Equal states therefore always hash equally.
  [[nodiscard]] std::size_t hash(std::size_t i) const {
    const State& state = states_[i];
    const DiagnosticMidGraph& graph = state.graph;
    EntryHash hash(Summary{.values = graph.values.size(),
                           .steps = graph.steps.size(),
                           .cycles = graph.cycles,
                           .total = graph.memory.total,
                           .standard = graph.memory.standard,
                           .balanced_peak = graph.balanced_peak,
                           .assumptions = graph.assumptions.size()});
    for (const auto& [high, index] : state.values) {
      hash.live(high, index);
    }
    return hash.value();
  }

  // Uses types rather than indices. States that carry the same values in equal types share a
  // signature even when their graphs differ.
  [[nodiscard]] std::size_t signature_hash(std::size_t i) const {
    const State& state = states_[i];
    SignatureHash hash(state.values.size());
    for (const auto& [high, index] : state.values) {
      hash.live(high, std::hash<layout::TensorType>{}(tensor(state, index)));
    }
    return hash.value();
  }

  // `ranges::equal` also requires the same number of live values.
  [[nodiscard]] bool same_signature(std::size_t i, std::size_t j) const {
    const State& left = states_[i];
    const State& right = states_[j];
    return std::ranges::equal(left.values, right.values, [&](const auto& a, const auto& b) {
      return a.first == b.first && tensor(left, a.second) == tensor(right, b.second);
    });
  }

 private:
  static const layout::TensorType& tensor(const State& state, std::size_t index) {
    return support::checked_at(state.graph.values, index).tensor;
  }

  const std::vector<State>& states_;
};

}  // namespace

// At most `beam_width` states are kept, plus the reserve. The reserve is appended only when no
// kept state is assumption-free, so no position repeats and no state is moved twice.
std::vector<State> prune(std::vector<State> states, std::size_t beam_width, SearchReport& report) {
  StateEntries entries(states);
  const std::vector<std::size_t> kept = kept_positions(entries, beam_width, report);
  std::vector<State> result;
  result.reserve(kept.size());
  for (const std::size_t i : kept) {
    result.push_back(std::move(states[i]));
  }
  return result;
}

}  // namespace vexa_codegen::mid::optimistic::search
