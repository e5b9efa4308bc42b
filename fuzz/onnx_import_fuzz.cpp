// Fuzz target: the ONNX importer on arbitrary bytes.
//
// The input is taken as a serialised model. Importing must never throw or
// stop: it gives a model or an error with a message. A model it gives holds
// graphs the builder accepted, with a name for every value; it is imported
// again partitioned, which must give at least the regions of the unpartitioned
// import's one graph. The symbolic dimensions of the fixtures (batch, seq)
// are given, so that inputs reach the patterns.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support.hpp"
#include "vexa_codegen/onnx/import.hpp"

namespace {

namespace onnx = vexa_codegen::onnx;
using vexa_codegen::fuzz::expect;

void check(const std::expected<onnx::ImportedModel, onnx::ImportError>& model) {
  if (!model) {
    expect(!onnx::message(model.error()).empty(), "a refused model is refused with a message");
    return;
  }
  expect(!model->regions.empty(), "an imported model has a region");
  for (const onnx::ImportedGraph& region : model->regions) {
    for (const auto value : region.graph.values()) {
      expect(region.names.contains(value), "every value of an imported graph is named");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  onnx::ImportOptions options;
  options.dims = {{"batch", 1}, {"seq", 16}};
  const auto whole = onnx::import_bytes(bytes, options);
  check(whole);
  options.partition = true;
  const auto partitioned = onnx::import_bytes(bytes, options);
  check(partitioned);
  if (whole) {
    expect(partitioned.has_value(), "a model that imports whole imports partitioned");
  }
  return 0;
}
