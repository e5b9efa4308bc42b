/*
 * Turns an imported ONNX region into a request document of the same shape as one written by hand,
 * and summarises a whole import as JSON and as text. onnx_request checks the settings and takes
 * their pipeline and limits. It then lists each graph input and each operation under the names the
 * import gave their values, and adds the outputs. operation_json writes one entry per operation by
 * visiting its kind, and writes optional members only when they differ from their defaults.
 * import_json and import_text describe the import's file, opset, precision, dimensions and host
 * nodes.
 */
#include "request/onnx.hpp"

#include "request/naming.hpp"

#include <bit>
#include <variant>

namespace vexa_codegen::request {
namespace {

namespace onnx = vexa_codegen::onnx;
namespace graph = vexa_codegen::graph;
namespace layout = vexa_codegen::mid::layout;

// Map::at throws std::out_of_range for a value the import left unnamed, so every operand, result
// and output must be in region.names.
std::string name_of(const onnx::ImportedGraph& region, graph::ValueId value) { return region.names.at(value); }

// A scale stored as raw float bits is written as that float widened to double; any other scale is
// written as the word a request uses for the inverse square root of the query width.
Json scale_json(const graph::AttentionScale& scale) {
  if (const auto* bits = std::get_if<graph::AttentionScale::ValueBits>(&scale.value)) {
    return static_cast<double>(std::bit_cast<float>(bits->bits));
  }
  return "inverse_sqrt_query_width";
}

// The entry of `operation`, named after its result.
Json operation_json(const onnx::ImportedGraph& region, const graph::Operation& operation) {
  Json entry = Json::object();
  const auto operand = [&](std::size_t index) { return name_of(region, operation.inputs.at(index)); };
  std::visit(
      [&](const auto& kind) {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        // Each branch replaces the whole entry, so the members it writes are exactly that kind's
        // operands and options.
        if constexpr (std::is_same_v<Kind, graph::OperationKind::Gemm>) {
          entry = {{"kind", "gemm"}, {"left", operand(0)}, {"right", operand(1)}};
          // The transposes are written as a pair, and only when at least one is set; the reader
          // defaults both to false.
          if (kind.options.transpose_left || kind.options.transpose_right) {
            entry["transpose_left"] = kind.options.transpose_left;
            entry["transpose_right"] = kind.options.transpose_right;
          }
        } else if constexpr (std::is_same_v<Kind, graph::OperationKind::Gelu>) {
          entry = {{"kind", "gelu"}, {"x", operand(0)}};
        } else if constexpr (std::is_same_v<Kind, graph::OperationKind::LayerNorm>) {
          entry = {{"kind", "layer_norm"}, {"x", operand(0)}, {"scale", operand(1)}, {"bias", operand(2)}};
        } else if constexpr (std::is_same_v<Kind, graph::OperationKind::Add>) {
          entry = {{"kind", "add"}, {"left", operand(0)}, {"right", operand(1)}};
        } else if constexpr (std::is_same_v<Kind, graph::OperationKind::View>) {
          entry = {{"kind", "view"},
                   {"x", operand(0)},
                   {"split_axis", kind.view.split_axis},
                   {"merge_axis", kind.view.merge_axis},
                   {"factor", kind.view.factor}};
          // The defaults false for reversed and causal are left out, which keeps a plain entry
          // short.
          if (kind.view.reversed) {
            entry["reversed"] = true;
          }
        } else if constexpr (std::is_same_v<Kind, graph::OperationKind::Slice>) {
          entry = {{"kind", "slice"},
                   {"x", operand(0)},
                   {"axis", kind.slice.axis},
                   {"start", kind.slice.start},
                   {"length", kind.slice.length}};
        } else if constexpr (std::is_same_v<Kind, graph::OperationKind::FlashAttention>) {
          entry = {{"kind", "flash_attention"}, {"query", operand(0)}, {"key", operand(1)}, {"value", operand(2)}};
          if (kind.options.causal) {
            entry["causal"] = true;
          }
          // The default scale is omitted, so a "scale" member only ever holds an explicit number.
          if (!std::holds_alternative<graph::AttentionScale::InverseSqrtQueryWidth>(kind.options.scale.value)) {
            entry["scale"] = scale_json(kind.options.scale);
          }
        } else {
          // The last alternative must be Repeat: adding an operation kind to the graph without a
          // branch here stops the build.
          static_assert(std::is_same_v<Kind, graph::OperationKind::Repeat>);  // an import makes none
        }
      },
      operation.kind.value);
  // The name first, after the kind, as requests are written by hand.
  Json ordered = {{"kind", entry["kind"]}, {"name", name_of(region, operation.results.front())}};
  // Every member other than kind is copied after kind and name; operation.results.front() needs
  // the operation to have at least one result.
  for (const auto& [key, value] : entry.items()) {
    if (key != "kind") {
      ordered[key] = value;
    }
  }
  return ordered;
}

}  // namespace

// Null settings mean an empty pipeline and no limits. The description comes from the parameter, so
// a "description" member of the settings is accepted and otherwise ignored.
std::expected<Json, std::string> onnx_request(const onnx::ImportedGraph& region, const layout::Precision& precision,
                                              const Json& settings, std::optional<std::uint16_t> tiles,
                                              const std::string& description) {
  Json pipeline = Json::object();
  Json limits;
  if (!settings.is_null()) {
    if (!settings.is_object()) {
      return std::unexpected(std::string("the settings must be a JSON object with `pipeline` and `limits`"));
    }
    for (const auto& [key, value] : settings.items()) {
      if (key == "pipeline") {
        pipeline = value;
      } else if (key == "limits") {
        limits = value;
      } else if (key != "description") {
        return std::unexpected("the settings hold `" + key +
                               "`; beside a model they give only `pipeline`, `limits` and `description`");
      }
    }
  }
  // The pipeline taken from the settings may be any JSON value, so it is checked here before tiles
  // is written into it.
  if (!pipeline.is_object()) {
    return std::unexpected(std::string("the settings' `pipeline` must be an object"));
  }
  // A --tiles count replaces any tiles member of the settings' pipeline.
  if (tiles) {
    pipeline["tiles"] = *tiles;
  }
  if (!pipeline.contains("tiles")) {
    return std::unexpected(std::string("no tile count: give --tiles N, or a pipeline with `tiles` beside the model"));
  }

  Json document = {{"description", description}, {"inputs", Json::array()}, {"operations", Json::array()}};
  // The reader makes every unlisted input automatic in F16. For any other precision each input the
  // pipeline neither fixes nor lists as automatic is written out explicitly. For example, with F32
  // an input "x" named in neither gets pipeline.automatic_inputs.x set to the dumped F32.
  const bool f16 = precision == layout::Precision::f16();
  for (const graph::GraphInput& input : region.graph.inputs()) {
    Json entry = {{"name", input.name}, {"shape", input.shape.dimensions}};
    if (input.is_parameter) {
      entry["parameter"] = true;
    }
    document["inputs"].push_back(std::move(entry));
    // The member counts only when it is an object holding the input's name, so a non-object
    // input_formats or automatic_inputs does not exempt anything.
    const auto named = [&](const char* member) {
      return pipeline.contains(member) && pipeline[member].is_object() && pipeline[member].contains(input.name);
    };
    if (!f16 && !named("input_formats") && !named("automatic_inputs")) {
      pipeline["automatic_inputs"][input.name] = layout::dump(precision);
    }
  }
  for (const graph::Operation& operation : region.graph.operations()) {
    document["operations"].push_back(operation_json(region, operation));
  }
  Json outputs = Json::array();
  for (const graph::ValueId output : region.graph.outputs()) {
    outputs.push_back(name_of(region, output));
  }
  document["outputs"] = std::move(outputs);
  document["pipeline"] = std::move(pipeline);
  // Limits are passed on only when the settings held them.
  if (!limits.is_null()) {
    document["limits"] = std::move(limits);
  }
  return document;
}

// Only the number of regions is written, not their graphs; each dimension is a member named after
// it, holding its extent.
Json import_json(const onnx::ImportedModel& model, const std::string& file) {
  Json hosts = Json::array();
  for (const onnx::HostNode& host : model.host_nodes) {
    hosts.push_back({{"name", host.name},
                     {"op_type", host.op_type},
                     {"inputs", host.inputs},
                     {"outputs", host.outputs},
                     {"reason", host.reason}});
  }
  Json dims = Json::object();
  for (const auto& [dimension, extent] : model.dims) {
    dims[dimension] = extent;
  }
  return {{"file", file},
          {"opset", model.opset},
          {"precision", layout::dump(model.precision)},
          {"dims", std::move(dims)},
          {"regions", model.regions.size()},
          {"host_nodes", std::move(hosts)}};
}

// The operation count is the sum over all regions. For a model with 12 operations and dims batch=1
// and seq=128 the first line ends "12 operations in precision P, with batch=1, seq=128".
std::string import_text(const onnx::ImportedModel& model, const std::string& file) {
  std::size_t operations = 0;
  for (const onnx::ImportedGraph& region : model.regions) {
    operations += region.graph.operations().size();
  }
  std::string text = "Imported " + file + " (opset " + std::to_string(model.opset) +
                     "): " + std::to_string(operations) + " operations in precision " + layout::dump(model.precision);
  if (!model.dims.empty()) {
    std::vector<std::string> dims;
    for (const auto& [dimension, extent] : model.dims) {
      dims.push_back(dimension + "=" + std::to_string(extent));
    }
    text += ", with " + joined(dims, ", ");
  }
  // Without host nodes the summary is a single line ending in a full stop.
  if (model.host_nodes.empty()) {
    return text + ".\n";
  }
  // Nouns are made plural unless the count is exactly 1, as in "1 region around 2 nodes".
  text += "; partitioned into " + std::to_string(model.regions.size()) + " region" +
          (model.regions.size() == 1 ? "" : "s") + " around " + std::to_string(model.host_nodes.size()) + " node" +
          (model.host_nodes.size() == 1 ? "" : "s") + " left to the host:\n";
  // A host node that reads or writes no values is shown as reading or writing "nothing".
  const auto listed = [](const std::vector<std::string>& names) {
    return names.empty() ? std::string("nothing") : joined(names, ", ");
  };
  for (const onnx::HostNode& host : model.host_nodes) {
    text += "  " + host.name + " (" + host.op_type + "): reads " + listed(host.inputs) + ", writes " +
            listed(host.outputs) + "; " + host.reason + "\n";
  }
  return text;
}

}  // namespace vexa_codegen::request
