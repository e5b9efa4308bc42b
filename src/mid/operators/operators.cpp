// Whether a plan fits an operation: `supports`, `validate`, `tensor_types`
// and `alias_compatible`, on top of the checks of check/.
#include <algorithm>
#include <bit>

#include "mid/operators/check/check.hpp"

namespace vexa_codegen::mid::operators {
namespace {

// A group passes only if it has at least two members, every Input index is below the operand count
// and no member repeats; Output members need no range check. With 3 operands, {Input 0, Output}
// passes, while {Input 3, Output}, {Input 1, Input 1} and a lone {Output} fail. An empty
// shared_memory list passes.
bool shared_memory_groups_are_sound(const StorageRequirements& storage) {
  const std::size_t operand_count = storage.operands.size();
  return std::ranges::all_of(storage.shared_memory, [operand_count](const std::vector<MemoryOperand>& group) {
    if (group.size() < 2) {
      return false;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      const auto* input = std::get_if<MemoryOperand::Input>(&group[i].value);
      if (input != nullptr && input->index >= operand_count) {
        return false;
      }
      // Searching only after position i compares each pair of members once.
      if (std::find(group.begin() + static_cast<std::ptrdiff_t>(i) + 1, group.end(), group[i]) != group.end()) {
        return false;
      }
    }
    return true;
  });
}

// The alias source is checked against the plan's required format for that operand, not the input's
// own format. Its shape must equal the output shape exactly.
bool alias_compatible_shape(std::size_t index, const std::vector<OperandRequirement>& operands,
                            const graph::TensorShape* input_shape, const TensorFormat& output_format,
                            const graph::TensorShape& output_shape) {
  return index < operands.size() && input_shape != nullptr && *input_shape == output_shape &&
         operands[index].format == output_format;
}

}  // namespace

bool OperatorPlan::supports(const std::vector<TensorType>& inputs, const graph::TensorShape& output) const {
  const std::vector<OperandRequirement>& operands = storage.operands;
  // has_single_bit rejects 0 as well as non-powers of two: an output alignment of 16 passes, while
  // 24 or 0 fails.
  if (inputs.size() != operands.size() || !std::has_single_bit(storage.output.alignment)) {
    return false;
  }
  // The checks that resolve nothing come first; all conditions must hold, so
  // their order does not change the answer.
  if (storage.output_aliases) {
    const std::vector<std::uint16_t>& aliases = *storage.output_aliases;
    // One compatible candidate is enough. An engaged but empty alias list finds none and rejects
    // the plan.
    const bool some_compatible = std::ranges::any_of(aliases, [&](std::uint16_t index) {
      return alias_compatible(index, operands, inputs, storage.output.format, output);
    });
    if (!some_compatible) {
      return false;
    }
  }
  if (!shared_memory_groups_are_sound(storage)) {
    return false;
  }
  if (!std::ranges::all_of(operands, [](const OperandRequirement& r) { return std::has_single_bit(r.alignment); })) {
    return false;
  }
  // A layout that cannot be resolved against the shape ends the check with false, not a PlanCheck
  // code.
  auto output_resolution = storage.output.format.layout.resolve(output);
  if (!output_resolution) {
    return false;
  }
  // All resolutions are stored before any view is built because each view keeps a pointer into
  // this vector. Building both in one loop would let a push_back reallocation leave earlier
  // pointers dangling.
  std::vector<resolved::ResolvedLayout> resolutions;
  resolutions.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    auto resolution = operands[i].format.layout.resolve(inputs[i].shape);
    if (!resolution) {
      return false;
    }
    resolutions.push_back(std::move(*resolution));
  }
  std::vector<check::TypeView> views;
  views.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    views.push_back({&inputs[i].shape, &operands[i].format, &resolutions[i]});
  }
  // The output view points into output_resolution, which stays alive until validate returns.
  const check::TypeView output_view{&output, &storage.output.format, &*output_resolution};
  // Every result other than Valid collapses to false, so the reason for a rejection is lost here.
  return check::validate(*this, views, output_view) == PlanCheck::Valid;
}

// Unlike supports, each view carries the tensor's own format and no resolved layout. None of the
// arity, alignment, alias or shared-memory prechecks run first.
PlanCheck OperatorPlan::validate(const std::vector<TensorType>& operands, const TensorType& output) const {
  std::vector<check::TypeView> views;
  views.reserve(operands.size());
  for (const TensorType& operand : operands) {
    views.push_back({&operand.shape, &operand.format, nullptr});
  }
  return check::validate(*this, views, {&output.shape, &output.format, nullptr});
}

std::pair<std::vector<TensorType>, TensorType> OperatorPlan::tensor_types(const std::vector<TensorType>& inputs,
                                                                          const graph::TensorShape& output) const {
  // Extra inputs or extra operand requirements are dropped: 3 inputs against 2 requirements give 2
  // types, each pairing the input's shape with the plan's format.
  const std::size_t count = std::min(inputs.size(), storage.operands.size());
  std::vector<TensorType> types;
  types.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    types.push_back({inputs[i].shape, storage.operands[i].format});
  }
  return {std::move(types), TensorType{output, storage.output.format}};
}

bool alias_compatible(std::size_t index, const std::vector<OperandRequirement>& operands,
                      std::span<const graph::TensorShape> input_shapes, const TensorFormat& output_format,
                      const graph::TensorShape& output_shape) {
  // An index past the shapes yields a null shape, which alias_compatible_shape turns into false.
  const graph::TensorShape* shape = index < input_shapes.size() ? &input_shapes[index] : nullptr;
  return alias_compatible_shape(index, operands, shape, output_format, output_shape);
}

bool alias_compatible(std::size_t index, const std::vector<OperandRequirement>& operands,
                      std::span<const TensorType> inputs, const TensorFormat& output_format,
                      const graph::TensorShape& output_shape) {
  // Only the input's shape is used; the format compared is the plan's requirement at that index.
  const graph::TensorShape* shape = index < inputs.size() ? &inputs[index].shape : nullptr;
  return alias_compatible_shape(index, operands, shape, output_format, output_shape);
}

}  // namespace vexa_codegen::mid::operators
