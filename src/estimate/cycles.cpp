/*
 * Prices casts and layout rearrangements for the Vexa21 target, and turns any cost model's lowered
 * program into its cycle and memory figures. A cast is priced from the element count of the
 * largest shard, the widest last-axis shard and a group taken from the source element order; all
 * three go to primitive::cast_cycles. A rearrangement is priced from measured conversion traffic.
 * Its exchange term comes from the largest endpoint transfer, raised by the grid fragment count
 * when order is preserved, and a local copy term from bytes and pieces is added to it.
 * cast_format_cycles reuses cast_cycles after giving the source the target's layout.
 */
#include "vexa_codegen/estimate/cycles.hpp"

#include <algorithm>

#include "vexa_codegen/estimate/movement.hpp"
#include "vexa_codegen/estimate/primitive.hpp"
#include "vexa_codegen/estimate/tensor.hpp"
#include "vexa_codegen/estimate/traffic.hpp"
#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::estimate::cycles {

namespace layout = vexa_codegen::mid::layout;
namespace operators = vexa_codegen::mid::operators;
namespace {

using layout::AmpOrder;
using layout::ElementOrder;
using support::ceil_div;
using support::sat_add;
using support::sat_mul;

// The largest allocated shard size of the last axis of `type`'s resolution, or
// `fallback` when the layout does not resolve, resolves flattened or has no axes.
std::uint64_t last_axis_width(const layout::TensorType& type, std::uint64_t fallback) {
  // Resolution can fail, so the caller supplies the width to use instead.
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved || resolved->flattened || resolved->axes.empty()) {
    return fallback;
  }
  return resolved->axes.back().maximum_extent();
}

// The cast group that a source laid out in `order` implies, for E elements per
// shard and a last-axis shard width W.
std::uint64_t cast_group(const ElementOrder& order, std::uint64_t elements, std::uint64_t width) {
  // Row-major sources need no group and report 0.
  if (order.is_row_major()) {
    return 0;
  }
  // Any order that is neither row-major nor block-major is taken to be an AMP order, and as_amp()
  // is dereferenced on that assumption.
  if (const auto* block = order.as_block_major()) {
    return block->column_block();
  }
  // The width is clamped to 1 so that the Left case never divides by zero.
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  switch (*order.as_amp()) {
    case AmpOrder::Left: {
      // Example: 512 elements of width 32 give 16 rows. A single row of width 64 gives 0 because
      // 64 % 32 == 0, while a single row of width 48 gives 1.
      const std::uint64_t rows = elements / w;
      return rows == 1 && w % 32 == 0 ? 0 : rows;
    }
    case AmpOrder::TransposedLeft:
      return w;
    case AmpOrder::TransposedRight:
      return 16;
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput:
      return 0;
  }
  return 0;
}

// The largest `bytes` over every send and receive entry.
std::uint64_t largest_endpoint_bytes(const traffic::ExchangeEndpointTraffic& endpoints) {
  // The result is 0 when both lists are empty, and rearrangement_cost reads that as no exchange at
  // all.
  std::uint64_t largest = 0;
  for (const auto& entry : endpoints.sends) {
    largest = std::max(largest, entry.bytes);
  }
  for (const auto& entry : endpoints.receives) {
    largest = std::max(largest, entry.bytes);
  }
  return largest;
}

}  // namespace

std::string dump(const RearrangementCost& cost) {
  return support::RecordDump("RearrangementCost").field("cycles", cost.cycles).field("exchange", cost.exchange).str();
}

std::optional<ProgramFigures> CostModel::figures(const operators::OperatorPlan& plan,
                                                 const std::vector<layout::TensorType>& inputs,
                                                 const layout::TensorType& output) const {
  // Only the cycles and memory of the lowered program are kept. A plan the model cannot lower
  // yields nothing.
  const auto program = implementation(plan, inputs, output);
  if (!program) {
    return std::nullopt;
  }
  return ProgramFigures{program->cycles, program->memory};
}

std::uint64_t CostModel::cast_format_cycles(const layout::TensorType& source,
                                            const layout::TensorFormat& target) const {
  // The source precision is kept but the target layout is swapped in, so the cast is priced on
  // data already in its final arrangement.
  const layout::TensorType laid_out{source.shape, layout::TensorFormat{source.format.precision, target.layout}};
  return cast_cycles(laid_out, target.precision);
}

std::uint64_t vexa21_cast_cycles(const layout::TensorType& source, const layout::Precision& to) {
  // Elements per shard is the largest shard's byte count divided by the element size, rounded up.
  // For example, 1000 bytes of 4-byte elements give 250 and 1001 bytes give 251.
  const std::uint64_t elements = ceil_div(tensor::maximum_shard_bytes(source), source.format.precision.element_bytes());
  // When there is no usable last axis, the whole element count serves as the width.
  const std::uint64_t width = last_axis_width(source, elements);
  const std::uint64_t group = cast_group(source.format.layout.order, elements, width);
  return primitive::cast_cycles(source.format.precision, to, elements, group);
}

std::uint64_t Vexa21CostModel::cast_cycles(const layout::TensorType& source, const layout::Precision& to) const {
  return vexa21_cast_cycles(source, to);
}

RearrangementCost Vexa21CostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                      const layout::Precision& precision,
                                                      operators::ConversionStrategy strategy,
                                                      const layout::Layout& from, const layout::Layout& to) const {
  using operators::ConversionStrategy;
  // An order-only change between two non-row-major orders is priced as free.
  if (strategy == ConversionStrategy::ChangeOrder && !from.order.is_row_major() && !to.order.is_row_major()) {
    return RearrangementCost::none();
  }
  // When sides_ is set it is passed on to the traffic measurement; otherwise the overload without
  // it is used.
  const auto measured = sides_ != nullptr ? traffic::conversion_traffic(shape, precision, from, to, *sides_)
                                          : traffic::conversion_traffic(shape, precision, from, to);
  // Traffic that cannot be measured is priced as no cost rather than failing.
  if (!measured) {
    return RearrangementCost::none();
  }

  const std::uint64_t largest = largest_endpoint_bytes(measured->endpoints);
  // Example: a largest endpoint of 4000 bytes gives 1000 + 600 = 1600 exchange cycles.
  std::uint64_t exchange = largest == 0 ? 0 : sat_add(ceil_div(largest, 4), 600);
  if (strategy == ConversionStrategy::PreserveOrder && largest != 0) {
    const layout::TensorType source{shape, layout::TensorFormat{precision, from}};
    const layout::TensorType target{shape, layout::TensorFormat{precision, to}};
    // Example: 4000 bytes over 20 fragments gives max(1000, 3200) + 600 = 3800. Without a fragment
    // count the value from the previous step stands.
    if (const auto fragments = movement::grid_fragments(source, target)) {
      exchange = sat_add(std::max(ceil_div(largest, 4), sat_mul(std::max<std::uint64_t>(*fragments, 1), 160)), 600);
    }
  }

  std::uint64_t local_bytes = 0;
  std::uint64_t pieces = 0;
  if (strategy == ConversionStrategy::PreserveOrder) {
    local_bytes = measured->largest_local_bytes;
    pieces = measured->largest_local_pieces;
  } else {
    // Strategies that do not preserve order are charged twice the largest region's bytes.
    local_bytes = sat_mul(measured->largest_region_bytes, 2);
    pieces = measured->largest_region_pieces;
  }
  // Example: PreserveOrder with 1600 local bytes in 3 pieces and an exchange of 1600 gives 200 +
  // 864 + 1600 = 2664. The exchange is returned on its own and is also part of the cycles.
  const std::uint64_t cycles = sat_add(sat_add(ceil_div(local_bytes, 8), sat_mul(288, pieces)), exchange);
  return {cycles, exchange};
}

}  // namespace vexa_codegen::estimate::cycles
