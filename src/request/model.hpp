// A request as the model planner plans it: with the runs of identical blocks
// folded into repeats (unless asked not to), and everything the request keyed
// by value or operation number carried over to the folded numbering, together
// with how each planned operation and each repeat body maps back to what the
// request wrote, so that every output can name things as the request did.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "request/request.hpp"
#include "vexa_codegen/model/types.hpp"

namespace vexa_codegen::request {

namespace model = vexa_codegen::model;

/// The operations of the request as written that one top-level operation of
/// the planned graph stands for: itself, or every operation of a folded run.
struct WrittenOperations {
  std::size_t start = 0;  ///< position of the first in the written top-level list
  std::size_t end = 0;    ///< one past the last
  bool folded = false;    ///< a run of blocks folded into a repeat
};

/// A request planned as a model.
struct ModelRequest {
  /// The planned graph with the configuration, outputs, limits and places
  /// of the request in its numbering (the request itself when nothing folded).
  /// The places hold the body of every repeat: a folded run's body is named
  /// and placed as its first block was written.
  PlanRequest request;
  /// One entry per top-level operation of `request.graph`, in list order.
  std::vector<WrittenOperations> written;
};

/// Whether the top-level operation list of `graph` holds a repeat.
[[nodiscard]] bool has_repeat(const graph::ComputeGraph& graph);

/// `request` with its runs of identical blocks folded into repeats. Nothing
/// when no run folds. Fails, with the reason in words, when no folded run
/// reads weights of its own in each block (the request is then no model
/// written out layer by layer, and is planned as written), or when the fold
/// would change what the request asks: a matrix-product constraint that names
/// an operation inside a folded run, or an output, fixed input format or
/// automatic input whose value the folded graph no longer holds.
[[nodiscard]] std::expected<std::optional<ModelRequest>, std::string> fold_request(const PlanRequest& request);

/// `request` as written, planned as a model without folding.
[[nodiscard]] ModelRequest written_model(const PlanRequest& request);

/// The JSON pointer of the part of the request that a failed model concerns:
/// a straight region's search error located as `locate` locates it, the entry
/// of the repeat whose body failed or that carries nothing, or the empty
/// pointer (the whole document).
[[nodiscard]] std::string locate(const model::ModelError& error, const ModelRequest& model);

}  // namespace vexa_codegen::request
