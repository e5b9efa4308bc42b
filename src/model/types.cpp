/*
 * Turns the model planner's records and errors into text. Each dump overload builds a named record
 * of its fields through support::RecordDump, and the using-declarations bring the mid::optimistic
 * dump overloads into scope next to the ones defined here, for fields of those types. The two
 * ModelError functions visit the error's variant: dump gives the structured form, and message
 * gives a sentence for the user that, for a failed region, ends with mid::optimistic's own message
 * for the inner error.
 */
#include "vexa_codegen/model/types.hpp"

#include <string>
#include <variant>

#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/invariant.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_codegen::model {

using mid::optimistic::dump;
using mid::optimistic::conversion::dump;

std::string dump(const BoundaryConversion& conversion) {
  return support::RecordDump("BoundaryConversion")
      .field("value", conversion.value)
      .field("from", conversion.from)
      .field("to", conversion.to)
      .field("path", conversion.path)
      .str();
}

std::string dump(const CarriedTrial& trial) {
  return support::RecordDump("CarriedTrial")
      .field("formats", trial.formats)
      .field("iteration", trial.iteration)
      .field("model", trial.model)
      .field("failure", trial.failure)
      .str();
}

// The strings are the enumerators' names as written, so dumps of RegionPlan and RegionFailed show
// the kind by name.
std::string dump(RegionKind kind) {
  switch (kind) {
    case RegionKind::Straight:
      return "Straight";
    case RegionKind::Repeat:
      return "Repeat";
  }
  // Both named cases return above, so this is reached only for a value outside the enumeration.
  support::invariant_failed("unknown region kind");
}

std::string dump(const RegionPlan& region) {
  return support::RecordDump("RegionPlan")
      .field("kind", region.kind)
      .field("operations", region.operations)
      .field("count", region.count)
      .field("body", region.body)
      .field("request", region.request)
      .field("report", region.report)
      .field("entry", region.entry)
      .field("exit", region.exit)
      .field("trials", region.trials)
      .field("chosen", region.chosen)
      .field("resident_bytes", region.resident_bytes)
      .field("cycles", region.cycles)
      .str();
}

std::string dump(const ModelReport& report) {
  return support::RecordDump("ModelReport")
      .field("regions", report.regions)
      .field("boundaries", report.boundaries)
      .field("cycles", report.cycles)
      .field("memory", report.memory)
      .field("resident_bytes", report.resident_bytes)
      .field("searches", report.searches)
      .field("combinations", report.combinations)
      .str();
}

// Each alternative of ModelError::value needs a lambda here and in message below, or std::visit
// does not compile.
std::string dump(const ModelError& error) {
  return std::visit(
      support::Overloaded{
          [](const ModelError::InvalidRequest& invalid) { return support::positional("InvalidRequest", invalid.text); },
          [](const ModelError::DoesNotFit& fit) {
            return support::RecordDump("DoesNotFit")
                .field("total", fit.total)
                .field("per_tile", fit.per_tile)
                .field("tiles", fit.tiles)
                .field("capacity", fit.capacity)
                .field("reserved", fit.reserved)
                .str();
          },
          [](const ModelError::NoCarriedValue& none) { return support::positional("NoCarriedValue", none.repeat); },
          [](const ModelError::RegionFailed& failed) {
            return support::RecordDump("RegionFailed")
                .field("kind", failed.kind)
                .field("operations", failed.operations)
                .field("error", failed.error)
                .str();
          },
      },
      error.value);
}

std::string message(const ModelError& error) {
  return std::visit(
      support::Overloaded{
          [](const ModelError::InvalidRequest& invalid) { return "invalid model request: " + invalid.text; },
          [](const ModelError::DoesNotFit& fit) {
            // std::to_string prints each count in plain decimal bytes, with no unit scaling.
            return "the model does not fit the tile memory: its inputs hold " + std::to_string(fit.total) + " bytes, " +
                   std::to_string(fit.per_tile) + " bytes a tile over " + std::to_string(fit.tiles) +
                   " tiles, and a tile holds " + std::to_string(fit.capacity) + " bytes of which " +
                   std::to_string(fit.reserved) + " are reserved";
          },
          [](const ModelError::NoCarriedValue& none) {
            return "repeat " + graph::dump(none.repeat) + " carries no value; a repeat must carry at least one";
          },
          [](const ModelError::RegionFailed& failed) {
            // operations is read as a half-open range of operation indices. A repeat is named by
            // its first operation alone, and a straight region by its first and last, so start 3
            // and end 7 name the region from operation 3 to operation 6.
            const std::string where =
                failed.kind == RegionKind::Repeat
                    ? "body of repeat " +
                          graph::dump(graph::OperationId{static_cast<std::uint32_t>(failed.operations.start)})
                    : "region " + graph::dump(graph::OperationId{static_cast<std::uint32_t>(failed.operations.start)}) +
                          ".." + graph::dump(graph::OperationId{static_cast<std::uint32_t>(failed.operations.end - 1)});
            // The text is the location, a colon, then the inner optimistic error's own message.
            return where + ": " + mid::optimistic::message(failed.error);
          },
      },
      error.value);
}

}  // namespace vexa_codegen::model
