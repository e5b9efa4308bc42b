/*
 * Provides orderings, equality, request validation, error messages, dumps and `std::hash`
 * specializations for the optimistic search types. Assumptions are ordered first by variant index
 * and then, for missing kernels, by the unsigned bytes of their text; the hash for `Assumption`
 * mixes the same two parts. Hashes are built with `hash_fields` and `hash_combine`, and file-local
 * helpers fold cycle estimates and assumption lists. `valid_tensor` checks tile count, layout
 * resolution and byte size. For orders other than row-major, it also checks that every shard shape
 * has a storage address.
 */
#include "vexa_codegen/mid/optimistic/types.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/storage.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::mid::optimistic {

namespace {

// Whether the order's storage coordinate function addresses the first element
// of a shard of `rows` x `columns` elements.
bool stores_shard(const layout::ElementOrder& order, const layout::Precision& precision, std::uint32_t rows,
                  std::uint32_t columns) {
  // Block-major orders are tested with block-major coordinates and amp orders with amp
  // coordinates. Any other order yields false. Index 0 asks for the shard's first element.
  if (const layout::BlockMajorOrder* blocks = order.as_block_major()) {
    return storage::block_major_matrix_coordinates(*blocks, precision, rows, columns, 0).has_value();
  }
  const std::optional<layout::AmpOrder> amp = order.as_amp();
  return amp && storage::amp_matrix_coordinates(*amp, precision, rows, columns, 0).has_value();
}

std::size_t hash_assumptions(const Assumptions& assumptions) {
  // Seeding with the count makes lists of different lengths start from different seeds.
  std::size_t seed = assumptions.size();
  for (const Assumption& assumption : assumptions) {
    support::hash_combine(seed, assumption);
  }
  return seed;
}

std::size_t hash_cycles(const CycleEstimate& cycles) {
  return support::hash_fields(cycles.optimistic, cycles.conservative);
}

}  // namespace

// ---------------------------------------------------------------------------
// Ordering and equality

std::strong_ordering operator<=>(const Assumption::MissingKernel& left,
                                 const Assumption::MissingKernel& right) noexcept {
  // Unsigned bytes, so that the order does not depend on the signedness of char.
  const std::size_t common = std::min(left.text.size(), right.text.size());
  // When either text is empty the shared prefix is empty, and the order falls to length alone.
  const int bytes = common == 0 ? 0 : std::memcmp(left.text.data(), right.text.data(), common);
  if (bytes != 0) {
    return bytes < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // A prefix sorts first. Example: "ab" against "abc" has an equal two-byte prefix, so the shorter
  // "ab" is less.
  return left.text.size() <=> right.text.size();
}

// Different alternatives order by their position in the variant.
std::strong_ordering operator<=>(const Assumption& left, const Assumption& right) noexcept {
  if (left.value.index() != right.value.index()) {
    return left.value.index() <=> right.value.index();
  }
  const auto* left_kernel = std::get_if<Assumption::MissingKernel>(&left.value);
  const auto* right_kernel = std::get_if<Assumption::MissingKernel>(&right.value);
  // Equal indices mean that if the left side is a kernel, the right side is too. The other
  // alternatives carry no data here, so they compare equal.
  return left_kernel != nullptr ? *left_kernel <=> *right_kernel : std::strong_ordering::equal;
}

bool operator==(const StepKind::Operator& left, const StepKind::Operator& right) {
  if (!(left.plan == right.plan)) {
    return false;
  }
  // The same pointer, or both null, counts as equal. One null against one set is unequal.
  // Otherwise the programs are compared by value.
  if (left.program == right.program) {
    return true;
  }
  return left.program != nullptr && right.program != nullptr && *left.program == *right.program;
}

// ---------------------------------------------------------------------------
// Errors and validity

SearchError invalid(std::string_view text) { return {SearchError::InvalidRequest{std::string(text)}}; }

// The `static_assert` branch makes a new `SearchError` alternative fail to compile until it is
// handled here.
std::string message(const SearchError& error) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, SearchError::InvalidRequest>) {
          return "invalid optimistic search request: " + alternative.text;
        } else if constexpr (std::is_same_v<Alternative, SearchError::UnsupportedOperation>) {
          return "unsupported regional operator " + graph::dump(alternative.operation) +
                 "; choose a straight-line region";
        } else {
          static_assert(std::is_same_v<Alternative, SearchError::NoCandidates>);
          return "no regional candidates; expanded " + std::to_string(alternative.expanded) + ", memory rejections " +
                 std::to_string(alternative.memory) + ", implementation rejections " +
                 std::to_string(alternative.implementations);
        }
      },
      error.value);
}

bool valid_tensor(const layout::TensorType& type, std::uint16_t tiles) {
  const layout::Layout& layout = type.format.layout;
  // The tile count must lie in 1..`tiles`, so `tiles` of 0 rejects every tensor.
  if (layout.tiling.tile_count < 1 || layout.tiling.tile_count > tiles) {
    return false;
  }
  // A shape the layout cannot resolve is invalid.
  const auto resolution = layout.resolve(type.shape);
  if (!resolution) {
    return false;
  }
  const layout::Precision& precision = type.format.precision;
  // A per-tile byte count that reaches the saturation value is treated as too large to store.
  if (support::sat_mul(resolution->maximum_tile_elements(), precision.element_bytes()) == support::saturated) {
    return false;
  }
  // Row-major tensors need no shard check.
  if (layout.order.is_row_major()) {
    return true;
  }
  // Other orders need an unflattened resolution with at least two axes; the last two axes supply
  // rows and columns.
  if (resolution->flattened || resolution->axes.size() < 2) {
    return false;
  }
  const std::size_t rank = resolution->axes.size();
  const std::vector<std::uint32_t> rows = resolution->axes[rank - 2].extent_sizes();
  const std::vector<std::uint32_t> columns = resolution->axes[rank - 1].extent_sizes();
  // Every nonzero row extent is paired with every nonzero column extent, and zero extents are
  // skipped. Example: rows {4, 3} and columns {8, 0} test only (4, 8) and (3, 8).
  for (const std::uint32_t row_count : rows) {
    if (row_count == 0) {
      continue;
    }
    for (const std::uint32_t column_count : columns) {
      if (column_count != 0 && !stores_shard(layout.order, precision, row_count, column_count)) {
        return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dumps

std::string dump(const Assumption& assumption) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, Assumption::MissingKernel>) {
          return support::positional("MissingKernel", alternative.text);
        } else if constexpr (std::is_same_v<Alternative, Assumption::MissingEquivalenceRule>) {
          return "MissingEquivalenceRule";
        } else if constexpr (std::is_same_v<Alternative, Assumption::ConversionEligibility>) {
          return "ConversionEligibility";
        } else {
          static_assert(std::is_same_v<Alternative, Assumption::MissingCostModel>);
          return "MissingCostModel";
        }
      },
      assumption.value);
}

std::string dump(TransformKind kind) {
  switch (kind) {
    case TransformKind::Alias:
      return "Alias";
    case TransformKind::Cast:
      return "Cast";
    case TransformKind::Pack:
      return "Pack";
    case TransformKind::CastAndPack:
      return "CastAndPack";
    case TransformKind::Redistribute:
      return "Redistribute";
  }
  // Unlike the enum dumps in the trace code, an out-of-range kind here goes to `invariant_failed`
  // rather than returning an empty text.
  support::invariant_failed("unknown transform kind");
}

std::string dump(const Transform& transform) {
  return support::RecordDump("Transform")
      .field("from", transform.from)
      .field("to", transform.to)
      .field("cycles", transform.cycles)
      .field("assumptions", transform.assumptions)
      .field("kind", transform.kind)
      .str();
}

std::string dump(const Value& value) {
  return support::RecordDump("Value").field("tensor", value.tensor).field("high", value.high).str();
}

std::string dump(const StepKind& kind) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, StepKind::Operator>) {
          support::RecordDump record("Operator");
          record.field("plan", alternative.plan);
          // A null program is dumped as an empty optional, so both cases share one field shape.
          if (alternative.program != nullptr) {
            record.field("program", alternative.program);
          } else {
            record.field("program", std::optional<MidProgram>{});
          }
          return record.str();
        } else if constexpr (std::is_same_v<Alternative, StepKind::Transform>) {
          return support::positional("Transform", alternative.transform);
        } else {
          static_assert(std::is_same_v<Alternative, StepKind::Fused>);
          return support::positional("Fused", alternative.operations);
        }
      },
      kind.value);
}

std::string dump(const Step& step) {
  return support::RecordDump("Step")
      .field("operations", step.operations)
      .field("inputs", step.inputs)
      .field("outputs", step.outputs)
      .field("kind", step.kind)
      .field("cycles", step.cycles)
      .field("assumptions", step.assumptions)
      .str();
}

std::string dump(const DiagnosticMidGraph& graph) {
  return support::RecordDump("DiagnosticMidGraph")
      .field("values", graph.values)
      .field("inputs", graph.inputs)
      .field("outputs", graph.outputs)
      .field("steps", graph.steps)
      .field("cycles", graph.cycles)
      .field("memory", graph.memory)
      .field("balanced_peak", graph.balanced_peak)
      .field("assumptions", graph.assumptions)
      .field("tiles", graph.tiles)
      .str();
}

std::string dump(const OperationRange& range) {
  return support::RecordDump("OperationRange").field("start", range.start).field("end", range.end).str();
}

std::string dump(const RegionRequest& request) {
  return support::RecordDump("RegionRequest")
      .field("operations", request.operations)
      .field("inputs", request.inputs)
      .field("outputs", request.outputs)
      .str();
}

std::string dump(const SearchLimits& limits) {
  return support::RecordDump("SearchLimits")
      .field("max_operations", limits.max_operations)
      .field("beam_width", limits.beam_width)
      .field("max_conversion_steps", limits.max_conversion_steps)
      .field("max_conversion_paths", limits.max_conversion_paths)
      .field("max_expansions", limits.max_expansions)
      .field("max_fused_steps", limits.max_fused_steps)
      .str();
}

std::string dump(const SearchReport& report) {
  return support::RecordDump("SearchReport")
      .field("candidates", report.candidates)
      .field("expanded", report.expanded)
      .field("memory_rejections", report.memory_rejections)
      .field("implementation_rejections", report.implementation_rejections)
      .field("truncated", report.truncated)
      .str();
}

std::string dump(const SearchError& error) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, SearchError::InvalidRequest>) {
          return support::positional("InvalidRequest", alternative.text);
        } else if constexpr (std::is_same_v<Alternative, SearchError::UnsupportedOperation>) {
          return support::positional("UnsupportedOperation", alternative.operation);
        } else {
          static_assert(std::is_same_v<Alternative, SearchError::NoCandidates>);
          return support::RecordDump("NoCandidates")
              .field("expanded", alternative.expanded)
              .field("memory", alternative.memory)
              .field("implementations", alternative.implementations)
              .str();
        }
      },
      error.value);
}

}  // namespace vexa_codegen::mid::optimistic

namespace optimistic = vexa_codegen::mid::optimistic;
using vexa_codegen::support::hash_combine;
using vexa_codegen::support::hash_fields;

// Mixes the variant index, plus the text for missing kernels. This matches the parts that
// `operator<=>` compares.
std::size_t std::hash<optimistic::Assumption>::operator()(const optimistic::Assumption& value) const noexcept {
  const auto* kernel = std::get_if<optimistic::Assumption::MissingKernel>(&value.value);
  return kernel != nullptr ? hash_fields(value.value.index(), kernel->text) : hash_fields(value.value.index());
}

std::size_t std::hash<optimistic::Transform>::operator()(const optimistic::Transform& value) const noexcept {
  return hash_fields(value.from, value.to, optimistic::hash_cycles(value.cycles),
                     optimistic::hash_assumptions(value.assumptions), value.kind);
}

std::size_t std::hash<optimistic::Value>::operator()(const optimistic::Value& value) const noexcept {
  return hash_fields(value.tensor, value.high);
}

std::size_t std::hash<optimistic::StepKind>::operator()(const optimistic::StepKind& value) const noexcept {
  return vexa_codegen::support::hash_variant(value.value, [](const auto& alternative) -> std::size_t {
    using Alternative = std::remove_cvref_t<decltype(alternative)>;
    if constexpr (std::is_same_v<Alternative, optimistic::StepKind::Operator>) {
      // Equal operators have equal plans, so leaving the program out still gives equal hashes for
      // equal values.
      return hash_fields(alternative.plan);  // the program is left out: see the header
    } else if constexpr (std::is_same_v<Alternative, optimistic::StepKind::Transform>) {
      return hash_fields(alternative.transform);
    } else {
      // Operations have no hash of their own; their identifiers and kinds
      // narrow the search enough.
      std::size_t seed = alternative.operations.size();
      // Only each operation's identifier and kind index are mixed in. Fused steps that agree on
      // those values hash alike even when other operation fields differ.
      for (const vexa_codegen::graph::Operation& operation : alternative.operations) {
        hash_combine(seed, operation.id);
        hash_combine(seed, operation.kind.value.index());
      }
      return seed;
    }
  });
}

std::size_t std::hash<optimistic::Step>::operator()(const optimistic::Step& value) const noexcept {
  return hash_fields(value.operations, value.inputs, value.outputs, value.kind, optimistic::hash_cycles(value.cycles),
                     optimistic::hash_assumptions(value.assumptions));
}

std::size_t std::hash<optimistic::DiagnosticMidGraph>::operator()(
    const optimistic::DiagnosticMidGraph& value) const noexcept {
  const vexa_codegen::estimate::memory::MemoryPeaks& memory = value.memory;
  // The memory peaks are folded field by field into one nested hash.
  return hash_fields(value.values, value.inputs, value.outputs, value.steps, optimistic::hash_cycles(value.cycles),
                     hash_fields(memory.standard, memory.interleaved, memory.total, memory.exchange_rows,
                                 memory.maximum_standard_allocation),
                     value.balanced_peak, optimistic::hash_assumptions(value.assumptions), value.tiles);
}
