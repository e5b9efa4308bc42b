/*
 * Maps a position in a stored matrix to its row and column for the block-major and AMP element
 * orders. The vector width comes from the precision. Each mapping checks its geometry first (zero
 * blocks, divisibility, strip size), then the position against rows times columns, then splits the
 * position by division and remainder. Transposed orders reuse the untransposed arithmetic with
 * swapped extents or a swapped result. Failures are StorageError values that dump names.
 */
#include "vexa_codegen/storage.hpp"

#include <limits>

#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::storage {
namespace {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::Precision;

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Coordinates are narrowed to 32 bits; callers reach this only after the range check.
std::expected<MatrixCoordinates, StorageError> at(std::uint64_t row, std::uint64_t column) {
  return MatrixCoordinates{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
}

std::unexpected<StorageError> fail(StorageError error) { return std::unexpected(error); }

// Positions past the stored elements have no coordinates; this also keeps every
// division below away from a zero extent.
bool in_range(std::uint32_t rows, std::uint32_t columns, std::uint32_t position) {
  return position < std::uint64_t{rows} * columns;
}

// The four bits b0 b1 b2 b3 of `index` become b0 + 2 b2 + 4 b3 + 8 b1: the
// column order in which the product unit writes the 16 values of a row group.
std::uint64_t output_column(std::uint64_t index) {
  // For example index 2 (b1) goes to column 8, index 4 (b2) to 2, index 8 (b3) to 4, and 3 to 9;
  // each of 0..15 maps to a distinct column.
  return (index & 1U) | (((index >> 2) & 1U) << 1) | (((index >> 3) & 1U) << 2) | (((index >> 1) & 1U) << 3);
}

// Positions fill chunks of width rows by column_block columns, down a chunk's rows first. A
// block's row groups come before the next column block, and block rows come last.
std::expected<MatrixCoordinates, StorageError> matrix_coordinates(std::uint64_t row_block, std::uint64_t column_block,
                                                                  std::uint64_t width, std::uint32_t rows,
                                                                  std::uint32_t columns, std::uint32_t position) {
  if (row_block == 0 || column_block == 0) {
    return fail(StorageError::ZeroBlock);
  }
  // row_block must split into whole vector-row groups; column_block is not tied to the width.
  if (rows % row_block != 0 || columns % column_block != 0 || row_block % width != 0) {
    return fail(StorageError::UnalignedGeometry);
  }
  // Geometry faults are reported ahead of the range fault. Passing here also means columns is
  // nonzero, so per_block_row is too.
  if (!in_range(rows, columns, position)) {
    return fail(StorageError::PositionOutOfRange);
  }
  const std::uint64_t groups = row_block / width;                         // vector-row groups per block
  const std::uint64_t per_block_row = (columns / column_block) * groups;  // chunks per block row
  // Width 8, row_block 16, column_block 2, 16 by 4: groups 2, per_block_row 4, chunks of 16;
  // position 20 is chunk 1 at offset 4, giving row 8 + 4 = 12, column 0.
  const std::uint64_t chunk = position / (column_block * width);
  const std::uint64_t offset = position % (column_block * width);
  const std::uint64_t in_row = chunk % per_block_row;
  return at(row_block * (chunk / per_block_row) + width * (in_row % groups) + offset % width,
            column_block * (in_row / groups) + offset / width);
}

}  // namespace

// F8F143 gives 32, F16 16, and any other precision 8.
std::uint32_t vector_width(const Precision& precision) noexcept {
  if (precision.is_f8f143()) {
    return 32;
  }
  return precision.is_f16() ? 16 : 8;
}

std::expected<MatrixCoordinates, StorageError> block_major_matrix_coordinates(const BlockMajorOrder& order,
                                                                              const Precision& precision,
                                                                              std::uint32_t rows, std::uint32_t columns,
                                                                              std::uint32_t position) {
  const std::uint64_t width = vector_width(precision);
  if (!order.is_transposed()) {
    return matrix_coordinates(order.row_block(), order.column_block(), width, rows, columns, position);
  }
  // The transposed order lays out the transpose, so block sizes are checked against the swapped
  // extents and the result is swapped back.
  auto transposed = matrix_coordinates(order.row_block(), order.column_block(), width, columns, rows, position);
  if (!transposed) {
    return transposed;
  }
  return MatrixCoordinates{transposed->second, transposed->first};
}

std::expected<MatrixCoordinates, StorageError> amp_matrix_coordinates(AmpOrder order, const Precision& precision,
                                                                      std::uint32_t rows, std::uint32_t columns,
                                                                      std::uint32_t position) {
  const std::uint64_t width = vector_width(precision);
  const std::uint64_t p = position;
  switch (order) {
    case AmpOrder::Left:
    case AmpOrder::TransposedLeft: {
      // Column vectors of V elements, one per row, a V-wide column strip after another.
      const bool transposed = order == AmpOrder::TransposedLeft;
      const std::uint64_t strip_length = transposed ? columns : rows;
      const std::uint64_t across = transposed ? rows : columns;
      if (across % width != 0) {
        return fail(StorageError::UnalignedGeometry);
      }
      // A strip longer than 2^32 - 1 elements is refused even when the position is small.
      if (strip_length * width > max_u32) {
        return fail(StorageError::GeometryOverflow);
      }
      if (!in_range(rows, columns, position)) {
        return fail(StorageError::PositionOutOfRange);
      }
      // Left, width 16, 3 by 32: strips hold 48; position 50 is strip 1 at 2, giving row 0, column
      // 18.
      const std::uint64_t strip = strip_length * width;
      const std::uint64_t along = (p % strip) / width;
      const std::uint64_t lane = width * (p / strip) + (p % strip) % width;
      return transposed ? at(lane, along) : at(along, lane);
    }
    case AmpOrder::TransposedRight: {
      // Bands are 16 rows; within a group, a row of width values follows another, and groups run
      // across the row before the next band.
      if (columns % width != 0 || rows % 16 != 0) {
        return fail(StorageError::UnalignedGeometry);
      }
      if (!in_range(rows, columns, position)) {
        return fail(StorageError::PositionOutOfRange);
      }
      const std::uint64_t group = p / (16 * width);
      const std::uint64_t offset = p % (16 * width);
      const std::uint64_t vectors_per_row = columns / width;
      // Width 8, 16 by 16: position 130 is group 1 at offset 2, giving row 0, column 10.
      return at(16 * (group / vectors_per_row) + offset / width, width * (group % vectors_per_row) + offset % width);
    }
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput: {
      // Groups of 16 values of one row (one column for the transposed result).
      const bool transposed = order == AmpOrder::TransposedOutput;
      const std::uint64_t strip_length = transposed ? columns : rows;
      const std::uint64_t across = transposed ? rows : columns;
      if (across % 16 != 0) {
        return fail(StorageError::UnalignedGeometry);
      }
      if (strip_length * 16 > max_u32) {
        return fail(StorageError::GeometryOverflow);
      }
      if (!in_range(rows, columns, position)) {
        return fail(StorageError::PositionOutOfRange);
      }
      const std::uint64_t strip = 16 * strip_length;
      const std::uint64_t e = p % strip;
      const std::uint64_t along = e / 16;
      // Two rows by 32 columns: strips hold 32; position 35 is e 3 in strip 1, giving row 0,
      // column 16 + 9 = 25.
      const std::uint64_t lane = 16 * (p / strip) + output_column(e % 16);
      return transposed ? at(lane, along) : at(along, lane);
    }
  }
  // Reached only for an AmpOrder outside the listed enumerators.
  support::invariant_failed("unknown AMP order");
}

std::string dump(StorageError error) {
  switch (error) {
    case StorageError::ZeroBlock:
      return "ZeroBlock";
    case StorageError::UnalignedGeometry:
      return "UnalignedGeometry";
    case StorageError::GeometryOverflow:
      return "GeometryOverflow";
    case StorageError::PositionOutOfRange:
      return "PositionOutOfRange";
  }
  support::invariant_failed("unknown storage error");
}

}  // namespace vexa_codegen::storage
