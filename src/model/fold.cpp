/*
 * Finds blocks of operations that repeat one after another in a graph and folds each such run into
 * a single repeat, and expands repeats back into straight operations. RunFinder records who
 * produces and who reads every value; best_run grows a run block by block through matches, which
 * sorts each operand the first block reads from outside it into carried, invariant or iterated,
 * and foldable then checks the run. fold_repeats picks runs greedily from the front and replays
 * the graph in creation order, emitting fold_run at each run's first operation; one renaming maps
 * original values to folded ones throughout.
 */
#include "vexa_codegen/model/fold.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/replay.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::model::fold {

using graph::ComputeGraph;
using graph::Operation;
using graph::OperationKind;
using graph::ValueId;

namespace {

/// What an operand that the first block of a run reads from outside the block
/// is to every block of the run.
struct Role {
  // Carried means each block reads a result of the block before it, Invariant means every block
  // reads the very same value, and Iterated means each block reads its own value, made before the
  // run or a graph input.
  enum class Kind : std::uint8_t { Carried, Invariant, Iterated };
  Kind kind = Kind::Invariant;
  /// Carried: the block-relative index of the operation whose result the next
  /// block reads in its place.
  std::size_t offset = 0;
  /// Iterated: the operand of each block, the first block's first.
  std::vector<ValueId> entries;
};

/// A run of `count` blocks of `length` operations from operation `start`;
/// `externals` are the first block's operands from outside it, in the order it
/// first reads them.
struct Run {
  std::size_t start = 0;
  std::size_t length = 0;
  std::uint32_t count = 0;
  std::vector<ValueId> externals;
  // Keyed by the first block's outside operand, the same value the externals list holds.
  std::map<ValueId, Role> roles;
};

/// The operations of a graph with who produces and who reads each value.
class RunFinder {
 public:
  // Each value maps to the index of the operation producing it and to the indices of every
  // operation reading it. Graph inputs have no producer entry.
  explicit RunFinder(const ComputeGraph& graph) : graph_(graph), operations_(graph.operations()) {
    for (std::size_t index = 0; index < operations_.size(); ++index) {
      for (const ValueId result : operations_[index].results) {
        producer_.emplace(result, index);
      }
      for (const ValueId operand : operations_[index].inputs) {
        readers_[operand].push_back(index);
      }
    }
    outputs_.insert(graph.outputs().begin(), graph.outputs().end());
  }

  /// The run from `start` that covers the most operations, the shortest block
  /// on a tie, or nothing.
  [[nodiscard]] std::optional<Run> best_run(std::size_t start) const {
    // For each block length, blocks are added while they match the first block. The count is then
    // lowered until the run is foldable, and the best such run over all lengths is kept.
    std::optional<Run> best;
    const std::size_t size = operations_.size();
    // A length is tried only while at least two blocks of it fit before the end of the operation
    // list.
    for (std::size_t length = 1; start + 2 * length <= size; ++length) {
      Run run{.start = start, .length = length, .count = 1, .externals = {}, .roles = {}};
      std::size_t blocks = 1;
      while (start + (blocks + 1) * length <= size) {
        // matches works on copies so that a block that fails leaves the run's roles and externals
        // as the last matching block left them.
        std::map<ValueId, Role> roles = run.roles;
        std::vector<ValueId> externals = run.externals;
        if (!matches(start, length, blocks, roles, externals)) {
          break;
        }
        run.roles = std::move(roles);
        run.externals = std::move(externals);
        ++blocks;
      }
      // The last blocks may read or leak what a shorter run would keep inside.
      for (; blocks >= 2; --blocks) {
        Run candidate = run;
        candidate.count = static_cast<std::uint32_t>(blocks);
        for (auto& [value, role] : candidate.roles) {
          if (role.kind == Role::Kind::Iterated) {
            // Iterated entries hold one value per matched block and are cut back to the tried
            // count.
            role.entries.resize(blocks);
          }
        }
        if (foldable(candidate)) {
          // Only a strictly larger coverage replaces the best run. Because lengths grow, the
          // shorter block wins a tie.
          if (!best || blocks * length > best->count * best->length) {
            best = std::move(candidate);
          }
          break;
        }
      }
    }
    return best;
  }

 private:
  [[nodiscard]] std::optional<std::size_t> producer(ValueId value) const {
    const auto found = producer_.find(value);
    return found == producer_.end() ? std::nullopt : std::optional(found->second);
  }

  [[nodiscard]] const graph::TensorShape& shape(ValueId value) const {
    return support::checked_value(graph_.value_shapes(), value);
  }

  /// Whether block `block` of the run from `start` is the first block again,
  /// given what the blocks before it showed of the first block's outside
  /// operands (`roles`, extended here).
  [[nodiscard]] bool matches(std::size_t start, std::size_t length, std::size_t block, std::map<ValueId, Role>& roles,
                             std::vector<ValueId>& externals) const {
    const std::size_t first_end = start + length;
    // first_end bounds the first block; previous is the start of the block just before the one
    // compared.
    const std::size_t previous = start + (block - 1) * length;
    for (std::size_t offset = 0; offset < length; ++offset) {
      const Operation& first = operations_[start + offset];
      const Operation& other = operations_[start + block * length + offset];
      // Blocks must agree operation by operation: same kind, exactly one result each, the same
      // input count and the same result shape. A repeat is never taken into a run, so runs never
      // nest.
      if (first.kind.is<OperationKind::Repeat>() || !(first.kind == other.kind) || first.results.size() != 1 ||
          other.results.size() != 1 || first.inputs.size() != other.inputs.size() ||
          shape(first.results.front()) != shape(other.results.front())) {
        return false;
      }
      for (std::size_t position = 0; position < first.inputs.size(); ++position) {
        const ValueId mine = first.inputs[position];
        const ValueId theirs = other.inputs[position];
        if (shape(mine) != shape(theirs)) {
          return false;
        }
        const auto made_by = producer(mine);
        const auto theirs_made_by = producer(theirs);
        // An operand made inside the first block must be made at the same offset inside the
        // compared block. With length 3, an operand made by operation start+1 must, in block 2, be
        // made by operation start+7.
        if (made_by && *made_by >= start && *made_by < first_end) {
          if (theirs_made_by != *made_by + block * length) {
            return false;
          }
          continue;
        }
        Role seen;
        // The operand is outside the first block, and its role is tested in this order. Made by
        // the block just before gives Carried with that block-relative offset. The identical value
        // gives Invariant. A graph input or a value made before the run gives Iterated. A value
        // made elsewhere inside the run fails the match.
        if (theirs_made_by && *theirs_made_by >= previous && *theirs_made_by < previous + length) {
          seen = Role{.kind = Role::Kind::Carried, .offset = *theirs_made_by - previous, .entries = {}};
        } else if (theirs == mine) {
          seen = Role{.kind = Role::Kind::Invariant, .offset = 0, .entries = {}};
        } else if (!theirs_made_by || *theirs_made_by < start) {
          seen = Role{.kind = Role::Kind::Iterated, .offset = 0, .entries = {mine}};
        } else {
          return false;
        }
        // A first meeting of an outside operand while comparing block 1 adds it to externals in
        // first-read order.
        const auto [known, added] = roles.try_emplace(mine, seen);
        if (added) {
          if (block != 1) {
            return false;  // every block reads from outside where the first does
          }
          externals.push_back(mine);
        } else if (known->second.kind != seen.kind || known->second.offset != seen.offset) {
          return false;
        }
        if (seen.kind == Role::Kind::Iterated) {
          std::vector<ValueId>& entries = known->second.entries;
          // Before block `block` is compared, entries holds one value per earlier block: the first
          // block's operand from creation, then one per matched block. A second read of the same
          // operand within this block finds block + 1 entries and must see the same value.
          if (entries.size() == block) {
            entries.push_back(theirs);
          } else if (entries.size() != block + 1 || entries.back() != theirs) {
            return false;
          }
        }
      }
    }
    return true;
  }

  /// Whether `run` can become a repeat exactly: something is carried, no
  /// graph input is declared among its operations (their results are numbered
  /// without a gap), and no value of a block is read outside it except a
  /// carried result by the next block or, from the last block, after the run.
  [[nodiscard]] bool foldable(const Run& run) const {
    // These are the block offsets whose results the next block reads. A run that carries nothing
    // is rejected.
    std::set<std::size_t> carried;
    for (const auto& [value, role] : run.roles) {
      if (role.kind == Role::Kind::Carried) {
        carried.insert(role.offset);
      }
    }
    if (carried.empty()) {
      return false;
    }
    const std::size_t end = run.start + run.count * run.length;
    // The results must be numbered consecutively across the run. A run over operation indices 10
    // to 15 whose end results are numbered 40 and 45 passes, since 45 - 40 equals 15 - 10.
    if (operations_[end - 1].results.front().number - operations_[run.start].results.front().number !=
        end - 1 - run.start) {
      return false;
    }
    for (std::size_t block = 0; block < run.count; ++block) {
      const std::size_t begin = run.start + block * run.length;
      const bool last = block + 1 == run.count;
      for (std::size_t offset = 0; offset < run.length; ++offset) {
        const ValueId result = operations_[begin + offset].results.front();
        const bool is_carried = carried.contains(offset);
        // A graph output may only be a carried result of the last block, which becomes a result of
        // the repeat.
        if (outputs_.contains(result) && !(last && is_carried)) {
          return false;
        }
        const auto readers = readers_.find(result);
        if (readers == readers_.end()) {
          continue;
        }
        for (const std::size_t reader : readers->second) {
          const bool inside = reader >= begin && reader < begin + run.length;
          // A reader outside the block is allowed only for a carried result: an operation of the
          // next block, or for the last block, any operation after the run.
          const bool next =
              is_carried && (last ? reader >= end : reader >= begin + run.length && reader < begin + 2 * run.length);
          if (!inside && !next) {
            return false;
          }
        }
      }
    }
    return true;
  }

  const ComputeGraph& graph_;
  const std::vector<Operation>& operations_;
  std::map<ValueId, std::size_t> producer_;
  std::map<ValueId, std::vector<std::size_t>> readers_;
  std::set<ValueId> outputs_;
};

/// A sequence named after the inputs it holds: their common start and end
/// around a `*` ("layer*.wq" for "layer0.wq", "layer1.wq", ...), their name when
/// all are called alike, "iterated[index]" when they share nothing.
std::string sequence_name(const ComputeGraph& graph, const std::vector<ValueId>& entries, std::size_t index) {
  std::vector<std::string_view> names;
  for (const ValueId entry : entries) {
    const auto input = std::ranges::find(graph.inputs(), entry, &graph::GraphInput::value);
    // An entry that is not a graph input, like an empty list below, gives the positional name.
    if (input == graph.inputs().end()) {
      return "iterated[" + std::to_string(index) + "]";
    }
    names.push_back(input->name);
  }
  if (names.empty()) {
    return "iterated[" + std::to_string(index) + "]";
  }
  const std::string_view first = names.front();
  std::size_t prefix = first.size();
  std::size_t shortest = first.size();
  for (const std::string_view name : names) {
    // The prefix is the shortest shared start with the first name; comparing the first name with
    // itself keeps its full length.
    prefix = std::min(prefix, static_cast<std::size_t>(std::ranges::mismatch(first, name).in1 - first.begin()));
    shortest = std::min(shortest, name.size());
  }
  if (std::ranges::all_of(names, [&](std::string_view name) { return name == first; })) {
    return std::string(first);
  }
  std::size_t suffix = 0;
  // The suffix bound keeps the suffix and prefix from overlapping in the shortest name. For
  // "layer0.wq" and "layer1.wq" the prefix is 5 and the bound is 9 - 5 = 4. The suffix stops at 3
  // because the fourth character from the end differs, giving "layer*.wq".
  while (suffix < shortest - std::min(prefix, shortest) && std::ranges::all_of(names, [&](std::string_view name) {
           return name[name.size() - 1 - suffix] == first[first.size() - 1 - suffix];
         })) {
    ++suffix;
  }
  if (prefix == 0 && suffix == 0) {
    return "iterated[" + std::to_string(index) + "]";
  }
  return std::string(first.substr(0, prefix)) + "*" + std::string(first.substr(first.size() - suffix));
}

/// The inverse of `renaming`; where two values were renamed alike, the first.
std::map<ValueId, ValueId> inverse(const detail::Renaming& renaming) {
  // Pairs are visited in the renaming's own order, and try_emplace keeps the first source seen for
  // each target.
  std::map<ValueId, ValueId> inverted;
  for (const auto& [from, to] : renaming) {
    inverted.try_emplace(to, from);
  }
  return inverted;
}

/// Appends `run` of `original` to `folded` as one repeat.
FoldedRun fold_run(const ComputeGraph& original, const Run& run, ComputeGraph& folded, detail::Renaming& renaming) {
  const std::vector<Operation>& operations = original.operations();
  graph::RepeatOperands operands;
  std::vector<ValueId> arguments;  // the first block's outside operands, in argument order
  std::vector<std::size_t> offsets;
  // Body arguments are ordered carried, then invariant, then iterated, each group in the first
  // block's first-read order. The operands, arguments and offsets lists stay index-aligned in this
  // order, which the body inputs and the yields below rely on.
  for (const Role::Kind kind : {Role::Kind::Carried, Role::Kind::Invariant, Role::Kind::Iterated}) {
    for (const ValueId external : run.externals) {
      const Role& role = support::checked_value(run.roles, external);
      if (role.kind != kind) {
        continue;
      }
      arguments.push_back(external);
      if (kind == Role::Kind::Carried) {
        // Carried and invariant operands are the folded values the renaming gives for the first
        // block's outside operands. For a carried one, that is the value read before the first
        // iteration.
        operands.carried.push_back(support::checked_value(renaming, external));
        offsets.push_back(role.offset);
      } else if (kind == Role::Kind::Invariant) {
        operands.invariant.push_back(support::checked_value(renaming, external));
      } else {
        std::vector<ValueId> entries;
        for (const ValueId entry : role.entries) {
          entries.push_back(support::checked_value(renaming, entry));
        }
        // Each iterated role becomes a named sequence of its renamed per-block entries. Its
        // position among the iterated operands names it when the entries share no name.
        const auto sequence =
            folded.value_sequence(sequence_name(original, role.entries, operands.iterated.size()), entries);
        if (!sequence) {
          support::invariant_failed("a run's iterated operands form a sequence");
        }
        operands.iterated.push_back(*sequence);
      }
    }
  }

  auto body = folded.repeat_body(operands);
  if (!body) {
    support::invariant_failed("a run's operands form a repeat body");
  }
  detail::Renaming in_body;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    // The body's inputs come in argument order, so each outside operand of the first block maps to
    // the body parameter at its index.
    in_body[arguments[index]] = body->inputs()[index].value;
  }
  for (std::size_t offset = 0; offset < run.length; ++offset) {
    // Only the first block is replayed into the body. The other blocks' operations are never
    // emitted, which foldable permits by forbidding any read of their results except through
    // carried values.
    detail::replay_operation(*body, operations[run.start + offset], in_body);
  }
  std::vector<ValueId> yields;
  for (const std::size_t offset : offsets) {
    // Body results are looked up in in_body after replay. Yield i is the body value of the
    // operation at offsets[i] and feeds carried argument i of the next iteration.
    yields.push_back(support::checked_value(in_body, operations[run.start + offset].results.front()));
  }
  if (!body->set_outputs(yields)) {
    support::invariant_failed("a run's carried results are values of its body");
  }
  const auto results = folded.repeat(run.count, operands, *body);
  if (!results) {
    support::invariant_failed("a run folds into a well-formed repeat");
  }
  const std::size_t last = run.start + (run.count - 1) * run.length;
  for (std::size_t index = 0; index < offsets.size(); ++index) {
    // Only the last block's carried results get folded values, the repeat's results in carried
    // order, because nothing outside the run reads any other block value.
    renaming.try_emplace(operations[last + offsets[index]].results.front(), (*results)[index]);
  }
  // The repeat is the operation just appended. body_origin maps body values back to the first
  // block's original values.
  return FoldedRun{.repeat = folded.operations().back().id,
                   .first_operation = run.start,
                   .block_length = run.length,
                   .count = run.count,
                   .body_origin = inverse(in_body)};
}

/// Every value of `graph` mapped to itself.
std::map<ValueId, ValueId> identity(const ComputeGraph& graph) {
  // When nothing is folded, origin maps every value to itself.
  std::map<ValueId, ValueId> same;
  for (const ValueId value : graph.values()) {
    same.emplace_hint(same.end(), value, value);
  }
  return same;
}

}  // namespace

Folded fold_repeats(const ComputeGraph& graph) {
  const bool has_repeats = std::ranges::any_of(
      graph.operations(), [](const Operation& operation) { return operation.kind.is<OperationKind::Repeat>(); });
  // A graph that already holds repeats or sequences is returned unchanged.
  if (has_repeats || !graph.sequences().empty()) {
    return Folded{.graph = graph, .runs = {}, .origin = identity(graph)};
  }
  const RunFinder finder(graph);
  std::map<std::size_t, Run> runs;
  // Runs are chosen greedily. At each start the best run is taken and the scan resumes after its
  // last block, so runs never overlap; otherwise the next operation is tried.
  for (std::size_t start = 0; start < graph.operations().size();) {
    if (auto run = finder.best_run(start)) {
      const std::size_t next = start + run->count * run->length;
      runs.emplace(start, *std::move(run));
      start = next;
    } else {
      ++start;
    }
  }
  if (runs.empty()) {
    return Folded{.graph = graph, .runs = {}, .origin = identity(graph)};
  }

  Folded folded;
  detail::Renaming renaming;
  std::size_t skip_until = 0;
  // Inputs and operations are replayed in creation order. Because the foldable numbering check
  // allows no input between a run's operations, emitting the whole repeat at its first operation
  // keeps that order.
  for (const detail::Created& created : detail::creation_order(graph.inputs(), graph.operations())) {
    if (created.input != nullptr) {
      detail::replay_input(folded.graph, *created.input, renaming);
      continue;
    }
    // The operation's index is recovered from its address within the graph's operation vector.
    const auto index = static_cast<std::size_t>(created.operation - graph.operations().data());
    // Operations of the later blocks of an already folded run are skipped.
    if (index < skip_until) {
      continue;
    }
    if (const auto run = runs.find(index); run != runs.end()) {
      folded.runs.push_back(fold_run(graph, run->second, folded.graph, renaming));
      skip_until = index + run->second.count * run->second.length;
      continue;
    }
    detail::replay_operation(folded.graph, *created.operation, renaming);
  }
  std::vector<ValueId> outputs;
  for (const ValueId output : graph.outputs()) {
    outputs.push_back(support::checked_value(renaming, output));
  }
  if (!folded.graph.set_outputs(outputs)) {
    support::invariant_failed("the outputs of a folded graph are its values");
  }
  // origin maps each folded value back to an original one.
  folded.origin = inverse(renaming);
  return folded;
}

ComputeGraph unfold_repeats(const ComputeGraph& graph) {
  ComputeGraph unfolded;
  detail::Renaming renaming;
  std::set<graph::ValueSequenceId> expanded;
  for (const detail::Created& created : detail::creation_order(graph.inputs(), graph.operations())) {
    if (created.input != nullptr) {
      detail::replay_input(unfolded, *created.input, renaming);
      continue;
    }
    const Operation& operation = *created.operation;
    const auto* repeat = operation.kind.get_if<OperationKind::Repeat>();
    if (repeat == nullptr) {
      detail::replay_operation(unfolded, operation, renaming);
      continue;
    }
    const graph::Repeat& loop = repeat->repeat;
    const graph::Region& body = loop.body;
    std::vector<ValueId> carried;
    // Carried values start as the renamed leading operands of the repeat. operation.inputs holds
    // the carried operands first, then the invariant ones.
    for (std::size_t index = 0; index < loop.carried_inputs; ++index) {
      carried.push_back(support::checked_value(renaming, support::checked_at(operation.inputs, index)));
    }
    // Each iteration uses a fresh renaming for the body. Carried arguments take the previous
    // iteration's yields, invariant arguments the same renamed operand, and iterated arguments the
    // renamed entry at the iteration index.
    for (std::uint32_t iteration = 0; iteration < loop.count; ++iteration) {
      detail::Renaming in_body;
      for (std::size_t index = 0; index < body.arguments.size(); ++index) {
        const ValueId argument = body.arguments[index];
        if (index < loop.carried_inputs) {
          in_body[argument] = carried[index];
        } else if (index < loop.carried_inputs + loop.invariant_inputs) {
          in_body[argument] = support::checked_value(renaming, support::checked_at(operation.inputs, index));
        } else {
          const graph::ValueSequenceId id =
              support::checked_at(loop.iterated_inputs, index - loop.carried_inputs - loop.invariant_inputs);
          const auto sequence = graph.find_sequence(id);
          if (!sequence) {
            support::invariant_failed("a repeat iterates a sequence of its graph");
          }
          // Sequences that some repeat iterates are consumed here and are not rebuilt below.
          expanded.insert(id);
          in_body[argument] = support::checked_value(renaming, support::checked_at(sequence->get().entries, iteration));
        }
      }
      for (const Operation& inner : body.operations) {
        detail::replay_operation(unfolded, inner, in_body);
      }
      for (std::size_t index = 0; index < carried.size(); ++index) {
        // Yields are read back from in_body after the replay, so the next iteration reads this
        // iteration's values.
        carried[index] = support::checked_value(in_body, support::checked_at(body.yields, index));
      }
    }
    // The repeat's results become the final carried values, index by index. With a count of 0,
    // they are the renamed operands themselves.
    for (std::size_t index = 0; index < operation.results.size() && index < carried.size(); ++index) {
      renaming[operation.results[index]] = carried[index];
    }
  }
  // Sequences that no repeat iterated are rebuilt over their renamed entries.
  for (const graph::ValueSequence& sequence : graph.sequences()) {
    if (expanded.contains(sequence.id)) {
      continue;
    }
    std::vector<ValueId> entries;
    for (const ValueId entry : sequence.entries) {
      entries.push_back(support::checked_value(renaming, entry));
    }
    if (!unfolded.value_sequence(sequence.name, entries)) {
      support::invariant_failed("a kept sequence holds values of the graph");
    }
  }
  std::vector<ValueId> outputs;
  for (const ValueId output : graph.outputs()) {
    outputs.push_back(support::checked_value(renaming, output));
  }
  if (!unfolded.set_outputs(outputs)) {
    support::invariant_failed("the outputs of an unfolded graph are its values");
  }
  return unfolded;
}

}  // namespace vexa_codegen::model::fold
