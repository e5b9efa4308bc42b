// The reader of a request document, shared by the translation units that
// read its parts: the graph and outputs (request.cpp) and the pipeline
// configuration (request_pipeline.cpp). Internal to vexa-plan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "request/json_input.hpp"
#include "request/request.hpp"

namespace vexa_codegen::request {

/// The transposes of a product or product family; both default to false.
[[nodiscard]] Result<graph::GemmOptions> read_gemm_options(const Node& object);

/// `names` separated by a comma and a blank.
[[nodiscard]] std::string list_names(std::span<const std::string_view> names);

/// Reads a document into a request, step by step in document order.
class RequestReader {
 public:
  explicit RequestReader(const Json& document) : root_(document, "") {}
  // The scopes point into the request under construction.
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  /// The request, or the first fault in document order.
  Result<PlanRequest> read();

 private:
  // Each `read_` step reads one part of the document; `read` runs them in order.

  // --- Pipeline ------------------------------------------------------------
  Checked read_tiles(const Node& pipeline);
  Checked read_settings(const Node& pipeline);
  // Fixed formats and automatic precisions of the graph inputs. Every graph
  // input without a fixed format is automatic, F16 unless stated otherwise.
  Checked read_input_formats(const Node& pipeline);
  Checked read_gemm_constraints(const Node& pipeline);
  Result<mid::GemmPlanConstraint> read_gemm_constraint(const Node& node);
  // Catalogue edits: first every candidate of the removed operator kinds is
  // dropped, then the appended entries are added at the end, in order.
  Checked read_catalogue(const Node& pipeline);
  Result<mid::catalogue::OperatorCandidate::GemmFamily> read_gemm_family(const Node& node);

  // --- Graph ---------------------------------------------------------------
  // What a name stands for in a scope: a value or (at the top level) a value
  // sequence. Both share one namespace.
  using Named = std::variant<graph::ValueId, graph::ValueSequenceId>;
  // A graph being read and what its names mean: the request's graph at the top
  // level, the body of a repeat inside one. A body sees only its own names.
  struct Scope {
    graph::ComputeGraph* graph;
    std::map<graph::ValueId, std::string>* names;
    std::map<graph::ValueId, std::string>* values;
    std::map<std::uint32_t, std::string>* operations;
    std::map<std::uint32_t, BodyPlaces>* bodies;
    const Scope* enclosing = nullptr;  // null at the top level
    std::map<std::string, Named> by_name = {};
  };

  Checked read_inputs(const Node&);
  Checked add_input(const Node& entry);
  Checked read_operations(const Node&);
  // Reads the entries of the array `operations` into the current scope.
  Checked add_operations(const Node& operations);
  Checked add_operation(const Node& entry);
  // Turns a builder refusal into a fault at the operation's entry.
  Result<graph::ValueId> built(const Node& entry, std::expected<graph::ValueId, graph::GraphError> result);
  // The values named by the members `keys` of `entry`, in order.
  template <std::size_t N>
  Result<std::array<graph::ValueId, N>> operands(const Node& entry, const std::array<std::string_view, N>& keys);
  Result<graph::ValueId> gemm(const Node& entry);
  Result<graph::ValueId> gelu(const Node& entry);
  Result<graph::ValueId> layer_norm(const Node& entry);
  Result<graph::ValueId> add(const Node& entry);
  Result<graph::ValueId> view(const Node& entry);
  Result<graph::ValueId> slice(const Node& entry);
  Result<graph::ValueId> flash_attention(const Node& entry);

  // --- Value sequences and repeats -----------------------------------------
  Checked add_sequence(const Node& entry);
  Checked add_repeat(const Node& entry);
  // The operands of a repeat entry, checked against its `count`.
  Result<graph::RepeatOperands> repeat_operands(const Node& entry, std::uint32_t count);
  // Names the arguments of the body being read (the current scope, still
  // empty), by `arguments` or after their operands.
  Checked name_arguments(const Node& entry, const graph::RepeatOperands& operands);
  // The yields of the body being read, one per carried value of its shape.
  Result<std::vector<graph::ValueId>> repeat_yields(const Node& entry, const graph::RepeatOperands& operands);
  // The names of a repeat's results with their places, one per carried value.
  Result<std::vector<std::pair<std::string, std::string>>> result_names(const Node& entry, const std::string& name,
                                                                        std::size_t carried);

  // --- Names ---------------------------------------------------------------
  // The `name` member of `entry`, which must not name anything already.
  Result<std::string> new_name(const Node& entry, bool may_be_empty);
  // The text at `node` as the name of something new in the current scope.
  Result<std::string> new_name_at(const Node& node);
  // Nothing when `name` names nothing yet in the current scope; else the fault
  // at `node`.
  Checked unused(const Node& node, const std::string& name) const;
  // Records that `value`, defined at `place`, is called `name`.
  void define(const std::string& name, graph::ValueId value, const std::string& place);
  void define(const std::string& name, graph::ValueId value, const Node& entry) {
    define(name, value, entry.pointer());
  }
  // The value that the string at `node` names.
  Result<graph::ValueId> value_named(const Node& node);
  // The value sequence that the string at `node` names.
  Result<graph::ValueSequenceId> sequence_named(const Node& node);
  // The values named by the array member `key` of `entry`, in order; an empty
  // list when the member is absent and not `needed`.
  Result<std::vector<graph::ValueId>> values_named(const Node& entry, std::string_view key, bool needed);
  // The graph input called `name`, or a fault at `entry` when there is none.
  Result<graph::ValueId> graph_input_named(const Node& entry, const std::string& name);
  // The graph of the current scope.
  graph::ComputeGraph& graph() { return *scope_->graph; }

  // --- Outputs and limits --------------------------------------------------
  Checked read_outputs();
  Checked read_limits();

  Node root_;
  PlanRequest request_;
  std::uint16_t tiles_ = 0;
  Scope top_{&request_.graph, &request_.places.names, &request_.places.values, &request_.places.operations,
             &request_.places.bodies};
  Scope* scope_ = &top_;  // the scope being read
};

}  // namespace vexa_codegen::request
