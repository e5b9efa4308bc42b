// Fuzz target: the request reader of vexa-plan, and the search on what it reads.
//
// The input is taken as the text of a request document. Parsing and reading
// must never throw and must either give a request or name the fault at a JSON
// pointer of the document (a pointer is empty or starts with '/'). A request
// that reads and is small (at most four operations on at most 16 tiles) is then
// planned with its own configuration under tightened limits, so that the
// search meets arbitrary graphs, catalogues, constraints, input formats and
// switches: it must return a report or an error, never stop, and every failed
// search must be located in the request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request/json_input.hpp"
#include "request/request.hpp"
#include "support.hpp"

namespace {

namespace request = vexa_codegen::request;

using vexa_codegen::fuzz::expect;

bool is_pointer(const std::string& pointer) { return pointer.empty() || pointer.front() == '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = request::parse_document(text);
  if (!document) {
    expect(is_pointer(document.error().pointer) && !document.error().message.empty(),
           "a malformed document is refused with a message");
    return 0;
  }
  auto request = request::read_request(*document);
  if (!request) {
    expect(is_pointer(request.error().pointer) && !request.error().message.empty(),
           "a refused request names its fault at a JSON pointer");
    return 0;
  }
  if (request->graph.operations().size() > 4 || request->config.tiles > 16) {
    return 0;
  }
  auto& limits = request->limits;
  limits.beam_width = std::min<std::size_t>(limits.beam_width, 4);
  limits.max_expansions = std::min<std::size_t>(limits.max_expansions, 64);
  limits.max_conversion_paths = std::min<std::size_t>(limits.max_conversion_paths, 4);
  const auto report =
      vexa_codegen::mid::optimistic::search::plan_graph(request->graph, request->config, request->outputs, limits);
  if (!report) {
    expect(is_pointer(request::locate(report.error(), *request)), "a failed search is located in the request");
  }
  return 0;
}
