// Small builders of types, plans and step queries for the lowering tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/tilings.hpp"
#include "vexa_codegen/mid/implementation.hpp"

namespace vexa_codegen::mid::implementation::fixtures {

using layout::AxisPadding;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::TensorAxis;
using layout::TensorFormat;
using operators::MidOperator;
using operators::OperatorDispatch;
using testing::exact_cut;
using testing::exact_cut_with_stride;
using testing::leading;
using testing::padded_panel_cut;
using testing::padded_panel_cut_with_stride;
using testing::trailing;

// Fills both tiling and layout in one call; replication defaults to 1 and memory to the standard
// class, so most tests pass only an order, cut axes and a tile count.
inline Layout layout_of(ElementOrder order, std::vector<AxisTiling> axes, std::uint16_t tiles,
                        std::uint16_t replication = 1, MemoryClass memory = MemoryClass::Vexa21Standard) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling{.axes = std::move(axes), .tile_count = tiles, .replication = replication},
                .memory_class = memory};
}

// Precision defaults to f16, so a test only names it when checking another width.
inline TensorType tensor(std::vector<std::uint32_t> shape, Layout layout, Precision precision = Precision::f16()) {
  return TensorType{.shape = graph::TensorShape{std::move(shape)},
                    .format = TensorFormat{.precision = precision, .layout = std::move(layout)}};
}

inline ElementOrder row_major() { return ElementOrder::row_major(); }
inline ElementOrder amp(layout::AmpOrder order) { return ElementOrder::amp(order); }
// Only the row block varies; the second argument to `BlockMajorOrder::matrix` is always 16 here.
inline ElementOrder block_major(std::uint16_t row_block) {
  return ElementOrder::block_major(layout::BlockMajorOrder::matrix(row_block, 16));
}

/// A plan with one requirement per operand format (alignment 8, direct).
inline OperatorPlan plan(OperatorDispatch dispatch, MidOperator op, const std::vector<TensorFormat>& operands,
                         const TensorFormat& output,
                         std::optional<std::vector<std::uint16_t>> aliases = std::nullopt) {
  // Storage starts empty and operand requirements are appended in the given order, so requirement
  // i describes operand i; aliases stay unset unless a caller supplies them.
  OperatorPlan result{.storage = {}, .dispatch = std::move(dispatch), .operator_ = std::move(op)};
  for (const TensorFormat& format : operands) {
    result.storage.operands.push_back(operators::OperandRequirement{.format = format});
  }
  result.storage.output = operators::OperandRequirement{.format = output};
  result.storage.output_aliases = std::move(aliases);
  return result;
}

/// A builder whose values 0, 1, ... are program inputs of these types.
inline Builder builder_with(const std::vector<TensorType>& inputs) {
  Builder builder;
  for (const TensorType& input : inputs) {
    builder.add_input(input);
  }
  return builder;
}

/// The primitive of operation `index`.
inline const primitive::Primitive& step(const MidProgram& program, std::size_t index) {
  // `at` throws on an index past the end, and the `get_if` result is dereferenced directly, so
  // `index` must name a primitive operation.
  return program.operations.at(index).kind.get_if<MidOperationKind::Primitive>()->primitive;
}

/// The primitive of the operation that writes `value`, or null for a program input.
inline const primitive::Primitive* producer(const MidProgram& program, MidValueId value) {
  // Matches only the first output of each operation and returns the earliest match in program
  // order.
  for (const MidOperation& operation : program.operations) {
    if (!operation.outputs.empty() && operation.outputs[0] == value) {
      return &operation.kind.get_if<MidOperationKind::Primitive>()->primitive;
    }
  }
  return nullptr;
}

/// The operations whose primitive is `Alternative`, in program order.
template <class Alternative>
std::vector<const MidOperation*> steps_of(const MidProgram& program) {
  std::vector<const MidOperation*> found;
  for (const MidOperation& operation : program.operations) {
    // Every operation is assumed to be primitive, since the `get_if` result is dereferenced
    // without a check.
    if (operation.kind.get_if<MidOperationKind::Primitive>()->primitive.is<Alternative>()) {
      found.push_back(&operation);
    }
  }
  return found;
}

/// The `Compute` payload of an operation.
inline const primitive::Primitive::Compute& compute_of(const MidOperation& operation) {
  // Both `get_if` results are dereferenced, so the operation must be a primitive `Compute`.
  return *operation.kind.get_if<MidOperationKind::Primitive>()->primitive.get_if<primitive::Primitive::Compute>();
}

/// The `Compute` steps running kernel `Kernel`, in program order.
template <class Kernel>
std::vector<const MidOperation*> kernel_steps(const MidProgram& program) {
  std::vector<const MidOperation*> found;
  // Filters the `Compute` steps again by kernel alternative; program order carries over from
  // `steps_of`.
  for (const MidOperation* operation : steps_of<primitive::Primitive::Compute>(program)) {
    if (compute_of(*operation).kernel.is<Kernel>()) {
      found.push_back(operation);
    }
  }
  return found;
}

}  // namespace vexa_codegen::mid::implementation::fixtures
