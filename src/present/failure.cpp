/*
 * Explains a failed plan search after the fact. `FailureWatch` observes a rerun of the search and
 * tallies, per operation position and per output delivery, how many plans were tried, why they
 * lost, the smallest memory miss and how many states survived pruning. `diagnose` blames the first
 * operation whose beam fell to zero, or else the first such output, and turns its tallies into a
 * `FailureReason` with a kind and sentences. `explain_failure` runs the watched search. For budget
 * failures it reruns the search with doubled budgets, and for no-plan failures with the whole
 * tile's memory, to say what would have reached the operation.
 */
#include "present/failure.hpp"

#include <algorithm>
#include <limits>

#include "present/plan_table.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_codegen::present {
namespace {

namespace mid = vexa_codegen::mid;
namespace catalogue = vexa_codegen::mid::catalogue;
using Kind = FailureReason::Kind;

// An unset minimum takes the first value and afterwards only falls: unset, then 300, then 120
// leaves 120.
void lower(std::optional<std::uint64_t>& smallest, std::uint64_t value) {
  smallest = std::min(smallest.value_or(value), value);
}

// Lowers `excess` to the fewest bytes by which a dropped successor missed.
void lower_excess(const std::vector<trace::Successor>& successors, std::optional<std::uint64_t>& excess) {
  for (const auto& successor : successors) {
    // Only dropped successors count toward the smallest miss.
    if (!successor.kept) {
      lower(excess, successor.excess);
    }
  }
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  // `plural(1, "plan", "plans")` gives `1 plan`; `plural(3, ...)` gives `3 plans`.
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string yes_no(bool flag) { return flag ? "true" : "false"; }

// Whether catalogue entry `entry` could implement an operation of `kind`
// (same operator, same transposes or causality).
bool serves(const catalogue::OperatorCandidate& entry, const graph::OperationKind& kind) {
  using vexa_codegen::support::Overloaded;
  const auto same_operator = [&](const mid::operators::MidOperator& op) {
    // A Gemm must match its transpose options exactly, and attention its causality; any other kind
    // matches on the variant alternative alone.
    if (const auto* gemm = kind.get_if<graph::OperationKind::Gemm>()) {
      const auto* planned = op.get_if<mid::operators::MidOperator::Gemm>();
      return planned != nullptr && planned->options == gemm->options;
    }
    if (const auto* attention = kind.get_if<graph::OperationKind::FlashAttention>()) {
      const auto* planned = op.get_if<mid::operators::MidOperator::FlashAttention>();
      return planned != nullptr && planned->options.causal == attention->options.causal;
    }
    return op.value.index() == kind.value.index();  // the two variants list the operators alike
  };
  return std::visit(Overloaded{[&](const catalogue::OperatorCandidate::Concrete& concrete) {
                                 return same_operator(concrete.candidate.plan.operator_);
                               },
                               [&](const catalogue::OperatorCandidate::GemmFamily& family) {
                                 const auto* gemm = kind.get_if<graph::OperationKind::Gemm>();
                                 return gemm != nullptr && gemm->options == family.options;
                               }},
                    entry.value);
}

// What would give an operation that no plan matched a plan.
std::string no_plan_words(const graph::Operation& operation, const mid::PipelineConfig& config) {
  const bool served =
      std::ranges::any_of(config.operator_candidates, [&](const auto& entry) { return serves(entry, operation.kind); });
  const bool constrained = std::ranges::any_of(config.gemm_constraints, [&](const auto& constraint) {
    return constraint.source_operation == operation.id.number;
  });
  // A constraint is checked first, so when one applies, its advice replaces the catalogue advice.
  if (constrained) {
    return "a matrix-product constraint applies to it and no plan meets it; loosen or drop the constraint";
  }
  if (served) {
    return "the catalogue has entries for its kind, but plan enumeration made no plan of them for these operand "
           "shapes and types on " +
           plural(config.tiles, "tile", "tiles");
  }
  if (const auto* gemm = operation.kind.get_if<graph::OperationKind::Gemm>()) {
    return "the catalogue has no matrix-product plan with transpose_left " + yes_no(gemm->options.transpose_left) +
           " and transpose_right " + yes_no(gemm->options.transpose_right) +
           "; a product family with matching transpose flags (catalogue.append) serves it";
  }
  if (const auto* attention = operation.kind.get_if<graph::OperationKind::FlashAttention>()) {
    return std::string("the catalogue has no ") + (attention->options.causal ? "causal" : "non-causal") +
           " attention plan";
  }
  return "the catalogue has no " + request::kind_word(operation.kind) + " plan (was it removed?)";
}

std::string memory_words(std::uint64_t excess, const mid::PipelineConfig& config) {
  const std::uint64_t capacity = config.tile_memory_capacity();
  std::string words = "the closest missed by " + kibibytes(excess) + " (" + std::to_string(excess) +
                      " bytes) per tile, against a tile memory of " + std::to_string(capacity) + " bytes of which " +
                      std::to_string(config.reserved_bytes) + " are reserved; ";
  // Checks whether raising the capacity up to the whole tile covers the miss; `min` keeps the
  // subtraction from wrapping when the capacity already exceeds the tile. For example, with a
  // whole tile of 1000 bytes and a capacity of 800, a miss of 150 suggests 950, while a miss of
  // 250 is beyond the tile.
  if (excess <= mid::vexa21_tile_memory_bytes - std::min(capacity, mid::vexa21_tile_memory_bytes)) {
    return words + "with tile_memory_bytes of at least " + std::to_string(capacity + excess) + " that state fits";
  }
  return words + "that is beyond what a tile holds (" + std::to_string(mid::vexa21_tile_memory_bytes) +
         " bytes): more tiles would be needed";
}

// "operation 'y' (gemm, operation 1 of 2) emptied the beam: "
std::string subject(const graph::Operation& operation, std::size_t position, const request::Naming& naming) {
  // Positions are shown one-based, against the region's operation count.
  return "operation '" + naming.operation(operation.id) + "' (" + request::kind_word(operation.kind) + ", operation " +
         std::to_string(position + 1) + " of " + std::to_string(naming.graph().operations().size()) +
         ") emptied the beam: ";
}

// The watched search of `graph` with `limits`.
FailureWatch watched(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                     const std::map<graph::ValueId, mid::layout::TensorFormat>& outputs,
                     const mid::optimistic::SearchLimits& limits, std::uint16_t threads, bool& succeeded) {
  FailureWatch watch;
  // Success comes back through the out-parameter, while the watch that saw every event of this run
  // is returned.
  succeeded = mid::optimistic::search::plan_graph(
                  graph, config, outputs, limits,
                  mid::optimistic::search::SearchOptions{.threads = threads, .observer = &watch})
                  .has_value();
  return watch;
}

}  // namespace

void FailureWatch::observe(const trace::Event& event) {
  // Grows the table on demand, because events name operations by position and a position may not
  // have been seen yet.
  const auto at = [&](std::size_t position) -> Operation& {
    if (operations_.size() <= position) {
      operations_.resize(position + 1);
    }
    return operations_[position];
  };
  if (const auto* tried = event.get_if<trace::PlanTried>()) {
    Operation& operation = at(tried->operation);
    operation.id = tried->id;
    ++operation.tried;
    // Rank and budget losses are counted only in `tried`.
    switch (trace::loss_of(*tried)) {
      case trace::LossReason::InvalidType:
        ++operation.invalid;
        break;
      case trace::LossReason::NoImplementation:
        ++operation.no_implementation;
        break;
      case trace::LossReason::NoConversion:
        ++operation.no_conversion;
        break;
      case trace::LossReason::Memory:
        ++operation.over_memory;
        break;
      case trace::LossReason::BeamRank:
      case trace::LossReason::Budget:
        break;
    }
    lower_excess(tried->successors, operation.excess);
  } else if (const auto* exhausted = event.get_if<trace::BudgetExhausted>()) {
    Operation& operation = at(exhausted->operation);
    operation.id = exhausted->id;
    // Untried plans add up over every state whose budget ran out at this operation.
    operation.untried += exhausted->untried.size();
  } else if (const auto* pruned = event.get_if<trace::Pruned>()) {
    // An operation prune carries no position, so the n-th prune is taken to close the n-th
    // operation, found by counting those that already have a beam. Positions line up only if each
    // operation is pruned once and in order.
    if (pruned->site == trace::PruneSite::Operation) {
      const auto done = static_cast<std::size_t>(
          std::ranges::count_if(operations_, [](const Operation& operation) { return operation.beam.has_value(); }));
      at(done).beam = pruned->states_out;
    } else if (pruned->site == trace::PruneSite::Output && !outputs_.empty()) {
      outputs_.back().beam = pruned->states_out;
    }
  } else if (const auto* delivered = event.get_if<trace::OutputDelivered>()) {
    // A new entry starts when the output changes or the current entry was already pruned, so
    // repeated deliveries of one output before its prune collect in one entry.
    if (outputs_.empty() || outputs_.back().id != delivered->output || outputs_.back().beam) {
      outputs_.push_back(Output{.id = delivered->output, .excess = std::nullopt, .beam = std::nullopt});
    }
    Output& output = outputs_.back();
    ++output.states;
    // Only deliveries with successors count as reached; these also feed the smallest memory miss.
    if (!delivered->successors.empty()) {
      ++output.reached;
      lower_excess(delivered->successors, output.excess);
    }
  }
}

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::NoPlan:
      return "no_plan";
    case Kind::Memory:
      return "memory";
    case Kind::NoConversion:
      return "no_conversion";
    case Kind::NoImplementation:
      return "no_implementation";
    case Kind::InvalidType:
      return "invalid_type";
    case Kind::Budget:
      return "budget";
    case Kind::Output:
      return "output";
    case Kind::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the enumerators, and then yields an empty string.
  return {};
}

FailureReason diagnose(const FailureWatch& watch, const mid::PipelineConfig& config,
                       const mid::optimistic::SearchLimits& limits, const request::Naming& naming) {
  FailureReason reason;
  const auto& graph_operations = naming.graph().operations();
  const auto& operations = watch.operations();
  // The first operation whose beam fell to exactly zero is blamed; an unset beam, for an operation
  // still running, does not compare equal to zero.
  const auto emptied = std::ranges::find_if(operations, [](const auto& operation) { return operation.beam == 0u; });
  if (emptied != operations.end()) {
    const auto position = static_cast<std::size_t>(emptied - operations.begin());
    const FailureWatch::Operation& seen = *emptied;
    // A prune counted past the region's operations cannot be named, so it gets generic words.
    if (position >= graph_operations.size()) {
      reason.words = "the search failed after its last operation";
      return reason;
    }
    const graph::Operation& operation = graph_operations[position];
    reason.operation = operation.id;
    reason.tried = seen.tried;
    reason.untried = seen.untried;
    std::string words = subject(operation, position, naming);
    // No tried and no untried plans means enumeration offered nothing; untried plans with none
    // tried means the budget ran out first.
    if (seen.tried == 0 && seen.untried == 0) {
      reason.kind = Kind::NoPlan;
      words += "no plan in the catalogue matches it; " + no_plan_words(operation, config);
    } else if (seen.tried == 0) {
      reason.kind = Kind::Budget;
      words += "the expansion budget (max_expansions " + std::to_string(limits.max_expansions) +
               ") ran out before any of its " + plural(seen.untried, "plan was", "plans were") + " tried";
    } else {
      // When losses are mixed, memory is reported before conversion, conversion before
      // implementation, and the rest falls to InvalidType. For example, 5 tried with 2 over memory
      // and 3 without a conversion is a Memory failure.
      if (seen.over_memory > 0) {
        reason.kind = Kind::Memory;
        reason.excess = seen.excess;
        words += "every plan failed the tile memory (" + plural(seen.over_memory, "plan", "plans") +
                 " priced, every state over the budget)";
        if (seen.excess) {
          words += "; " + memory_words(*seen.excess, config);
        }
      } else if (seen.no_conversion > 0) {
        reason.kind = Kind::NoConversion;
        words += "no conversion reached the operand types of any of its " +
                 plural(seen.no_conversion, "priced plan", "priced plans") + " (raising max_conversion_steps may help)";
      } else if (seen.no_implementation > 0) {
        reason.kind = Kind::NoImplementation;
        words += "none of its " + plural(seen.tried, "plan has", "plans have") + " an implementation";
      } else {
        reason.kind = Kind::InvalidType;
        words += "each of its " + plural(seen.tried, "plan needs", "plans need") +
                 " an operand or result type the tiles cannot hold";
      }
      // Untried plans are added as a note whichever kind was chosen.
      if (seen.untried > 0) {
        words +=
            "; " + plural(seen.untried, "plan was", "plans were") + " left untried when the expansion budget ran out";
      }
    }
    reason.words = words;
    return reason;
  }
  const auto& outputs = watch.outputs();
  // Outputs are examined only when no operation emptied the beam.
  const auto failed = std::ranges::find_if(outputs, [](const auto& output) { return output.beam == 0u; });
  if (failed != outputs.end()) {
    reason.kind = Kind::Output;
    reason.output = failed->id;
    reason.excess = failed->excess;
    std::string words = "output '" + naming.value(failed->id) + "' could not be delivered in its required format: ";
    // Zero reached means no state had a conversion path to the format; otherwise the words blame
    // the tile memory.
    if (failed->reached == 0) {
      words += "no conversion path reaches that format from any of the " + plural(failed->states, "state", "states") +
               " (raising max_conversion_steps may help)";
    } else {
      words += "every state that reached it was over the tile memory";
      if (failed->excess) {
        words += "; " + memory_words(*failed->excess, config);
      }
    }
    reason.words = words;
    return reason;
  }
  // The kind stays `Unknown`.
  reason.words = "the search saw no operation or output that emptied the beam";
  return reason;
}

std::optional<std::size_t> budget_reaching(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                                           const std::map<graph::ValueId, mid::layout::TensorFormat>& outputs,
                                           mid::optimistic::SearchLimits limits, std::size_t position,
                                           std::uint16_t threads, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Stops before doubling would overflow `size_t`.
    if (limits.max_expansions > std::numeric_limits<std::size_t>::max() / 2) {
      return std::nullopt;
    }
    // A zero budget becomes 1 instead of staying zero; from 100 the attempts use 200, 400, 800 and
    // so on, at most `attempts` times.
    limits.max_expansions = std::max<std::size_t>(1, limits.max_expansions * 2);
    bool succeeded = false;
    const FailureWatch watch = watched(graph, config, outputs, limits, threads, succeeded);
    // Reaching the operation means at least one of its plans was tried, not that the search got
    // past it.
    if (succeeded || (position < watch.operations().size() && watch.operations()[position].tried > 0)) {
      return limits.max_expansions;
    }
  }
  return std::nullopt;
}

FailureReason explain_failure(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                              const std::map<graph::ValueId, mid::layout::TensorFormat>& outputs,
                              const mid::optimistic::SearchLimits& limits, std::uint16_t threads,
                              const request::Naming& naming) {
  bool succeeded = false;
  FailureReason reason = diagnose(watched(graph, config, outputs, limits, threads, succeeded), config, limits, naming);
  // Only operation failures of kind Budget or NoPlan get a follow-up search; every other reason is
  // returned as diagnosed.
  if (!reason.operation || (reason.kind != Kind::Budget && reason.kind != Kind::NoPlan)) {
    return reason;
  }
  const auto& operations = graph.operations();
  // Maps the operation id back to its region position, which is how the watch indexes operations.
  const auto position = static_cast<std::size_t>(
      std::ranges::find(operations, *reason.operation, &graph::Operation::id) - operations.begin());
  if (reason.kind == Kind::Budget) {
    // Starts again from the original limits, doubling on each attempt.
    reason.max_expansions = budget_reaching(graph, config, outputs, limits, position, threads);
    if (reason.max_expansions) {
      reason.words += "; max_expansions " + std::to_string(*reason.max_expansions) + " reaches it";
    }
    return reason;
  }
  // Plan enumeration offers no plan whose own memory exceeds the tile: with a
  // smaller tile memory than the whole tile, see whether the whole tile would
  // have offered plans.
  if (config.tile_memory_capacity() < mid::vexa21_tile_memory_bytes) {
    // A copy of the configuration that differs only in its tile memory.
    mid::PipelineConfig whole = config;
    whole.tile_memory_bytes = mid::vexa21_tile_memory_bytes;
    const FailureWatch roomier = watched(graph, whole, outputs, limits, threads, succeeded);
    // If the roomier search tried plans at the same position, the NoPlan is recast as a memory
    // failure; otherwise the NoPlan reason stands.
    if (position < roomier.operations().size() && roomier.operations()[position].tried > 0) {
      reason.kind = Kind::Memory;
      reason.words = subject(operations[position], position, naming) +
                     "every plan failed the tile memory: plan enumeration offered none, as none fits a tile memory "
                     "of " +
                     std::to_string(config.tile_memory_capacity()) + " bytes of which " +
                     std::to_string(config.reserved_bytes) + " are reserved; with the whole tile (" +
                     std::to_string(mid::vexa21_tile_memory_bytes) + " bytes) it offers " +
                     plural(roomier.operations()[position].tried, "plan", "plans");
    }
  }
  return reason;
}

}  // namespace vexa_codegen::present
