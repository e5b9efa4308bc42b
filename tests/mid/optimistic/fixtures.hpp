// Small builders of tensor types, steps and states for the search tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "support/tilings.hpp"
#include "vexa_codegen/mid/optimistic/search.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::mid::optimistic {

// Failure messages show steps and candidates in their dump form.
inline void PrintTo(const Step& step, std::ostream* out) { *out << dump(step); }
// Google Test finds these PrintTo overloads by argument-dependent lookup, so they must stay in the
// namespace of Step and DiagnosticMidGraph. Without them, a failed comparison would print raw
// object bytes instead of the dump text.
inline void PrintTo(const DiagnosticMidGraph& graph, std::ostream* out) { *out << dump(graph); }

}  // namespace vexa_codegen::mid::optimistic

namespace vexa_codegen::mid::optimistic::fixtures {

using graph::OperationId;
using graph::TensorShape;
using graph::ValueId;
using layout::AxisPadding;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorTiling;
using layout::TensorType;
using testing::exact_cut;
using testing::padded_panel_cut;

// Builds a layout from per-axis cuts, a tile count and a replication. The defaults give one
// replica in standard memory with row-major order, so most tests pass only axes and tiles. An
// empty axis list with one tile is how the tests describe a tensor held on a single tile.
inline Layout layout_of(std::vector<AxisTiling> axes, std::uint16_t tiles, std::uint16_t replication = 1,
                        MemoryClass memory = MemoryClass::Vexa21Standard,
                        ElementOrder order = ElementOrder::row_major()) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling{.axes = std::move(axes), .tile_count = tiles, .replication = replication},
                .memory_class = memory};
}

// Pairs a shape with a format. Precision defaults to F16, which the tests' byte figures rely on:
// for example, [1, 4] on one tile is 8 bytes.
inline TensorType tensor(std::vector<std::uint32_t> shape, Layout layout, Precision precision = Precision::f16()) {
  return TensorType{.shape = TensorShape{std::move(shape)},
                    .format = TensorFormat{.precision = precision, .layout = std::move(layout)}};
}

/// A row-major `F16` tensor whose rows are dealt out to `tiles` tiles.
inline TensorType rows(std::vector<std::uint32_t> shape, std::uint16_t tiles,
                       MemoryClass memory = MemoryClass::Vexa21Standard) {
  // Makes one exact cut of `TensorAxis::trailing(2)` into `tiles` pieces and repeats the tile
  // count in the layout, so the cut and the layout agree.
  return tensor(std::move(shape), layout_of({exact_cut(TensorAxis::trailing(2), tiles)}, tiles, 1, memory));
}

/// A program whose only figures are its memory peaks.
inline std::shared_ptr<const MidProgram> program_with_memory(std::uint64_t standard, std::uint64_t interleaved) {
  // Every other MidProgram field keeps its default, so a test that reads only memory peaks can
  // pass this as an operator step's program.
  auto program = std::make_shared<MidProgram>();
  program->memory.standard = standard;
  program->memory.interleaved = interleaved;
  return program;
}

/// An operator step carrying graph operation `operation`.
inline Step operator_step(std::uint32_t operation, std::vector<std::size_t> inputs, std::vector<std::size_t> outputs,
                          CycleEstimate cycles = {}, std::shared_ptr<const MidProgram> program = nullptr,
                          Assumptions assumptions = {}) {
  // The step names exactly one graph operation, and its operator plan is left default-constructed.
  // `program` may stay null when a test never reads it.
  return Step{.operations = {OperationId{operation}},
              .inputs = std::move(inputs),
              .outputs = std::move(outputs),
              .kind = StepKind{StepKind::Operator{.plan = {}, .program = std::move(program)}},
              .cycles = cycles,
              .assumptions = std::move(assumptions)};
}

/// A conversion step of `kind` from value `input` to value `output`.
inline Step transform_step(TransformKind kind, const TensorType& from, const TensorType& to, std::size_t input,
                           std::size_t output, CycleEstimate cycles = {}, Assumptions assumptions = {}) {
  // A transform step names no graph operation. The same cycles and assumptions go into both the
  // Transform payload and the step, so either view shows the same figures.
  return Step{.operations = {},
              .inputs = {input},
              .outputs = {output},
              .kind = StepKind{StepKind::Transform{
                  Transform{.from = from, .to = to, .cycles = cycles, .assumptions = assumptions, .kind = kind}}},
              .cycles = cycles,
              .assumptions = assumptions};
}

}  // namespace vexa_codegen::mid::optimistic::fixtures
