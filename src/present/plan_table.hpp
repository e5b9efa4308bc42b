// The plan of a candidate as a person reads it: one row per step in the order
// the steps run, each naming the operation as the request did (or "convert",
// "fused"), its plan and output type in the short notation, its cycles and
// the assumptions it rests on; and vexa-plan's default output built on them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "present/text_table.hpp"
#include "request/naming.hpp"
#include "vexa_codegen/estimate/memory_peaks.hpp"
#include "vexa_codegen/mid/cycle_estimate.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::present {

namespace optimistic = vexa_codegen::mid::optimistic;

/// One step of a candidate, in words. Names are as given, not escaped.
struct StepRow {
  std::string name;  ///< the operation's name; the converted value's name; fused names joined by "+"
  std::string kind;  ///< the request's kind word, "convert" or "fused"
  std::string plan;  ///< the plan, the conversion or the fused kinds joined by "+", in short notation
  std::string type;  ///< the (first) output's type in short notation
  vexa_codegen::mid::CycleEstimate cycles;
  std::vector<std::string> assumptions;  ///< in words
  bool conversion = false;
};

/// The steps of `candidate` in execution order.
[[nodiscard]] std::vector<StepRow> step_rows(const optimistic::DiagnosticMidGraph& candidate,
                                             const request::Naming& naming);

/// The counters of a search in one sentence ending in a line feed: how many
/// operations on how many tiles, plans tried, rejections, candidates and
/// opportunities, and whether a limit cut the search short. The operations
/// are those of the naming's graph, or `operations` for a search of part of it.
[[nodiscard]] std::string counters_line(const optimistic::SearchReport& report, const request::Naming& naming);
[[nodiscard]] std::string counters_line(const optimistic::SearchReport& report, std::size_t operations);

/// `n` and the noun for it: `no plans`, `1 plan`, `3 plans`.
[[nodiscard]] std::string counted(std::size_t n, std::string_view one, std::string_view many);

/// Each of `assumptions` in words, in their order.
[[nodiscard]] std::vector<std::string> assumption_words(const optimistic::Assumptions& assumptions);

/// `value` less `base` with its sign: `+330`, `-12`, `0`.
[[nodiscard]] std::string signed_difference(std::uint64_t value, std::uint64_t base);

/// Bytes as KiB with one decimal: `40.0 KiB`.
[[nodiscard]] std::string kibibytes(std::uint64_t bytes);

/// Memory peaks per tile in words: `standard 40.0 KiB, interleaved 68.0 KiB,
/// total 106.3 KiB; largest standard allocation 8.0 KiB`.
[[nodiscard]] std::string peaks_words(const vexa_codegen::estimate::memory::MemoryPeaks& memory);

/// vexa-plan's default output: the counters line; the best candidate's plan
/// table (names escaped for a terminal) with its totals; the reference; the
/// best candidate's memory peaks per tile; and the next candidates with their
/// cycles, their difference to the best and their assumptions.
/// The tables' rows are at most `columns` wide: they fold their widest text
/// cells.
[[nodiscard]] std::string plan_table(const optimistic::SearchReport& report, const request::Naming& naming,
                                     Columns columns = {});
/// The same for a search of `operations` operations of the naming's graph (a
/// region of it), which the counters line gives.
[[nodiscard]] std::string plan_table(const optimistic::SearchReport& report, const request::Naming& naming,
                                     std::size_t operations, Columns columns = {});

}  // namespace vexa_codegen::present
