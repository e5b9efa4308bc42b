// The beam's cut, written once for the two kinds of entries it cuts: built
// states, and the successors the search has priced but not yet built.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::mid::optimistic::search {

/// The figures of an entry the cut's duplicate hash reads, besides its live
/// values: equal entries agree on all of them, and entries that agree on all
/// of them are rare, so comparing two entries seldom follows a hash match.
struct Summary {
  std::size_t values = 0;
  std::size_t steps = 0;
  CycleEstimate cycles;
  std::uint64_t total = 0;
  std::uint64_t standard = 0;
  std::uint64_t balanced_peak = 0;
  std::size_t assumptions = 0;
};

/// The duplicate hash of an entry: its summary, then each live graph value
/// and the index of the value that carries it, in ascending graph-value order.
class EntryHash {
 public:
  explicit EntryHash(const Summary& summary) : seed_(summary.values) {
    support::hash_combine(seed_, summary.steps);
    support::hash_combine(seed_, summary.cycles.optimistic);
    support::hash_combine(seed_, summary.cycles.conservative);
    support::hash_combine(seed_, summary.total);
    support::hash_combine(seed_, summary.standard);
    support::hash_combine(seed_, summary.balanced_peak);
    support::hash_combine(seed_, summary.assumptions);
  }
  void live(vexa_codegen::graph::ValueId high, std::size_t index) {
    support::hash_combine(seed_, high);
    support::hash_combine(seed_, index);
  }
  [[nodiscard]] std::size_t value() const noexcept { return seed_; }

 private:
  std::size_t seed_;
};

/// The hash of a signature: its length, then each live graph value and the
/// type that carries it, in ascending graph-value order.
class SignatureHash {
 public:
  explicit SignatureHash(std::size_t live_values) : seed_(live_values) {}
  /// Adds a live value whose type hashes to `tensor_hash`.
  void live(vexa_codegen::graph::ValueId high, std::size_t tensor_hash) {
    support::hash_combine(seed_, high);
    support::hash_mix(seed_, tensor_hash);
  }
  [[nodiscard]] std::size_t value() const noexcept { return seed_; }

 private:
  std::size_t seed_;
};

/// The positions `prune` keeps of `entries.size()` entries, in the order it
/// keeps them. `Entries` answers, for positions i and j: `score(i)`,
/// `rests_on_nothing(i)` (no assumption), `hash(i)` (equal for equal entries),
/// `equal(i, j)`, `signature_hash(i)` and `same_signature(i, j)` (the live
/// graph values with the types that carry them).
template <class Entries>
std::vector<std::size_t> kept_positions(Entries& entries, std::size_t beam_width, SearchReport& report) {
  const std::size_t count = entries.size();

  // 1. Order: a stable sort of positions by score.
  std::vector<Score> scores;
  scores.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    scores.push_back(entries.score(i));
  }
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&scores](std::size_t a, std::size_t b) { return scores[a] < scores[b]; });

  // 2. The reserve: the best assumption-free entry, by its input position.
  // It is never a duplicate (an equal entry would be assumption-free and
  // better placed), so it is always among the unique entries below.
  const auto reserve_at = std::ranges::find_if(order, [&](std::size_t i) { return entries.rests_on_nothing(i); });
  const std::optional<std::size_t> reserve =
      reserve_at != order.end() ? std::optional<std::size_t>(*reserve_at) : std::nullopt;

  // 3. Duplicates: the first of each group of equal entries, in score order.
  std::vector<std::size_t> unique;
  unique.reserve(count);
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
  for (const std::size_t i : order) {
    std::vector<std::size_t>& same_hash = by_hash[entries.hash(i)];
    const bool duplicate =
        std::ranges::any_of(same_hash, [&](std::size_t position) { return entries.equal(unique[position], i); });
    if (!duplicate) {
      same_hash.push_back(unique.size());
      unique.push_back(i);
    }
  }

  // 4. Variety: the first entry of every signature leads; the rest follow.
  std::vector<std::size_t> leaders;
  std::vector<std::size_t> followers;
  std::vector<std::pair<std::size_t, std::size_t>> leader_signatures;  // (hash, position)
  for (const std::size_t i : unique) {
    const std::size_t hash = entries.signature_hash(i);
    const bool follows = std::ranges::any_of(leader_signatures, [&](const auto& leader) {
      return leader.first == hash && entries.same_signature(leader.second, i);
    });
    if (follows) {
      followers.push_back(i);
    } else {
      leaders.push_back(i);
      leader_signatures.emplace_back(hash, i);
    }
  }

  // 5. and 6. Leaders, then followers, cut to the beam width.
  std::vector<std::size_t> kept = std::move(leaders);
  kept.insert(kept.end(), followers.begin(), followers.end());
  if (kept.size() > beam_width) {
    report.truncated = true;
    kept.resize(beam_width);
  }

  // 7. The guarantee: keep an assumption-free entry whenever there was one.
  if (reserve && std::ranges::none_of(kept, [&](std::size_t i) { return entries.rests_on_nothing(i); })) {
    kept.push_back(*reserve);
  }
  return kept;
}

}  // namespace vexa_codegen::mid::optimistic::search
