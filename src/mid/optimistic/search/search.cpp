// The region search: a beam search over the operations of a straight-line
// region, and the whole-graph entry that plans a graph as one region.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <source_location>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "prune.hpp"
#include "successor.hpp"
#include "vexa_codegen/estimate/memoized.hpp"
#include "vexa_codegen/mid/candidates.hpp"
#include "vexa_codegen/mid/candidates/demand.hpp"
#include "vexa_codegen/mid/candidates/product_cache.hpp"
#include "vexa_codegen/mid/candidates/support_cache.hpp"
#include "vexa_codegen/mid/optimistic/fusion.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/invariant.hpp"
#include "vexa_codegen/support/parallel.hpp"

namespace vexa_codegen::mid::optimistic::search {
namespace {

using graph::ComputeGraph;
using graph::Operation;
using graph::ValueId;
using layout::TensorFormat;
using layout::TensorType;

constexpr std::string_view limits_message = "empty region or invalid/exceeded search limits";
constexpr std::string_view escaping_message = "outputs must include every escaping regional result";

std::size_t lookup(const std::map<ValueId, std::size_t>& values, ValueId id,
                   std::source_location location = std::source_location::current()) {
  return support::checked_value(values, id, location);
}

// What the request checks establish about the region.
struct RegionFacts {
  std::set<ValueId> defined;
  std::set<ValueId> free;
};

std::expected<RegionFacts, SearchError> check_region(const ComputeGraph& graph, const RegionRequest& request,
                                                     const PipelineConfig& config, const SearchLimits& limits) {
  const auto& operations = graph.operations();
  const auto [start, end] = request.operations;
  if (start > end || end > operations.size()) {
    return std::unexpected(invalid("invalid operation range"));
  }
  if (start == end || end - start > limits.max_operations || limits.beam_width == 0 ||
      limits.max_conversion_steps == 0 || limits.max_conversion_paths == 0 || limits.max_expansions == 0 ||
      config.tiles == 0) {
    return std::unexpected(invalid(limits_message));
  }

  RegionFacts facts;
  for (std::size_t i = start; i < end; ++i) {
    const Operation& operation = operations[i];
    if (operation.kind.is<graph::OperationKind::Repeat>() || operation.results.size() != 1) {
      return std::unexpected(SearchError{SearchError::UnsupportedOperation{operation.id}});
    }
    for (const ValueId operand : operation.inputs) {
      if (!facts.defined.contains(operand)) {
        facts.free.insert(operand);
      }
    }
    facts.defined.insert(operation.results.front());
  }

  const bool inputs_cover = std::ranges::equal(request.inputs | std::views::keys, facts.free);
  if (!inputs_cover) {
    return std::unexpected(invalid("boundary inputs must exactly cover region free values"));
  }

  // Values of the region that something after it still reads.
  std::set<ValueId> escaping;
  const auto escape = [&](ValueId id) {
    if (facts.defined.contains(id)) {
      escaping.insert(id);
    }
  };
  for (std::size_t i = end; i < operations.size(); ++i) {
    for (const ValueId operand : operations[i].inputs) {
      escape(operand);
    }
    if (const auto* repeat = operations[i].kind.get_if<graph::OperationKind::Repeat>()) {
      for (const auto sequence_id : repeat->repeat.iterated_inputs) {
        if (const auto sequence = graph.find_sequence(sequence_id)) {
          for (const ValueId entry : sequence->get().entries) {
            escape(entry);
          }
        }
      }
    }
  }
  for (const ValueId output : graph.outputs()) {
    escape(output);
  }
  const bool outputs_cover = std::ranges::all_of(escaping, [&](ValueId id) { return request.outputs.contains(id); });
  if (!outputs_cover || request.outputs.empty() ||
      !std::ranges::all_of(request.outputs | std::views::keys,
                           [&](ValueId id) { return facts.defined.contains(id); })) {
    return std::unexpected(invalid(escaping_message));
  }

  for (const auto& [id, format] : request.inputs) {
    const auto shape = graph.value_shape(id);
    if (!shape) {
      return std::unexpected(invalid("unknown input"));
    }
    if (!valid_tensor(TensorType{shape->get(), format}, config.tiles)) {
      return std::unexpected(invalid("invalid input format"));
    }
  }
  for (const auto& [id, format] : request.outputs) {
    const auto shape = graph.value_shape(id);
    if (!shape) {
      return std::unexpected(invalid("unknown output"));
    }
    if (!valid_tensor(TensorType{shape->get(), format}, config.tiles)) {
      return std::unexpected(invalid("invalid output format"));
    }
  }
  return facts;
}

State initial_state(const ComputeGraph& graph, const RegionRequest& request, std::uint16_t tiles) {
  State state;
  state.graph.tiles = tiles;
  for (const auto& [id, format] : request.inputs) {
    const std::size_t index = state.value(id, TensorType{graph.value_shape(id)->get(), format});
    state.graph.inputs.push_back(index);
    state.values.emplace(id, index);
  }
  state.sweep.update(state.graph);
  return state;
}

// The search's side of its decision trace. Without an observer no event is
// built: `emit` and `start` take a function that makes the event and call it
// only when an observer listens.
class Tracer {
 public:
  explicit Tracer(trace::SearchObserver* observer) : observer_(observer) {}

  // Whether an observer listens.
  [[nodiscard]] bool on() const noexcept { return observer_ != nullptr; }

  // Hands the event `make()` to the observer.
  template <typename Make>
  void emit(Make&& make) const {
    if (observer_ != nullptr) {
      observer_->observe(trace::Event{std::forward<Make>(make)()});
    }
  }

  // An event to complete along the way: `make()` with an observer, else nothing.
  template <typename Make>
  [[nodiscard]] auto start(Make&& make) const -> std::optional<decltype(make())> {
    if (observer_ == nullptr) {
      return std::nullopt;
    }
    return std::forward<Make>(make)();
  }

  // Hands over an event begun with `start`, if there is one.
  template <typename Event>
  void finish(std::optional<Event>& event) const {
    if (event) {
      observer_->observe(trace::Event{std::move(*event)});
    }
  }

 private:
  trace::SearchObserver* observer_;
};

// The working data of one search.
class RegionSearch {
 public:
  RegionSearch(const ComputeGraph& graph, const RegionRequest& request, const PipelineConfig& config,
               const SearchLimits& limits, const SearchOptions& options)
      : graph_(graph),
        request_(request),
        config_(config),
        limits_(limits),
        operations_(std::span(graph.operations())
                        .subspan(request.operations.start, request.operations.end - request.operations.start)),
        demands_(candidates::demand::OutputDemands::make(operations_, graph.value_shapes(), config)),
        caches_(options.caches != nullptr && options.caches->serves(config.tiles, limits)
                    ? options.caches
                    : &own_caches_.emplace(config.tiles, limits)),
        cost_model_(caches_->cost_model()),
        products_(caches_->products(config)),
        context_{options.diagnostics, options.threads, &products_, &supports_},
        tracer_(options.observer),
        threads_(options.threads),
        conversions_(caches_->conversions()) {
    for (const auto& input : graph.inputs()) {
      if (input.is_parameter) {
        parameters_.insert(input.value);
      }
    }
  }

  std::expected<SearchReport, SearchError> run() {
    beam_ = {initial_state(graph_, request_, config_.tiles)};
    for (std::size_t k = 0; k < operations_.size(); ++k) {
      if (auto expanded = expand(k); !expanded) {
        return std::unexpected(expanded.error());
      }
      if (beam_.empty()) {
        return std::unexpected(no_candidates());
      }
    }
    if (auto delivered = deliver_outputs(); !delivered) {
      return std::unexpected(delivered.error());
    }
    finish();
    if (report_.candidates.empty()) {
      return std::unexpected(no_candidates());
    }
    return std::move(report_);
  }

  SearchStatistics statistics() const {
    const auto programs = cost_model_.statistics();
    return SearchStatistics{.program_requests = programs.requests,
                            .program_hits = programs.hits,
                            .conversion_lookups = conversions_.lookups(),
                            .conversion_hits = conversions_.hits()};
  }

 private:
  struct Attempt;

  // A successor priced and not yet built: the `parent`-th state of the beam
  // with the operands of `attempt`'s plan brought into their types by the
  // choices from `choices` on in the attempt's pool, and the plan's step
  // appended. It is built when the beam keeps it.
  struct Draft {
    std::size_t parent = 0;
    const Attempt* attempt = nullptr;
    std::size_t choices = 0;
    successor::Figures figures;
  };

  // A successor of a tried plan, priced, with whether it fits the tile memory
  // and its figures for the trace.
  struct Admission {
    Draft draft;
    bool fitted = false;
    trace::Successor traced;
  };

  // The `plan`-th plan of the `state`-th state of the beam tried for the
  // `operation`-th operation, or, when `exhausted`, the state's budget running
  // out before that plan; and what the plan gave.
  struct Attempt {
    std::size_t operation = 0;
    std::size_t state = 0;
    std::size_t plan = 0;
    const operators::OperatorPlan* tried = nullptr;
    bool exhausted = false;
    std::vector<TensorType> required{};
    TensorType result_type{};
    std::size_t result_hash = 0;  ///< of `result_type`
    trace::PlanFate fate = trace::PlanFate::Priced;
    const std::shared_ptr<const MidProgram>* program = nullptr;  ///< kept by the cost model
    std::optional<SearchError> error{};
    bool truncated = false;                    ///< the operand conversions cut partial successors
    std::vector<successor::Choice> choices{};  ///< the pool of the successors' conversion choices
    std::vector<Admission> successors{};
  };

  // A graph value a state holds, the index of the value that carries it and
  // the hash of that value's type.
  struct LiveValue {
    ValueId high;
    std::size_t index = 0;
    std::size_t tensor_hash = 0;
  };

  // A successor with some of its operands converted: the choices from
  // `choices` on in the attempt's pool, one per operand converted so far.
  struct Partial {
    std::size_t choices = 0;
    Score score;
    bool rests_on_nothing = false;
  };

  // The growth in which this thread prices successors.
  static successor::Growth& growth() {
    thread_local successor::Growth scratch;
    return scratch;
  }

  // Orders partial successors stably by score.
  static void sort_by_score(std::vector<Partial>& partials) { std::ranges::stable_sort(partials, {}, &Partial::score); }

  SearchError no_candidates() const {
    return SearchError{
        SearchError::NoCandidates{report_.expanded, report_.memory_rejections, report_.implementation_rejections}};
  }

  // Whether a candidate fits the tile memory: its balanced peak with the
  // reserve, and every tensor's largest shard. The budget is the tile-memory
  // capacity, as for a plan's own memory: a budget above the tile grants
  // nothing more.
  bool fits(std::uint64_t balanced_peak, std::uint64_t largest_shard) const {
    const std::uint64_t capacity = config_.tile_memory_capacity();
    return support::sat_add(balanced_peak, config_.reserved_bytes) <= capacity && largest_shard <= capacity;
  }

  // Sets `traced`'s figures of a candidate with these summaries, and whether
  // it fits the tile memory (else by how many bytes it misses it); returns
  // whether it fits.
  bool fit(const CycleEstimate& cycles, std::uint64_t balanced_peak, std::uint64_t largest_shard,
           trace::Successor& traced) const {
    const bool fitted = fits(balanced_peak, largest_shard);
    const std::uint64_t capacity = config_.tile_memory_capacity();
    traced.cycles = cycles;
    traced.balanced_peak = balanced_peak;
    traced.kept = fitted;
    traced.excess =
        fitted ? 0 : std::max(support::sat_add(balanced_peak, config_.reserved_bytes), largest_shard) - capacity;
    return fitted;
  }

  // Adds a candidate to the next beam when it fits (else counts a memory
  // rejection), pruning the beam early when it grows past four times the beam
  // width.
  template <class Entry>
  void add_if_fitted(Entry entry, bool fitted, std::vector<Entry>& next) {
    if (!fitted) {
      ++report_.memory_rejections;
      return;
    }
    next.push_back(std::move(entry));
    const std::size_t width = limits_.beam_width;
    if (width <= std::numeric_limits<std::size_t>::max() / 4 && next.size() > 4 * width) {
      next = prune_beam(std::move(next), trace::PruneSite::Overflow);
    }
  }

  // Refreshes `state` and adds it to the next beam when it fits. With an
  // observer, `traced` (when given) gets the refreshed figures and whether
  // the state fitted.
  void refresh_and_add(State state, std::vector<State>& next, trace::Successor* traced = nullptr) {
    state.sweep.update(state.graph);
    trace::Successor untraced;
    const bool fitted = fit(state.graph.cycles, state.graph.balanced_peak, state.sweep.largest_shard(),
                            traced != nullptr ? *traced : untraced);
    add_if_fitted(std::move(state), fitted, next);
  }

  // The cut of the beam, reported to the observer with whether it cut
  // states: `prune` of built states, the same cut of priced successors.
  template <class Entry>
  std::vector<Entry> prune_beam(std::vector<Entry> entries, trace::PruneSite site) {
    const bool truncated_before = report_.truncated;
    report_.truncated = false;
    const std::size_t states_in = entries.size();
    std::vector<Entry> pruned;
    if constexpr (std::is_same_v<Entry, State>) {
      pruned = prune(std::move(entries), limits_.beam_width, report_);
    } else {
      DraftEntries cut(*this, entries);
      for (const std::size_t i : kept_positions(cut, limits_.beam_width, report_)) {
        pruned.push_back(std::move(entries[i]));
      }
    }
    tracer_.emit([&] { return trace::Pruned{site, states_in, pruned.size(), report_.truncated}; });
    report_.truncated = report_.truncated || truncated_before;
    return pruned;
  }

  // Priced successors as the beam's cut reads them: the live values of a
  // successor are its parent's that are still needed, and its result when
  // that is; successors are built to be compared.
  class DraftEntries {
   public:
    DraftEntries(RegionSearch& search, std::vector<Draft>& drafts) : search_(search), drafts_(drafts) {}

    [[nodiscard]] std::size_t size() const { return drafts_.size(); }
    [[nodiscard]] Score score(std::size_t i) const { return drafts_[i].figures.score(); }
    [[nodiscard]] bool rests_on_nothing(std::size_t i) const { return drafts_[i].figures.assumptions == 0; }
    [[nodiscard]] bool equal(std::size_t i, std::size_t j) const {
      const Draft& left = drafts_[i];
      const Draft& right = drafts_[j];
      // Both end with their plan's step writing their result.
      const Attempt& left_attempt = *left.attempt;
      const Attempt& right_attempt = *right.attempt;
      if (!(left.figures == right.figures) ||
          (&left_attempt != &right_attempt && (!(*left_attempt.tried == *right_attempt.tried) ||
                                               !(left_attempt.result_type == right_attempt.result_type)))) {
        return false;
      }
      list(left, left_live_);
      list(right, right_live_);
      const auto same_value = [](const Live& a, const Live& b) {
        return a.value.high == b.value.high && a.value.index == b.value.index;
      };
      if (!std::ranges::equal(left_live_, right_live_, same_value)) {
        return false;
      }
      search_.grow(search_.left_, left);
      search_.grow(search_.right_, right);
      const bool same = same_candidate(search_.left_, search_.right_);
#ifndef NDEBUG
      // Checked builds compare what the two successors build into as well.
      if (same != (search_.build(left) == search_.build(right))) {
        support::invariant_failed("two successors compared unlike the states they build");
      }
#endif
      return same;
    }

    [[nodiscard]] std::size_t hash(std::size_t i) const {
      const successor::Figures& figures = drafts_[i].figures;
      EntryHash hash(Summary{.values = figures.values,
                             .steps = figures.steps,
                             .cycles = figures.cycles,
                             .total = figures.peaks.memory.total,
                             .standard = figures.peaks.memory.standard,
                             .balanced_peak = figures.peaks.balanced_peak,
                             .assumptions = figures.assumptions});
      live(drafts_[i], [&](const LiveValue& value, const TensorType&) { hash.live(value.high, value.index); });
      return hash.value();
    }

    [[nodiscard]] std::size_t signature_hash(std::size_t i) const {
      const Draft& draft = drafts_[i];
      SignatureHash hash(search_.live_[draft.parent].size() + (search_.result_live_ ? 1 : 0));
      live(draft, [&](const LiveValue& value, const TensorType&) { hash.live(value.high, value.tensor_hash); });
      return hash.value();
    }

    [[nodiscard]] bool same_signature(std::size_t i, std::size_t j) const {
      list(drafts_[i], left_live_);
      list(drafts_[j], right_live_);
      return std::ranges::equal(left_live_, right_live_, [](const Live& a, const Live& b) {
        return a.value.high == b.value.high && *a.tensor == *b.tensor;
      });
    }

   private:
    // A live value of a successor and its type.
    struct Live {
      LiveValue value;
      const TensorType* tensor = nullptr;
    };

    // Calls `visit(value, tensor)` for each live value of `draft` and its
    // type, in ascending graph-value order.
    template <class Visit>
    void live(const Draft& draft, Visit&& visit) const {
      const State& parent = search_.beam_[draft.parent];
      const Attempt& attempt = *draft.attempt;
      const LiveValue result{.high = search_.operations_[attempt.operation].results.front(),
                             .index = draft.figures.values - 1,
                             .tensor_hash = attempt.result_hash};
      bool result_due = search_.result_live_;
      for (const LiveValue& value : search_.live_[draft.parent]) {
        if (result_due && result.high < value.high) {
          visit(result, attempt.result_type);
          result_due = false;
        }
        visit(value, parent.graph.values[value.index].tensor);
      }
      if (result_due) {
        visit(result, attempt.result_type);
      }
    }

    // The live values of `draft` into `values`.
    void list(const Draft& draft, std::vector<Live>& values) const {
      values.clear();
      live(draft, [&](const LiveValue& value, const TensorType& tensor) { values.push_back(Live{value, &tensor}); });
    }

    RegionSearch& search_;
    std::vector<Draft>& drafts_;
    mutable std::vector<Live> left_live_;  ///< the live values of the two successors compared
    mutable std::vector<Live> right_live_;
  };

  // Lists on `growth` what `draft` adds to its parent.
  void grow(successor::Growth& growth, const Draft& draft) const {
    const Attempt& attempt = *draft.attempt;
    growth.start(beam_[draft.parent], carriers_[draft.parent]);
    thread_local std::vector<std::size_t> operands;
    add_successor(growth, attempt, draft.choices, operands, nullptr);
  }

  // Lists on `growth`, started on the attempt's state, the successor of the
  // choices from `choices` on: the operands brought into their types and the
  // plan's step; `result_bytes` are its result's when known.
  void add_successor(successor::Growth& growth, const Attempt& attempt, std::size_t choices,
                     std::vector<std::size_t>& operands, const estimate::memory::LiveBytes::Bytes* result_bytes) const {
    const Operation& operation = operations_[attempt.operation];
    bring_operands(growth, beam_[attempt.state], operation, attempt, choices, operands);
    const std::size_t index = growth.add_value(operation.results.front(), attempt.result_type, result_bytes);
    growth.add_operator(operation.id, *attempt.tried, *attempt.program, operands, index);
  }

  // Builds the successor `draft` priced, exactly as it was priced.
  State build(const Draft& draft) const {
    const Attempt& attempt = *draft.attempt;
    const Operation& operation = operations_[attempt.operation];
    const State& parent = beam_[draft.parent];
    State state = parent;
    successor::StateSink sink(state);
    std::vector<std::size_t> operands;
    bring_operands(sink, parent, operation, attempt, draft.choices, operands);
    const ValueId result = operation.results.front();
    const std::size_t index = state.value(result, attempt.result_type);
    state.values.insert_or_assign(result, index);
    const MidProgram& program = **attempt.program;
    const CycleEstimate cycles{program.cycles.optimistic, program.cycles.optimistic};
    state.graph.steps.push_back(Step{{operation.id},
                                     std::move(operands),
                                     {index},
                                     StepKind{StepKind::Operator{*attempt.tried, *attempt.program}},
                                     cycles,
                                     {}});
    std::erase_if(state.values, [&](const auto& entry) { return !needed_after(entry.first, attempt.operation); });
    state.sweep.update(state.graph);
    const DiagnosticMidGraph& graph = state.graph;
    const successor::Figures& priced = draft.figures;
    const bool as_priced =
        graph.values.size() == priced.values && graph.steps.size() == priced.steps && graph.cycles == priced.cycles &&
        graph.memory == priced.peaks.memory && graph.balanced_peak == priced.peaks.balanced_peak &&
        state.sweep.largest_shard() == priced.peaks.largest_shard && graph.assumptions.size() == priced.assumptions;
    if (!as_priced) {
      support::invariant_failed("a successor built unlike its pricing");
    }
    return state;
  }

  // Brings the operands of `attempt`'s plan, as far as the choices from
  // `choices` on in its pool reach, into their types on `sink` (a growth of
  // `parent` or a copy of it), replacing `operands` with their values.
  template <class Sink>
  void bring_operands(Sink& sink, const State& parent, const Operation& operation, const Attempt& attempt,
                      std::size_t choices, std::vector<std::size_t>& operands, std::size_t count) const {
    operands.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t source = lookup(parent.values, operation.inputs[i]);
      operands.push_back(successor::bring(sink, source, parent.graph.values[source].high, attempt.required[i],
                                          attempt.choices[choices + i]));
    }
  }
  template <class Sink>
  void bring_operands(Sink& sink, const State& parent, const Operation& operation, const Attempt& attempt,
                      std::size_t choices, std::vector<std::size_t>& operands) const {
    bring_operands(sink, parent, operation, attempt, choices, operands, operand_count(operation, attempt));
  }

  static std::size_t operand_count(const Operation& operation, const Attempt& attempt) {
    return std::min(operation.inputs.size(), attempt.required.size());
  }

  // The kinds of the conversion steps `successor` holds beyond the first `from` steps.
  static std::vector<TransformKind> conversions_after(const State& successor, std::size_t from) {
    std::vector<TransformKind> kinds;
    for (std::size_t i = from; i < successor.graph.steps.size(); ++i) {
      if (const auto* transform = successor.graph.steps[i].kind.get_if<StepKind::Transform>()) {
        kinds.push_back(transform->transform.kind);
      }
    }
    return kinds;
  }

  // Whether graph value `id` is read by an operation after the k-th or leaves the region.
  bool needed_after(ValueId id, std::size_t k) const {
    if (request_.outputs.contains(id)) {
      return true;
    }
    for (std::size_t later = k + 1; later < operations_.size(); ++later) {
      if (std::ranges::find(operations_[later].inputs, id) != operations_[later].inputs.end()) {
        return true;
      }
    }
    return false;
  }

  // Prices every way of bringing the operands of `attempt`'s plan into their
  // types on the `attempt.state`-th state of the beam, keeping at most
  // `beam_width` partial successors per operand (plus the best
  // assumption-free one); `attempt.truncated` is set when that cut drops one.
  // The partial successors' choices go to the attempt's pool.
  std::expected<std::vector<Partial>, SearchError> convert_operands(const Operation& operation, Attempt& attempt) {
    const State& parent = beam_[attempt.state];
    const std::size_t count = operand_count(operation, attempt);
    if (count == 0) {
      return std::vector<Partial>{Partial{.choices = 0, .score = score(parent.graph)}};
    }
    successor::Growth& grown = growth();
    thread_local std::vector<std::size_t> operands;
    std::vector<Partial> partials;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<Partial> converted;
      const std::size_t source = lookup(parent.values, operation.inputs[i]);
      const ValueId high = parent.graph.values[source].high;
      const TensorType& target = attempt.required[i];
      // The partial successors of one partial successor (of the parent itself
      // for the first operand): its choices and one more for this operand.
      const auto convert_from = [&](std::optional<std::size_t> from) -> std::optional<SearchError> {
        grown.start(parent, carriers_[attempt.state]);
        if (from) {
          bring_operands(grown, parent, operation, attempt, *from, operands, i);
        }
        const auto add = [&](successor::Choice choice) {
          const std::size_t choices = attempt.choices.size();
          for (std::size_t earlier = 0; earlier < i; ++earlier) {
            const successor::Choice made = attempt.choices[*from + earlier];
            attempt.choices.push_back(made);
          }
          attempt.choices.push_back(choice);
          const successor::Figures figures = grown.figures();
          converted.push_back(
              Partial{.choices = choices, .score = figures.score(), .rests_on_nothing = figures.assumptions == 0});
        };
        if (grown.held(high, target)) {
          add({});
          return std::nullopt;
        }
        const auto paths =
            successor::cached_paths(parent.graph.values[source].tensor, target, config_.tiles, limits_, conversions_);
        if (!paths) {
          return paths.error();
        }
        const successor::Growth::Mark mark = grown.mark();
        for (std::size_t p = 0; p < (*paths)->paths.size(); ++p) {
          const successor::Choice choice{.path = &(*paths)->paths[p], .bytes = (*paths)->bytes[p].data()};
          successor::bring(grown, source, high, target, choice);
          add(choice);
          grown.rewind(mark);
        }
        return std::nullopt;
      };
      if (i == 0) {
        if (auto error = convert_from(std::nullopt)) {
          return std::unexpected(*error);
        }
      }
      for (const Partial& partial : partials) {
        if (auto error = convert_from(partial.choices)) {
          return std::unexpected(*error);
        }
      }
      sort_by_score(converted);
      if (converted.size() > limits_.beam_width) {
        attempt.truncated = true;
      }
      const auto noted = std::ranges::find_if(converted, &Partial::rests_on_nothing);
      std::optional<Partial> kept_noted;
      if (noted != converted.end() && static_cast<std::size_t>(noted - converted.begin()) >= limits_.beam_width) {
        kept_noted = *noted;  // past the cut below
      }
      if (converted.size() > limits_.beam_width) {
        converted.resize(limits_.beam_width);
      }
      if (kept_noted && std::ranges::none_of(converted, &Partial::rests_on_nothing)) {
        converted.push_back(*kept_noted);
      }
      partials = std::move(converted);
    }
    return partials;
  }

  std::expected<void, SearchError> expand(std::size_t k) {
    const Operation& operation = operations_[k];
    const std::size_t remaining = operations_.size() - k;
    const std::size_t operation_budget =
        report_.expanded + (limits_.max_expansions - std::min(limits_.max_expansions, report_.expanded)) / remaining;
    const ValueId result = operation.results.front();
    const auto result_shape = graph_.value_shape(result);
    if (!result_shape) {
      return std::unexpected(invalid("unknown result"));
    }

    // Every state's plans depend only on its operand types, so the lists of
    // the whole beam are enumerated side by side before any state is expanded.
    std::vector<std::vector<TensorType>> beam_operand_types(beam_.size());
    std::vector<bool> parameter_flags;
    for (const ValueId operand : operation.inputs) {
      parameter_flags.push_back(parameters_.contains(operand));
      for (std::size_t j = 0; j < beam_.size(); ++j) {
        beam_operand_types[j].push_back(beam_[j].graph.values[lookup(beam_[j].values, operand)].tensor);
      }
    }
    auto beam_plans = candidates::plans_for_each(operation, beam_operand_types, parameter_flags, result_shape->get(),
                                                 config_, cost_model_, demands_.get(result), context_);

    // Every plan tried counts against the budget whatever becomes of it, so
    // the plans each state tries are known before any is tried. Each is tried
    // on its own (on the worker threads, in batches), and the outcomes are
    // taken in decision order as if the plans had been tried one by one.
    std::vector<Attempt> attempts;
    std::size_t expanded = report_.expanded;
    for (std::size_t j = 0; j < beam_.size(); ++j) {
      const auto& plans = *beam_plans[j];
      const std::size_t state_budget =
          expanded + (operation_budget - std::min(operation_budget, expanded)) / (beam_.size() - j);
      const std::size_t tried = std::min(plans.size(), state_budget - std::min(state_budget, expanded));
      for (std::size_t p = 0; p < tried; ++p) {
        attempts.push_back(Attempt{.operation = k, .state = j, .plan = p, .tried = &plans[p]});
      }
      if (tried < plans.size()) {
        attempts.push_back(Attempt{.operation = k, .state = j, .plan = tried, .exhausted = true});
      }
      expanded += tried;
    }

    // What each state of the beam still holds after this operation, and the
    // values that carry each graph value.
    live_.assign(beam_.size(), {});
    carriers_.assign(beam_.size(), {});
    for (std::size_t j = 0; j < beam_.size(); ++j) {
      const DiagnosticMidGraph& graph = beam_[j].graph;
      for (const auto& [high, index] : beam_[j].values) {
        if (needed_after(high, k)) {
          live_[j].push_back(LiveValue{
              .high = high, .index = index, .tensor_hash = std::hash<TensorType>{}(graph.values[index].tensor)});
        }
      }
      carriers_[j] = successor::Carriers(graph);
    }
    result_live_ = needed_after(result, k);

    std::vector<Draft> next;
    const std::size_t batch = 8 * support::thread_count(threads_);
    for (std::size_t start = 0; start < attempts.size(); start += batch) {
      const std::span<Attempt> chunk = std::span(attempts).subspan(start, std::min(batch, attempts.size() - start));
      support::parallel_for_each_index(threads_, chunk.size(), [&](std::size_t i) {
        Attempt& attempt = chunk[i];
        if (!attempt.exhausted) {
          try_plan(beam_operand_types[attempt.state], result_shape->get(), attempt);
        }
      });
      for (Attempt& attempt : chunk) {
        if (auto recorded = record_attempt(*beam_plans[attempt.state], attempt, next); !recorded) {
          return std::unexpected(recorded.error());
        }
        attempt.successors.clear();
      }
    }
    std::vector<Draft> kept = prune_beam(std::move(next), trace::PruneSite::Operation);
    std::vector<State> beam;
    beam.reserve(kept.size());
    for (const Draft& draft : kept) {
      beam.push_back(build(draft));
    }
    beam_ = std::move(beam);
    // The worker threads release what they made for this operation (the
    // tried plans' types, conversion choices and programs, the plan lists),
    // rather than the search thread alone between operations.
    support::parallel_for_each_index(threads_, attempts.size(), [&](std::size_t i) { attempts[i] = Attempt{}; });
    support::parallel_for_each_index(threads_, beam_plans.size(), [&](std::size_t j) { beam_plans[j].reset(); });
    return {};
  }

  // Tries plan `attempt.tried` on the `attempt.state`-th state of the beam:
  // its types, its program and the successors its operand conversions lead
  // to, each priced and checked against the tile memory, none built. Runs on
  // a worker thread: it reads the beam and shares only the cost model and the
  // conversion cache, which accept concurrent use.
  void try_plan(const std::vector<TensorType>& operand_types, const graph::TensorShape& result_shape,
                Attempt& attempt) {
    const Operation& operation = operations_[attempt.operation];
    const State& parent = beam_[attempt.state];
    std::tie(attempt.required, attempt.result_type) = attempt.tried->tensor_types(operand_types, result_shape);
    const bool valid = valid_tensor(attempt.result_type, config_.tiles) &&
                       std::ranges::all_of(attempt.required,
                                           [&](const TensorType& type) { return valid_tensor(type, config_.tiles); });
    if (!valid) {
      attempt.fate = trace::PlanFate::InvalidType;
      return;
    }
    attempt.result_hash = std::hash<TensorType>{}(attempt.result_type);
    attempt.program = cost_model_.kept_implementation(*attempt.tried, attempt.required, attempt.result_type);
    if (!attempt.program) {
      attempt.fate = trace::PlanFate::NoImplementation;
      return;
    }
    auto partials = convert_operands(operation, attempt);
    if (!partials) {
      attempt.error = partials.error();
      return;
    }
    successor::Growth& grown = growth();
    thread_local std::vector<std::size_t> operands;
    const estimate::memory::LiveBytes::Bytes result_bytes = storage_bytes(attempt.result_type);
    attempt.successors.reserve(partials->size());
    for (const Partial& partial : *partials) {
      grown.start(parent, carriers_[attempt.state]);
      add_successor(grown, attempt, partial.choices, operands, &result_bytes);
      Admission& admission = attempt.successors.emplace_back();
      if (tracer_.on()) {
        admission.traced.conversions = grown.transform_kinds();
      }
      admission.draft =
          Draft{.parent = attempt.state, .attempt = &attempt, .choices = partial.choices, .figures = grown.figures()};
      const successor::Figures& figures = admission.draft.figures;
      admission.fitted =
          fit(figures.cycles, figures.peaks.balanced_peak, figures.peaks.largest_shard, admission.traced);
    }
  }

  // Records the outcome of one attempt in the report and the trace and adds
  // its fitting successors to the next beam, on the search thread.
  std::expected<void, SearchError> record_attempt(const std::vector<operators::OperatorPlan>& plans, Attempt& attempt,
                                                  std::vector<Draft>& next) {
    const std::size_t k = attempt.operation;
    const Operation& operation = operations_[k];
    if (attempt.exhausted) {
      report_.truncated = true;
      tracer_.emit([&] {
        trace::BudgetExhausted exhausted{k, operation.id, attempt.state, {}};
        for (const auto& untried : std::span(plans).subspan(attempt.plan)) {
          exhausted.untried.push_back(untried);
        }
        return exhausted;
      });
      return {};
    }
    ++report_.expanded;
    std::optional<trace::PlanTried> tried = tracer_.start([&] {
      trace::PlanTried event;
      event.operation = k;
      event.id = operation.id;
      event.state = attempt.state;
      event.plan = plans[attempt.plan];
      event.required = attempt.required;
      event.result = attempt.result_type;
      return event;
    });
    const auto observe_tried = [&](trace::PlanFate fate) {
      if (tried) {
        tried->fate = fate;
      }
      tracer_.finish(tried);
    };
    if (attempt.fate == trace::PlanFate::InvalidType) {
      observe_tried(trace::PlanFate::InvalidType);
      return {};
    }
    if (attempt.fate == trace::PlanFate::NoImplementation) {
      ++report_.implementation_rejections;
      observe_tried(trace::PlanFate::NoImplementation);
      return {};
    }
    if (attempt.error) {
      return std::unexpected(*attempt.error);
    }
    report_.truncated = report_.truncated || attempt.truncated;
    if (tried) {
      tried->cycles = (*attempt.program)->cycles;
      tried->memory = (*attempt.program)->memory;
    }
    for (Admission& admission : attempt.successors) {
      if (tried) {
        tried->successors.push_back(admission.traced);
      }
      add_if_fitted(std::move(admission.draft), admission.fitted, next);
    }
    observe_tried(trace::PlanFate::Priced);
    return {};
  }

  std::expected<void, SearchError> deliver_outputs() {
    for (const auto& [id, format] : request_.outputs) {
      const auto shape = graph_.value_shape(id);
      if (!shape) {
        support::invariant_failed("region output without a shape");
      }
      const TensorType target{shape->get(), format};
      std::vector<State> next;
      for (std::size_t j = 0; j < beam_.size(); ++j) {
        const State& state = beam_[j];
        auto successors = state.convert(lookup(state.values, id), target, config_.tiles, limits_, conversions_);
        if (!successors) {
          return std::unexpected(successors.error());
        }
        auto delivered = tracer_.start([&] { return trace::OutputDelivered{id, j, {}}; });
        for (auto& [successor, index] : *successors) {
          successor.graph.outputs.push_back(index);
          trace::Successor* traced = nullptr;
          if (delivered) {
            traced = &delivered->successors.emplace_back();
            traced->conversions = conversions_after(successor, state.graph.steps.size());
          }
          refresh_and_add(std::move(successor), next, traced);
        }
        tracer_.finish(delivered);
      }
      beam_ = prune_beam(std::move(next), trace::PruneSite::Output);
    }
    return {};
  }

  void finish() {
    auto& candidates = report_.candidates;
    for (std::size_t j = 0; j < beam_.size(); ++j) {
      const State& state = beam_[j];
      std::optional<CycleEstimate> fused_cycles;
      if (auto fused = fusion::fuse(state.graph, operations_, limits_.max_fused_steps)) {
        fused_cycles = fused->cycles;
        candidates.push_back(std::move(*fused));
      }
      const bool unfused_kept = std::ranges::find(candidates, state.graph) == candidates.end();
      if (unfused_kept) {
        candidates.push_back(state.graph);
      }
      tracer_.emit([&] { return trace::FusionOffered{j, fused_cycles, unfused_kept}; });
    }
    std::ranges::stable_sort(candidates, {}, [](const DiagnosticMidGraph& graph) { return score(graph); });
  }

  const ComputeGraph& graph_;
  const RegionRequest& request_;
  const PipelineConfig& config_;
  const SearchLimits& limits_;
  std::span<const Operation> operations_;
  std::set<ValueId> parameters_;
  candidates::demand::OutputDemands demands_;
  std::optional<SharedCaches> own_caches_;  ///< unless the caller shares caches
  SharedCaches* caches_;
  estimate::cycles::MemoizedCostModel& cost_model_;
  candidates::ProductPlanCache& products_;
  candidates::SupportCache supports_;  ///< the plans' support checks of this search
  candidates::GenerationContext context_;
  Tracer tracer_;
  std::uint16_t threads_;  ///< the worker threads that try plans
  ConversionCache& conversions_;
  std::vector<State> beam_;
  // While an operation is expanded: the entries of each beam state's map
  // still needed after it, and whether its result is.
  std::vector<std::vector<LiveValue>> live_;
  std::vector<successor::Carriers> carriers_;
  bool result_live_ = false;
  successor::Growth left_;  ///< the two successors the cut compares
  successor::Growth right_;
  SearchReport report_;
};

}  // namespace

SharedCaches::SharedCaches(std::uint16_t tiles, const SearchLimits& limits)
    : tiles_(tiles),
      max_conversion_steps_(limits.max_conversion_steps),
      max_conversion_paths_(limits.max_conversion_paths),
      cost_model_(std::make_shared<estimate::cycles::Vexa21CostModel>(std::make_shared<estimate::traffic::SideCache>()),
                  tiles),
      conversions_(&cost_model_) {}

candidates::ProductPlanCache& SharedCaches::products(const PipelineConfig& config) {
  const std::scoped_lock lock(products_mutex_);
  const auto found =
      std::ranges::find(products_, config, [](const auto& entry) -> const PipelineConfig& { return entry.first; });
  if (found != products_.end()) {
    return *found->second;
  }
  return *products_.emplace_back(config, std::make_unique<candidates::ProductPlanCache>()).second;
}

bool SharedCaches::serves(std::uint16_t tiles, const SearchLimits& limits) const noexcept {
  return tiles == tiles_ && limits.max_conversion_steps == max_conversion_steps_ &&
         limits.max_conversion_paths == max_conversion_paths_;
}

std::expected<SearchReport, SearchError> plan_region(const ComputeGraph& graph, const RegionRequest& request,
                                                     const PipelineConfig& config, const SearchLimits& limits,
                                                     const SearchOptions& options) {
  if (auto checked = check_region(graph, request, config, limits); !checked) {
    return std::unexpected(checked.error());
  }
  RegionSearch search(graph, request, config, limits, options);
  auto report = search.run();
  if (options.statistics != nullptr) {
    *options.statistics = search.statistics();
  }
  return report;
}

std::expected<SearchReport, SearchError> plan_region(const ComputeGraph& graph, const RegionRequest& request,
                                                     const PipelineConfig& config, const SearchLimits& limits) {
  return plan_region(graph, request, config, limits, SearchOptions{});
}

layout::Layout automatic_layout(const graph::TensorShape& shape, std::uint16_t tiles) {
  layout::Layout rows = layout::Layout::row_sharded(tiles);
  rows.tiling.axes.front().axis = layout::TensorAxis::rows(shape.rank());
  return rows;
}

std::optional<TensorFormat> arrival_format(const ComputeGraph& graph, const PipelineConfig& config, ValueId input) {
  if (const auto fixed = config.input_formats.find(input); fixed != config.input_formats.end()) {
    return fixed->second;
  }
  const auto automatic = config.automatic_inputs.find(input);
  if (automatic == config.automatic_inputs.end()) {
    return std::nullopt;
  }
  const auto shape = graph.value_shape(input);
  return TensorFormat{automatic->second,
                      shape ? automatic_layout(*shape, config.tiles) : layout::Layout::row_sharded(config.tiles)};
}

std::expected<SearchReport, SearchError> plan_graph(const ComputeGraph& graph, const PipelineConfig& config,
                                                    std::map<ValueId, TensorFormat> outputs, const SearchLimits& limits,
                                                    const SearchOptions& options) {
  RegionRequest request;
  request.operations = {0, graph.operations().size()};
  request.outputs = std::move(outputs);
  if (!graph.inputs().empty() && !graph.operations().empty()) {
    for (const auto& input : graph.inputs()) {
      const bool used = std::ranges::any_of(graph.operations(), [&](const Operation& operation) {
        return std::ranges::find(operation.inputs, input.value) != operation.inputs.end();
      });
      if (!used) {
        continue;
      }
      auto format = arrival_format(graph, config, input.value);
      if (!format) {
        return std::unexpected(invalid("missing boundary input " + graph::dump(input.value)));
      }
      request.inputs.insert_or_assign(input.value, *std::move(format));
    }
  }
  return plan_region(graph, request, config, limits, options);
}

std::expected<SearchReport, SearchError> plan_graph(const ComputeGraph& graph, const PipelineConfig& config,
                                                    std::map<ValueId, TensorFormat> outputs,
                                                    const SearchLimits& limits) {
  return plan_graph(graph, config, std::move(outputs), limits, SearchOptions{});
}

}  // namespace vexa_codegen::mid::optimistic::search
