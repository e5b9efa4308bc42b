// Constant folding: the values of the tensors that exporters compute from
// constants and static shapes (the `Shape` -> `Gather` -> `Unsqueeze` ->
// `Concat` chains that build a reshape's target, scalars cast or negated),
// so that the patterns see the numbers a node is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "onnx/loaded.hpp"

namespace vexa_codegen::onnx::detail {

/// Folds, in node order, every node of a foldable op type whose inputs are
/// all known (a `Shape` needs only its input's static shape): its outputs get
/// their values, count as constants from then on, and the node is marked in
/// `loaded.folded`. A reshape whose target becomes known also gets its
/// output shape when the inference left it open.
void fold_constants(Loaded& loaded);

/// The extents of a reshape of `input` to `target` (0 copies the input's
/// extent, one -1 takes what is left), or nothing when they do not fit.
[[nodiscard]] std::optional<std::vector<std::int64_t>> reshaped(std::span<const std::int64_t> input,
                                                                std::span<const double> target);

}  // namespace vexa_codegen::onnx::detail
