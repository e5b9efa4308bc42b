// Imports the ONNX model named on the command line with the installed
// importer and says how many operations its graph has.
#include <iostream>

#include "vexa_codegen/onnx/import.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vexa_codegen_onnx_consumer MODEL.onnx\n";
    return 2;
  }
  const auto model = vexa_codegen::onnx::import_file(argv[1], {});
  if (!model) {
    std::cerr << vexa_codegen::onnx::message(model.error()) << '\n';
    return 1;
  }
  std::cout << "imported: " << model->regions.front().graph.operations().size() << " operations\n";
  return 0;
}
