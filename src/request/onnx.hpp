// A model imported from an ONNX file as vexa-plan's requests: one request
// document per region of the import (docs/graph-format.md), so that an
// imported model is planned, printed and written out exactly as a request
// written by hand, and `--emit-request` can hand it back to be read, edited
// and planned again.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "request/json_input.hpp"
#include "vexa_codegen/onnx/import.hpp"

namespace vexa_codegen::request {

/// The request document of `region`: its inputs (weights and constants as
/// parameters) and operations under their ONNX names, its outputs, and the
/// `pipeline` and `limits` of `settings` (a document that may hold those two
/// members and a `description`), with `tiles` as the pipeline's tile count
/// when given. Every input the settings neither fix nor make automatic is
/// planned in `precision` (written out unless it is F16, the default). Fails
/// when `settings` holds another member or gives no tile count and `tiles` is
/// not given.
[[nodiscard]] std::expected<Json, std::string> onnx_request(const vexa_codegen::onnx::ImportedGraph& region,
                                                            const vexa_codegen::mid::layout::Precision& precision,
                                                            const Json& settings, std::optional<std::uint16_t> tiles,
                                                            const std::string& description);

/// The import as a JSON object: file, opset, precision, the dimensions set,
/// and the host nodes of a partition with the values they read and write.
[[nodiscard]] Json import_json(const vexa_codegen::onnx::ImportedModel& model, const std::string& file);

/// What a person reads first of an import: a line naming the file, its
/// opset, the precision and dimensions, the regions; then, for a partition,
/// one line per host node with why it runs on the host and the values that
/// cross.
[[nodiscard]] std::string import_text(const vexa_codegen::onnx::ImportedModel& model, const std::string& file);

}  // namespace vexa_codegen::request
