// The region search and its beam entries: the state of one partial candidate,
// the key that orders candidates, the conversion of a state's values and the
// pruning of the beam (a candidate's summaries are recomputed by `refresh`, in
// summaries.hpp).
//
// A state pairs a candidate program under construction with the map that says
// which of its tensors currently carries each graph value still needed, and
// keeps the memory sweep behind the candidate's summaries. The search prices
// a successor from its parent and the steps it would add before building it,
// and builds only the successors the beam keeps; a built state is a copy of
// its parent, which is cheap because a candidate's values and steps (and the
// lowered programs inside operator steps) are shared between copies, never
// copied, and its summaries are brought up to date from the steps it added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexa_codegen/estimate/memoized.hpp"
#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/graph/types.hpp"
#include "vexa_codegen/mid/candidates/product_cache.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/optimistic/conversion.hpp"
#include "vexa_codegen/mid/optimistic/summaries.hpp"
#include "vexa_codegen/mid/optimistic/trace.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"
#include "vexa_codegen/mid/pipeline.hpp"
#include "vexa_codegen/support/diagnostics.hpp"

namespace vexa_codegen::mid::optimistic::search {

/// The conversion paths of one search, per (source type, target type), as
/// `enumerate_conversions` returned them, priced by the search's cost model.
/// Only ever added to; entries never move, so a list found in it stays valid
/// while others are added. It also counts, for measurement only, how often
/// `State::convert` looked a pair up and how often the pair was already there.
/// Several threads may use one cache at once: every lookup, insertion and
/// count is made under its lock, and enumeration never is.
class ConversionCache {
 public:
  ConversionCache() = default;
  /// A cache whose paths `model` prices (null: the VEXA21 model); the model
  /// must outlive the cache.
  explicit ConversionCache(const estimate::cycles::CostModel* model) : cost_model_(model) {}

  /// The paths of one pair and, for each path, what the result of each of
  /// its transforms holds while live (`storage_bytes`).
  struct Entry {
    std::vector<conversion::ConversionPath> paths;
    std::vector<std::vector<estimate::memory::LiveBytes::Bytes>> bytes;
  };

  /// The paths of `key`, or null when the pair was never enumerated; counted
  /// as a lookup, and as a hit when found.
  [[nodiscard]] const std::vector<conversion::ConversionPath>* find(const conversion::ConversionKey& key);
  /// Stores `paths` for `key` unless a list is there already; returns the stored list.
  const std::vector<conversion::ConversionPath>& insert(conversion::ConversionKey key,
                                                        std::vector<conversion::ConversionPath> paths);
  /// `find` of the pair (`source`, `target`), which it does not copy, and
  /// `insert`, with the bytes of the transforms' results.
  [[nodiscard]] const Entry* find_entry(const layout::TensorType& source, const layout::TensorType& target);
  const Entry& insert_entry(conversion::ConversionKey key, std::vector<conversion::ConversionPath> paths);

  /// The model that prices the paths enumerated for this cache, or null.
  [[nodiscard]] const estimate::cycles::CostModel* cost_model() const noexcept { return cost_model_; }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t lookups() const;
  [[nodiscard]] std::size_t hits() const;

 private:
  const estimate::cycles::CostModel* cost_model_ = nullptr;
  mutable std::mutex mutex_;
  // A pair asked about, with its hash (that of its key), taken outside the lock.
  struct Question {
    const layout::TensorType& source;
    const layout::TensorType& target;
    std::size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(const conversion::ConversionKey& key) const noexcept {
      return std::hash<conversion::ConversionKey>{}(key);
    }
    [[nodiscard]] std::size_t operator()(const Question& question) const noexcept { return question.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    [[nodiscard]] bool operator()(const conversion::ConversionKey& a, const conversion::ConversionKey& b) const {
      return a == b;
    }
    [[nodiscard]] bool operator()(const Question& a, const conversion::ConversionKey& b) const {
      return a.source == b.first && a.target == b.second;
    }
    [[nodiscard]] bool operator()(const conversion::ConversionKey& a, const Question& b) const { return (*this)(b, a); }
  };
  [[nodiscard]] const Entry* find_entry(const Question& question);

  std::unordered_map<conversion::ConversionKey, Entry, KeyHash, KeyEqual> paths_;
  std::size_t lookups_ = 0;
  std::size_t hits_ = 0;
};

/// One beam entry: the candidate built so far and, for every graph value that
/// is still needed, the index in `graph.values` of the tensor that carries it.
/// Equality compares both fields (the sweep is derived from the candidate).
struct State {
  DiagnosticMidGraph graph;
  std::map<vexa_codegen::graph::ValueId, std::size_t> values;
  /// The sweep that last refreshed `graph`'s summaries.
  MemorySweep sweep;

  /// Appends `Value { tensor, high }` to `graph.values` and returns its index.
  /// Touches neither `values` nor any other field.
  std::size_t value(vexa_codegen::graph::ValueId high, layout::TensorType tensor);

  /// The ways of holding the graph value of `graph.values[index]` in `target`:
  /// (successor state, index of the value in `target`) pairs, best first. When
  /// a value of that graph value already has that type, the only successor is
  /// an unrefreshed copy pointing at the first such value. Otherwise each path
  /// of the cached (or newly enumerated and cached) conversion is replayed onto
  /// a refreshed copy as transform steps, reusing values the copy already holds
  /// for that graph value. `values` is left as it was. An empty list means the
  /// value cannot reach `target`; the enumeration's error is returned unchanged.
  /// Several threads may convert at once with one cache.
  [[nodiscard]] std::expected<std::vector<std::pair<State, std::size_t>>, SearchError> convert(
      std::size_t index, const layout::TensorType& target, std::uint16_t tiles, const SearchLimits& limits,
      ConversionCache& cache) const;

  friend bool operator==(const State& left, const State& right) {
    return left.graph == right.graph && left.values == right.values;
  }
};

/// The key by which states and candidates are ordered, smaller first: the
/// saturating sums of the steps' optimistic and conservative cycles, the total
/// memory peak and the number of assumptions.
using Score = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::size_t>;

/// The ordering key of `graph`. The cycle sums are taken from the steps, not
/// from the summary field, so that a candidate need not be refreshed to be ranked.
[[nodiscard]] Score score(const DiagnosticMidGraph& graph);

/// Cuts a list of states back to `beam_width` (never 0): orders them stably by
/// score, drops exact duplicates (the first in score order stays), puts the
/// best state of every distinct signature (the live graph values with the
/// types that carry them) ahead of all second-best states, and keeps the first
/// `beam_width`, setting `report.truncated` when that cut drops a state. When
/// the input held an assumption-free state and the cut kept none, the best
/// assumption-free state is appended, so the result may hold `beam_width` + 1
/// states. The result is not sorted again: leaders, followers, then that state.
[[nodiscard]] std::vector<State> prune(std::vector<State> states, std::size_t beam_width, SearchReport& report);

// ---------------------------------------------------------------------------
// The region search

/// What a search's caches saved it: the program requests to the memoised cost
/// model and the conversion-cache lookups of `State::convert`, each with the
/// number the cache answered.
struct SearchStatistics {
  std::size_t program_requests = 0;
  std::size_t program_hits = 0;
  std::size_t conversion_lookups = 0;
  std::size_t conversion_hits = 0;

  friend bool operator==(const SearchStatistics&, const SearchStatistics&) = default;
};

/// Caches that several searches may share: the programs of the memoised cost
/// model, the conversion paths between types and the distributed products. Both answer by their key
/// alone, so a search finds through them exactly what it would find through
/// caches of its own, and searches that share them reuse each other's
/// lowering, pricing and conversion paths. One set serves one tile count and
/// one pair of conversion limits (`max_conversion_steps`,
/// `max_conversion_paths`); it grows with every new key and is dropped with
/// its owner. Several searches may use it at once.
class SharedCaches {
 public:
  SharedCaches(std::uint16_t tiles, const SearchLimits& limits);
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  /// Whether a search on `tiles` tiles with `limits` may use these caches.
  [[nodiscard]] bool serves(std::uint16_t tiles, const SearchLimits& limits) const noexcept;
  [[nodiscard]] estimate::cycles::MemoizedCostModel& cost_model() noexcept { return cost_model_; }
  [[nodiscard]] ConversionCache& conversions() noexcept { return conversions_; }
  /// The distributed-product plans of searches under `config`, which they
  /// depend on; one cache per distinct configuration.
  [[nodiscard]] candidates::ProductPlanCache& products(const PipelineConfig& config);

 private:
  std::uint16_t tiles_;
  std::size_t max_conversion_steps_;
  std::size_t max_conversion_paths_;
  estimate::cycles::MemoizedCostModel cost_model_;
  ConversionCache conversions_;
  std::mutex products_mutex_;
  std::vector<std::pair<PipelineConfig, std::unique_ptr<candidates::ProductPlanCache>>> products_;
};

/// How a search runs, beyond what it plans. No field changes the result.
struct SearchOptions {
  /// Receives the diagnostic events of plan enumeration; none by default.
  support::DiagnosticReceiver* diagnostics = nullptr;
  /// Worker threads that enumerate, price and try candidate plans; 0 lets the
  /// pool use the machine.
  std::uint16_t threads = 0;
  /// When set, receives the search's cache statistics when it ends, whether it
  /// succeeds or fails after its request checks.
  SearchStatistics* statistics = nullptr;
  /// Receives the search's decision trace, on the calling thread; none by
  /// default, and then no event is built.
  trace::SearchObserver* observer = nullptr;
  /// Caches to price through instead of the search's own, when they serve its
  /// tile count and limits; the statistics are then those of the shared caches.
  SharedCaches* caches = nullptr;
};

/// Plans one straight-line region of `graph`: a beam search over its operations
/// in graph order. Each state of the beam is expanded by every plan that plan
/// enumeration offers, its operands converted into the plan's types, the plan's
/// lowered program priced, states over the tile memory dropped and the beam
/// pruned; finally the outputs are converted into their required formats, every
/// candidate is offered to fusion, and the report lists the candidates best
/// first. Fails with `InvalidRequest` for a malformed request,
/// `UnsupportedOperation` for a repeat or a multi-result operation, and
/// `NoCandidates` when nothing survives.
[[nodiscard]] std::expected<SearchReport, SearchError> plan_region(const graph::ComputeGraph& graph,
                                                                   const RegionRequest& request,
                                                                   const PipelineConfig& config,
                                                                   const SearchLimits& limits);
[[nodiscard]] std::expected<SearchReport, SearchError> plan_region(const graph::ComputeGraph& graph,
                                                                   const RegionRequest& request,
                                                                   const PipelineConfig& config,
                                                                   const SearchLimits& limits,
                                                                   const SearchOptions& options);

/// The layout in which an automatic graph input of `shape` arrives: its rows
/// dealt out to every one of `tiles` tiles (a vector: its one axis cut likewise).
[[nodiscard]] layout::Layout automatic_layout(const graph::TensorShape& shape, std::uint16_t tiles);

/// The format in which graph input `input` arrives when the whole graph is
/// planned: its fixed format in `config.input_formats`, else its automatic
/// precision with its rows dealt out to every tile (a vector: its one axis cut
/// likewise), else nothing.
[[nodiscard]] std::optional<layout::TensorFormat> arrival_format(const graph::ComputeGraph& graph,
                                                                 const PipelineConfig& config, graph::ValueId input);

/// Plans the whole graph as one region. Every graph input that an operation
/// reads arrives in its fixed format from `config.input_formats`, or else in
/// its automatic precision row-sharded over all tiles (a vector: its one axis
/// cut into as many parts); an input with neither fails with "missing
/// boundary input ValueId(n)".
[[nodiscard]] std::expected<SearchReport, SearchError> plan_graph(
    const graph::ComputeGraph& graph, const PipelineConfig& config,
    std::map<graph::ValueId, layout::TensorFormat> outputs, const SearchLimits& limits);
[[nodiscard]] std::expected<SearchReport, SearchError> plan_graph(
    const graph::ComputeGraph& graph, const PipelineConfig& config,
    std::map<graph::ValueId, layout::TensorFormat> outputs, const SearchLimits& limits, const SearchOptions& options);

}  // namespace vexa_codegen::mid::optimistic::search
