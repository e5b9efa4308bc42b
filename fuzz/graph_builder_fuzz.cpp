// Fuzz target: the graph builder driven by a stream of builder calls.
//
// Each call takes its kind and its arguments (names of any bytes, shapes with
// any extents, value and sequence identifiers that may or may not exist, view
// axes and factors, slices, attention scales, repeats with nested bodies) from
// the input. After every call the target checks the builder's promises: a
// refused call leaves the graph exactly as it was; an accepted operation takes
// the next value number and gets the shape that `infer_shape` gives; every
// error and the whole graph have a dump that is well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support.hpp"
#include "vexa_codegen/graph/builder.hpp"

namespace {

using namespace vexa_codegen;
using fuzz::ByteSource;
using fuzz::expect;

// Each call to build runs at most this many builder calls, and each repeat body built below it
// gets its own budget, so the work per input stays bounded.
constexpr std::size_t max_calls = 48;
// Bodies are built at depths 1 and 2 only; at depth 2 build_repeat no longer recurses, so graphs
// nest at most three levels deep.
constexpr std::size_t max_depth = 2;

// Rank is 0 to 5 from one byte, and each extent comes from extent(), so zero and extents near 2^32
// both occur.
graph::TensorShape draw_shape(ByteSource& in) {
  graph::TensorShape shape;
  const std::size_t rank = in.choice(6);
  for (std::size_t i = 0; i < rank; ++i) {
    shape.dimensions.push_back(in.extent());
  }
  return shape;
}

// Mostly a value the graph has; sometimes one just past the last.
graph::ValueId draw_value(ByteSource& in, const graph::ComputeGraph& g) {
  // The range is [0, next_value + 1]: with next_value 3, choice(5) yields 0 to 4, and 3 and 4 name
  // no value yet. Once next_value passes 254 the count exceeds 256 and two bytes are read.
  return graph::ValueId{static_cast<std::uint32_t>(in.choice(std::size_t{g.next_value()} + 2))};
}

std::vector<graph::ValueId> draw_values(ByteSource& in, const graph::ComputeGraph& g) {
  std::vector<graph::ValueId> values;
  // Zero to four values, which may repeat or be out of range.
  const std::size_t count = in.choice(5);
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(draw_value(in, g));
  }
  return values;
}

graph::AttentionOptions draw_attention(ByteSource& in) {
  graph::AttentionOptions options;
  options.causal = in.flag();
  // Without the flag the scale keeps the default of AttentionOptions; with it, any 32-bit pattern
  // is passed through value_bits.
  if (in.flag()) {
    options.scale = graph::AttentionScale::value_bits(in.number<std::uint32_t>());
  }
  return options;
}

graph::OperationKind draw_kind(ByteSource& in) {
  // Cases 0 to 6 plus the default for 7. The braced lists below fix the order in which bytes are
  // consumed, so an input replays the same way on every compiler.
  switch (in.choice(8)) {
    case 0:
      return graph::OperationKind::gemm({in.flag(), in.flag()});
    case 1:
      return graph::OperationKind::gelu();
    case 2:
      return graph::OperationKind::layer_norm();
    case 3:
      return graph::OperationKind::add();
    case 4:
      return graph::OperationKind::view({in.choice(7), in.choice(7), in.extent(), in.flag()});
    case 5:
      return graph::OperationKind::slice({in.choice(7), in.extent(), in.extent()});
    case 6:
      return graph::OperationKind::flash_attention(draw_attention(in));
    default:
      // An empty Repeat reaches the builder only through inferred_result, which must handle it.
      return graph::OperationKind::repeat(graph::Repeat{});
  }
}

void check_dumps(const graph::GraphError& error) {
  expect(fuzz::is_utf8(graph::message(error)), "an error message is UTF-8");
  expect(fuzz::is_utf8(graph::dump(error)), "an error dump is UTF-8");
}

// Checks the promises of one call that returned `result` on the graph that
// was `before` it.
template <class T>
void check_call(const std::expected<T, graph::GraphError>& result, const graph::ComputeGraph& before,
                const graph::ComputeGraph& after) {
  // Only refusals are checked here; callers check what an accepted call returns.
  if (!result) {
    check_dumps(result.error());
    expect(after == before, "a refused call leaves the graph unchanged");
  }
}

// Checks an operation appended through shape inference.
void check_operation(const std::expected<graph::ValueId, graph::GraphError>& result, const graph::OperationKind& kind,
                     const std::vector<graph::ValueId>& operands, const graph::ComputeGraph& before,
                     const graph::ComputeGraph& after) {
  check_call(result, before, after);
  // The expected outcome is recomputed against `before`, because the operands name values of the
  // graph as it was before the call. Operand validation comes first, then shape inference, whose
  // error is wrapped as InvalidShape.
  std::expected<graph::TensorShape, graph::GraphError> inferred;
  if (const auto known = graph::validate_inputs(before.values(), operands); !known) {
    inferred = std::unexpected(known.error());
  } else if (auto shape = graph::infer_shape(kind, operands, before.value_shapes()); !shape) {
    inferred = std::unexpected(graph::GraphError{graph::GraphError::InvalidShape{std::move(shape.error())}});
  } else {
    inferred = std::move(*shape);
  }
  expect(result.has_value() == inferred.has_value(), "an operation is accepted exactly when its shape is inferred");
  if (!result) {
    // The builder's error must equal whichever of the two checks failed first, not just any error.
    expect(result.error() == inferred.error(), "the refusal is the first failed check");
    return;
  }
  expect(result->number == before.next_value(), "the result takes the next value number");
  expect(after.operations().size() == before.operations().size() + 1, "one operation is appended");
  const auto shape = after.value_shape(*result);
  expect(shape.has_value() && shape->get() == *inferred, "the result has the inferred shape");
}

void build(ByteSource& in, graph::ComputeGraph& g, std::size_t depth);

// A repeat over drawn operands whose body is built from the input when the
// operands are accepted, and is sometimes another graph altogether.
void build_repeat(ByteSource& in, graph::ComputeGraph& g, std::size_t depth) {
  graph::RepeatOperands operands;
  // Carried and invariant operands are drawn from the outer graph, so they may be missing or
  // repeated.
  operands.carried = draw_values(in, g);
  operands.invariant = draw_values(in, g);
  const std::size_t iterated = in.choice(3);
  for (std::size_t i = 0; i < iterated; ++i) {
    // Sequence ids range over [0, sequences().size()], so the last choice names no sequence.
    operands.iterated.push_back(
        graph::ValueSequenceId{static_cast<std::uint32_t>(in.choice(g.sequences().size() + 1))});
  }
  // Either any 32-bit count, zero included, or one byte, 0 to 255.
  const std::uint32_t count = in.flag() ? in.number<std::uint32_t>() : in.byte();
  // Both repeat_body and repeat are compared against this single snapshot, so a refused repeat
  // must leave g exactly as it was before repeat_body ran too.
  const graph::ComputeGraph before = g;
  auto body = g.repeat_body(operands);
  check_call(body, before, g);
  graph::ComputeGraph chosen;
  // When the body is accepted, a false flag grows it further; when it is refused, an unrelated
  // graph is built from scratch. At the depth limit the body passes unchanged, or stays empty.
  if (body) {
    chosen = std::move(*body);
    if (depth < max_depth && !in.flag()) {
      build(in, chosen, depth + 1);
    }
  } else if (depth < max_depth) {
    build(in, chosen, depth + 1);
  }
  // repeat is called whether or not repeat_body succeeded, so it must accept or refuse any body it
  // is handed.
  const auto results = g.repeat(count, operands, chosen);
  check_call(results, before, g);
  if (results) {
    expect(results->size() == operands.carried.size(), "a repeat has one result per carried value");
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto shape = g.value_shape((*results)[i]);
      // The carried shape is looked up in `before`, because the operand ids refer to the graph
      // before the repeat.
      const auto carried = before.value_shape(operands.carried[i]);
      expect(shape && carried && shape->get() == carried->get(), "a repeat result has its carried value's shape");
    }
  }
}

void build(ByteSource& in, graph::ComputeGraph& g, std::size_t depth) {
  // Reads past the end return 0, so without the empty check an exhausted input would still run up
  // to max_calls calls of kind 0. A nested build may use up the input and end the outer loop too.
  for (std::size_t call = 0; call < max_calls && !in.empty(); ++call) {
    // The whole graph is copied before every call, so any change by a refused call can be
    // detected.
    const graph::ComputeGraph before = g;
    // Cases 0 to 10 plus the default for 11.
    switch (in.choice(12)) {
      case 0: {
        // The name and the flag are drawn in separate statements so that the byte order does not
        // depend on argument evaluation order.
        const std::string name = in.text();
        const bool is_parameter = in.flag();
        const auto result = g.input(name, is_parameter, draw_shape(in));
        check_call(result, before, g);
        // Acceptance must depend on the name alone, whatever shape was drawn.
        expect(result.has_value() != name.empty(), "an input is refused exactly when its name is empty");
        break;
      }
      case 1: {
        const std::string name = in.text();
        const auto shape = draw_shape(in);
        // Only the dimensions of the drawn shape reach the builder.
        check_call(g.parameter(name, shape.dimensions), before, g);
        break;
      }
      case 2: {
        const std::vector<graph::ValueId> operands{draw_value(in, g), draw_value(in, g), draw_value(in, g)};
        check_operation(g.layer_norm(operands[0], operands[1], operands[2]), graph::OperationKind::layer_norm(),
                        operands, before, g);
        break;
      }
      case 3: {
        const std::vector<graph::ValueId> operands{draw_value(in, g), draw_value(in, g)};
        const graph::GemmOptions options{in.flag(), in.flag()};
        check_operation(g.gemm(operands[0], operands[1], options), graph::OperationKind::gemm(options), operands,
                        before, g);
        break;
      }
      case 4: {
        const std::vector<graph::ValueId> operands{draw_value(in, g)};
        check_operation(g.gelu(operands[0]), graph::OperationKind::gelu(), operands, before, g);
        break;
      }
      case 5: {
        const std::vector<graph::ValueId> operands{draw_value(in, g), draw_value(in, g)};
        check_operation(g.add(operands[0], operands[1]), graph::OperationKind::add(), operands, before, g);
        break;
      }
      case 6: {
        const std::vector<graph::ValueId> operands{draw_value(in, g)};
        const graph::view::AxisFactorView view{in.choice(7), in.choice(7), in.extent(), in.flag()};
        check_operation(g.view(operands[0], view), graph::OperationKind::view(view), operands, before, g);
        break;
      }
      case 7: {
        const std::vector<graph::ValueId> operands{draw_value(in, g)};
        const graph::AxisSlice slice{in.choice(7), in.extent(), in.extent()};
        check_operation(g.slice(operands[0], slice), graph::OperationKind::slice(slice), operands, before, g);
        break;
      }
      case 8: {
        const std::vector<graph::ValueId> operands{draw_value(in, g), draw_value(in, g), draw_value(in, g)};
        const auto options = draw_attention(in);
        check_operation(g.flash_attention(operands[0], operands[1], operands[2], options),
                        graph::OperationKind::flash_attention(options), operands, before, g);
        break;
      }
      case 9: {
        const std::string name = in.text();
        check_call(g.value_sequence(name, draw_values(in, g)), before, g);
        break;
      }
      case 10:
        build_repeat(in, g, depth);
        break;
      default: {
        if (in.flag()) {
          const auto kind = draw_kind(in);
          // The operand count, 0 to 4, need not match the arity of the drawn kind.
          const auto operands = draw_values(in, g);
          check_operation(g.inferred_result(kind, operands), kind, operands, before, g);
        } else {
          check_call(g.set_outputs(draw_values(in, g)), before, g);
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSource in(data, size);
  graph::ComputeGraph g;
  build(in, g, 0);
  // Names made by text() can hold any bytes, so the dump must escape or replace them to stay valid
  // UTF-8.
  expect(fuzz::is_utf8(graph::dump(g)), "a graph dump is UTF-8");
  for (const auto& operation : g.operations()) {
    // Operations without results are skipped, because there is no first result to compare against.
    if (operation.results.empty()) {
      continue;
    }
    for (const auto input : operation.inputs) {
      // Every input must be numbered below the operation's first result, so the graph lists values
      // in the order they were defined.
      expect(input < operation.results.front(), "an operation reads only values defined before it");
    }
  }
  return 0;
}
