// What planning a whole model gives back: the plan of every region of the
// model's operation list, the formats chosen where values pass from one region
// to the next, what the repeats tried for their carried values, and the
// model's totals; and why a model could not be planned.
//
// A model is a compute graph whose top-level operation list may hold repeats.
// It is planned region by region with the region search: the straight runs of
// operations between repeats are regions of the graph itself, and the body of
// each repeat is a region of its own small graph, planned once and counted as
// many times as the repeat runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vexa_codegen/estimate/memory_peaks.hpp"
#include "vexa_codegen/graph/builder.hpp"
#include "vexa_codegen/graph/types.hpp"
#include "vexa_codegen/mid/cycle_estimate.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/optimistic/conversion.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::model {

/// A conversion the model makes outside every region: a value that reaches a
/// repeat in another format than the one the repeat carries, or a repeat's
/// result that a graph output needs in another format. `path` is the best
/// conversion path (least optimistic, then conservative cycles).
/// Dump: `BoundaryConversion { value: ValueId(0), from: TensorType {...}, to: TensorType {...}, path: ConversionPath
/// {...} }`.
struct BoundaryConversion {
  graph::ValueId value;
  mid::layout::TensorType from;
  mid::layout::TensorType to;
  mid::optimistic::conversion::ConversionPath path;

  friend bool operator==(const BoundaryConversion&, const BoundaryConversion&) = default;
};

/// One choice of carried formats that a repeat was weighed with: the body
/// planned with each carried value in `formats` on both sides (it enters the
/// iteration in that format and is delivered back in it), what one iteration
/// costs then, and the least model total this choice allows. A choice whose
/// body search failed has no iteration and keeps the search's error.
/// Dump: `CarriedTrial { formats: [...], iteration: Some(CycleEstimate {...}), model: Some(CycleEstimate {...}),
/// failure: None }`.
struct CarriedTrial {
  std::vector<mid::layout::TensorFormat> formats;       ///< one per carried value, in carried order
  std::optional<mid::CycleEstimate> iteration;          ///< the body's best candidate
  std::optional<mid::CycleEstimate> model;              ///< the least model total with this choice
  std::optional<mid::optimistic::SearchError> failure;  ///< why the body could not be planned so

  friend bool operator==(const CarriedTrial&, const CarriedTrial&) = default;
};

/// Whether a region is a straight run of the model's operations or the body of a repeat.
enum class RegionKind : std::uint8_t { Straight, Repeat };

/// The plan of one region. A straight region was searched on the model graph
/// over `operations`; a repeat's body was searched on `body`, the repeat's
/// region as a graph of its own (its arguments are its inputs, its yields its
/// outputs), and `operations` is the one repeat operation.
/// `cycles` = the entry conversions + `count` × the best candidate + the exit
/// conversions. Dump: a record of the fields in this order.
struct RegionPlan {
  RegionKind kind = RegionKind::Straight;
  mid::optimistic::OperationRange operations;
  std::uint32_t count = 1;                  ///< iterations; 1 for a straight region
  std::optional<graph::ComputeGraph> body;  ///< a repeat's body as the graph that was searched
  mid::optimistic::RegionRequest request;   ///< the search's request (ids of `body` for a repeat)
  mid::optimistic::SearchReport report;     ///< its first candidate is the region's plan
  std::vector<BoundaryConversion> entry;    ///< conversions before the region (into a loop)
  std::vector<BoundaryConversion> exit;     ///< conversions after it (a repeat's results into output formats)
  std::vector<CarriedTrial> trials;         ///< a repeat's carried formats weighed, in the order tried
  std::size_t chosen = 0;                   ///< the trial taken, for a repeat
  std::uint64_t resident_bytes = 0;         ///< per tile, of the values living across the region
  mid::CycleEstimate cycles;

  friend bool operator==(const RegionPlan&, const RegionPlan&) = default;
};

/// The plan of a whole model: its regions in execution order, the format of
/// every value passed from one region to a later one, and the totals. `cycles`
/// is the saturating sum of the regions' `cycles`; `memory` the peaks of the
/// region holding the most, each region's best candidate with its resident
/// bytes added to its standard and total figures; `resident_bytes` the bytes a
/// tile holds for the graph inputs, which stay for the whole model.
/// `searches` counts the region searches run, `combinations` the choices of
/// boundary and carried formats weighed. Dump: a record of the fields in this order.
struct ModelReport {
  std::vector<RegionPlan> regions;
  std::map<graph::ValueId, mid::layout::TensorFormat> boundaries;
  mid::CycleEstimate cycles;
  estimate::memory::MemoryPeaks memory;
  std::uint64_t resident_bytes = 0;
  std::size_t searches = 0;
  std::size_t combinations = 0;

  friend bool operator==(const ModelReport&, const ModelReport&) = default;
};

/// Why a model could not be planned. `message` gives the display text.
struct ModelError {
  /// "invalid model request: " followed by `text`.
  struct InvalidRequest {
    std::string text;
    friend bool operator==(const InvalidRequest&, const InvalidRequest&) = default;
  };
  /// The inputs and weights, which stay on the tiles for the whole model, do
  /// not fit beside the reserved bytes: "the model does not fit the tile
  /// memory: its inputs hold {total} bytes, {per_tile} bytes a tile over
  /// {tiles} tiles, and a tile holds {capacity} bytes of which {reserved} are
  /// reserved".
  struct DoesNotFit {
    std::uint64_t total = 0;
    std::uint64_t per_tile = 0;
    std::uint16_t tiles = 0;
    std::uint64_t capacity = 0;
    std::uint64_t reserved = 0;
    friend bool operator==(const DoesNotFit&, const DoesNotFit&) = default;
  };
  /// "repeat {repeat} carries no value; a repeat must carry at least one".
  struct NoCarriedValue {
    graph::OperationId repeat;
    friend bool operator==(const NoCarriedValue&, const NoCarriedValue&) = default;
  };
  /// A region could not be planned with any choice of its boundary formats:
  /// "region {first}..{last}: {error}" for a straight region (its first and
  /// last operation), "body of repeat {repeat}: {error}" for a repeat. The
  /// error is that of the first choice tried; its identifiers are those of the
  /// graph the region was searched on (the body's for a repeat).
  struct RegionFailed {
    RegionKind kind = RegionKind::Straight;
    mid::optimistic::OperationRange operations;
    mid::optimistic::SearchError error;
    friend bool operator==(const RegionFailed&, const RegionFailed&) = default;
  };

  std::variant<InvalidRequest, DoesNotFit, NoCarriedValue, RegionFailed> value;

  template <class A>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<A>(value);
  }
  template <class A>
  [[nodiscard]] const A* get_if() const noexcept {
    return std::get_if<A>(&value);
  }

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

[[nodiscard]] std::string dump(const BoundaryConversion& conversion);
[[nodiscard]] std::string dump(const CarriedTrial& trial);
[[nodiscard]] std::string dump(RegionKind kind);
[[nodiscard]] std::string dump(const RegionPlan& region);
[[nodiscard]] std::string dump(const ModelReport& report);
[[nodiscard]] std::string dump(const ModelError& error);
[[nodiscard]] std::string message(const ModelError& error);

}  // namespace vexa_codegen::model
