/*
 * Folds the runs of identical blocks in a request into repeats and carries the request over to the
 * folded numbering. fold_request asks the fold for its runs and refuses when no run's repeat reads
 * inputs per block. Otherwise it builds a Refolding, which inverts the fold's value origins and
 * walks the folded top-level list once to pair each planned operation with the span of written
 * operations it stands for. written_model gives the one-to-one pairing for an unfolded request.
 * locate turns a model error back into a JSON pointer through the places these build.
 */
#include "request/model.hpp"

#include <algorithm>

#include "request/naming.hpp"
#include "vexa_codegen/model/fold.hpp"

namespace vexa_codegen::request {
namespace {

namespace fold = vexa_codegen::model::fold;
using graph::OperationId;
using graph::ValueId;

// Null for every kind but a repeat; otherwise the repeat held inside the operation's kind.
const graph::Repeat* repeat_of(const graph::Operation& operation) {
  const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>();
  return repeat != nullptr ? &repeat->repeat : nullptr;
}

// Every entry of `map` whose key `rename` maps to a value, under the new key.
template <class Key, class Value, class Rename>
std::map<Key, Value> rekeyed(const std::map<Key, Value>& map, Rename rename) {
  // Keys that the rename maps to nullopt are left out. When two old keys rename to one new key,
  // emplace keeps the one with the smaller old key, since the map is walked in key order.
  std::map<Key, Value> result;
  for (const auto& [key, value] : map) {
    if (const std::optional<Key> renamed = rename(key)) {
      result.emplace(*renamed, value);
    }
  }
  return result;
}

// The fold of one request: the written operations of every planned top-level
// operation, and the values and operations of the folded graph mapped back.
class Refolding {
 public:
  // The fold's origin gives, for each folded value, the written value it came from; inverting it
  // lets value() answer by written id. The walk then keeps `next` at the written position after
  // the previous span. A repeat spans first_operation up to block_length * count past it, and any
  // other operation spans the single written operation at `next`. E.g. a run at written position 2
  // with block_length 3 and count 2 covers 2 to 7, so the operation after the repeat maps to 8.
  Refolding(const PlanRequest& request, const fold::Folded& folded) : request_(request), folded_(folded) {
    for (const auto& [value, written] : folded.origin) {
      folded_value_.emplace(written, value);
    }
    const auto& written = request.graph.operations();
    std::size_t next = 0;
    for (const graph::Operation& operation : folded.graph.operations()) {
      const auto run = std::ranges::find(folded.runs, operation.id, &fold::FoldedRun::repeat);
      WrittenOperations mapped{.start = next, .end = next + 1, .folded = run != folded.runs.end()};
      if (mapped.folded) {
        mapped.start = run->first_operation;
        mapped.end = run->first_operation + run->block_length * run->count;
      }
      next = mapped.end;
      operations_.push_back(mapped);
      // Only the first written operation of each span is keyed, so the later blocks of a run have
      // no entry here; run_holding is what finds those.
      if (mapped.start < written.size()) {
        folded_operation_.emplace(written[mapped.start].id.number, operation.id.number);
      }
    }
  }

  // Nothing when the written value has no counterpart in the folded graph.
  [[nodiscard]] std::optional<ValueId> value(ValueId written) const {
    const auto found = folded_value_.find(written);
    return found != folded_value_.end() ? std::optional(found->second) : std::nullopt;
  }

  // The folded operation that a written operation outside every folded run
  // became, or the folded repeat for the first operation of a run.
  [[nodiscard]] std::optional<std::uint32_t> operation(std::uint32_t written) const {
    const auto found = folded_operation_.find(written);
    return found != folded_operation_.end() ? std::optional(found->second) : std::nullopt;
  }

  // The folded run holding the written operation numbered `number`, if any.
  [[nodiscard]] const WrittenOperations* run_holding(std::uint32_t number) const {
    // A number that names no written operation gets the list's size as its position.
    const auto& written = request_.graph.operations();
    const auto position = static_cast<std::size_t>(
        std::ranges::find(written, number, [](const auto& op) { return op.id.number; }) - written.begin());
    // Only folded spans count: an operation outside every run gives nullptr even though it has a
    // span of its own.
    const auto run = std::ranges::find_if(operations_, [&](const WrittenOperations& mapped) {
      return mapped.folded && mapped.start <= position && position < mapped.end;
    });
    return run != operations_.end() ? &*run : nullptr;
  }

  // The places of `run`'s body: its values and operations named and placed as
  // the run's first block was written.
  [[nodiscard]] BodyPlaces first_block(const fold::FoldedRun& run) const {
    // Each body value takes the name and value place of the written value it came from in the
    // first block; a value whose origin has no such place gets none.
    const Places& written = request_.places;
    BodyPlaces body;
    for (const auto& [value, origin] : run.body_origin) {
      for (const auto& [from, to] :
           {std::pair{&written.names, &body.names}, std::pair{&written.values, &body.values}}) {
        if (const auto found = from->find(origin); found != from->end()) {
          to->emplace(value, found->second);
        }
      }
    }
    // Body operation i is paired with the written operation at first_operation + i, so the places
    // follow the first block's written order. The loop stops at the end of the written list, or at
    // once when the repeat is missing from the folded graph.
    const auto repeat = std::ranges::find(folded_.graph.operations(), run.repeat, &graph::Operation::id);
    const graph::Repeat* kind = repeat != folded_.graph.operations().end() ? repeat_of(*repeat) : nullptr;
    const auto& operations = request_.graph.operations();
    for (std::size_t i = 0; kind != nullptr && i < kind->body.operations.size(); ++i) {
      if (run.first_operation + i >= operations.size()) {
        break;
      }
      if (const auto found = written.operations.find(operations[run.first_operation + i].id.number);
          found != written.operations.end()) {
        body.operations.emplace(kind->body.operations[i].id.number, found->second);
      }
    }
    return body;
  }

  // Why the folded request would not ask what the written one asks, or nothing.
  [[nodiscard]] std::optional<std::string> refusal() const {
    // The checks run in a fixed order and only the first hit is reported: constraints, then
    // outputs, fixed input formats and automatic inputs. A constraint on any block of a run is
    // refused, the first block included, and the message gives the run's span as written
    // positions, with end - 1 as the last.
    const Naming naming(request_.graph, request_.places.names);
    for (const auto& constraint : request_.config.gemm_constraints) {
      if (const WrittenOperations* run = run_holding(constraint.source_operation)) {
        return "a matrix-product constraint applies to operation '" +
               naming.operation(OperationId{constraint.source_operation}) +
               "', inside the run of blocks at operations " + std::to_string(run->start) + " to " +
               std::to_string(run->end - 1) + ", and cannot apply to one block alone";
      }
    }
    // The first entry whose value key has no folded counterpart, or the map's end.
    const auto lost = [&](const auto& map) {
      return std::ranges::find_if(map, [&](const auto& entry) { return !value(entry.first); });
    };
    const auto describe = [&](std::string_view what, ValueId id) {
      return std::string(what) + " '" + naming.value(id) + "' is not a value of the folded graph";
    };
    if (const auto found = lost(request_.outputs); found != request_.outputs.end()) {
      return describe("output", found->first);
    }
    if (const auto found = lost(request_.config.input_formats); found != request_.config.input_formats.end()) {
      return describe("the input with a fixed format", found->first);
    }
    if (const auto found = lost(request_.config.automatic_inputs); found != request_.config.automatic_inputs.end()) {
      return describe("the automatic input", found->first);
    }
    return std::nullopt;
  }

  // rekeyed drops any output or input whose value did not survive the fold without a word, which
  // is why fold_request asks for refusal first. `written` takes the per-operation spans the
  // constructor built.
  [[nodiscard]] ModelRequest request() const {
    const auto by_value = [&](ValueId id) { return value(id); };
    const auto by_number = [&](std::uint32_t number) { return operation(number); };
    const PlanRequest& written = request_;
    ModelRequest model{.request = {.graph = folded_.graph,
                                   .config = written.config,
                                   .outputs = rekeyed(written.outputs, by_value),
                                   .limits = written.limits,
                                   .places = {}},
                       .written = operations_};
    mid::PipelineConfig& config = model.request.config;
    config.input_formats = rekeyed(written.config.input_formats, by_value);
    config.automatic_inputs = rekeyed(written.config.automatic_inputs, by_value);
    // A constraint on an operation the fold gives no number for keeps its written number;
    // constraints inside runs were already refused.
    for (auto& constraint : config.gemm_constraints) {
      constraint.source_operation = operation(constraint.source_operation).value_or(constraint.source_operation);
    }
    Places& places = model.request.places;
    // Every place keyed by a written value is copied to each folded value that came from it.
    for (const auto& [value, origin] : folded_.origin) {
      for (const auto& [from, to] :
           {std::pair{&written.places.names, &places.names}, std::pair{&written.places.values, &places.values},
            std::pair{&written.places.outputs, &places.outputs},
            std::pair{&written.places.input_formats, &places.input_formats},
            std::pair{&written.places.automatic_inputs, &places.automatic_inputs}}) {
        if (const auto found = from->find(origin); found != from->end()) {
          to->emplace(value, found->second);
        }
      }
    }
    // Operation and body places follow only the first written operation of each span, so places of
    // a run's later blocks are dropped here; the run's body is rebuilt below.
    places.operations = rekeyed(written.places.operations, by_number);
    places.bodies = rekeyed(written.places.bodies, by_number);
    // Every folded sequence is recorded by name. A written sequence place is carried over only
    // when the written sequence with the same number has the same name, so a place never lands on
    // a different sequence that now holds that number.
    for (const graph::ValueSequence& sequence : folded_.graph.sequences()) {
      places.sequences.emplace(sequence.id.number, sequence.name);
      const auto& sequences = written.graph.sequences();
      if (sequence.id.number < sequences.size() && sequences[sequence.id.number].name == sequence.name) {
        if (const auto found = written.places.sequence_places.find(sequence.id.number);
            found != written.places.sequence_places.end()) {
          places.sequence_places.emplace(sequence.id.number, found->second);
        }
      }
    }
    // insert_or_assign replaces any body place rekeyed above under the repeat's number with the
    // places of the first block.
    for (const fold::FoldedRun& run : folded_.runs) {
      places.bodies.insert_or_assign(run.repeat.number, first_block(run));
    }
    return model;
  }

 private:
  const PlanRequest& request_;
  const fold::Folded& folded_;
  std::map<ValueId, ValueId> folded_value_;                  ///< written value -> folded value
  std::map<std::uint32_t, std::uint32_t> folded_operation_;  ///< written operation number -> folded one
  std::vector<WrittenOperations> operations_;                ///< per folded top-level operation
};

}  // namespace

// Only the top-level list is searched.
bool has_repeat(const graph::ComputeGraph& graph) {
  return std::ranges::any_of(graph.operations(),
                             [](const graph::Operation& operation) { return repeat_of(operation) != nullptr; });
}

std::expected<std::optional<ModelRequest>, std::string> fold_request(const PlanRequest& request) {
  const fold::Folded folded = fold::fold_repeats(request.graph);
  // No run folded: the request is planned as written, which is not a failure.
  if (folded.runs.empty()) {
    return std::nullopt;
  }
  // Only layers are folded: a run of blocks each reading weights of its own is
  // a model written out layer by layer, which its author means to be planned
  // as one; a chain of the same operations over shared operands is a graph of
  // its own, planned as it always was.
  const auto& operations = folded.graph.operations();
  // A run counts as a layer when its repeat has iterated inputs; one such run is enough for the
  // whole request to fold.
  const bool layered = std::ranges::any_of(folded.runs, [&](const fold::FoldedRun& run) {
    const auto repeat = std::ranges::find(operations, run.repeat, &graph::Operation::id);
    return repeat != operations.end() && repeat_of(*repeat) != nullptr && !repeat_of(*repeat)->iterated_inputs.empty();
  });
  if (!layered) {
    return std::unexpected(std::string("no block reads weights of its own"));
  }
  // refusal must come before request, whose rekeying would otherwise drop lost outputs and inputs
  // silently.
  const Refolding refolding(request, folded);
  if (auto refused = refolding.refusal()) {
    return std::unexpected(*std::move(refused));
  }
  return refolding.request();
}

ModelRequest written_model(const PlanRequest& request) {
  // Each top-level operation stands for itself: position i spans i to i + 1, none folded.
  ModelRequest model{.request = request, .written = {}};
  for (std::size_t i = 0; i < request.graph.operations().size(); ++i) {
    model.written.push_back(WrittenOperations{.start = i, .end = i + 1, .folded = false});
  }
  return model;
}

// The empty string is the pointer of the whole document. It is returned for error kinds other than
// these two and for an operation with no recorded place.
std::string locate(const model::ModelError& error, const ModelRequest& model) {
  const auto entry_of = [&](OperationId id) {
    const auto found = model.request.places.operations.find(id.number);
    return found != model.request.places.operations.end() ? found->second : std::string();
  };
  if (const auto* empty = error.get_if<model::ModelError::NoCarriedValue>()) {
    return entry_of(empty->repeat);
  }
  const auto* failed = error.get_if<model::ModelError::RegionFailed>();
  if (failed == nullptr) {
    return {};
  }
  // A straight region's error is located by the overload that takes the request; any other region
  // is located at the entry of the planned top-level operation where its span starts.
  if (failed->kind == model::RegionKind::Straight) {
    return locate(failed->error, model.request);
  }
  const auto& operations = model.request.graph.operations();
  return failed->operations.start < operations.size() ? entry_of(operations[failed->operations.start].id)
                                                      : std::string();
}

}  // namespace vexa_codegen::request
