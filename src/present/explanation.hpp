// The --explain text in words: for every operation, by the name its request
// gave it, the plan the best candidate used and the best plan it did not use,
// both in the short notation with their cycles, and why the second lost; then
// what each missing piece (assumption) stands in the way of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "present/text_table.hpp"
#include "request/naming.hpp"
#include "vexa_codegen/mid/cycle_estimate.hpp"
#include "vexa_codegen/mid/optimistic/trace.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::present {

namespace optimistic = vexa_codegen::mid::optimistic;

/// A cycle pair in words: `1200 cycles` when both figures agree, else
/// `1200 to 1350 cycles` (optimistic to conservative).
[[nodiscard]] std::string cycles_words(const vexa_codegen::mid::CycleEstimate& cycles);

/// Why a plan lost, in words: "lost on beam rank", "did not fit the tile
/// memory by 12.0 KiB", "no implementation", ... `excess` is the shortfall of
/// a plan that lost on memory, when known.
[[nodiscard]] std::string loss_words(vexa_codegen::mid::optimistic::trace::LossReason reason,
                                     std::optional<std::uint64_t> excess);

/// The explanation in words, each line ending in a line feed and folded to
/// `columns` (its continuation indented under the line); names escaped for a
/// terminal.
[[nodiscard]] std::string explanation_words(const vexa_codegen::mid::optimistic::trace::Explanation& explanation,
                                            const vexa_codegen::mid::optimistic::SearchReport& report,
                                            const request::Naming& naming, Columns columns = {});

}  // namespace vexa_codegen::present
