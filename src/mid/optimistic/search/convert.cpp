// Bringing a value of a search state into another tensor type.
#include <mutex>
#include <optional>
#include <utility>

#include "successor.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::mid::optimistic::search {
using successor::cached_paths;
using successor::held_as;

// Builds the lookup question directly from the two types, with `conversion::hash_key` as its hash,
// so a lookup needs no `ConversionKey`.
const ConversionCache::Entry* ConversionCache::find_entry(const layout::TensorType& source,
                                                          const layout::TensorType& target) {
  return find_entry(Question{.source = source, .target = target, .hash = conversion::hash_key(source, target)});
}

// The lookup and hit counters change under the same lock as the map. Every call counts a lookup,
// and only a found entry counts a hit, so `hits() <= lookups()` always holds.
const ConversionCache::Entry* ConversionCache::find_entry(const Question& question) {
  const std::scoped_lock lock(mutex_);
  ++lookups_;
  const auto found = paths_.find(question);
  if (found == paths_.end()) {
    return nullptr;
  }
  ++hits_;
  return &found->second;
}

// The byte table is filled before the lock is taken, so the lock covers only the emplace.
// `bytes[p][t]` is `storage_bytes` of the target type of path p's t-th transform. For example,
// paths with 3 and 1 transforms give tables of 3 and 1 entries. If another thread inserted the key
// first, `try_emplace` keeps that entry, returns it, and drops this one.
const ConversionCache::Entry& ConversionCache::insert_entry(conversion::ConversionKey key,
                                                            std::vector<conversion::ConversionPath> paths) {
  Entry entry;
  entry.bytes.reserve(paths.size());
  for (const conversion::ConversionPath& path : paths) {
    auto& bytes = entry.bytes.emplace_back();
    bytes.reserve(path.transforms.size());
    for (const Transform& transform : path.transforms) {
      bytes.push_back(storage_bytes(transform.to));
    }
  }
  // The paths are moved only after the loop above has finished reading their transforms.
  entry.paths = std::move(paths);
  const std::scoped_lock lock(mutex_);
  return paths_.try_emplace(std::move(key), std::move(entry)).first->second;
}

// Goes through `find_entry`, so it is counted like any other lookup. The key is hashed with
// `KeyHash` rather than `hash_key`.
const std::vector<conversion::ConversionPath>* ConversionCache::find(const conversion::ConversionKey& key) {
  const Entry* found = find_entry(Question{.source = key.first, .target = key.second, .hash = KeyHash{}(key)});
  return found != nullptr ? &found->paths : nullptr;
}

// Returns the stored paths, which are the earlier ones if the key was already present.
const std::vector<conversion::ConversionPath>& ConversionCache::insert(conversion::ConversionKey key,
                                                                       std::vector<conversion::ConversionPath> paths) {
  return insert_entry(std::move(key), std::move(paths)).paths;
}

// These read under the lock because worker threads may be counting at the same moment.
std::size_t ConversionCache::size() const {
  const std::scoped_lock lock(mutex_);
  return paths_.size();
}

std::size_t ConversionCache::lookups() const {
  const std::scoped_lock lock(mutex_);
  return lookups_;
}

std::size_t ConversionCache::hits() const {
  const std::scoped_lock lock(mutex_);
  return hits_;
}

// When the graph value is already held in `target`, the result is a single pair: an unchanged copy
// of this state and the index that already holds the value. Otherwise each cached path gives one
// copied state, with the value brought along that path, paired with the index that now carries it.
// No paths gives an empty vector, and an enumeration error is passed on.
std::expected<std::vector<std::pair<State, std::size_t>>, SearchError> State::convert(std::size_t index,
                                                                                      const layout::TensorType& target,
                                                                                      std::uint16_t tiles,
                                                                                      const SearchLimits& limits,
                                                                                      ConversionCache& cache) const {
  // `high` is the graph value behind `index`. Both `held_as` and `bring` key on it.
  const vexa_codegen::graph::ValueId high = support::checked_at(graph.values, index).high;
  if (const auto existing = held_as(graph, high, target)) {
    return std::vector<std::pair<State, std::size_t>>{{*this, *existing}};
  }

  const auto paths = cached_paths(graph.values[index].tensor, target, tiles, limits, cache);
  if (!paths) {
    return std::unexpected(paths.error());
  }
  std::vector<std::pair<State, std::size_t>> successors;
  successors.reserve((*paths)->paths.size());
  for (const conversion::ConversionPath& path : (*paths)->paths) {
    State successor = *this;
    successor::StateSink sink(successor);
    const std::size_t current = successor::bring(sink, index, high, target, successor::Choice{.path = &path});
    // The sweep must see the steps and values that `bring` just added.
    successor.sweep.update(successor.graph);
    successors.emplace_back(std::move(successor), current);
  }
  return successors;
}

// Tries the cache first. On a miss it enumerates the paths and inserts them. Two threads that miss
// together both enumerate, and the insert keeps whichever entry arrives first.
std::expected<const ConversionCache::Entry*, SearchError> successor::cached_paths(const layout::TensorType& source,
                                                                                  const layout::TensorType& target,
                                                                                  std::uint16_t tiles,
                                                                                  const SearchLimits& limits,
                                                                                  ConversionCache& cache) {
  if (const auto* found = cache.find_entry(source, target)) {
    return found;
  }
  // The cache's cost model is used for enumeration only when the cache has one.
  auto paths = cache.cost_model() != nullptr
                   ? conversion::enumerate_conversions(source, target, tiles, limits, *cache.cost_model())
                   : conversion::enumerate_conversions(source, target, tiles, limits);
  if (!paths) {
    return std::unexpected(std::move(paths.error()));
  }
  return &cache.insert_entry(conversion::ConversionKey{source, target}, std::move(*paths));
}

}  // namespace vexa_codegen::mid::optimistic::search
