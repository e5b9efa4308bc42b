// Why a search found no candidate, in words and as a structured reason: the
// operation (or output) that emptied the beam and what became of its plans,
// read from the events of the search. A search is deterministic, so a failed
// search run again with a `FailureWatch` sees exactly what the first saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "request/naming.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/optimistic/trace.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"
#include "vexa_codegen/mid/pipeline.hpp"

namespace vexa_codegen::present {

namespace trace = vexa_codegen::mid::optimistic::trace;

/// Keeps, per operation and per output, what a failed search needs explained.
class FailureWatch final : public trace::SearchObserver {
 public:
  /// What became of one operation's plans over every state of the beam.
  struct Operation {
    graph::OperationId id;
    std::size_t tried = 0;                ///< plans tried
    std::size_t invalid = 0;              ///< tried, needing a type the tiles cannot hold
    std::size_t no_implementation = 0;    ///< tried, without a lowered program
    std::size_t no_conversion = 0;        ///< priced, but no conversion reached its operand types
    std::size_t over_memory = 0;          ///< priced, every state it led to over the tile memory
    std::size_t untried = 0;              ///< left untried when a state's budget ran out
    std::optional<std::uint64_t> excess;  ///< the fewest bytes a dropped state missed the tile memory by
    std::optional<std::size_t> beam;      ///< states left after the operation; unset while it runs
  };
  /// What became of the delivery of one output.
  struct Output {
    graph::ValueId id;
    std::size_t states = 0;   ///< states that tried to deliver it
    std::size_t reached = 0;  ///< states a conversion path reached its format from
    std::optional<std::uint64_t> excess;
    std::optional<std::size_t> beam;
  };

  void observe(const trace::Event& event) override;

  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  [[nodiscard]] const std::vector<Output>& outputs() const noexcept { return outputs_; }

 private:
  std::vector<Operation> operations_;  ///< by position in the region
  std::vector<Output> outputs_;        ///< in delivery order
  bool delivering_ = false;
};

/// Why a search failed.
struct FailureReason {
  enum class Kind : std::uint8_t {
    NoPlan,            ///< no plan in the catalogue matches the operation
    Memory,            ///< every plan priced led only to states over the tile memory
    NoConversion,      ///< no conversion reached the types the plans need
    NoImplementation,  ///< no plan has an implementation
    InvalidType,       ///< every plan needs a type the tiles cannot hold
    Budget,            ///< the expansion budget ran out before any plan was tried
    Output,            ///< an output could not be delivered in its required format
    Unknown,           ///< the search saw nothing that explains it
  };
  Kind kind = Kind::Unknown;
  std::optional<graph::OperationId> operation;  ///< the operation that emptied the beam
  std::optional<graph::ValueId> output;         ///< or the output that did
  std::optional<std::uint64_t> excess;          ///< bytes the closest state missed the tile memory by
  std::optional<std::size_t> max_expansions;    ///< a budget that reaches the operation, when one was found
  std::size_t tried = 0;                        ///< plans tried for the operation
  std::size_t untried = 0;                      ///< plans left untried for it
  std::string words;                            ///< the reason in sentences; names as given, not escaped
};

/// The snake-case name of a kind (`no_plan`, `memory`, ...), as --json writes it.
[[nodiscard]] std::string kind_name(FailureReason::Kind kind);

/// Why the search that `watch` observed failed. `config` is the searched
/// configuration (its catalogue tells what would serve an operation no plan
/// matches, its memory figures what a miss is measured against); `limits` are
/// the search's limits.
[[nodiscard]] FailureReason diagnose(const FailureWatch& watch, const vexa_codegen::mid::PipelineConfig& config,
                                     const vexa_codegen::mid::optimistic::SearchLimits& limits,
                                     const request::Naming& naming);

/// For a failure of kind `Budget`: searches again with `max_expansions`
/// doubled, at most `attempts` times, until a plan of the operation at region
/// position `position` is tried or the search succeeds, and returns that
/// budget; nothing when none of the budgets reaches it.
[[nodiscard]] std::optional<std::size_t> budget_reaching(
    const graph::ComputeGraph& graph, const vexa_codegen::mid::PipelineConfig& config,
    const std::map<graph::ValueId, vexa_codegen::mid::layout::TensorFormat>& outputs,
    vexa_codegen::mid::optimistic::SearchLimits limits, std::size_t position, std::uint16_t threads, int attempts = 12);

/// Runs `diagnose` and, for a budget failure, `budget_reaching`, adding the
/// budget to the reason's words. The failed search is run again with a watch.
[[nodiscard]] FailureReason explain_failure(
    const graph::ComputeGraph& graph, const vexa_codegen::mid::PipelineConfig& config,
    const std::map<graph::ValueId, vexa_codegen::mid::layout::TensorFormat>& outputs,
    const vexa_codegen::mid::optimistic::SearchLimits& limits, std::uint16_t threads, const request::Naming& naming);

}  // namespace vexa_codegen::present
