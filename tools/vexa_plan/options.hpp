// The command line of vexa-plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "namespaces.hpp"
#include "vexa_codegen/mid/layout.hpp"

namespace vexa_plan {

/// What --explain prints after the plan.
enum class Explain : std::uint8_t {
  None,   ///< nothing
  Words,  ///< per operation the plan used and the best not used, in short notation, and why
  Full,   ///< the same with the plans' full dumps
};

struct Options {
  std::string input;                     ///< the request's path, or "-" for standard input
  bool json = false;                     ///< print the whole report as JSON instead of the plan table
  bool summary = false;                  ///< print the summary lines instead of the plan table
  std::optional<std::string> html_path;  ///< write the report page here
  std::optional<std::string> dot_path;   ///< write the chosen candidate's DOT text here
  std::optional<std::string> svg_path;   ///< render the chosen candidate to SVG here
  std::size_t candidate = 0;             ///< the candidate that --dot and --svg render
  std::uint16_t threads = 0;             ///< worker threads; 0 lets the pool use the machine
  /// The width the tables and the explanation are laid out for; unset: the
  /// terminal's, or 120 columns when standard output is no terminal; 0: rows
  /// never fold.
  std::optional<std::uint32_t> columns;
  bool progress = false;                  ///< report the search's progress on standard error
  bool verbose = false;                   ///< with the progress, the diagnostic events of plan enumeration
  Explain explain = Explain::None;        ///< print "why not" per operation and what each assumption is worth
  std::optional<std::string> trace_path;  ///< write the search's decision trace here as JSON lines
  bool no_fold = false;                   ///< plan runs of identical blocks as written, not folded into repeats
  bool help = false;
  // An ONNX model (an input ending in ".onnx"):
  std::optional<std::string> settings;  ///< a document with the pipeline and limits, beside the model
  std::optional<std::uint16_t> tiles;   ///< the pipeline's tile count
  std::map<std::string, std::uint32_t, std::less<>> dims;  ///< the extents of symbolic dimensions
  vexa_codegen::mid::layout::Precision precision = vexa_codegen::mid::layout::Precision::f16();
  bool partition = false;                   ///< cut the model around the nodes the accelerator cannot run
  std::optional<std::string> emit_request;  ///< write the imported graph as a request here
};

/// Whether `path` names an ONNX model: it ends in ".onnx", in any case.
[[nodiscard]] bool is_onnx(std::string_view path);

/// The options of `arguments` (the program name excluded), or what is wrong
/// with them.
[[nodiscard]] std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments);

/// The text printed by --help.
[[nodiscard]] std::string help_text();

}  // namespace vexa_plan
