// A planning request read from its JSON document: the compute graph, the
// pipeline configuration, the required output formats and the search limits,
// together with where in the document each part was written, so that a
// failed search can be reported at the place it concerns.
//
// The document format is described in docs/graph-format.md.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "request/json_input.hpp"
#include "vexa_codegen/vexa_codegen.hpp"

namespace vexa_codegen::request {

namespace graph = vexa_codegen::graph;
namespace mid = vexa_codegen::mid;
namespace layout = vexa_codegen::mid::layout;
namespace operators = vexa_codegen::mid::operators;
namespace optimistic = vexa_codegen::mid::optimistic;

/// The names and JSON pointers of the body of a repeat. A body numbers its
/// values and operations from 0, as the graph builder does: first its
/// arguments (carried, invariant, then one per iterated sequence), then the
/// results of its operations in order. A body value's place is the member that
/// names it: the entry of its operation, or for an argument its element of the
/// repeat's `arguments` (or, when those are not written, of `carried`,
/// `invariant` or `iterated`).
struct BodyPlaces {
  std::string name;                                 ///< the repeat's `name`
  std::map<graph::ValueId, std::string> names;      ///< the name of every body value, arguments included
  std::map<graph::ValueId, std::string> values;     ///< the place that defines each body value
  std::map<std::uint32_t, std::string> operations;  ///< the entry of each body operation, by its number in the body
  std::map<std::uint32_t, BodyPlaces> bodies;       ///< the body of each repeat in this body, by its number in the body

  friend bool operator==(const BodyPlaces&, const BodyPlaces&) = default;
};

/// JSON pointers of the entries that define the parts of a request.
struct Places {
  std::map<graph::ValueId, std::string> names;  ///< the name of every value
  /// The entry that defines each value; for the result of a repeat, its
  /// element of `results` when they are written.
  std::map<graph::ValueId, std::string> values;
  std::map<std::uint32_t, std::string> operations;         ///< the entry of each operation, by number
  std::map<graph::ValueId, std::string> outputs;           ///< the entry of each output
  std::map<graph::ValueId, std::string> input_formats;     ///< each fixed input format
  std::map<graph::ValueId, std::string> automatic_inputs;  ///< each automatic precision written out
  std::map<std::uint32_t, std::string> sequences;          ///< the name of every value sequence, by number
  std::map<std::uint32_t, std::string> sequence_places;    ///< the entry that defines each value sequence, by number
  std::map<std::uint32_t, BodyPlaces> bodies;  ///< the body of each repeat, by the repeat's operation number
};

/// Everything a search needs, read from one document.
struct PlanRequest {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
  std::map<graph::ValueId, layout::TensorFormat> outputs;
  optimistic::SearchLimits limits;
  Places places;
};

/// Reads a request from its document, checking every field: unknown fields,
/// wrong types, out-of-range numbers, unknown value and sequence names and
/// the graph builder's own checks (shapes, sequences, repeats and their
/// bodies) are reported at their JSON pointer. A refused request builds nothing.
[[nodiscard]] std::expected<PlanRequest, InputError> read_request(const Json& document);

/// The JSON pointer of the part of the request that a failed search
/// concerns, or the empty pointer (the whole document) when no part can be named.
[[nodiscard]] std::string locate(const optimistic::SearchError& error, const PlanRequest& request);

}  // namespace vexa_codegen::request
