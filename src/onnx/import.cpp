/*
 * Turns an ONNX model into graphs for the code generator. import_file reads the bytes,
 * import_bytes loads them and matches patterns, and Importer builds one graph per region from the
 * matches. Nodes no pattern maps stay on the host and split the model: cut gives each match a
 * region after the latest host node it depends on, and build creates each region's inputs,
 * operations and outputs. Tensor names pass through resolve throughout, so a name a match only
 * forwards stands for its source.
 */
#include "vexa_codegen/onnx/import.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "onnx/loaded.hpp"
#include "onnx/patterns.hpp"
#include "onnx/text.hpp"

namespace vexa_codegen::onnx {
namespace {

using detail::format;
using detail::Loaded;
using detail::Match;
using detail::Matching;

// Wraps any ImportError alternative as the error of an expected, so each failure is a single
// return.
std::unexpected<ImportError> fail(auto alternative) { return std::unexpected(ImportError{std::move(alternative)}); }

/// A host node or a match: where the value of a tensor comes from, or who
/// reads it, for cutting a partition.
struct Producer {
  // When host is set, index is a position in loaded.nodes; otherwise it is a position in
  // matching.matches.
  bool host = false;
  std::size_t index = 0;  ///< the match or the host node
};

class Importer {
 public:
  Importer(const Loaded& loaded, Matching matching, const ImportOptions& options)
      : loaded_(loaded), matching_(std::move(matching)), options_(options) {
    // All aliases and transposed weights are collected before readers_ is filled. resolve reads
    // aliases_, and readers must be keyed by the resolved names that build later looks up.
    for (const Match& match : matching_.matches) {
      for (const auto& [forwarded, source] : match.aliases) {
        aliases_[forwarded] = source;
      }
      transposed_.insert(match.transposed.begin(), match.transposed.end());
    }
    for (const auto& [index, reason] : matching_.unmapped) {
      for (const std::string& input : loaded_.nodes[index].inputs) {
        if (!input.empty()) {
          readers_[resolve(input)].push_back(Producer{true, index});
        }
      }
    }
    for (std::size_t match = 0; match < matching_.matches.size(); ++match) {
      for (const detail::Step& step : matching_.matches[match].steps) {
        for (const std::string& operand : step.operands) {
          readers_[resolve(operand)].push_back(Producer{false, match});
        }
      }
    }
  }

  std::expected<ImportedModel, ImportError> run() {
    // Without partitioning, any unmapped node fails the whole import, and every such node is
    // listed.
    if (!options_.partition && !matching_.unmapped.empty()) {
      return fail(ImportError::Unmapped{unmapped_nodes()});
    }
    ImportedModel model;
    model.precision = options_.precision;
    model.dims = loaded_.dims;
    model.opset = loaded_.opset;
    const std::vector<std::size_t> levels = cut();
    // Levels count from 0, so the region count is one past the highest. With no matches it is 0,
    // and the import fails as empty below.
    const std::size_t region_count = levels.empty() ? 0 : *std::ranges::max_element(levels) + 1;
    for (std::size_t level = 0; level < region_count; ++level) {
      std::vector<std::size_t> members;
      for (std::size_t match = 0; match < levels.size(); ++match) {
        if (levels[match] == level) {
          members.push_back(match);
        }
      }
      // A level whose matches have no steps yields no graph, so model.regions can hold fewer
      // entries than there are levels.
      if (std::ranges::none_of(members, [&](std::size_t match) { return !matching_.matches[match].steps.empty(); })) {
        continue;
      }
      auto region = build(members);
      if (!region) {
        return std::unexpected(region.error());
      }
      model.regions.push_back(std::move(*region));
    }
    if (model.regions.empty()) {
      return fail(ImportError::Empty{});
    }
    // Host nodes follow matching_.unmapped's order, their inputs resolved as the graphs' are and
    // blank outputs dropped.
    for (const auto& [index, reason] : matching_.unmapped) {
      const detail::Node& node = loaded_.nodes[index];
      HostNode host{node.name, node.op_type, {}, {}, reason};
      for (const std::string& input : node.inputs) {
        if (!input.empty()) {
          host.inputs.push_back(resolve(input));
        }
      }
      std::ranges::copy_if(node.outputs, std::back_inserter(host.outputs),
                           [](const std::string& output) { return !output.empty(); });
      model.host_nodes.push_back(std::move(host));
    }
    return model;
  }

 private:
  std::vector<UnmappedNode> unmapped_nodes() const {
    std::vector<UnmappedNode> nodes;
    for (const auto& [index, reason] : matching_.unmapped) {
      const detail::Node& node = loaded_.nodes[index];
      UnmappedNode unmapped{node.name, node.op_type, {}, reason};
      for (const std::string& input : node.inputs) {
        const auto found = loaded_.tensors.find(input);
        // There is one entry per input, left empty when the tensor or its shape is unknown, so
        // positions line up with the node's inputs.
        unmapped.input_shapes.push_back(
            found != loaded_.tensors.end() && found->second.shape ? *found->second.shape : std::vector<std::int64_t>{});
      }
      nodes.push_back(std::move(unmapped));
    }
    return nodes;
  }

  /// The tensor whose value `name` is, following nodes that only forward.
  std::string resolve(const std::string& name) const {
    std::string current = name;
    // The walk takes at most one hop more than there are aliases, which bounds it even if the
    // aliases form a cycle. A chain a -> b -> c resolves a to c.
    for (std::size_t hops = 0; hops <= aliases_.size(); ++hops) {
      const auto found = aliases_.find(current);
      if (found == aliases_.end()) {
        break;
      }
      current = found->second;
    }
    return current;
  }

  /// The region of every match: host nodes cut the model, so a match is one
  /// region past the latest host node it depends on. Regions are numbered
  /// from 0 and every path between two matches of one region stays inside it.
  std::vector<std::size_t> cut() const {
    // A match's level is the highest level among the producers of its outside inputs, where a host
    // producer adds one. A host node takes the plain maximum, so it shares the region of the
    // matches it reads. For match A, host H reading A, and match B reading H: A and H are at 0 and
    // B is at 1, while a match reading only A stays at 0.
    std::vector<std::size_t> levels(matching_.matches.size(), 0);
    std::map<std::string, Producer, std::less<>> producers;
    std::map<std::size_t, std::size_t> host_levels;
    // Matches and host nodes in file order: a match at its last node.
    std::vector<std::pair<std::size_t, Producer>> events;
    for (std::size_t match = 0; match < matching_.matches.size(); ++match) {
      events.emplace_back(matching_.matches[match].nodes.back(), Producer{false, match});
    }
    for (const auto& [index, reason] : matching_.unmapped) {
      events.emplace_back(index, Producer{true, index});
    }
    // Producers must be visited before their readers; file order gives this because ONNX requires
    // nodes in topological order.
    std::ranges::sort(events, {}, &std::pair<std::size_t, Producer>::first);
    const auto level_through = [&](const std::string& input, bool into_host) -> std::size_t {
      const auto found = producers.find(input);
      // A tensor with no producer is a graph input or initializer and adds no level.
      if (found == producers.end()) {
        return 0;
      }
      if (found->second.host) {
        return host_levels.at(found->second.index) + (into_host ? 0 : 1);
      }
      return levels[found->second.index];
    };
    for (const auto& [position, event] : events) {
      std::vector<std::size_t> nodes =
          event.host ? std::vector<std::size_t>{event.index} : matching_.matches[event.index].nodes;
      std::size_t level = 0;
      // Outputs of the event's own nodes are internal, so values passing between nodes of one
      // match add no level.
      std::set<std::string, std::less<>> inside;
      for (const std::size_t node : nodes) {
        inside.insert(loaded_.nodes[node].outputs.begin(), loaded_.nodes[node].outputs.end());
      }
      for (const std::size_t node : nodes) {
        for (const std::string& input : loaded_.nodes[node].inputs) {
          if (!input.empty() && !inside.contains(input)) {
            level = std::max(level, level_through(input, event.host));
          }
        }
      }
      (event.host ? host_levels[event.index] : levels[event.index]) = level;
      for (const std::size_t node : nodes) {
        for (const std::string& output : loaded_.nodes[node].outputs) {
          producers[output] = event;
        }
      }
    }
    return levels;
  }

  /// Whether `name` is read by a host node or by a match outside `members`.
  bool read_outside(const std::string& name, const std::set<std::size_t>& members) const {
    const auto found = readers_.find(name);
    // A host reader always counts as outside, whatever members holds.
    return found != readers_.end() && std::ranges::any_of(found->second, [&](const Producer& reader) {
             return reader.host || !members.contains(reader.index);
           });
  }

  std::expected<graph::TensorShape, ImportError> graph_shape(const std::string& name, std::string_view where) const {
    // A transposed weight has its source weight's shape with the extents reversed.
    if (const auto transpose = transposed_.find(name); transpose != transposed_.end()) {
      auto shape = graph_shape(transpose->second, where);
      if (shape) {
        std::ranges::reverse(shape->dimensions);  // rank 2
      }
      return shape;
    }
    const auto found = loaded_.tensors.find(name);
    if (found == loaded_.tensors.end() || !found->second.shape) {
      return fail(ImportError::Shape{name, std::string(where), "its shape is not known"});
    }
    graph::TensorShape shape;
    for (const std::int64_t extent : *found->second.shape) {
      // Negative extents and extents beyond the uint32 range fail, naming the tensor and its role
      // from where.
      if (extent < 0 || extent > std::numeric_limits<std::uint32_t>::max()) {
        return fail(ImportError::Shape{
            name, std::string(where),
            format("its shape {} has an extent beyond 32 bits", detail::shape_text(found->second.shape))});
      }
      shape.dimensions.push_back(static_cast<std::uint32_t>(extent));
    }
    return shape;
  }

  bool is_constant(const std::string& name) const {
    // Transposed reads count as constants, as do initializers, a flag fold_constants also sets on
    // the tensors it computes.
    if (transposed_.contains(name)) {
      return true;
    }
    const auto found = loaded_.tensors.find(name);
    return found != loaded_.tensors.end() && found->second.initializer;
  }

  /// The graph of the matches `members` (ascending, so in execution order).
  std::expected<ImportedGraph, ImportError> build(const std::vector<std::size_t>& members) const {
    const std::set<std::size_t> member_set(members.begin(), members.end());
    // The inputs: graph inputs in file order, then other values from outside
    // in order of first use, then weights and constants in order of first use.
    std::set<std::string, std::less<>> produced;
    std::vector<std::string> graph_inputs;
    std::vector<std::string> crossing;
    std::vector<std::string> parameters;
    std::set<std::string, std::less<>> seen;
    for (const std::size_t member : members) {
      for (const detail::Step& step : matching_.matches[member].steps) {
        for (const std::string& raw : step.operands) {
          const std::string operand = resolve(raw);
          // An operand produced by an earlier step of these members is internal, and seen keeps
          // each outside operand at its first use only.
          if (produced.contains(operand) || !seen.insert(operand).second) {
            continue;
          }
          const auto tensor = loaded_.tensors.find(operand);
          // Constants are tested first, so a name that is both constant and graph input becomes a
          // parameter.
          if (is_constant(operand)) {
            parameters.push_back(operand);
          } else if (tensor != loaded_.tensors.end() && tensor->second.graph_input) {
            graph_inputs.push_back(operand);
          } else {
            crossing.push_back(operand);
          }
        }
        produced.insert(step.result);
      }
    }
    // Graph inputs are reordered by their position in the model's input list. Crossing values and
    // parameters keep first-use order.
    std::ranges::sort(graph_inputs, {}, [&](const std::string& name) {
      return std::ranges::find(loaded_.inputs, name) - loaded_.inputs.begin();
    });

    ImportedGraph imported;
    std::map<std::string, graph::ValueId, std::less<>> values;
    const auto add_input = [&](const std::string& name, bool parameter) -> std::expected<void, ImportError> {
      auto shape = graph_shape(name, parameter ? "a weight or constant" : "an input");
      if (!shape) {
        return std::unexpected(shape.error());
      }
      const auto value = imported.graph.input(name, parameter, std::move(*shape));
      if (!value) {
        return fail(ImportError::Builder{name, "input", value.error()});
      }
      values[name] = *value;
      imported.names[*value] = name;
      return {};
    };
    // Adding graph inputs, then crossing values, then parameters fixes the order of the graph's
    // input values.
    for (const auto* list : {&graph_inputs, &crossing}) {
      for (const std::string& name : *list) {
        if (auto added = add_input(name, false); !added) {
          return std::unexpected(added.error());
        }
      }
    }
    for (const std::string& name : parameters) {
      if (auto added = add_input(name, true); !added) {
        return std::unexpected(added.error());
      }
    }

    for (const std::size_t member : members) {
      const Match& match = matching_.matches[member];
      const detail::Node& last = loaded_.nodes[match.nodes.back()];
      std::vector<std::string> node_names;
      for (const std::size_t node : match.nodes) {
        node_names.push_back(loaded_.nodes[node].name);
      }
      for (const detail::Step& step : match.steps) {
        std::vector<graph::ValueId> operands;
        for (const std::string& operand : step.operands) {
          const auto value = values.find(resolve(operand));
          if (value == values.end()) {
            return fail(ImportError::Shape{operand, "an operand of " + last.name, "no value of the graph holds it"});
          }
          operands.push_back(value->second);
        }
        // The id is read before inferred_result appends the step, so each step records its match's
        // node names under its own operation.
        const graph::OperationId id{imported.graph.next_operation()};
        const auto result = imported.graph.inferred_result(step.kind, operands);
        if (!result) {
          return fail(ImportError::Builder{last.name, last.op_type, result.error()});
        }
        // The result of a pattern's last node must have the shape the model
        // gives it: a check that the pattern computes what its nodes compute.
        if (std::ranges::find(last.outputs, step.result) != last.outputs.end()) {
          // Only results that are outputs of the match's last node are compared. When the model
          // gives no usable shape, graph_shape fails and the check is skipped rather than failing
          // the import.
          const auto expected = graph_shape(step.result, "a result");
          const auto& actual = imported.graph.value_shape(*result)->get();
          if (expected && *expected != actual) {
            return fail(ImportError::Shape{
                step.result, "the result of " + last.name,
                format("the graph gives it {}, the model {}", graph::dump(actual), graph::dump(*expected))});
          }
        }
        values[step.result] = *result;
        imported.names[*result] = step.result;
        imported.nodes[id] = node_names;
      }
    }

    // The outputs: the model's outputs made here, then what is read beyond.
    std::vector<graph::ValueId> outputs;
    // Outputs are kept unique by value, since a model output may also be read outside.
    const auto add_output = [&](const std::string& name) {
      const auto found = values.find(name);
      if (found != values.end() && std::ranges::find(outputs, found->second) == outputs.end()) {
        outputs.push_back(found->second);
      }
    };
    for (const std::string& output : loaded_.outputs) {
      const std::string resolved = resolve(output);
      // Without partitioning, a model output that is any value of this graph, such as an input
      // passed straight through, is also made an output.
      if (produced.contains(resolved) || (options_.partition == false && values.contains(resolved))) {
        add_output(resolved);
      }
    }
    for (const std::size_t member : members) {
      for (const detail::Step& step : matching_.matches[member].steps) {
        // A result read by a host node, or by a match of another region, must leave the graph for
        // its readers.
        if (read_outside(step.result, member_set)) {
          add_output(step.result);
        }
      }
    }
    if (auto set = imported.graph.set_outputs(outputs); !set) {
      return fail(ImportError::Builder{"", "outputs", set.error()});
    }
    return imported;
  }

  // loaded_ and options_ are references, so the Importer must not outlive the objects it was built
  // from.
  const Loaded& loaded_;
  Matching matching_;
  const ImportOptions& options_;
  // Maps a forwarded tensor name to the tensor whose value it forwards, filled from every match.
  std::map<std::string, std::string, std::less<>> aliases_;
  std::map<std::string, std::string, std::less<>> transposed_;  ///< a weight read transposed -> the weight
  std::map<std::string, std::vector<Producer>, std::less<>>
      readers_;  ///< every value -> the host nodes and matches reading it
};

}  // namespace

std::expected<ImportedModel, ImportError> import_bytes(std::span<const std::byte> bytes, const ImportOptions& options,
                                                       const std::filesystem::path& folder) {
  auto loaded = detail::load(bytes, options, folder);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  // loaded lives in this function, and the Importer is built and run within one expression, so
  // both references stay valid for the run.
  return Importer(*loaded, detail::match_patterns(*loaded), options).run();
}

std::expected<ImportedModel, ImportError> import_file(const std::filesystem::path& path, const ImportOptions& options) {
  std::error_code error;
  // The error_code overload does not throw. If the check itself fails, it returns false and
  // opening the file is tried instead.
  if (std::filesystem::is_directory(path, error)) {
    return fail(ImportError::Unreadable{path.string(), "it is a directory"});
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail(ImportError::Unreadable{path.string(), "it cannot be opened"});
  }
  // The whole file is read into memory. bad() then separates a read failure from the normal end of
  // file.
  std::vector<char> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    return fail(ImportError::Unreadable{path.string(), "reading it failed"});
  }
  // A bare filename has an empty parent path, so "." (the current directory) is passed as the
  // folder instead.
  return import_bytes(std::as_bytes(std::span(content)), options,
                      path.parent_path().empty() ? "." : path.parent_path());
}

}  // namespace vexa_codegen::onnx
