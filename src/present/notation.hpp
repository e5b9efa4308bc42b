// The short notation of tensor types and plans that every human-facing output
// of vexa-plan uses (docs/graph-format.md, "Short notation"). The full dumps
// stay in --json; these lines are for reading.
//
// A type reads `1×16×64 F16 row_sharded(8)`: the shape, the precision and the
// named layout that builds exactly this layout, written as a request writes
// it (the call carries the element order and memory class). A layout no named
// constructor builds reads as its element order and a compact tiling,
// `2×128×64 F16 row-major T2/8 · T1/2 pad64 · ×4 repl`, with `interleaved` at
// the end when it lives in interleaved memory. A plan reads as its kernel, or
// for a product as its orientation, precisions, grid, blocks and staging:
// `gemm normal F16 acc F32 · grid 2×4×1 · chunk 64 · block 64`.
#pragma once

#include <optional>
#include <string>

#include "vexa_codegen/graph/shape.hpp"
#include "vexa_codegen/mid/layout.hpp"
#include "vexa_codegen/mid/operators.hpp"
#include "vexa_codegen/mid/optimistic/types.hpp"

namespace vexa_codegen::present {

namespace layout = vexa_codegen::mid::layout;
namespace operators = vexa_codegen::mid::operators;

namespace notation {

/// `F16`, `F32`, `F8F143`, or `F8F143(-4)` with a scale exponent other than 0.
[[nodiscard]] std::string precision(const layout::Precision& precision);
/// `row-major`, `blocks 64×16`, `blocks 64×16 transposed`, `AMP Left`.
[[nodiscard]] std::string order(const layout::ElementOrder& order);
/// The extents joined by `×`; `scalar` for rank 0.
[[nodiscard]] std::string shape(const vexa_codegen::graph::TensorShape& shape);
/// The call of the named layout constructor that builds exactly `layout`, as
/// a request writes it (`amp_output_grid(64, 8, 8, 1, false)`), or nothing.
[[nodiscard]] std::optional<std::string> named_layout(const layout::Layout& layout);
/// The tiling alone: one term per axis tiling (`T2/8`, or `T1` when it is not
/// split, with `pad64`, `panel16`, `g2`, `align8` and an explicit `stride4` that
/// differs from the implied one, where they apply) joined by ` · `, then `×4 repl`
/// for a replication above 1 and `on N tiles` when the tile count is not the
/// product of the parts and the replication; `whole` when no axis is cut.
[[nodiscard]] std::string tiling(const layout::TensorTiling& tiling);
/// The layout: the named call, or the element order and the tiling, with
/// `interleaved` for interleaved memory.
[[nodiscard]] std::string layout(const layout::Layout& layout);
/// A format in one line: precision and layout, `F16 row_sharded(8)`.
[[nodiscard]] std::string format(const layout::TensorFormat& format);
/// The whole type in one line: shape, precision and layout.
[[nodiscard]] std::string type(const layout::TensorType& type);
/// A plan in one line: its kernel or, for a product, orientation, precisions,
/// grid, blocks and staging.
[[nodiscard]] std::string plan(const operators::OperatorPlan& plan);
/// A conversion step: `redistribute`, `pack`, `cast F16→F32`, `cast F16→F8F143 + pack`, `alias`.
[[nodiscard]] std::string transform(const vexa_codegen::mid::optimistic::Transform& transform);
/// An assumption in words: `no kernel: F16 Amp(Left) -> F16 RowMajor`,
/// `no equivalence rule`, `conversion eligibility`, `no cost model`.
[[nodiscard]] std::string assumption(const vexa_codegen::mid::optimistic::Assumption& assumption);

}  // namespace notation

}  // namespace vexa_codegen::present
