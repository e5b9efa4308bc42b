/*
 * Plans a whole model by searching each region separately and choosing the formats in which values
 * pass between regions. The top-level operations are cut into segments, each a straight run or a
 * single repeat. check validates the request and that the graph inputs fit in tile memory,
 * find_boundaries finds the values crossing segments, and find_decisions builds the format choices
 * after probing every region once. run then tries every joint choice, with evaluate memoizing each
 * region's search on just the decisions it depends on, and reports the cheapest.
 */
#include "vexa_codegen/model/planner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/replay.hpp"
#include "vexa_codegen/mid/optimistic/conversion.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/mid/optimistic/summaries.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::model::planner {

using graph::ComputeGraph;
using graph::Operation;
using graph::OperationKind;
using graph::ValueId;
using mid::CycleEstimate;
using mid::PipelineConfig;
using mid::layout::TensorFormat;
using mid::layout::TensorType;
using mid::optimistic::DiagnosticMidGraph;
using mid::optimistic::RegionRequest;
using mid::optimistic::SearchError;
using mid::optimistic::SearchLimits;
using mid::optimistic::SearchReport;

namespace {

// Start value of the best total, above any real estimate.
constexpr std::uint64_t no_figure = std::numeric_limits<std::uint64_t>::max();

/// Most formats weighed for one boundary value or one carried value.
constexpr std::size_t max_formats = 4;
/// Most choices of carried formats weighed for one repeat.
constexpr std::size_t max_carried_choices = 8;
/// Most joint choices of every boundary and carried format weighed.
constexpr std::size_t max_combinations = 4096;

/// Ordered by the optimistic, then the conservative figure.
bool cheaper(const CycleEstimate& left, const CycleEstimate& right) {
  // A lower optimistic figure wins; the conservative figure only breaks ties.
  return std::pair(left.optimistic, left.conservative) < std::pair(right.optimistic, right.conservative);
}

/// The bytes `type` holds over all tiles, as the search's balanced peak counts
/// them; the largest figure when its layout does not resolve.
std::uint64_t stored_bytes(const TensorType& type) { return mid::optimistic::stored_and_per_tile_bytes(type).first; }

/// The format of a value passed between regions when nothing better is known:
/// F16 laid out as an automatic graph input arrives.
TensorFormat default_format(const graph::TensorShape& shape, std::uint16_t tiles) {
  return TensorFormat{mid::layout::Precision::f16(), mid::optimistic::search::automatic_layout(shape, tiles)};
}

/// Appends `format` to `formats` unless it is there already, the list is
/// full, or a tensor of `shape` cannot take it.
void offer(std::vector<TensorFormat>& formats, const TensorFormat& format, const graph::TensorShape& shape,
           std::uint16_t tiles) {
  // Once max_formats formats are listed, later offers are dropped, so the order of the offers
  // decides which formats survive.
  if (formats.size() < max_formats && std::ranges::find(formats, format) == formats.end() &&
      mid::optimistic::valid_tensor(TensorType{shape, format}, tiles)) {
    formats.push_back(format);
  }
}

/// The formats in which `candidate` produces graph value `value` (the results
/// of the steps that compute it, before any conversion) and wants it (what its
/// operator and fused steps read it as), in step order.
struct Preferences {
  std::vector<TensorFormat> produced;
  std::vector<TensorFormat> wanted;
};
Preferences preferences(const DiagnosticMidGraph& candidate, ValueId value) {
  Preferences found;
  for (const mid::optimistic::Step& step : candidate.steps) {
    // Transform steps are skipped, so only formats that computing steps read or write count. Each
    // list holds a format once, in first-seen order.
    if (step.kind.is<mid::optimistic::StepKind::Transform>()) {
      continue;
    }
    for (const std::size_t index : step.inputs) {
      const auto& read = candidate.values[index];
      if (read.high == value && std::ranges::find(found.wanted, read.tensor.format) == found.wanted.end()) {
        found.wanted.push_back(read.tensor.format);
      }
    }
    for (const std::size_t index : step.outputs) {
      const auto& written = candidate.values[index];
      if (written.high == value && std::ranges::find(found.produced, written.tensor.format) == found.produced.end()) {
        found.produced.push_back(written.tensor.format);
      }
    }
  }
  return found;
}

/// One piece of the top-level operation list: a straight run of operations, or one repeat.
struct Segment {
  RegionKind kind = RegionKind::Straight;
  std::size_t start = 0;
  std::size_t end = 0;
  std::set<ValueId> reads;    ///< values it reads from before it (a repeat: its operands and the entries it iterates)
  std::set<ValueId> defines;  ///< values it defines
};

std::vector<Segment> segments_of(const ComputeGraph& graph) {
  std::vector<Segment> segments;
  const auto& operations = graph.operations();
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const Operation& operation = operations[index];
    const auto* repeat = operation.kind.get_if<OperationKind::Repeat>();
    // A new segment starts at the first operation, at every repeat and at the first operation
    // after a repeat. Each repeat is therefore a segment of its own, and consecutive straight
    // operations share one.
    if (repeat != nullptr || segments.empty() || segments.back().kind == RegionKind::Repeat) {
      segments.push_back(Segment{.kind = repeat != nullptr ? RegionKind::Repeat : RegionKind::Straight,
                                 .start = index,
                                 .end = index,
                                 .reads = {},
                                 .defines = {}});
    }
    Segment& segment = segments.back();
    segment.end = index + 1;
    for (const ValueId operand : operation.inputs) {
      // An operand already defined in this segment is internal. Everything else, graph inputs and
      // earlier segments' values, is what the segment reads.
      if (!segment.defines.contains(operand)) {
        segment.reads.insert(operand);
      }
    }
    if (repeat != nullptr) {
      // A repeat also reads every entry of each sequence it iterates.
      for (const graph::ValueSequenceId id : repeat->repeat.iterated_inputs) {
        if (const auto sequence = graph.find_sequence(id)) {
          segment.reads.insert(sequence->get().entries.begin(), sequence->get().entries.end());
        }
      }
    }
    segment.defines.insert(operation.results.begin(), operation.results.end());
  }
  return segments;
}

/// A choice to make: the format of a value a straight region passes on, or
/// the carried formats of a repeat. `options` are what may be chosen.
struct Decision {
  std::size_t segment = 0;                         ///< the segment that makes it
  std::optional<ValueId> value;                    ///< a boundary value; none for a repeat's carried formats
  std::vector<std::vector<TensorFormat>> options;  ///< per option, one format (or one per carried value)
};

/// What searching one region with one choice of its formats gave.
struct Evaluation {
  RegionPlan plan;
  std::optional<SearchError> failure;
  bool feasible = false;
};

class ModelPlanner {
 public:
  ModelPlanner(const ComputeGraph& graph, const PipelineConfig& config, const std::map<ValueId, TensorFormat>& outputs,
               const SearchLimits& limits, const ModelOptions& options)
      : graph_(graph), config_(config), outputs_(outputs), limits_(limits) {
    search_options_.diagnostics = options.diagnostics;
    search_options_.threads = options.threads;
    // All region searches share caches_ through these options and use the caller's diagnostics and
    // thread settings.
    search_options_.caches = &caches_;
  }

  std::expected<ModelReport, ModelError> run();

 private:
  std::expected<void, ModelError> check();
  void find_boundaries();
  void find_decisions();
  std::vector<TensorFormat> carried_options(std::size_t segment, std::size_t carried);

  /// The format of boundary value `value` under `choice` (one option index per decision).
  [[nodiscard]] std::optional<TensorFormat> format_of(ValueId value, const std::vector<std::size_t>& choice) const;
  /// `format_of` a value the checks guarantee a format for.
  [[nodiscard]] TensorFormat known_format(ValueId value, const std::vector<std::size_t>& choice) const {
    auto format = format_of(value, choice);
    if (!format) {
      support::invariant_failed("every value passed between regions has a format");
    }
    return *std::move(format);
  }
  /// Whether a segment from `first` on reads `value`.
  [[nodiscard]] bool read_from(ValueId value, std::size_t first) const {
    // When `first` equals the segment count, as for segment + 1 after the last segment, the range
    // is empty and the result is false.
    return std::ranges::any_of(segments_.begin() + static_cast<std::ptrdiff_t>(first), segments_.end(),
                               [&](const Segment& segment) { return segment.reads.contains(value); });
  }
  /// The repeat that repeat segment `segment` is.
  [[nodiscard]] const graph::Repeat& loop_of(std::size_t segment) const {
    const auto* loop = graph_.operations()[segments_[segment].start].kind.get_if<OperationKind::Repeat>();
    if (loop == nullptr) {
      support::invariant_failed("a repeat region starts with a repeat");
    }
    return loop->repeat;
  }
  /// The decisions whose choice the search of `segment` depends on (kept in `relevant_`).
  [[nodiscard]] std::vector<std::size_t> relevant(std::size_t segment) const;
  const Evaluation& evaluate(std::size_t segment, const std::vector<std::size_t>& choice);
  Evaluation search_straight(std::size_t segment, const std::vector<std::size_t>& choice);
  Evaluation search_repeat(std::size_t segment, const std::vector<std::size_t>& choice);
  [[nodiscard]] std::uint64_t resident_bytes(std::size_t segment, const std::vector<std::size_t>& choice) const;
  /// The best way to turn `value` from `from` into `to`; none when there is none.
  [[nodiscard]] std::optional<BoundaryConversion> conversion(ValueId value, const TensorType& from,
                                                             const TensorType& to) const;
  std::expected<SearchReport, SearchError> search(const ComputeGraph& graph, const RegionRequest& request,
                                                  const PipelineConfig& config);

  const ComputeGraph& graph_;
  const PipelineConfig& config_;
  const std::map<ValueId, TensorFormat>& outputs_;
  // caches_ is built in its initializer from config_ and limits_, so these members must stay
  // declared above it to be bound first.
  const SearchLimits& limits_;
  /// The region searches of one model share their programs and conversion
  /// paths: a body searched for several carried formats prices mostly the same plans.
  mid::optimistic::search::SharedCaches caches_{config_.tiles, limits_};
  mid::optimistic::search::SearchOptions search_options_;

  std::vector<Segment> segments_;
  std::map<ValueId, TensorFormat> arrivals_;  ///< every graph input a segment reads, in its arrival format
  std::map<ValueId, std::size_t> producers_;  ///< the segment defining each value passed on
  std::set<ValueId> boundary_;                ///< values a later segment reads, or graph outputs, defined by a segment
  std::vector<Decision> decisions_;
  std::map<ValueId, std::size_t> value_decisions_;       ///< the decision fixing each boundary value's format
  std::map<std::size_t, std::size_t> repeat_decisions_;  ///< the decision of each repeat segment
  std::map<std::size_t, ComputeGraph> bodies_;           ///< each repeat segment's body graph
  std::vector<std::vector<std::size_t>> relevant_;       ///< `relevant` of each segment, once the decisions are made
  // Memoized searches are keyed by segment and by the option indices of its relevant decisions, in
  // relevant_ order. std::map keeps each stored Evaluation at a fixed address, so references from
  // evaluate stay valid while more are added.
  std::map<std::pair<std::size_t, std::vector<std::size_t>>, Evaluation> evaluations_;
  // This counts the searches actually run, one for each memo miss in evaluate.
  std::size_t searches_ = 0;
};

std::expected<void, ModelError> ModelPlanner::check() {
  // Rejections come in this order: no outputs, an output that is not a value or that no operation
  // computes, zero tiles, and a repeat carrying nothing. After that come the input memory checks.
  if (outputs_.empty()) {
    return std::unexpected(ModelError{ModelError::InvalidRequest{"a model needs at least one output"}});
  }
  for (const auto& [value, format] : outputs_) {
    if (!graph_.values().contains(value)) {
      return std::unexpected(
          ModelError{ModelError::InvalidRequest{"output " + graph::dump(value) + " is not a value of the graph"}});
    }
    // A graph input that no operation computes would be delivered by no region.
    const bool computed = std::ranges::any_of(graph_.operations(), [&](const Operation& operation) {
      return std::ranges::find(operation.results, value) != operation.results.end();
    });
    if (!computed) {
      return std::unexpected(
          ModelError{ModelError::InvalidRequest{"output " + graph::dump(value) + " is computed by no operation"}});
    }
  }
  // Checked before the per-tile division below, which divides by the tile count.
  if (config_.tiles == 0) {
    return std::unexpected(ModelError{ModelError::InvalidRequest{"the pipeline has no tiles"}});
  }
  for (const Operation& operation : graph_.operations()) {
    if (const auto* repeat = operation.kind.get_if<OperationKind::Repeat>();
        repeat != nullptr && repeat->repeat.carried_inputs == 0) {
      return std::unexpected(ModelError{ModelError::NoCarriedValue{operation.id}});
    }
  }
  // Only graph inputs that some segment reads get an arrival format and count toward memory; reads
  // include the sequence entries a repeat iterates.
  segments_ = segments_of(graph_);
  std::uint64_t total = 0;
  for (const graph::GraphInput& input : graph_.inputs()) {
    const bool read = std::ranges::any_of(segments_, [&](const Segment& s) { return s.reads.contains(input.value); });
    if (!read) {
      continue;
    }
    auto format = mid::optimistic::search::arrival_format(graph_, config_, input.value);
    if (!format) {
      return std::unexpected(
          ModelError{ModelError::InvalidRequest{"missing boundary input " + graph::dump(input.value)}});
    }
    total = support::sat_add(total, stored_bytes(TensorType{input.shape, *format}));
    arrivals_.emplace(input.value, *std::move(format));
  }
  // Inputs are counted spread over the tiles. A total of 1000 bytes over 4 tiles is 250 per tile,
  // and that plus the reserved bytes must fit the tile capacity. Saturating sums keep huge figures
  // from wrapping.
  const std::uint64_t per_tile = support::ceil_div(total, config_.tiles);
  const std::uint64_t capacity = config_.tile_memory_capacity();
  if (support::sat_add(per_tile, config_.reserved_bytes) > capacity) {
    return std::unexpected(ModelError{ModelError::DoesNotFit{.total = total,
                                                             .per_tile = per_tile,
                                                             .tiles = config_.tiles,
                                                             .capacity = capacity,
                                                             .reserved = config_.reserved_bytes}});
  }
  return {};
}

void ModelPlanner::find_boundaries() {
  for (std::size_t index = 0; index < segments_.size(); ++index) {
    for (const ValueId value : segments_[index].defines) {
      // Each value maps to the first segment that defines it. Each repeat segment also gets its
      // body graph here, before any search needs it.
      producers_.emplace(value, index);
    }
    if (segments_[index].kind == RegionKind::Repeat) {
      bodies_.emplace(index, body_graph(graph_, graph_.operations()[segments_[index].start]));
    }
  }
  // A boundary value is defined by a segment and either read by a segment or requested as an
  // output. Graph inputs never are, since no segment defines them.
  for (const Segment& segment : segments_) {
    for (const ValueId value : segment.reads) {
      if (producers_.contains(value)) {
        boundary_.insert(value);
      }
    }
  }
  for (const auto& [value, format] : outputs_) {
    if (producers_.contains(value)) {
      boundary_.insert(value);
    }
  }
}

std::optional<TensorFormat> ModelPlanner::format_of(ValueId value, const std::vector<std::size_t>& choice) const {
  // Formats are looked up in a fixed order: the arrival format of a graph input, the chosen option
  // of the value's own decision, the chosen carried format of the repeat producing it, the
  // requested output format, else none. Boundary outputs of straight segments get no decision, so
  // they keep their requested format.
  if (const auto arrival = arrivals_.find(value); arrival != arrivals_.end()) {
    return arrival->second;
  }
  if (const auto decision = value_decisions_.find(value); decision != value_decisions_.end()) {
    return decisions_[decision->second].options[choice[decision->second]].front();
  }
  const auto producer = producers_.find(value);
  if (producer == producers_.end()) {
    return std::nullopt;
  }
  // The value's position among the repeat's results picks the carried format at that position. A
  // repeat result that is also an output thus leaves in its carried format, and search_repeat adds
  // the exit conversion.
  if (const auto repeat = repeat_decisions_.find(producer->second); repeat != repeat_decisions_.end()) {
    // A repeat's results leave it in the formats it carries.
    const Operation& operation = graph_.operations()[segments_[producer->second].start];
    const auto result = std::ranges::find(operation.results, value);
    const std::vector<TensorFormat>& carried = decisions_[repeat->second].options[choice[repeat->second]];
    return carried[static_cast<std::size_t>(result - operation.results.begin())];
  }
  if (const auto output = outputs_.find(value); output != outputs_.end()) {
    return output->second;  // a straight region delivers a graph output in its own format
  }
  return std::nullopt;
}

std::vector<std::size_t> ModelPlanner::relevant(std::size_t segment) const {
  // A decision matters to the segment that makes it, to the segments that read
  // the values it fixes, and to those the values live across.
  const auto matters = [&](const Decision& decision, ValueId value) {
    // A decision from an earlier segment also matters when its value is read after this segment,
    // because resident_bytes then counts that value at the chosen format.
    return segments_[segment].reads.contains(value) || (decision.segment < segment && read_from(value, segment + 1));
  };
  std::vector<std::size_t> found;
  for (std::size_t index = 0; index < decisions_.size(); ++index) {
    const Decision& decision = decisions_[index];
    // A repeat's decision has no single value. It reaches a segment through any of the repeat's
    // results.
    const bool touches =
        decision.segment == segment ||
        (decision.value ? matters(decision, *decision.value)
                        : std::ranges::any_of(graph_.operations()[segments_[decision.segment].start].results,
                                              [&](ValueId value) { return matters(decision, value); }));
    if (touches) {
      found.push_back(index);
    }
  }
  return found;
}

std::uint64_t ModelPlanner::resident_bytes(std::size_t segment, const std::vector<std::size_t>& choice) const {
  const Segment& here = segments_[segment];
  std::uint64_t bytes = 0;
  // Graph inputs stay for the whole model; those the region reads are its own.
  for (const auto& [value, format] : arrivals_) {
    if (!here.reads.contains(value)) {
      bytes = support::sat_add(bytes, stored_bytes(TensorType{graph_.value_shapes().at(value), format}));
    }
  }
  // A repeat reads one entry of each iterated sequence at a time; the others stay.
  if (here.kind == RegionKind::Repeat) {
    for (const graph::ValueSequenceId id : loop_of(segment).iterated_inputs) {
      const auto sequence = graph_.find_sequence(id);
      if (!sequence) {
        support::invariant_failed("a repeat iterates sequences of its graph");
      }
      const auto& entries = sequence->get().entries;
      // Entry 0 is what the region reads. Entries from index 1 on stay resident and are counted at
      // their format when one is known.
      for (std::size_t entry = 1; entry < entries.size(); ++entry) {
        if (const auto format = format_of(entries[entry], choice)) {
          bytes = support::sat_add(bytes, stored_bytes(TensorType{graph_.value_shapes().at(entries[entry]), *format}));
        }
      }
    }
  }
  // Values made before the region and read after it.
  for (const ValueId value : boundary_) {
    // Values made in this segment or later, and values this segment reads, are skipped. The rest
    // count when a later segment reads them or they are graph outputs.
    if (producers_.at(value) >= segment || here.reads.contains(value)) {
      continue;
    }
    if (read_from(value, segment + 1) || outputs_.contains(value)) {
      if (const auto format = format_of(value, choice)) {
        bytes = support::sat_add(bytes, stored_bytes(TensorType{graph_.value_shapes().at(value), *format}));
      }
    }
  }
  // Rounded up per tile: 10 bytes over 4 tiles gives 3.
  return support::ceil_div(bytes, config_.tiles);
}

std::optional<BoundaryConversion> ModelPlanner::conversion(ValueId value, const TensorType& from,
                                                           const TensorType& to) const {
  // The first path enumerate_conversions lists is taken. An error or an empty list gives none.
  auto paths = mid::optimistic::conversion::enumerate_conversions(from, to, config_.tiles, limits_);
  if (!paths || paths->empty()) {
    return std::nullopt;
  }
  return BoundaryConversion{.value = value, .from = from, .to = to, .path = std::move(paths->front())};
}

std::expected<SearchReport, SearchError> ModelPlanner::search(const ComputeGraph& graph, const RegionRequest& request,
                                                              const PipelineConfig& config) {
  // Every region search runs through here with the shared options and caches.
  ++searches_;
  return mid::optimistic::search::plan_region(graph, request, config, limits_, search_options_);
}

Evaluation ModelPlanner::search_straight(std::size_t segment, const std::vector<std::size_t>& choice) {
  const Segment& here = segments_[segment];
  Evaluation evaluation;
  RegionPlan& plan = evaluation.plan;
  plan.kind = RegionKind::Straight;
  plan.operations = {here.start, here.end};
  plan.request.operations = plan.operations;
  // Each read value gets its format under this choice. A read value without one stops the program
  // through known_format.
  for (const ValueId value : here.reads) {
    plan.request.inputs.emplace(value, known_format(value, choice));
  }
  // Only values crossing to another segment, or requested as outputs, are asked of the region as
  // outputs.
  for (const ValueId value : here.defines) {
    if (boundary_.contains(value)) {
      plan.request.outputs.emplace(value, known_format(value, choice));
    }
  }
  // region_config adds these bytes to the reserved bytes, so the search plans within the memory
  // that other live values leave.
  plan.resident_bytes = resident_bytes(segment, choice);
  auto report = search(graph_, plan.request, region_config(config_, plan));
  if (!report) {
    evaluation.failure = report.error();
    return evaluation;
  }
  plan.report = *std::move(report);
  // The region is priced at its first candidate's cycles.
  plan.cycles = plan.report.candidates.front().cycles;
  evaluation.feasible = true;
  return evaluation;
}

Evaluation ModelPlanner::search_repeat(std::size_t segment, const std::vector<std::size_t>& choice) {
  const Segment& here = segments_[segment];
  const Operation& operation = graph_.operations()[here.start];
  const graph::Repeat& loop = loop_of(segment);
  const ComputeGraph& body = bodies_.at(segment);
  // The carried formats are the chosen option of this repeat's decision, one per carried value.
  const std::vector<TensorFormat>& carried =
      decisions_[repeat_decisions_.at(segment)].options[choice[repeat_decisions_.at(segment)]];

  Evaluation evaluation;
  RegionPlan& plan = evaluation.plan;
  plan.kind = RegionKind::Repeat;
  plan.operations = {here.start, here.end};
  plan.count = loop.count;
  plan.body = body;
  // The body is searched as a graph of its own, over all of its operations.
  plan.request.operations = {0, body.operations().size()};
  // The body's search receives the arguments its operations read; one it
  // never reads (a weight the body ignores) is no boundary input of it.
  std::set<ValueId> read;
  for (const Operation& inner : body.operations()) {
    read.insert(inner.inputs.begin(), inner.inputs.end());
  }
  const auto& arguments = body.inputs();
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (!read.contains(arguments[index].value)) {
      continue;
    }
    std::optional<TensorFormat> format;
    // Body arguments line up with the repeat's operands: carried values first, then invariant
    // ones, then one per iterated sequence.
    if (index < loop.carried_inputs) {
      format = carried[index];
    } else if (index < loop.carried_inputs + loop.invariant_inputs) {
      format = format_of(operation.inputs[index], choice);
    } else {
      // Every iteration runs one program, so every entry must arrive alike.
      const auto sequence =
          graph_.find_sequence(loop.iterated_inputs[index - loop.carried_inputs - loop.invariant_inputs]);
      // All entries must share one format. A disagreement makes this choice infeasible instead of
      // stopping the program.
      for (const ValueId entry : sequence->get().entries) {
        const auto entry_format = format_of(entry, choice);
        if (format && entry_format != format) {
          evaluation.failure = mid::optimistic::invalid("the entries of sequence " + sequence->get().name +
                                                        " arrive in different formats");
          return evaluation;
        }
        format = entry_format;
      }
    }
    if (!format) {
      support::invariant_failed("every argument of a body has a format");
    }
    plan.request.inputs.emplace(arguments[index].value, *format);
  }
  for (std::size_t index = 0; index < loop.carried_inputs; ++index) {
    // Yield index matches carried index. A body value yielded for two carried slots must ask the
    // same format of both.
    const auto [known, added] = plan.request.outputs.emplace(body.outputs()[index], carried[index]);
    if (!added && known->second != carried[index]) {
      evaluation.failure = mid::optimistic::invalid("one body value is yielded in two formats");
      return evaluation;
    }
  }
  // Conversions into the loop, and out of it into the graph outputs' formats.
  for (std::size_t index = 0; index < loop.carried_inputs; ++index) {
    const ValueId operand = operation.inputs[index];
    const TensorType from{graph_.value_shapes().at(operand), known_format(operand, choice)};
    const TensorType to{from.shape, carried[index]};
    // A carried operand arriving in a format other than its carried one needs an entry conversion.
    // When no path exists, the choice is infeasible.
    if (from != to) {
      auto converted = conversion(operand, from, to);
      if (!converted) {
        evaluation.failure = mid::optimistic::invalid("no conversion of " + graph::dump(operand) + " into the loop");
        return evaluation;
      }
      plan.entry.push_back(*std::move(converted));
    }
    const ValueId result = operation.results[index];
    // A result requested as a graph output in a format other than its carried one needs an exit
    // conversion from the carried format.
    if (const auto output = outputs_.find(result); output != outputs_.end() && output->second != carried[index]) {
      auto converted = conversion(result, to, TensorType{to.shape, output->second});
      if (!converted) {
        evaluation.failure = mid::optimistic::invalid("no conversion of " + graph::dump(result) + " out of the loop");
        return evaluation;
      }
      plan.exit.push_back(*std::move(converted));
    }
  }
  plan.resident_bytes = resident_bytes(segment, choice);
  auto report = search(body, plan.request, region_config(config_, plan));
  if (!report) {
    evaluation.failure = report.error();
    return evaluation;
  }
  plan.report = *std::move(report);
  plan.cycles = {};
  for (const BoundaryConversion& conversion : plan.entry) {
    plan.cycles += conversion.path.cycles;
  }
  // The total is entry conversions, then the body's first candidate times the repeat count, then
  // exit conversions. Two 100-cycle entry conversions and a 500-cycle body run 10 times give 5200
  // before the exits.
  plan.cycles += mid::times(plan.report.candidates.front().cycles, loop.count);
  for (const BoundaryConversion& conversion : plan.exit) {
    plan.cycles += conversion.path.cycles;
  }
  evaluation.feasible = true;
  return evaluation;
}

const Evaluation& ModelPlanner::evaluate(std::size_t segment, const std::vector<std::size_t>& choice) {
  // Only the option indices of the decisions relevant to the segment form the key, so joint
  // choices that differ elsewhere reuse one search. relevant_ must be filled before the first
  // call.
  std::vector<std::size_t> key;
  for (const std::size_t decision : relevant_[segment]) {
    key.push_back(choice[decision]);
  }
  auto found = evaluations_.find({segment, key});
  if (found == evaluations_.end()) {
    Evaluation evaluation = segments_[segment].kind == RegionKind::Repeat ? search_repeat(segment, choice)
                                                                          : search_straight(segment, choice);
    found = evaluations_.emplace(std::pair(segment, std::move(key)), std::move(evaluation)).first;
  }
  return found->second;
}

std::vector<TensorFormat> ModelPlanner::carried_options(std::size_t segment, std::size_t carried) {
  // The operand's known format comes first: its arrival format for a graph input, or else its
  // requested output format. The default follows, and offer drops duplicates and formats the shape
  // cannot take. The first entry is the carried format each probe uses.
  const Operation& operation = graph_.operations()[segments_[segment].start];
  const ValueId operand = operation.inputs[carried];
  const graph::TensorShape& shape = graph_.value_shapes().at(operand);
  std::vector<TensorFormat> formats;
  if (const auto arrival = arrivals_.find(operand); arrival != arrivals_.end()) {
    offer(formats, arrival->second, shape, config_.tiles);
  } else if (const auto output = outputs_.find(operand); output != outputs_.end()) {
    offer(formats, output->second, shape, config_.tiles);
  }
  offer(formats, default_format(shape, config_.tiles), shape, config_.tiles);
  return formats;
}

void ModelPlanner::find_decisions() {
  // First every decision with its first option only: the probe of each region.
  for (std::size_t index = 0; index < segments_.size(); ++index) {
    const Segment& segment = segments_[index];
    if (segment.kind == RegionKind::Repeat) {
      // A repeat starts with one option made of the first carried option of each carried value.
      std::vector<TensorFormat> first;
      for (std::size_t k = 0; k < loop_of(index).carried_inputs; ++k) {
        first.push_back(carried_options(index, k).front());
      }
      repeat_decisions_.emplace(index, decisions_.size());
      decisions_.push_back(Decision{.segment = index, .value = std::nullopt, .options = {first}});
      continue;
    }
    for (const ValueId value : segment.defines) {
      // Boundary values that are outputs get no decision, because format_of gives them their
      // requested format.
      if (boundary_.contains(value) && !outputs_.contains(value)) {
        value_decisions_.emplace(value, decisions_.size());
        decisions_.push_back(Decision{.segment = index,
                                      .value = value,
                                      .options = {{default_format(graph_.value_shapes().at(value), config_.tiles)}}});
      }
    }
  }
  // Which decisions each region depends on is fixed now; their options grow below.
  for (std::size_t index = 0; index < segments_.size(); ++index) {
    // relevant reads only each decision's segment and value, not its options, so this stays valid
    // as options are added.
    relevant_.push_back(relevant(index));
  }
  // The probes: every region searched with the first options.
  const std::vector<std::size_t> first(decisions_.size(), 0);
  std::map<ValueId, std::vector<TensorFormat>> produced;
  std::map<ValueId, std::vector<TensorFormat>> wanted;
  std::map<std::size_t, std::vector<Preferences>> body_preferences;  // per repeat segment: per argument / yield
  for (std::size_t index = 0; index < segments_.size(); ++index) {
    const Evaluation& probe = evaluate(index, first);
    // An infeasible probe contributes no preferences.
    if (!probe.feasible) {
      continue;
    }
    const DiagnosticMidGraph& best = probe.plan.report.candidates.front();
    if (segments_[index].kind == RegionKind::Straight) {
      for (const ValueId value : segments_[index].reads) {
        // Wanted formats are gathered from every segment reading the value and may repeat; offer
        // removes duplicates later.
        for (const TensorFormat& format : preferences(best, value).wanted) {
          wanted[value].push_back(format);
        }
      }
      for (const ValueId value : segments_[index].defines) {
        if (value_decisions_.contains(value)) {
          // Produced formats come only from the segment defining the value.
          produced[value] = preferences(best, value).produced;
        }
      }
    } else {
      const ComputeGraph& body = bodies_.at(index);
      std::vector<Preferences> per_carried;
      const Operation& operation = graph_.operations()[segments_[index].start];
      const std::size_t carried = loop_of(index).carried_inputs;
      for (std::size_t k = 0; k < carried; ++k) {
        Preferences found;
        // For carried value k, body argument k shows the wanted formats and yield k the produced
        // ones.
        found.wanted = preferences(best, body.inputs()[k].value).wanted;
        found.produced = preferences(best, body.outputs()[k]).produced;
        // A region before the repeat may hand the operand over in a format
        // the loop carries, saving the conversion into the loop.
        std::vector<TensorFormat>& operand = wanted[operation.inputs[k]];
        operand.insert(operand.end(), found.wanted.begin(), found.wanted.end());
        operand.insert(operand.end(), found.produced.begin(), found.produced.end());
        per_carried.push_back(std::move(found));
      }
      // Every iteration reads an invariant operand as it arrives.
      for (std::size_t k = carried; k < operation.inputs.size(); ++k) {
        for (const TensorFormat& format : preferences(best, body.inputs()[k].value).wanted) {
          wanted[operation.inputs[k]].push_back(format);
        }
      }
      body_preferences.emplace(index, std::move(per_carried));
    }
  }
  // Now the full option lists.
  for (Decision& decision : decisions_) {
    if (decision.value) {
      const ValueId value = *decision.value;
      const graph::TensorShape& shape = graph_.value_shapes().at(value);
      // The probe's default format stays first. Produced formats, then wanted ones, fill up to
      // max_formats.
      std::vector<TensorFormat> formats = decision.options.front();
      for (const TensorFormat& format : produced[value]) {
        offer(formats, format, shape, config_.tiles);
      }
      for (const TensorFormat& format : wanted[value]) {
        offer(formats, format, shape, config_.tiles);
      }
      decision.options.clear();
      for (const TensorFormat& format : formats) {
        decision.options.push_back({format});
      }
      continue;
    }
    const Operation& operation = graph_.operations()[segments_[decision.segment].start];
    const std::size_t carried = loop_of(decision.segment).carried_inputs;
    std::vector<std::vector<TensorFormat>> per_carried;
    for (std::size_t k = 0; k < carried; ++k) {
      const graph::TensorShape& shape = graph_.value_shapes().at(operation.inputs[k]);
      // Each carried value gets the operand's own and default formats, then what the probed body
      // wanted and produced. Last come every option of the decision fixing the operand, when a
      // straight segment fixes it. That decision has a lower index, since its segment comes first,
      // so its options are already complete here.
      std::vector<TensorFormat> formats = carried_options(decision.segment, k);
      if (const auto found = body_preferences.find(decision.segment); found != body_preferences.end()) {
        for (const TensorFormat& format : found->second[k].wanted) {
          offer(formats, format, shape, config_.tiles);
        }
        for (const TensorFormat& format : found->second[k].produced) {
          offer(formats, format, shape, config_.tiles);
        }
      }
      if (const auto producer = value_decisions_.find(operation.inputs[k]); producer != value_decisions_.end()) {
        for (const auto& option : decisions_[producer->second].options) {
          offer(formats, option.front(), shape, config_.tiles);
        }
      }
      per_carried.push_back(std::move(formats));
    }
    // Every combination of the carried values' formats, the first ones first.
    std::vector<std::vector<TensorFormat>> options{{}};
    for (const auto& formats : per_carried) {
      std::vector<std::vector<TensorFormat>> extended;
      for (const auto& option : options) {
        for (const TensorFormat& format : formats) {
          if (extended.size() < max_carried_choices) {
            extended.push_back(option);
            extended.back().push_back(format);
          }
        }
      }
      options = std::move(extended);
    }
    decision.options = std::move(options);
  }
  // Keep the joint choices within bounds: drop the last option of the widest decision.
  const auto combinations = [&] {
    std::size_t product = 1;
    for (const Decision& decision : decisions_) {
      // sat_mul keeps the product from wrapping.
      product = support::sat_mul(product, decision.options.size());
    }
    return product;
  };
  while (combinations() > max_combinations) {
    // Each step drops the last option of the first decision with the most options. While the
    // product exceeds max_combinations, that decision has at least two options, so option 0 always
    // survives. Seven decisions of four options, 16384 in all, are trimmed until the product is at
    // most 4096.
    std::ranges::max_element(decisions_, {}, [](const Decision& d) { return d.options.size(); })->options.pop_back();
  }
}

std::expected<ModelReport, ModelError> ModelPlanner::run() {
  if (auto checked = check(); !checked) {
    return std::unexpected(checked.error());
  }
  find_boundaries();
  find_decisions();

  // Every joint choice, in order (the first options first); the least total wins,
  // the earliest on a tie.
  std::vector<std::size_t> choice(decisions_.size(), 0);
  // best holds the winning option index per decision; best_total starts at no_figure so that any
  // feasible total beats it.
  std::optional<std::vector<std::size_t>> best;
  CycleEstimate best_total{no_figure, no_figure};
  std::size_t combinations = 0;
  std::map<std::pair<std::size_t, std::size_t>, CycleEstimate> least_with;  // per (decision, option)
  // The first failure met in enumeration order is what a model without any feasible choice
  // reports.
  std::optional<std::pair<std::size_t, SearchError>> first_failure;
  for (;;) {
    ++combinations;
    CycleEstimate total;
    bool feasible = true;
    // Segments are searched in order, and a choice is abandoned at its first infeasible segment,
    // so later segments are not searched for it.
    for (std::size_t segment = 0; segment < segments_.size() && feasible; ++segment) {
      const Evaluation& evaluation = evaluate(segment, choice);
      if (!evaluation.feasible) {
        feasible = false;
        if (!first_failure && evaluation.failure) {
          first_failure.emplace(segment, *evaluation.failure);
        }
        break;
      }
      total += evaluation.plan.cycles;
    }
    if (feasible) {
      // Each option of a feasible choice records the least model total seen with it, for the
      // carried trials below.
      for (std::size_t decision = 0; decision < decisions_.size(); ++decision) {
        const auto [known, added] = least_with.try_emplace({decision, choice[decision]}, total);
        if (!added && cheaper(total, known->second)) {
          known->second = total;
        }
      }
      // Only a strictly cheaper total replaces the best, so the earliest choice keeps a tie.
      if (!best || cheaper(total, best_total)) {
        best = choice;
        best_total = total;
      }
    }
    // The choice advances like an odometer: decision 0 changes fastest and carries into the next
    // when it wraps. Once every position wraps, all choices were tried. With no decisions, this
    // stops after the single empty choice.
    std::size_t position = 0;
    for (; position < choice.size(); ++position) {
      if (++choice[position] < decisions_[position].options.size()) {
        break;
      }
      choice[position] = 0;
    }
    if (position == choice.size()) {
      break;
    }
  }
  if (!best) {
    // Without a recorded failure, segment 0 and an empty NoCandidates are reported. A segment
    // exists because check requires an output computed by an operation.
    const std::size_t segment = first_failure ? first_failure->first : 0;
    const SearchError error = first_failure ? first_failure->second : SearchError{SearchError::NoCandidates{0, 0, 0}};
    return std::unexpected(
        ModelError{ModelError::RegionFailed{.kind = segments_[segment].kind,
                                            .operations = {segments_[segment].start, segments_[segment].end},
                                            .error = error}});
  }

  ModelReport report;
  report.combinations = combinations;
  for (std::size_t segment = 0; segment < segments_.size(); ++segment) {
    // The best choice was evaluated for every segment during enumeration, so these plans come from
    // the memo.
    RegionPlan plan = evaluate(segment, *best).plan;
    if (const auto repeat = repeat_decisions_.find(segment); repeat != repeat_decisions_.end()) {
      const Decision& decision = decisions_[repeat->second];
      plan.chosen = (*best)[repeat->second];
      // Each carried option is re-evaluated with every other decision held at the best choice.
      // This may run new searches, which the reported search count includes.
      for (std::size_t option = 0; option < decision.options.size(); ++option) {
        std::vector<std::size_t> trial = *best;
        trial[repeat->second] = option;
        const Evaluation& evaluation = evaluate(segment, trial);
        CarriedTrial tried{.formats = decision.options[option], .iteration = {}, .model = {}, .failure = {}};
        if (evaluation.feasible) {
          tried.iteration = evaluation.plan.report.candidates.front().cycles;
        } else {
          tried.failure = evaluation.failure;
        }
        // model is the least total of any feasible joint choice using this option. It stays empty
        // when none was feasible.
        if (const auto least = least_with.find({repeat->second, option}); least != least_with.end()) {
          tried.model = least->second;
        }
        plan.trials.push_back(std::move(tried));
      }
    }
    report.cycles += plan.cycles;
    const estimate::memory::MemoryPeaks& peaks = plan.report.candidates.front().memory;
    // Standard and total peaks add the region's resident bytes, which its search reserved. The
    // model figure is the largest over all regions.
    report.memory.standard = std::max(report.memory.standard, support::sat_add(peaks.standard, plan.resident_bytes));
    report.memory.interleaved = std::max(report.memory.interleaved, peaks.interleaved);
    report.memory.total = std::max(report.memory.total, support::sat_add(peaks.total, plan.resident_bytes));
    report.memory.exchange_rows = std::max(report.memory.exchange_rows, peaks.exchange_rows);
    report.memory.maximum_standard_allocation =
        std::max(report.memory.maximum_standard_allocation, peaks.maximum_standard_allocation);
    report.regions.push_back(std::move(plan));
  }
  for (const ValueId value : boundary_) {
    // Every boundary value is reported with its format under the best choice.
    report.boundaries.emplace(value, known_format(value, *best));
  }
  std::uint64_t inputs = 0;
  for (const auto& [value, format] : arrivals_) {
    inputs = support::sat_add(inputs, stored_bytes(TensorType{graph_.value_shapes().at(value), format}));
  }
  // This is every read graph input at its arrival format, per tile, rounded up.
  report.resident_bytes = support::ceil_div(inputs, config_.tiles);
  report.searches = searches_;
  return report;
}

}  // namespace

ComputeGraph body_graph(const ComputeGraph& graph, const Operation& repeat) {
  const auto* kind = repeat.kind.get_if<OperationKind::Repeat>();
  if (kind == nullptr) {
    support::invariant_failed("body_graph takes a repeat");
  }
  const graph::Repeat& loop = kind->repeat;
  const auto input_named = [&](ValueId value) -> const graph::GraphInput* {
    const auto found = std::ranges::find(graph.inputs(), value, &graph::GraphInput::value);
    return found == graph.inputs().end() ? nullptr : &*found;
  };
  std::vector<std::string> names;
  std::vector<bool> parameters;
  for (std::size_t index = 0; index < loop.body.arguments.size(); ++index) {
    const graph::GraphInput* input = nullptr;
    std::string name = detail::default_argument_name(loop, index);
    // Carried and invariant arguments take their operand's name when it is a graph input. Iterated
    // arguments take their sequence's name, and the parameter flag of its first entry when that
    // entry is a graph input.
    if (index < loop.carried_inputs + loop.invariant_inputs) {
      input = input_named(support::checked_at(repeat.inputs, index));
    } else if (const auto sequence = graph.find_sequence(
                   support::checked_at(loop.iterated_inputs, index - loop.carried_inputs - loop.invariant_inputs))) {
      name = sequence->get().name;
      input = sequence->get().entries.empty() ? nullptr : input_named(sequence->get().entries.front());
    }
    if (input != nullptr && index < loop.carried_inputs + loop.invariant_inputs) {
      name = input->name;
    }
    // An empty name falls back on the default argument name, and only a graph input marks an
    // argument as a parameter.
    names.push_back(name.empty() ? detail::default_argument_name(loop, index) : std::move(name));
    parameters.push_back(input != nullptr && input->is_parameter);
  }
  return detail::region_graph(loop.body, names, parameters);
}

PipelineConfig region_config(const PipelineConfig& config, const RegionPlan& region) {
  PipelineConfig searched = config;
  // The region's resident bytes are added to the reserved bytes, so the search leaves room for
  // values held across it.
  searched.reserved_bytes = support::sat_add(config.reserved_bytes, region.resident_bytes);
  // A repeat's body graph is searched without the configuration's gemm constraints, input formats
  // and automatic inputs.
  if (region.kind == RegionKind::Repeat) {
    searched.gemm_constraints.clear();
    searched.input_formats.clear();
    searched.automatic_inputs.clear();
  }
  return searched;
}

std::expected<ModelReport, ModelError> plan_model(const ComputeGraph& graph, const PipelineConfig& config,
                                                  const std::map<ValueId, TensorFormat>& outputs,
                                                  const SearchLimits& limits, const ModelOptions& options) {
  // A fresh planner is made per call, so its memo, caches and search count are never shared
  // between models.
  return ModelPlanner(graph, config, outputs, limits, options).run();
}

}  // namespace vexa_codegen::model::planner
