/*
 * Maps a tile-kernel specification, together with the formats of a call's accesses and output, to
 * a KernelAbi record. The record holds parameter codes, an optional name, an input count and a
 * placeholder flag. tile_kernel_abi dispatches on the TileKernelSpec alternative and mostly
 * chooses by output precision (f8f143, f16 or f32). Packed matrix products, relayouts and casts go
 * through helpers that also inspect operand precision or element order. A nullopt result means no
 * ABI is defined for that combination, and dump renders a KernelAbi field by field.
 */
#include "vexa_codegen/kernel/abi.hpp"

#include <algorithm>
#include <initializer_list>

#include "vexa_codegen/mid/operators.hpp"
#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/overloaded.hpp"

namespace vexa_codegen::kernel::abi {

using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::operators::AccumulationPrecision;
using mid::operators::TileKernelSpec;

namespace {

using support::Overloaded;

// A null name becomes an empty optional rather than an empty string. placeholder defaults to
// false, and the initializer list becomes the parameters field.
KernelAbi entry(const char* name, std::initializer_list<std::uint8_t> parameters, std::size_t inputs,
                bool placeholder = false) {
  return KernelAbi{.parameters = parameters,
                   .name = name == nullptr ? std::nullopt : std::optional<std::string>(name),
                   .inputs = inputs,
                   .placeholder = placeholder};
}

// The parameters of the 8-bit element-wise kernels (GELU, layer normalisation).
constexpr std::initializer_list<std::uint8_t> fp8_elementwise_parameters = {14, 7, 15, 16};
// The parameters of the 16-bit normalisation kernels.
constexpr std::initializer_list<std::uint8_t> f16_norm_parameters = {1, 24};
// The parameters of the element-wise add kernels.
constexpr std::initializer_list<std::uint8_t> add_parameters = {0, 27, 28};

// Chooses first by source precision, then by destination. A precision that is neither f8f143 nor
// f16 takes the f32 branch. Same-precision casts map to cast_identity for f16 and f32, but f8 to
// f8 still maps to cast_f8_f8. Example: f16 to f32 gives "cast_f16_f32".
const char* cast_name(const Precision& from, const Precision& to) {
  if (from.is_f8f143()) {
    return to.is_f8f143() ? "cast_f8_f8" : to.is_f16() ? "cast_f8_f16" : "cast_f8_f32";
  }
  if (from.is_f16()) {
    return to.is_f8f143() ? "cast_f16_f8" : to.is_f16() ? "cast_identity" : "cast_f16_f32";
  }
  return to.is_f8f143() ? "cast_f32_f8" : to.is_f16() ? "cast_f32_f16" : "cast_identity";
}

std::optional<KernelAbi> packed_gemm_abi(const TileKernelSpec::PackedGemm& gemm,
                                         const low::call::KernelRequirements& requirements) {
  // Only a two-access call has a packed product ABI; any other count yields nullopt.
  if (requirements.accesses.size() != 2) {
    return std::nullopt;
  }
  // An f16 multiply, or an f32 multiply with reserved equal to 0, gets an unnamed two-input entry
  // with no parameter codes.
  if (gemm.multiply.is_f16() || (gemm.multiply.is_f32() && gemm.reserved == 0)) {
    return entry(nullptr, {}, 2);
  }
  // An f8f143 multiply needs both f16 output and F16 accumulation. Every other combination falls
  // through to nullopt.
  if (gemm.multiply.is_f8f143() && requirements.output.precision.is_f16() &&
      gemm.accumulate == AccumulationPrecision::F16) {
    return entry(nullptr, {8}, 2);
  }
  return std::nullopt;
}

// Only an f16 output can get one of the two unnamed relayout ABIs. Every other case falls back to
// the placeholder named rearrange.
KernelAbi relayout_abi(const TileKernelSpec::Relayout& relayout, const Precision& output) {
  const ElementOrder& from = relayout.from.order;
  const ElementOrder& to = relayout.to.order;
  if (output.is_f16()) {
    // Unpacking a block-major, left-operand-transposed or result order into rows.
    if (to.is_row_major() &&
        (from.is_block_major() || from.is_amp(AmpOrder::TransposedLeft) || from.is_amp(AmpOrder::Output))) {
      return entry(nullptr, {23, 21, 22, 24, 25}, 1);
    }
    // Packing rows into an order a matrix product reads.
    const auto* block_major = to.as_block_major();
    if (from.is_row_major() && (to.is_amp(AmpOrder::Left) || to.is_amp(AmpOrder::TransposedRight) ||
                                (block_major != nullptr && !block_major->is_transposed()))) {
      return entry(nullptr, {21, 22, 26, 24, 25, 23}, 1);
    }
  }
  return entry("rearrange", {}, 1, true);
}

}  // namespace

std::optional<KernelAbi> tile_kernel_abi(const TileKernelSpec& kernel,
                                         const low::call::KernelRequirements& requirements) {
  // Most alternatives below choose by this output precision.
  const Precision& output = requirements.output.precision;
  return std::visit(Overloaded{
                        [&](const TileKernelSpec::FillZero&) -> std::optional<KernelAbi> {
                          return entry("fill_zero_u64", {19, 20}, 0);
                        },
                        [&](const TileKernelSpec::PackedGemm& gemm) { return packed_gemm_abi(gemm, requirements); },
                        [&](const TileKernelSpec::Gelu&) -> std::optional<KernelAbi> {
                          // The f8f143 check comes first, so an f8 output never reaches the f16
                          // layout test.
                          if (output.is_f8f143()) {
                            return entry("gelu_f8", fp8_elementwise_parameters, 1);
                          }
                          const auto& accesses = requirements.accesses;
                          // The f16 kernel needs exactly one f16 input in the same layout as the
                          // output. Example: an f16 input in a different layout gets the
                          // unsupported_gelu placeholder.
                          if (output.is_f16() && accesses.size() == 1 && accesses.front().format.precision.is_f16() &&
                              accesses.front().format.layout == requirements.output.layout) {
                            return entry("gelu_tanh_approx_f16", {0}, 1);
                          }
                          return entry("unsupported_gelu", {0}, 1, true);
                        },
                        [&](const TileKernelSpec::BiasGelu&) -> std::optional<KernelAbi> {
                          return entry("bias_gelu_f16", f16_norm_parameters, 2);
                        },
                        [&](const TileKernelSpec::AddLayerNorm&) -> std::optional<KernelAbi> {
                          return entry("add_layer_norm_f16", f16_norm_parameters, 4);
                        },
                        [&](const TileKernelSpec::LayerNorm&) -> std::optional<KernelAbi> {
                          if (output.is_f8f143()) {
                            return entry("layer_norm_f8", fp8_elementwise_parameters, 3);
                          }
                          // f16 and f32 outputs both map to layer_norm_f16, but only the f32 case
                          // is flagged as a placeholder.
                          return entry("layer_norm_f16", f16_norm_parameters, 3, output.is_f32());
                        },
                        [&](const TileKernelSpec::LayerNormMoments&) -> std::optional<KernelAbi> {
                          return entry("layer_norm_moments", {1, 7}, 1);
                        },
                        [&](const TileKernelSpec::AddLayerNormMoments&) -> std::optional<KernelAbi> {
                          return entry("add_layer_norm_moments", {14, 7}, 2);
                        },
                        [&](const TileKernelSpec::LayerNormApply&) -> std::optional<KernelAbi> {
                          return entry("layer_norm_apply", {1, 24, 6}, 4);
                        },
                        [&](const TileKernelSpec::ReduceSum&) -> std::optional<KernelAbi> {
                          // Only an f16 output has a reduction ABI; other precisions yield
                          // nullopt.
                          if (!output.is_f16()) {
                            return std::nullopt;
                          }
                          return entry("reduce_sum_f16", {5, 0}, 2);
                        },
                        [&](const TileKernelSpec::Add&) -> std::optional<KernelAbi> {
                          // All three precisions share add_parameters. Only the f16 entry is not a
                          // placeholder.
                          if (output.is_f8f143()) {
                            return entry("unsupported_f8_kernel", add_parameters, 2, true);
                          }
                          return output.is_f16() ? entry("add_f16", add_parameters, 2)
                                                 : entry("add_f32", add_parameters, 2, true);
                        },
                        [&](const TileKernelSpec::Attention&) -> std::optional<KernelAbi> {
                          // all_of is true on an empty access list. So attention avoids the
                          // placeholder flag only with an f32 output and no non-f16 input.
                          const bool f16_inputs = std::ranges::all_of(
                              requirements.accesses,
                              [](const low::call::KernelAccess& access) { return access.format.precision.is_f16(); });
                          return entry(nullptr, {}, 3, !(output.is_f32() && f16_inputs));
                        },
                        [&](const TileKernelSpec::AttentionStatistics&) -> std::optional<KernelAbi> {
                          return entry(nullptr, {2, 3, 4}, 1);
                        },
                        [&](const TileKernelSpec::AttentionOutput&) -> std::optional<KernelAbi> {
                          return entry(nullptr, {17, 18, 2}, 2);
                        },
                        [&](const TileKernelSpec::Cast& cast) -> std::optional<KernelAbi> {
                          const char* name = cast_name(cast.from, cast.to);
                          // Comparing by string_view compares the text, not the pointer.
                          const bool placeholder =
                              std::string_view(name) == "cast_identity" || std::string_view(name) == "cast_f16_f32";
                          // A cast with an f8f143 endpoint on either side carries five more
                          // parameter codes than the others.
                          if (cast.from.is_f8f143() || cast.to.is_f8f143()) {
                            return entry(name, {0, 9, 10, 11, 12, 13}, 1, placeholder);
                          }
                          return entry(name, {0}, 1, placeholder);
                        },
                        [&](const TileKernelSpec::Relayout& relayout) -> std::optional<KernelAbi> {
                          return relayout_abi(relayout, output);
                        },
                    },
                    kernel.value);
}

std::string dump(const KernelAbi& abi) {
  return support::RecordDump("KernelAbi")
      .field("parameters", abi.parameters)
      .field("name", abi.name)
      .field("inputs", abi.inputs)
      .field("placeholder", abi.placeholder)
      .str();
}

}  // namespace vexa_codegen::kernel::abi
