/*
 * Keeps a time line with one point per step. Each buffer's bytes are added to every point of its
 * lifetime, split into standard and interleaved memory.
 */
#include "vexa_codegen/estimate/live_bytes.hpp"

#include <algorithm>

#include "vexa_codegen/support/arithmetic.hpp"
#include "vexa_codegen/support/invariant.hpp"

namespace vexa_codegen::estimate::memory {

using support::sat_add;

void LiveBytes::extend(std::size_t count) {
  // The time line only grows; existing points keep their totals.
  if (count > points_.size()) {
    points_.resize(count);
  }
}

void LiveBytes::hold(Point& point, const Bytes& bytes) noexcept {
  point.spread = sat_add(point.spread, bytes.spread);
  if (bytes.interleaved) {
    // Interleaved bytes never update largest, which tracks only the biggest standard buffer.
    point.interleaved = sat_add(point.interleaved, bytes.per_tile);
  } else {
    point.standard = sat_add(point.standard, bytes.per_tile);
    point.largest = std::max(point.largest, bytes.per_tile);
  }
}

void LiveBytes::add(const Bytes& bytes, std::size_t from, std::size_t to) {
  // Only the upper end is checked. A range with from > to adds nothing because the loop does not
  // run.
  if (to >= points_.size()) {
    support::invariant_failed("a lifetime past the time line");
  }
  for (std::size_t t = from; t <= to; ++t) {
    hold(points_[t], bytes);
  }
}

LiveBytes::Point& LiveBytes::at(std::size_t point) { return support::checked_at(points_, point); }

void LiveBytes::live(Counted& counted, std::size_t first, std::size_t last, const Bytes& bytes) {
  if (first > last) {
    return;
  }
  // Only the sub-ranges that uncovered hands back are added; afterwards counted records the whole
  // range.
  uncovered(counted, first, last, [&](std::size_t from, std::size_t to) { add(bytes, from, to); });
  counted.first = first;
  counted.last = last;
}

}  // namespace vexa_codegen::estimate::memory
