// Dump forms and field-order hashes of catalogue entries.
#include "vexa_codegen/mid/catalogue.hpp"

#include "vexa_codegen/support/dump.hpp"
#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::mid::catalogue {

std::string dump(const CandidateLayouts& layouts) {
  // `FollowOperand` prints its operand index positionally.
  if (const auto* follow = layouts.get_if<CandidateLayouts::FollowOperand>()) {
    return support::positional("FollowOperand", follow->operand);
  }
  if (layouts.is<CandidateLayouts::ShapeGrid>()) {
    return "ShapeGrid";
  }
  if (layouts.is<CandidateLayouts::ShapeGridWithPartials>()) {
    return "ShapeGridWithPartials";
  }
  // Every alternative not matched above prints as `Fixed`.
  return "Fixed";
}

std::string dump(const ConcreteOperatorCandidate& candidate) {
  return support::RecordDump("ConcreteOperatorCandidate")
      .field("plan", candidate.plan)
      .field("layouts", candidate.layouts)
      .str();
}

std::string dump(const OperatorCandidate& candidate) {
  if (const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>()) {
    return support::positional("Concrete", concrete->candidate);
  }
  // Anything that is not `Concrete` is read as `GemmFamily`; `std::get` throws
  // `std::bad_variant_access` if it holds neither.
  const auto& family = std::get<OperatorCandidate::GemmFamily>(candidate.value);
  return support::RecordDump("GemmFamily")
      .field("options", family.options)
      .field("multiply", family.multiply)
      .field("accumulate", family.accumulate)
      .field("tile_count", family.tile_count)
      .str();
}

}  // namespace vexa_codegen::mid::catalogue

namespace catalogue = vexa_codegen::mid::catalogue;
using vexa_codegen::support::hash_fields;

std::size_t std::hash<catalogue::CandidateLayouts>::operator()(
    const catalogue::CandidateLayouts& layouts) const noexcept {
  const auto* follow = layouts.get_if<catalogue::CandidateLayouts::FollowOperand>();
  // The variant index separates the alternatives, and the operand is added only for
  // `FollowOperand`, with 0 for the rest; for example, `FollowOperand(0)` and `FollowOperand(1)`
  // hash apart.
  return hash_fields(layouts.value.index(), follow != nullptr ? follow->operand : std::uint16_t{0});
}

std::size_t std::hash<catalogue::ConcreteOperatorCandidate>::operator()(
    const catalogue::ConcreteOperatorCandidate& candidate) const noexcept {
  return hash_fields(candidate.plan, candidate.layouts);
}

std::size_t std::hash<catalogue::OperatorCandidate>::operator()(
    const catalogue::OperatorCandidate& candidate) const noexcept {
  if (const auto* concrete = candidate.get_if<catalogue::OperatorCandidate::Concrete>()) {
    // The leading tag (0 here, 1 for a family) keeps concrete and family hashes apart even when
    // their fields happen to mix alike.
    return hash_fields(std::size_t{0}, concrete->candidate);
  }
  const auto& family = std::get<catalogue::OperatorCandidate::GemmFamily>(candidate.value);
  return hash_fields(std::size_t{1}, family.options, family.multiply, family.accumulate, family.tile_count);
}
