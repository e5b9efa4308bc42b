/*
 * Estimates cycle counts for tile-level primitive kernels. Geometry presents either a whole tensor
 * or a set of shards through one interface: layout, rank, per-axis sizes, element count, width and
 * rows. kernel_cycles builds a StepShape once from the operands and that output geometry, then
 * dispatches on the kernel variant to a per-kernel formula. Most figures use saturating
 * arithmetic, and `saturated` is also returned when a formula lacks what it needs, such as the
 * output precision or the expected operands. Casts share cast_cycles with a run length chosen from
 * the output order by cast_group, and relayouts into non-row-major orders reuse
 * pack_geometry_cycles.
 */
#include "vexa_codegen/estimate/primitive.hpp"

#include <algorithm>

#include "vexa_codegen/kernel/cost.hpp"
#include "vexa_codegen/mid/operators.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/invariant.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_codegen::estimate::primitive {

using support::ceil_div;
using support::sat_add;
using support::sat_mul;
using support::saturated;
using vexa_codegen::mid::layout::AmpOrder;
using vexa_codegen::mid::layout::Precision;
using vexa_codegen::mid::layout::TensorType;
using vexa_codegen::mid::operators::TileKernelSpec;

namespace {

using support::Overloaded;

// Saturating product of every dimension of the shape; a rank-0 shape gives 1 and any zero
// dimension gives 0.
std::uint64_t shape_elements(const graph::TensorShape& shape) noexcept {
  std::uint64_t product = 1;
  for (const std::uint32_t extent : shape.dimensions) {
    product = sat_mul(product, extent);
  }
  return product;
}

}  // namespace

// --- Geometry ---------------------------------------------------------------

const vexa_codegen::mid::layout::Layout& Geometry::layout() const noexcept {
  // Returns a reference into the shards' layout or the whole tensor's format, so it stays valid
  // only while that object lives.
  return std::visit(
      Overloaded{
          [](const Shards& shards) -> const vexa_codegen::mid::layout::Layout& { return *shards.layout; },
          [](const Whole& whole) -> const vexa_codegen::mid::layout::Layout& { return whole.tensor->format.layout; }},
      value);
}

// Only a whole tensor carries a precision; shards yield nothing, which makes every
// precision-dependent kernel price as `saturated`.
std::optional<Precision> Geometry::precision() const {
  if (const auto* whole = std::get_if<Whole>(&value)) {
    return whole->tensor->format.precision;
  }
  return std::nullopt;
}

std::size_t Geometry::rank() const noexcept {
  return std::visit(Overloaded{[](const Shards& shards) { return shards.extents.size(); },
                               [](const Whole& whole) { return whole.tensor->shape.rank(); }},
                    value);
}

// An out-of-range index stops at invariant_failed instead of reading past the extents; shards
// report each extent's allocated size, so allocated padding is counted.
std::uint32_t Geometry::dimension(std::size_t index) const noexcept {
  if (index >= rank()) {
    support::invariant_failed("geometry dimension index out of bounds");
  }
  return std::visit(Overloaded{[index](const Shards& shards) { return shards.extents[index].allocated_size(); },
                               [index](const Whole& whole) { return whole.tensor->shape.dimensions[index]; }},
                    value);
}

// Counts from the last axis: k = 0 is the last, k = 1 the second-last. For dimensions [2, 5, 7], k
// = 1 gives dimension(1) = 5; nothing when the rank is at most k.
std::optional<std::uint32_t> Geometry::trailing_dimension(std::size_t k) const noexcept {
  const std::size_t n = rank();
  if (n <= k) {
    return std::nullopt;
  }
  return dimension(n - 1 - k);
}

// Saturating product over all axes; rank 0 gives 1.
std::uint64_t Geometry::elements() const noexcept {
  std::uint64_t product = 1;
  for (std::size_t i = 0; i < rank(); ++i) {
    product = sat_mul(product, dimension(i));
  }
  return product;
}

// A rank-0 geometry has width 0.
std::uint64_t Geometry::width() const noexcept { return trailing_dimension(0).value_or(0); }

// Product of every axis but the last: [2, 5, 7] gives 10, and rank 0 or 1 gives 1.
std::uint64_t Geometry::rows() const noexcept {
  std::uint64_t product = 1;
  for (std::size_t i = 0; i + 1 < rank(); ++i) {
    product = sat_mul(product, dimension(i));
  }
  return product;
}

// --- Casts --------------------------------------------------------------------

std::uint64_t cast_cycles(const Precision& from, const Precision& to, std::uint64_t elements,
                          std::uint64_t group) noexcept {
  // 48 cycles per 12-element block plus 330 fixed: 100 elements take 9 blocks, so 432 + 330 = 762.
  if (from.is_f32() && to.is_f16()) {
    return sat_add(sat_mul(48, ceil_div(elements, 12)), 330);
  }
  if (from.is_f16() && to.is_f8f143()) {
    // Group 0 means no grouping: 48-element blocks at 24 cycles each plus 330.
    if (group == 0) {
      return sat_add(sat_mul(24, ceil_div(elements, 48)), 330);
    }
    // The kernel converts one group of 32-element vectors per pass and runs six
    // passes side by side when groups are short and plentiful.
    const std::uint64_t passes = ceil_div(elements, sat_mul(32, group));
    // Long groups or fewer than six passes price each pass alone. For 1024 elements in groups of
    // 8: passes = ceil(1024 / 256) = 4, each 72 * ceil(8 / 6) + 120 = 264, so 1056 + 330 = 1386.
    if (group > 32 || passes < 6) {
      return sat_add(sat_mul(passes, sat_add(sat_mul(72, ceil_div(group, 6)), 120)), 330);
    }
    // Here group is at most 32, so 72 * group + 120 stays small; six passes share one round.
    return sat_add(sat_mul(ceil_div(passes, 6), 72 * group + 120), 330);
  }
  // Fallback: bytes read plus bytes written, 8 bytes per cycle, plus 11; with 2-byte source and
  // 4-byte target elements, 100 elements cost ceil(600 / 8) + 11 = 86.
  const std::uint64_t bytes_per_element = from.element_bytes() + to.element_bytes();
  return ceil_div(sat_mul(elements, bytes_per_element), 8) + 11;
}

// --- Kernel steps -------------------------------------------------------------

namespace {

// What every kernel formula reads: the output's element count E, width W and
// rows R, and the same figures of operand 0 (R0 = E0 / W0, both 0 when W0 is).
struct StepShape {
  std::span<const TensorType> operands;
  // Held by reference, so a StepShape must not outlive the Geometry it was built from;
  // kernel_cycles keeps it local.
  const Geometry& output;
  std::uint64_t elements;
  std::uint64_t width;
  std::uint64_t rows;
  // The operand figures stay 0 when there are no operands; formulas that read them check
  // has_operand first.
  std::uint64_t operand_elements = 0;
  std::uint64_t operand_width = 0;
  std::uint64_t operand_rows = 0;

  StepShape(std::span<const TensorType> operands_, const Geometry& output_)
      : operands(operands_),
        output(output_),
        elements(output_.elements()),
        width(output_.width()),
        rows(output_.rows()) {
    if (!operands.empty()) {
      const auto& dimensions = operands.front().shape.dimensions;
      // Operand figures come from the tensor shape, while the output figures come from Geometry
      // and so count allocated sizes for shards.
      operand_elements = shape_elements(operands.front().shape);
      operand_width = dimensions.empty() ? 0 : dimensions.back();
      // An operand of shape [4, 3, 64] gives 768 elements, width 64 and rows 12.
      operand_rows = operand_width == 0 ? 0 : operand_elements / operand_width;
    }
  }

  [[nodiscard]] bool has_operand() const noexcept { return !operands.empty(); }
  [[nodiscard]] bool output_is(AmpOrder order) const noexcept { return output.layout().order.is_amp(order); }
};

// The general packed-product loop: `chunks` passes of `inner_chunk`-deep
// blocks, each streaming `rows` rows into `columns` output columns.
std::uint64_t general_packed_gemm(std::uint64_t inner, std::uint64_t columns, std::uint64_t rows,
                                  std::uint64_t column_cycles) noexcept {
  // Per 16-deep chunk of inner: the streamed rows times columns in steps of 4, plus column_cycles
  // per 16-column group, also divided by 4, then 294 fixed. Inner 32, columns 16, rows 8,
  // column_cycles 1063: 32 + 266 = 298 per chunk, 2 chunks, 890 in all.
  const std::uint64_t streamed = sat_mul(rows, columns);
  const std::uint64_t per_chunk = ceil_div(streamed, 4) + ceil_div(ceil_div(columns, 16) * column_cycles, 4);
  return sat_add(sat_mul(ceil_div(inner, 16), per_chunk), 294);
}

std::uint64_t packed_gemm_cycles(const TileKernelSpec::PackedGemm& kernel, const StepShape& step) {
  const auto& order = step.output.layout().order;
  const auto* block_major = order.as_block_major();
  // The output's column axis: the last one, or the second-last for the orders
  // in which a product with swapped operands writes its (transposed) result.
  const bool swapped_output = (block_major != nullptr && !block_major->is_transposed()) ||
                              order.is_amp(AmpOrder::TransposedLeft) || order.is_amp(AmpOrder::TransposedOutput);
  const std::size_t rank = step.output.rank();
  const std::size_t skipped = swapped_output ? 2 : 1;
  // Rows multiply every axis but the column axis; [2, 64, 16] with a swapped output skips index 1
  // and gives 32. The `rank < skipped` test keeps rank - skipped from wrapping when a rank-1
  // output is swapped, in which case no axis is skipped.
  std::uint64_t rows = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (rank < skipped || i != rank - skipped) {
      rows = sat_mul(rows, step.output.dimension(i));
    }
  }
  // An f8f143 multiply counts half the inner chunk, rounded up: 33 becomes 17.
  const std::uint64_t inner = kernel.multiply.is_f8f143() ? ceil_div(kernel.inner_chunk, 2) : kernel.inner_chunk;
  const std::uint64_t columns = kernel.output_column_block;
  // Only operand 1's memory class is checked, and only when a second operand exists.
  const bool interleaved = step.operands.size() > 1 && step.operands[1].format.layout.memory_class ==
                                                           vexa_codegen::mid::layout::MemoryClass::Vexa21Interleaved;
  // The order of tests matters: f32 first, at four times the rows, then f16 with an output group,
  // then the interleaved case, and the general loop with 1063 per column group last.
  if (kernel.multiply.is_f32()) {
    return general_packed_gemm(inner, columns, sat_mul(4, rows), 2126);
  }
  if (kernel.multiply.is_f16() && order.has_gemm_output_group()) {
    return kernel::cost::f16_packed_gemm_cycles(rows, inner, columns, interleaved);
  }
  if (interleaved) {
    // Inner 32, columns 32 and rows 10 give 4 blocks of 4 * 10 + 160 = 200, so 800 + 294 = 1094.
    const std::uint64_t blocks = sat_mul(ceil_div(inner, 16), ceil_div(columns, 16));
    return sat_add(sat_mul(blocks, sat_add(sat_mul(4, rows), 160)), 294);
  }
  return general_packed_gemm(inner, columns, rows, 1063);
}

std::uint64_t add_cycles(const StepShape& step, const Precision& output) {
  const std::uint64_t e = step.elements;
  // Non-f16 outputs: 3 cycles per element plus 11.
  if (!output.is_f16()) {
    return sat_add(sat_mul(3, e), 11);
  }
  // A missing operand counts as the whole output, so a sum without operands and with a multiple of
  // 4 elements takes the vectorised path with one repeat.
  const auto operand_elements = [&](std::size_t i) {
    return i < step.operands.size() ? shape_elements(step.operands[i].shape) : e;
  };
  const std::uint64_t a0 = operand_elements(0);
  const std::uint64_t a1 = operand_elements(1);
  const std::uint64_t m = std::min(a0, a1);
  // A broadcast add vectorises when one operand is the whole output and the
  // other repeats a whole number of times in it, all in 4-element vectors.
  if ((a0 == e || a1 == e) && m != 0 && e % m == 0 && e % 4 == 0 && a0 % 4 == 0 && a1 % 4 == 0) {
    // Output 96 with operands 96 and 24: m = 24, repeats = 4, pass = 4 * 24 + 492 = 588, plus 234
    // * 3 = 702, so 1290; repeats is at least 1 here since m divides e.
    const std::uint64_t repeats = e / m;
    const std::uint64_t pass = sat_add(sat_mul(repeats, sat_mul(24, ceil_div(m, 24))), 492);
    return sat_add(pass, sat_mul(234, repeats >= 1 ? repeats - 1 : 0));
  }
  // Otherwise 12-element blocks at 54 cycles each plus 450.
  return sat_add(sat_mul(54, ceil_div(e, 12)), 450);
}

std::uint64_t moments_cycles(const StepShape& step, bool with_add) {
  if (!step.has_operand()) {
    return saturated;
  }
  // Rows of at least 96 in multiples of 8 use 24- and 48-element blocks (96 gives 144 + 36 = 180
  // per row); others use 12-element blocks at 48 (64 gives 288).
  const std::uint64_t length = step.operand_width;
  const std::uint64_t per_row = (length >= 96 && length % 8 == 0)
                                    ? 36 * ceil_div(length, 24) + 18 * ceil_div(length, 48)
                                    : 48 * ceil_div(length, 12);
  const std::uint64_t moments = sat_add(sat_mul(step.operand_rows, per_row + 1080), 126);
  if (!with_add) {
    return moments;
  }
  // Plain arithmetic: this term is defined to wrap rather than saturate.
  return moments + 4 * step.operand_rows * (6 * ceil_div(length, 48) + 27);
}

std::uint64_t attention_cycles(std::span<const TensorType> operands) {
  // Needs exactly three operands of equal rank, at least 2; anything else is `saturated`.
  if (operands.size() != 3) {
    return saturated;
  }
  const std::size_t rank = operands[0].shape.rank();
  if (rank < 2 || operands[1].shape.rank() != rank || operands[2].shape.rank() != rank) {
    return saturated;
  }
  // Queries multiply operand 0's leading axes, keys are operand 1's second-last axis, and the two
  // last axes of operands 0 and 2 are summed in 64 bits.
  std::uint64_t queries = 1;
  for (std::size_t i = 0; i + 1 < rank; ++i) {
    queries = sat_mul(queries, operands[0].shape.dimensions[i]);
  }
  const std::uint64_t keys = operands[1].shape.dimensions[rank - 2];
  const std::uint64_t widths = std::uint64_t{operands[0].shape.dimensions.back()} + operands[2].shape.dimensions.back();
  const std::uint64_t products = sat_mul(sat_mul(queries, keys), widths);
  // Saturates before multiplying by 4, which would pass 2^64 from 2^62 up. Queries 64, keys 128,
  // widths 64 + 64 give 1,048,576 products, work 4,194,304, and ceil(work / 6) + 11 = 699,062.
  const std::uint64_t work = products >= (std::uint64_t{1} << 62) ? saturated : 4 * products;
  return ceil_div(work, 6) + 11;
}

std::uint64_t attention_output_cycles(const TileKernelSpec::AttentionOutput& kernel, const StepShape& step) {
  // No rows costs nothing, fixed overhead included.
  if (step.rows == 0) {
    return 0;
  }
  const std::uint64_t d = kernel.output_parameter;
  std::uint64_t fixed = 0;
  if (kernel.first_block) {
    fixed = kernel.last_block ? 30 : 27;
  } else {
    fixed = kernel.last_block ? 39 : 34;
  }
  // Output parameter 64 on a block that is first and last: 3 * 4 + 4 * 32 + 30 + 1 = 171 per row;
  // 10 rows round up to 12, giving 2052 + 222 = 2274.
  const std::uint64_t per_row =
      3 * (d / 16) + (kernel.first_block ? 4 : 6) * ceil_div(d, 2) + fixed + (d >= 16 ? 1 : 0);
  return sat_add(sat_mul(sat_mul(6, ceil_div(step.rows, 6)), per_row), 222);
}

// The run length the cast kernel handles at once, by the output's order.
std::uint64_t cast_group(const StepShape& step) {
  const auto& order = step.output.layout().order;
  // Block-major outputs use their column block as the run length.
  if (const auto* block_major = order.as_block_major()) {
    return block_major->column_block();
  }
  const auto amp = order.as_amp();
  if (!amp) {
    return 0;
  }
  switch (*amp) {
    case AmpOrder::Left:
      // A single-row left-order output is ungrouped (0) when operand 0 has as many elements as the
      // output, else uses runs of 1; otherwise the run is the row count.
      if (step.rows == 1 && step.has_operand()) {
        return step.operand_elements == step.elements ? 0 : 1;
      }
      return step.rows;
    case AmpOrder::TransposedLeft:
      return step.width;
    case AmpOrder::TransposedRight:
      return 16;
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput:
      return 0;
  }
  return 0;
}

std::uint64_t relayout_cycles(const TileKernelSpec::Relayout& kernel, const StepShape& step) {
  const auto& output = step.output;
  const bool to_row_major = output.layout().order.is_row_major();
  // Transposing the left-transposed order back to rows at rank 2 or more has its own formula for
  // f16; other precisions fall through to the general cases.
  if (kernel.from.order.is_amp(AmpOrder::TransposedLeft) && to_row_major && output.rank() >= 2) {
    const auto precision = output.precision();
    if (!precision) {
      return saturated;
    }
    if (precision->is_f16()) {
      // Transposing the left-operand order back to rows: 12-row groups of
      // column pairs.
      const std::size_t rank = output.rank();
      // For [2, 24, 10]: outer 2, row groups ceil(24 / 12) = 2, per group 90 * 5 + 100 = 550, so
      // 2200 + 300 = 2500.
      std::uint64_t outer = 1;
      for (std::size_t i = 0; i + 2 < rank; ++i) {
        outer = sat_mul(outer, output.dimension(i));
      }
      const std::uint64_t row_groups = ceil_div(output.dimension(rank - 2), 12);
      const std::uint64_t per_group = sat_add(sat_mul(90, ceil_div(output.dimension(rank - 1), 2)), 100);
      return sat_add(sat_mul(sat_mul(outer, row_groups), per_group), 300);
    }
  }
  // Any non-row-major target is priced as packing the output geometry; a row-major target costs 10
  // per element plus 11.
  if (!to_row_major) {
    return pack_geometry_cycles(output, step.elements);
  }
  return sat_add(sat_mul(10, step.elements), 11);
}

}  // namespace

std::uint64_t kernel_cycles(const TileKernelSpec& kernel, std::span<const TensorType> operands,
                            const Geometry& output) {
  const StepShape step(operands, output);
  const auto precision = output.precision();
  // Read once here for the fp8 elementwise kernels of both Gelu and LayerNorm.
  const bool amp_left = step.output_is(AmpOrder::Left);
  // Kernels whose figure depends on the result's precision have none when the
  // geometry does not carry it.
  const auto by_precision = [&](auto&& formula) -> std::uint64_t {
    return precision ? formula(*precision) : saturated;
  };
  return std::visit(
      Overloaded{
          [&](const TileKernelSpec::FillZero& fill) { return ceil_div(fill.second, 48) + 11; },
          [&](const TileKernelSpec::PackedGemm& gemm) { return packed_gemm_cycles(gemm, step); },
          [&](const TileKernelSpec::Gelu&) {
            return by_precision([&](const Precision& p) -> std::uint64_t {
              // fp8 needs operand 0's rows and width, so without operands it is `saturated`.
              if (p.is_f8f143()) {
                return step.has_operand()
                           ? kernel::cost::fp8_elementwise_cycles(true, step.operand_rows, step.operand_width, amp_left)
                           : saturated;
              }
              if (p.is_f16()) {
                return kernel::cost::f16_gelu_cycles(step.elements);
              }
              return sat_add(sat_mul(10, step.elements), 11);
            });
          },
          [&](const TileKernelSpec::BiasGelu&) {
            // Per-row cost is the f16 gelu figure for one row less 290, floored at 40 when that
            // figure is below 330; this kernel does not need the output precision.
            const std::uint64_t row_length = step.rows == 0 ? 0 : step.elements / step.rows;
            const std::uint64_t gelu = kernel::cost::f16_gelu_cycles(row_length);
            const std::uint64_t per_row = gelu < 330 ? 40 : gelu - 290;
            return sat_add(sat_add(sat_mul(step.rows, per_row), sat_mul(2, step.elements)), 330);
          },
          [&](const TileKernelSpec::AddLayerNorm&) {
            return kernel::cost::f16_layernorm_cycles(step.rows, step.width, true);
          },
          [&](const TileKernelSpec::LayerNorm&) {
            return by_precision([&](const Precision& p) -> std::uint64_t {
              if (p.is_f8f143()) {
                return step.has_operand() ? kernel::cost::fp8_elementwise_cycles(false, step.operand_rows,
                                                                                 step.operand_width, amp_left)
                                          : saturated;
              }
              return kernel::cost::f16_layernorm_cycles(step.rows, step.width, false);
            });
          },
          [&](const TileKernelSpec::LayerNormMoments&) { return moments_cycles(step, false); },
          [&](const TileKernelSpec::AddLayerNormMoments&) { return moments_cycles(step, true); },
          [&](const TileKernelSpec::LayerNormApply& apply) {
            // 54 per partial, 60 per 12-element block of the row and 324 per row, plus 558 fixed.
            const std::uint64_t per_row = 54 * std::uint64_t{apply.partials} + 60 * ceil_div(step.width, 12) + 324;
            return sat_add(sat_mul(step.rows, per_row), 558);
          },
          [&](const TileKernelSpec::ReduceSum& reduce) -> std::uint64_t {
            // With fewer than two partials or an empty output there is nothing to reduce.
            if (reduce.partials < 2 || step.elements == 0) {
              return 0;
            }
            // 100 elements give 6 * 3 = 18 vectors; 3 partials cost 15 per vector, so 270 + 282 =
            // 552.
            const std::uint64_t vectors = sat_mul(6, ceil_div(step.elements, 48));
            return sat_add(sat_mul(2 * std::uint64_t{reduce.partials} + 9, vectors), 282);
          },
          [&](const TileKernelSpec::Add&) {
            return by_precision([&](const Precision& p) { return add_cycles(step, p); });
          },
          [&](const TileKernelSpec::Attention&) { return attention_cycles(operands); },
          [&](const TileKernelSpec::AttentionStatistics& statistics) {
            return kernel::cost::f16_softmax_cycles(step.rows, statistics.length, statistics.block);
          },
          [&](const TileKernelSpec::AttentionOutput& attention) { return attention_output_cycles(attention, step); },
          [&](const TileKernelSpec::Cast& cast) {
            // The run length comes from the output's order, so the same cast prices differently
            // per target layout.
            return cast_cycles(cast.from, cast.to, step.elements, cast_group(step));
          },
          [&](const TileKernelSpec::Relayout& relayout) { return relayout_cycles(relayout, step); },
      },
      kernel.value);
}

}  // namespace vexa_codegen::estimate::primitive
