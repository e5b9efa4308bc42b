/*
 * Gives a cycle estimate a record-style dump form with its optimistic and conservative fields.
 */
#include "vexa_codegen/mid/cycle_estimate.hpp"

#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::mid {

std::string dump(const CycleEstimate& estimate) {
  return support::RecordDump("CycleEstimate")
      .field("optimistic", estimate.optimistic)
      .field("conservative", estimate.conservative)
      .str();
}

}  // namespace vexa_codegen::mid
