/*
 * Estimates the cycles and per-tile memory peaks of a lowered mid-level program. analyze flattens
 * nested regions into a list of steps with iteration multiplicities, merges values that share
 * storage into union-find classes, and sizes each class's buffer. It then marks each buffer live
 * from its first use to its last on a time line. Each step is priced by operation_cost, which
 * dispatches to compute, reduce or movement pricing on the step's local output tensor. Cycles are
 * scaled by multiplicity, while scratch and exchange rows feed the memory peaks. A step without a
 * cost, a region missing inputs with nothing carried, or a buffer size past 64 bits makes the
 * whole analysis return nothing.
 */
#include "vexa_codegen/estimate/mid.hpp"

#include <algorithm>
#include <limits>
#include <source_location>

#include "vexa_codegen/estimate/cycles.hpp"
#include "vexa_codegen/estimate/live_bytes.hpp"
#include "vexa_codegen/estimate/movement.hpp"
#include "vexa_codegen/estimate/primitive.hpp"
#include "vexa_codegen/estimate/tensor.hpp"
#include "vexa_codegen/mid/resolved.hpp"
#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::estimate::mid {

namespace layout = vexa_codegen::mid::layout;
namespace {

namespace program = vexa_codegen::mid;
namespace operators = vexa_codegen::mid::operators;
namespace prim = vexa_codegen::mid::primitive;
using layout::AmpOrder;
using layout::ElementOrder;
using layout::TensorType;
using program::MidOperation;
using program::MidOperationKind;
using program::MidValue;
using program::MidValueId;
using support::ceil_div;
using support::sat_add;
using support::sat_mul;
using vexa_codegen::mid::CycleEstimate;

// Stops the process at the caller's check: an index the lowering guarantees is not in range.
[[noreturn]] void index_out_of_bounds(std::source_location location = std::source_location::current()) {
  // The caller's location is passed on, so the report names the failing check.
  support::invariant_failed("index out of bounds", location);
}

const MidValue& value_at(const std::vector<MidValue>& values, MidValueId id,
                         std::source_location location = std::source_location::current()) {
  // As with index_out_of_bounds, a bad id is reported at the caller's location.
  return support::checked_at(values, id, location);
}

// ---- pricing one step --------------------------------------------------------

// The local operand types of a `Compute` step: each input's local tensor with
// its window applied, for the pairs of inputs and windows up to the shorter list.
std::optional<std::vector<TensorType>> windowed_operands(const MidOperation& operation,
                                                         const prim::Primitive::Compute& compute,
                                                         const std::vector<MidValue>& values) {
  // Inputs or windows beyond the shorter list are ignored.
  const std::size_t count = std::min(operation.inputs.size(), compute.windows.size());
  std::vector<TensorType> operands;
  operands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // If any input has no local tensor, the whole step cannot be priced.
    auto local = local_tensor(value_at(values, operation.inputs[i]).tensor);
    if (!local) {
      return std::nullopt;
    }
    auto& extents = local->shape.dimensions;
    for (const auto& entry : compute.windows[i].entries) {
      // An inverted window gives no cost rather than a wrapped-around length.
      if (entry.end < entry.start) {
        return std::nullopt;
      }
      if (entry.axis >= extents.size()) {
        index_out_of_bounds();
      }
      // A window only narrows an extent. For example, a window 10..74 leaves 48 of a local extent
      // of 48, and 64 of a local extent of 128.
      extents[entry.axis] = std::min(entry.end - entry.start, extents[entry.axis]);
    }
    operands.push_back(std::move(*local));
  }
  return operands;
}

std::optional<OperationCost> compute_cost(const MidOperation& operation, const prim::Primitive::Compute& compute,
                                          const std::vector<MidValue>& values, TensorType out) {
  auto operands = windowed_operands(operation, compute, values);
  if (!operands) {
    return std::nullopt;
  }
  operators::TileKernelSpec kernel = compute.kernel;
  std::uint64_t invocations = 1;
  // Only steps with contraction axes can be chunked; the others are priced as one kernel
  // invocation on their windowed operands.
  if (compute.axes) {
    if (operands->size() < 2) {
      return std::nullopt;
    }
    auto& left = (*operands)[0].shape.dimensions;
    auto& right = (*operands)[1].shape.dimensions;
    auto& columns = out.shape.dimensions;
    // Each axis spec is resolved against its operand's rank; any failure gives no cost.
    const auto left_axis = compute.axes->left_contraction.resolve(left.size());
    const auto right_axis = compute.axes->right_contraction.resolve(right.size());
    const auto column_axis = compute.axes->output_columns.resolve(columns.size());
    if (!left_axis || !right_axis || !column_axis) {
      return std::nullopt;
    }
    auto* gemm = std::get_if<operators::TileKernelSpec::PackedGemm>(&kernel.value);
    if (gemm != nullptr && gemm->inner_chunk != 0 && gemm->output_column_block != 0) {
      // A product longer or wider than one kernel invocation runs in chunks.
      const std::uint32_t inner_block = gemm->inner_chunk;
      std::uint32_t column_block = gemm->output_column_block;
      if (const auto group = out.format.layout.order.gemm_output_group()) {
        // The column block is further capped by the output order's GEMM group when the order has
        // one.
        column_block = std::min<std::uint32_t>(column_block, *group);
      }
      const std::uint32_t inner = left[*left_axis];
      const std::uint32_t width = columns[*column_axis];
      const std::uint32_t inner_chunk = std::min(inner, inner_block);
      const std::uint32_t column_chunk = std::min(width, column_block);
      left[*left_axis] = inner_chunk;
      right[*right_axis] = inner_chunk;
      columns[*column_axis] = column_chunk;
      gemm->inner_chunk = inner_chunk;
      gemm->output_column_block = column_chunk;
      // Example: inner extent 300 with inner_chunk 128 and width 100 with column block 64. The
      // kernel is priced on a 128-by-64 chunk and invocations = 3 × 2 = 6. When an extent is below
      // its block, the chunk shrinks to the extent and the count is 1.
      invocations = sat_mul(ceil_div(inner, inner_block), ceil_div(width, column_block));
    }
  }
  // The kernel is priced once on one chunk's shapes and then multiplied by the invocation count.
  const std::uint64_t cycles =
      sat_mul(primitive::kernel_cycles(kernel, *operands, primitive::Geometry::whole(out)), invocations);
  // Compute steps charge no scratch and no exchange rows.
  return OperationCost{CycleEstimate{cycles, 0}, 0, 0, 0};
}

// Complete stages all partials at once, Streamed one at a time, and Batched its count capped at
// the number of partials. For example, 10 partials batched by 4 give 4, and batched by 16 give 10.
std::uint64_t staging_batch(const operators::ReductionStaging& staging, std::uint64_t partials) {
  const std::uint64_t all = std::max<std::uint64_t>(1, partials);
  if (std::holds_alternative<operators::ReductionStaging::Complete>(staging.value)) {
    return all;
  }
  if (std::holds_alternative<operators::ReductionStaging::Streamed>(staging.value)) {
    return 1;
  }
  // A batch of zero is never built; it is read as one at a time.
  const std::uint64_t count = std::get<operators::ReductionStaging::Batched>(staging.value).count;
  return std::min(all, std::max<std::uint64_t>(count, 1));
}

OperationCost reduce_cost(const MidOperation& operation, const prim::Primitive::Reduce& reduce,
                          const std::vector<MidValue>& values, const TensorType& output) {
  if (operation.inputs.empty()) {
    index_out_of_bounds();
  }
  const auto& input_shape = value_at(values, operation.inputs[0]).tensor.shape.dimensions;
  if (reduce.axis >= input_shape.size()) {
    index_out_of_bounds();
  }
  const std::uint64_t shard_bytes = tensor::maximum_shard_bytes(output);
  const std::uint64_t extent = input_shape[reduce.axis];
  // An axis of extent n has n - 1 partial results to fold; an extent of 0 or 1 leaves none.
  const std::uint64_t partials = extent > 0 ? extent - 1 : 0;
  const std::uint64_t batch = staging_batch(reduce.staging, partials);
  // Example: extent 11 gives 10 partials. A batch of 4 gives 3 rounds, 2 full batches and a rest
  // of 2.
  const std::uint64_t rounds = ceil_div(partials, batch);
  const std::uint64_t full = partials / batch;
  const std::uint64_t rest = partials % batch;
  const std::uint64_t bytes = sat_mul(partials, shard_bytes);

  OperationCost cost;
  // Exchange is charged only when there is something to move.
  if (rounds > 0 && bytes > 0) {
    // Example: 10 partials of 1024-byte shards are 10240 bytes, so 40 pieces (at least one per
    // round). Conservative cycles are 600 × 3 + max(2560, 6400) = 8200 and rows are 4 × (360 + 3)
    // = 1452.
    const std::uint64_t pieces = std::max(ceil_div(bytes, 256), rounds);
    cost.cycles.conservative = sat_add(sat_mul(600, rounds), std::max(ceil_div(bytes, 4), sat_mul(160, pieces)));
    cost.exchange_rows = sat_mul(4, sat_add(sat_mul(9, pieces), rounds));
  }
  const std::uint64_t elements = ceil_div(shard_bytes, output.format.precision.element_bytes());
  // Example: 100 elements give ceil(100 / 48) = 3, so the width is 18.
  const std::uint64_t width = sat_mul(6, ceil_div(elements, 48));
  // The optimistic figure starts from the exchange term and then adds the local combining cost of
  // every round.
  cost.cycles.optimistic = cost.cycles.conservative;
  if (elements > 0) {
    const auto round_cost = [width](std::uint64_t batched) {
      // Example: with width 18, a round of 4 costs 18 × (8 + 11) + 282 = 624.
      return sat_add(sat_mul(width, sat_add(sat_mul(2, batched), 11)), 282);
    };
    cost.cycles.optimistic = sat_add(cost.cycles.optimistic, sat_mul(full, round_cost(batch)));
    if (rest > 0) {
      cost.cycles.optimistic = sat_add(cost.cycles.optimistic, round_cost(rest));
    }
  }
  // Scratch holds the batch plus two more shards; a batch of 4 with 1024-byte shards needs 6144
  // bytes. Even with no partials the batch is 1, so three shards are reserved.
  cost.standard_scratch = sat_mul(shard_bytes, sat_add(batch, 2));
  return cost;
}

// Whether the layout is cut by a single flattened tiling.
bool single_flattened_tiling(const layout::Layout& layout) {
  return layout.tiling.axes.size() == 1 && layout.tiling.axes.front().axis.is_flattened();
}

// The size of one exchanged piece when a flattened layout meets another tiling:
// the AMP orders move in row groups, everything else in 256-byte pieces.
std::uint64_t piece_size(const TensorType& source, const TensorType& target) {
  const auto& from = source.format.layout;
  const auto& to = target.format.layout;
  const bool tilings_differ = from.tiling != to.tiling;
  // When the tilings are equal, or neither side is a single flattened tiling, pieces are always
  // 256 bytes.
  if (!tilings_differ || !(single_flattened_tiling(from) || single_flattened_tiling(to))) {
    return 256;
  }
  // Example: a 2-byte precision gives a 32-byte row group.
  const std::uint64_t source_group = 16 * source.format.precision.element_bytes();
  const std::uint64_t target_group = 16 * target.format.precision.element_bytes();
  std::optional<std::uint64_t> from_source;
  // A source in Output order moves in its own row group and a source in Left order in 32 bytes;
  // the target order may then narrow that.
  if (from.order.is_amp(AmpOrder::Output)) {
    from_source = source_group;
  } else if (from.order.is_amp(AmpOrder::Left)) {
    from_source = 32;
  }
  if (from_source) {
    if (to.order.is_amp(AmpOrder::Left)) {
      return std::min<std::uint64_t>(*from_source, 32);
    }
    if (to.order.is_amp(AmpOrder::Output)) {
      return std::min(*from_source, target_group);
    }
    // A target that is neither Left nor Output keeps the source's row group.
    return *from_source;
  }
  if (to.order.is_amp(AmpOrder::Output)) {
    return target_group;
  }
  if (to.order.is_amp(AmpOrder::Left)) {
    return 32;
  }
  return 256;
}

// Orientation classes of the 8- and 16-bit matrix orders: 1 for the row-block
// orientation, 2 for the transposed one, nothing for the other orders.
std::optional<int> orientation_class(const ElementOrder& order) {
  if (const auto* block = order.as_block_major()) {
    // Block-major orders are classed only by whether they are transposed.
    return block->is_transposed() ? 2 : 1;
  }
  if (const auto amp = order.as_amp()) {
    switch (*amp) {
      case AmpOrder::TransposedLeft:
        return 1;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return 2;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

OperationCost movement_cost(const MidOperation& operation, const std::vector<MidValue>& values, const TensorType& out) {
  if (operation.inputs.empty()) {
    index_out_of_bounds();
  }
  const MidValue& source_value = value_at(values, operation.inputs[0]);
  const MidValue& target_value = value_at(values, operation.outputs[0]);
  const TensorType& source = source_value.tensor;
  const TensorType& target = target_value.tensor;
  const std::uint64_t shard_bytes = tensor::maximum_shard_bytes(target);

  const auto* rearrange = [&]() -> const prim::Primitive::Rearrange* {
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    return primitive != nullptr ? primitive->primitive.get_if<prim::Primitive::Rearrange>() : nullptr;
  }();
  const auto* convert = operation.kind.get_if<MidOperationKind::Convert>();
  const bool viewed = rearrange != nullptr && rearrange->mapping.view.has_value();
  // A conversion counts its pieces by the fragments of the two grids, as does a
  // rearrangement that maps every coordinate onto itself.
  const bool whole_grid = convert != nullptr || (rearrange != nullptr && rearrange->mapping.is_identity());

  // LocalReorder conversions are not charged for exchange.
  bool charged = convert == nullptr || convert->strategy != operators::ConversionStrategy::LocalReorder;
  // A move with no view, the same value version and the same distribution is not charged for
  // exchange either.
  if (charged && !viewed && source_value.version == target_value.version &&
      vexa_codegen::mid::resolved::same_distribution(source, target)) {
    charged = false;
  }

  OperationCost cost;
  if (charged) {
    const std::uint64_t source_tiles = std::max<std::uint64_t>(1, source.format.layout.tiling.tile_count);
    // Example: 1024-byte target shards on 8 tiles drawn from 2 source tiles give a spread of 4096.
    // That spread is capped at the source's largest shard and never drops below the target shard.
    const std::uint64_t spread = ceil_div(sat_mul(shard_bytes, target.format.layout.tiling.tile_count), source_tiles);
    const std::uint64_t moved = std::max(shard_bytes, std::min(spread, tensor::maximum_shard_bytes(source)));
    std::optional<std::uint64_t> pieces;
    if (whole_grid) {
      // grid_fragments may give nothing, in which case pieces fall back to piece_size below.
      pieces = movement::grid_fragments(source, target);
    }
    if (!pieces) {
      // Example: 4096 moved bytes in 256-byte pieces give 16 pieces.
      pieces = ceil_div(moved, piece_size(source, target));
    }
    // When nothing is moved, no exchange cycles or rows are charged.
    if (moved > 0) {
      const std::uint64_t count = std::max<std::uint64_t>(*pieces, 1);
      // Example: 4096 bytes in 16 pieces give 600 + max(1024, 2560) = 3160 cycles and 4 × (144 +
      // 1) = 580 rows.
      cost.cycles.conservative = sat_add(600, std::max(ceil_div(moved, 4), sat_mul(160, count)));
      cost.exchange_rows = sat_mul(4, sat_add(sat_mul(9, count), 1));
    }
  }

  const auto& source_precision = source.format.precision;
  const auto& target_precision = target.format.precision;
  if (source_precision != target_precision) {
    // The cast reads the source laid out as the target.
    const TensorType laid_out{source.shape, layout::TensorFormat{source_precision, target.format.layout}};
    // A precision change is priced as a cast on top of the exchange and returns before the copy
    // and repacking terms.
    cost.cycles.optimistic = sat_add(cost.cycles.conservative, cycles::vexa21_cast_cycles(laid_out, target_precision));
    return cost;
  }
  // A move that keeps precision adds a local copy; 4096 shard bytes add 512 + 288.
  cost.cycles.optimistic = sat_add(sat_add(cost.cycles.conservative, ceil_div(shard_bytes, 8)), 288);
  const auto& from_order = source.format.layout.order;
  const auto& to_order = target.format.layout.order;
  // Identical orders need no repacking.
  if (from_order == to_order) {
    return cost;
  }
  // The orientation shortcut is not taken for f32 data.
  if (!source_precision.is_f32()) {
    const auto from_class = orientation_class(from_order);
    if (from_class && from_class == orientation_class(to_order)) {
      return cost;  // the same storage read in the other orientation: no repacking
    }
  }
  // Repacking reserves one target shard of standard scratch.
  cost.standard_scratch = shard_bytes;
  const std::uint64_t elements = ceil_div(shard_bytes, target_precision.element_bytes());
  // A row-major target costs 10 cycles per element; any other order is priced by
  // pack_geometry_cycles on the local output geometry.
  const std::uint64_t repack = to_order.is_row_major()
                                   ? sat_mul(10, elements)
                                   : primitive::pack_geometry_cycles(primitive::Geometry::whole(out), elements);
  cost.cycles.optimistic = sat_add(cost.cycles.optimistic, repack);
  return cost;
}

// ---- the whole program ---------------------------------------------------------

struct FlatStep {
  // The pointer refers into the program's own operation vectors, so the program must outlive the
  // step list.
  const MidOperation* operation;
  // The product of the iterations of all enclosing regions; a top-level step has 1.
  std::uint64_t multiplicity;
};

void flatten(const std::vector<MidOperation>& operations, std::uint64_t multiplicity, std::vector<FlatStep>& steps) {
  for (const auto& operation : operations) {
    // A region's body is appended before the region step itself, and multiplicities compound: a
    // 4-iteration region inside an 8-iteration one gives 32.
    if (const auto* region = operation.kind.get_if<MidOperationKind::Region>()) {
      flatten(region->region.operations, sat_mul(multiplicity, region->iterations), steps);
    }
    steps.push_back({&operation, multiplicity});
  }
}

// Union-find over value identifiers; a class is represented by its smallest member.
class StorageClasses {
 public:
  // Every id starts as its own class.
  explicit StorageClasses(std::size_t count) : parent_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      parent_[i] = static_cast<MidValueId>(i);
    }
  }

  MidValueId find(MidValueId id) const {
    if (id >= parent_.size()) {
      index_out_of_bounds();
    }
    // There is no path compression, so find walks the whole parent chain.
    while (parent_[id] != id) {
      id = parent_[id];
    }
    return id;
  }

  void join(MidValueId a, MidValueId b) {
    const MidValueId left = find(a);
    const MidValueId right = find(b);
    if (left != right) {
      // The larger root is pointed at the smaller, which keeps the smallest id as representative.
      // For example, joining roots 5 and 2 sets 5's parent to 2.
      parent_[std::max(left, right)] = std::min(left, right);
    }
  }

 private:
  std::vector<MidValueId> parent_;
};

const std::vector<MidValueId>* carried_values(const MidOperation& operation) {
  const auto* region = operation.kind.get_if<MidOperationKind::Region>();
  // Only region steps carry values; other kinds give null.
  return region != nullptr ? &region->carried : nullptr;
}

}  // namespace

std::string dump(const OperationCost& cost) {
  return support::RecordDump("OperationCost")
      .field("cycles", cost.cycles)
      .field("standard_scratch", cost.standard_scratch)
      .field("interleaved_scratch", cost.interleaved_scratch)
      .field("exchange_rows", cost.exchange_rows)
      .str();
}

std::optional<TensorType> local_tensor(const TensorType& type) {
  // When the largest local extents cannot be found, there is no local tensor.
  const auto extents = vexa_codegen::mid::resolved::largest_local_extents(type.format.layout, type.shape);
  if (!extents) {
    return std::nullopt;
  }
  // The format is kept; only the shape is replaced by the per-tile extents.
  TensorType local{graph::TensorShape{}, type.format};
  local.shape.dimensions.reserve(extents->size());
  for (const std::uint64_t extent : *extents) {
    if (extent > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;  // a flattened tile's elements past 32 bits
    }
    local.shape.dimensions.push_back(static_cast<std::uint32_t>(extent));
  }
  return local;
}

std::optional<OperationCost> operation_cost(const MidOperation& operation, const std::vector<MidValue>& values) {
  if (operation.kind.is<MidOperationKind::Region>()) {
    // A region step costs nothing itself, because flatten has already placed its body as separate
    // steps.
    return OperationCost{};
  }
  // Operator steps that are not lowered, and steps without outputs, cannot be priced.
  if (operation.kind.is<MidOperationKind::Operator>() || operation.outputs.empty()) {
    return std::nullopt;
  }
  const auto out = local_tensor(value_at(values, operation.outputs[0]).tensor);
  if (!out) {
    return std::nullopt;
  }
  if (const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>()) {
    if (const auto* compute = primitive->primitive.get_if<prim::Primitive::Compute>()) {
      return compute_cost(operation, *compute, values, *out);
    }
    if (const auto* reduce = primitive->primitive.get_if<prim::Primitive::Reduce>()) {
      // Reduce is given the global output tensor, from which it takes the largest shard bytes
      // itself.
      return reduce_cost(operation, *reduce, values, value_at(values, operation.outputs[0]).tensor);
    }
  }
  // Every kind not handled above, including conversions and rearrangements, is priced as a
  // movement.
  return movement_cost(operation, values, *out);
}

namespace {

// The storage of a program's values: in-place writes and region plumbing
// share one buffer, so values fall into classes, each one buffer.
struct Storage {
  const std::vector<MidValue>& values;
  StorageClasses classes;

  // Classes are formed over storage ids, not value ids. A value is first mapped to its storage id
  // and then to that id's representative.
  MidValueId class_of(MidValueId id) const { return classes.find(value_at(values, id).storage); }
  void join(MidValueId a, MidValueId b) { classes.join(value_at(values, a).storage, value_at(values, b).storage); }
};

// The storage classes of `values` over the flattened steps; nothing when a
// region has more inputs than it is given and carries nothing.
std::optional<Storage> shared_storage(const std::vector<MidValue>& values, const std::vector<FlatStep>& steps) {
  Storage storage{values, StorageClasses(values.size())};
  for (const auto& step : steps) {
    const MidOperation& operation = *step.operation;
    if (const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>()) {
      if (const auto* compute = primitive->primitive.get_if<prim::Primitive::Compute>()) {
        // Each alias pair names an output position and an input position that share one buffer.
        for (const auto& [output, input] : compute->aliases) {
          if (output >= operation.outputs.size() || input >= operation.inputs.size()) {
            index_out_of_bounds();
          }
          storage.join(operation.outputs[output], operation.inputs[input]);
        }
      }
    } else if (const auto* region = operation.kind.get_if<MidOperationKind::Region>()) {
      const auto& nested = region->region;
      for (std::size_t k = 0; k < std::min(nested.inputs.size(), operation.inputs.size()); ++k) {
        // A region's nested inputs share storage with the outer inputs given at the same
        // positions, and its outputs with those inputs.
        storage.join(nested.inputs[k], operation.inputs[k]);
      }
      for (std::size_t k = 0; k < std::min(operation.outputs.size(), operation.inputs.size()); ++k) {
        storage.join(operation.outputs[k], operation.inputs[k]);
      }
      // Nested inputs beyond those supplied are bound to the first carried value.
      for (std::size_t k = operation.inputs.size(); k < nested.inputs.size(); ++k) {
        if (region->carried.empty()) {
          return std::nullopt;
        }
        storage.join(nested.inputs[k], region->carried.front());
      }
    }
  }
  return storage;
}

// The size of every storage class's buffer on one tile and its memory class,
// indexed by the class's representative.
struct Buffers {
  std::vector<std::uint64_t> size;
  std::vector<layout::MemoryClass> memory_class;
};

// The buffers of the storage classes: the largest shard of their values, with
// a margin for matrix-product operands, AMP-aligned for matrix-product operands
// and results, times the value's factor; nothing when a size passes 64 bits.
std::optional<Buffers> buffer_sizes(const Storage& storage, const std::vector<FlatStep>& steps,
                                    const std::map<MidValueId, std::uint32_t>& factors) {
  const auto& values = storage.values;
  // Both vectors are indexed by class representative.
  std::vector<bool> amp_aligned(values.size(), false);
  std::vector<std::uint64_t> margin(values.size(), 0);
  for (const auto& step : steps) {
    const auto* primitive = step.operation->kind.get_if<MidOperationKind::Primitive>();
    const auto* compute = primitive != nullptr ? primitive->primitive.get_if<prim::Primitive::Compute>() : nullptr;
    const auto* gemm = compute != nullptr ? compute->kernel.get_if<operators::TileKernelSpec::PackedGemm>() : nullptr;
    if (gemm == nullptr) {
      continue;
    }
    if (!step.operation->inputs.empty()) {
      const MidValueId operand = storage.class_of(step.operation->inputs.front());
      amp_aligned[operand] = true;
      // Only the first operand gets a margin of 8 elements of the multiply precision, for example
      // 16 bytes for 2-byte elements. When several GEMM steps touch a class, the last one sets the
      // margin.
      margin[operand] = 8 * gemm->multiply.element_bytes();
    }
    if (!step.operation->outputs.empty()) {
      amp_aligned[storage.class_of(step.operation->outputs.front())] = true;
    }
  }

  Buffers buffers{std::vector<std::uint64_t>(values.size(), 0),
                  std::vector<layout::MemoryClass>(values.size(), layout::MemoryClass::Vexa21Standard)};
  for (MidValueId id = 0; id < values.size(); ++id) {
    const MidValueId cls = storage.class_of(id);
    const auto& tensor = values[id].tensor;
    std::uint64_t bytes = 0;
    // The class's margin is added to every value in the class.
    if (__builtin_add_overflow(tensor::maximum_shard_bytes(tensor), margin[cls], &bytes)) {
      return std::nullopt;
    }
    const auto value_class = tensor.format.layout.memory_class;
    if (amp_aligned[cls]) {
      // Example: 20000 bytes round up to 32768 under either alignment, while 40000 standard bytes
      // round up to 49152.
      const std::uint64_t alignment = value_class == layout::MemoryClass::Vexa21Standard ? 16384 : 32768;
      const std::uint64_t remainder = bytes % alignment;
      if (remainder != 0 && __builtin_add_overflow(bytes, alignment - remainder, &bytes)) {
        return std::nullopt;
      }
    }
    if (const auto factor = factors.find(id); factor != factors.end()) {
      // Factors are looked up by value id, not by class.
      if (__builtin_mul_overflow(bytes, std::uint64_t{factor->second}, &bytes)) {
        return std::nullopt;
      }
    }
    // A class's buffer is the largest of its values. Its memory class comes from the
    // highest-numbered value in the class, since ids are visited in order.
    buffers.size[cls] = std::max(buffers.size[cls], bytes);
    buffers.memory_class[cls] = value_class;
  }
  return buffers;
}

// The buffers live at each step: a class is live from its first use (program
// inputs from the start) through its last; program outputs to the end.
memory::LiveBytes live_buffers(const program::MidProgram& program, const std::vector<FlatStep>& steps,
                               const Storage& storage, const Buffers& buffers) {
  const std::size_t classes = program.values.size();
  const std::size_t unused = steps.size();
  // steps.size() marks a class that was never touched.
  std::vector<std::size_t> first_use(classes, unused);
  std::vector<std::size_t> last_use(classes, 0);
  const auto touch = [&](MidValueId id, std::size_t step) {
    const MidValueId cls = storage.class_of(id);
    first_use[cls] = std::min(first_use[cls], step);
    last_use[cls] = std::max(last_use[cls], step);
  };
  for (const auto& input : program.inputs) {
    // Program inputs are live from step 0 even when they are first read later.
    first_use[storage.class_of(input.value)] = 0;
  }
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const MidOperation& operation = *steps[index].operation;
    for (const MidValueId id : operation.inputs)
      touch(id, index);
    for (const MidValueId id : operation.outputs)
      touch(id, index);
    if (const auto* carried = carried_values(operation)) {
      for (const MidValueId id : *carried)
        touch(id, index);
    }
  }
  for (const MidValueId id : program.outputs) {
    // Program outputs are held to the end; the range is clamped to the last step below.
    last_use[storage.class_of(id)] = steps.size();
  }
  memory::LiveBytes live;
  live.extend(steps.size());
  for (MidValueId cls = 0; cls < classes; ++cls) {
    // Ids that are not representatives are never touched and so are skipped, as are classes no
    // step uses.
    if (first_use[cls] < steps.size()) {
      const bool interleaved = buffers.memory_class[cls] != layout::MemoryClass::Vexa21Standard;
      // A fresh Counted per class means each class's bytes are added exactly once over its whole
      // range.
      memory::LiveBytes::Counted counted;
      live.live(counted, first_use[cls], std::min(last_use[cls], steps.size() - 1),
                memory::LiveBytes::Bytes{.per_tile = buffers.size[cls], .interleaved = interleaved});
    }
  }
  return live;
}

// Adds every step's cycles, times its multiplicity, to `cycles` and its
// scratch to its point of `live`; the exchanged rows of all steps, or nothing
// when a step has no cost figure.
std::optional<std::uint64_t> add_step_costs(const std::vector<MidValue>& values, const std::vector<FlatStep>& steps,
                                            CycleEstimate& cycles, memory::LiveBytes& live) {
  std::uint64_t exchange = 0;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const auto& [operation, multiplicity] = steps[index];
    const auto cost = operation_cost(*operation, values);
    if (!cost) {
      return std::nullopt;
    }
    // Only cycles are scaled by multiplicity; exchange rows and scratch describe one run of the
    // step.
    cycles += vexa_codegen::mid::times(cost->cycles, multiplicity);
    exchange = sat_add(exchange, cost->exchange_rows);
    // Each step has its own point, so its scratch is set there rather than accumulated.
    live.at(index).step_standard = cost->standard_scratch;
    live.at(index).step_interleaved = cost->interleaved_scratch;
  }
  return exchange;
}

// The peaks over the steps; a step's scratch counts while it runs, and as an
// allocation of its own. The exchange buffer adds to the standard memory.
memory::MemoryPeaks memory_peaks(const memory::LiveBytes& live, std::uint64_t exchange) {
  std::uint64_t peak_standard = 0;
  std::uint64_t peak_interleaved = 0;
  std::uint64_t peak_total = 0;
  std::uint64_t peak_allocation = 0;
  for (const memory::LiveBytes::Point& point : live.points()) {
    const std::uint64_t standard = sat_add(point.step_standard, point.standard);
    const std::uint64_t interleaved = sat_add(point.step_interleaved, point.interleaved);
    peak_standard = std::max(peak_standard, standard);
    peak_interleaved = std::max(peak_interleaved, interleaved);
    peak_total = std::max(peak_total, sat_add(standard, interleaved));
    // The largest single allocation is either the step's own standard scratch or the biggest
    // standard buffer live at that point.
    peak_allocation = std::max(peak_allocation, std::max(point.step_standard, point.largest));
  }
  // The exchange rows are added to the standard and total peaks, but not to the interleaved peak.
  return memory::MemoryPeaks{sat_add(peak_standard, exchange), peak_interleaved, sat_add(peak_total, exchange),
                             exchange, peak_allocation};
}

}  // namespace

std::optional<std::pair<CycleEstimate, memory::MemoryPeaks>> analyze(
    const program::MidProgram& program, const std::map<MidValueId, std::uint32_t>& factors) {
  std::vector<FlatStep> steps;
  flatten(program.operations, 1, steps);
  auto storage = shared_storage(program.values, steps);
  if (!storage) {
    return std::nullopt;
  }
  const auto buffers = buffer_sizes(*storage, steps, factors);
  if (!buffers) {
    return std::nullopt;
  }
  // The time line is built first; add_step_costs then writes each step's scratch into the same
  // points.
  memory::LiveBytes live = live_buffers(program, steps, *storage, *buffers);
  CycleEstimate cycles;
  // An empty program has no steps and no points, so every peak and the exchange come out as zero.
  const auto exchange = add_step_costs(program.values, steps, cycles, live);
  if (!exchange) {
    return std::nullopt;
  }
  return std::pair{cycles, memory_peaks(live, *exchange)};
}

}  // namespace vexa_codegen::estimate::mid
