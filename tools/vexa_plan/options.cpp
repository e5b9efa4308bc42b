/*
 * Reads vexa-plan's command line into Options and formats its --help text from the same option
 * table. parse_options looks each option up in the table and splits an attached `--name=value`, or
 * takes the value from the next argument. It then calls the option's apply function, which writes
 * into a Parsed record. Checks that need the whole command line run after the last argument: how
 * many positional arguments there are, options meant only for ONNX models, --candidate without a
 * drawing, --json with --summary, and output files that collide.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <type_traits>
#include <vector>

namespace vexa_plan {
namespace {

// An options list being read: the options so far, and what the checks after
// the last argument need to know about how they were given.
struct Parsed {
  Options options;
  // Records that --candidate was given even when its value is 0, the default, so the check after
  // the loop can tell a given 0 from no option at all.
  bool candidate_given = false;
  // Holds each ONNX-only option's name as it was written, in order; when the input is not a model,
  // the first one is named in the error.
  std::vector<std::string> onnx_options;  ///< options given that apply to an ONNX model only
};

// Sets what an option stands for from its value (empty for a switch), or says
// what is wrong with the value.
using Apply = std::expected<void, std::string> (*)(Parsed& parsed, std::string_view option, std::string_view value);

// One option: how it is written, the placeholder that --help shows for its
// value (empty for a switch, which takes none), its --help lines separated by
// line feeds, and what it sets.
struct OptionSpec {
  std::string_view short_name;  ///< empty when there is none
  std::string_view name;
  // A non-empty placeholder marks an option that takes a value. With value_optional it is printed
  // attached to the name, with no space: `--explain[=full]`.
  std::string_view value;
  std::string_view help;
  Apply apply;
  bool value_optional = false;  ///< the value may be left out, and is then only written attached (`--explain=full`)
};

// Parses the whole text as an unsigned decimal. A sign, a space, trailing characters ("12x" stops
// before x), overflow of uint64_t, or a value outside [minimum, maximum] all give the same message
// naming both bounds.
std::expected<std::uint64_t, std::string> number(std::string_view option, std::string_view text, std::uint64_t minimum,
                                                 std::uint64_t maximum) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < minimum || value > maximum) {
    return std::unexpected(std::string(option) + " takes a whole number from " + std::to_string(minimum) + " to " +
                           std::to_string(maximum) + ", not '" + std::string(text) + "'");
  }
  return value;
}

// One instantiation per bool field of Options, chosen by pointer to member. The option name and
// the value are ignored, because a switch never receives a value.
template <bool Options::*field>
std::expected<void, std::string> set_switch(Parsed& parsed, std::string_view, std::string_view) {
  parsed.options.*field = true;
  return {};
}

// Stores the value as given. An attached empty value (`--html=`) therefore sets the path to an
// empty string rather than leaving it unset.
template <std::optional<std::string> Options::*field>
std::expected<void, std::string> set_path(Parsed& parsed, std::string_view, std::string_view value) {
  parsed.options.*field = std::string(value);
  return {};
}

// Sets `field` to the value read as a whole number from `minimum` to the
// largest the field holds.
template <auto field, std::uint64_t minimum>
std::expected<void, std::string> set_number(Parsed& parsed, std::string_view option, std::string_view value) {
  // The upper bound comes from the field's own type. threads is uint16_t, so "--threads 70000"
  // fails with the range 1 to 65535, while candidate, a size_t, accepts any uint64_t.
  auto& target = parsed.options.*field;
  using Number = std::remove_reference_t<decltype(target)>;
  const auto read = number(option, value, minimum, std::numeric_limits<Number>::max());
  if (!read) {
    return std::unexpected(read.error());
  }
  // The cast cannot drop bits, because number has already capped the value at this type's maximum.
  target = static_cast<Number>(*read);
  return {};
}

// An empty value comes from a bare --explain, since the option's value is optional and only read
// when attached, and it selects Words.
std::expected<void, std::string> set_explain(Parsed& parsed, std::string_view option, std::string_view value) {
  if (value.empty() || value == "words") {
    parsed.options.explain = Explain::Words;
  } else if (value == "full") {
    parsed.options.explain = Explain::Full;
  } else {
    return std::unexpected(std::string(option) + " takes 'words' (the default) or 'full', not '" + std::string(value) +
                           "'");
  }
  return {};
}

// Unlike set_number, 0 is accepted here and means rows never fold. Storing it in the optional
// keeps "given 0" apart from "not given".
std::expected<void, std::string> set_columns(Parsed& parsed, std::string_view option, std::string_view value) {
  const auto read = number(option, value, 0, std::numeric_limits<std::uint32_t>::max());
  if (!read) {
    return std::unexpected(read.error());
  }
  parsed.options.columns = static_cast<std::uint32_t>(*read);
  return {};
}

std::expected<void, std::string> set_candidate(Parsed& parsed, std::string_view option, std::string_view value) {
  // Set before the value is checked. A bad value fails the whole parse anyway, so the flag never
  // outlives an error.
  parsed.candidate_given = true;
  return set_number<&Options::candidate, 0>(parsed, option, value);
}

// At least one tile. The option name goes into onnx_options so that a non-ONNX input rejects it
// later.
std::expected<void, std::string> set_tiles(Parsed& parsed, std::string_view option, std::string_view value) {
  const auto read = number(option, value, 1, std::numeric_limits<std::uint16_t>::max());
  if (!read) {
    return std::unexpected(read.error());
  }
  parsed.options.tiles = static_cast<std::uint16_t>(*read);
  parsed.onnx_options.emplace_back(option);
  return {};
}

// Splits at the first '=': "batch=8" gives name "batch" and extent 8. "=8" and "batch" are refused
// because they have no name or no '=', and "batch=0" fails the minimum of 1.
std::expected<void, std::string> set_dim(Parsed& parsed, std::string_view option, std::string_view value) {
  const auto equals = value.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::unexpected(std::string(option) + " takes NAME=EXTENT, not '" + std::string(value) + "'");
  }
  const auto extent = number(option, value.substr(equals + 1), 1, std::numeric_limits<std::uint32_t>::max());
  if (!extent) {
    return std::unexpected(extent.error());
  }
  const std::string name(value.substr(0, equals));
  // The map refuses a second entry for the same name, so "--dim batch=8 --dim batch=4" is an error
  // rather than a silent overwrite.
  if (!parsed.options.dims.emplace(name, static_cast<std::uint32_t>(*extent)).second) {
    return std::unexpected(std::string(option) + " gives " + name + " twice");
  }
  parsed.onnx_options.emplace_back(option);
  return {};
}

// Maps the three accepted spellings to Precision values. "f8" selects Precision::f8f143, and
// anything else, including "F16", is refused.
std::expected<void, std::string> set_precision(Parsed& parsed, std::string_view option, std::string_view value) {
  using vexa_codegen::mid::layout::Precision;
  if (value == "f16") {
    parsed.options.precision = Precision::f16();
  } else if (value == "f8") {
    parsed.options.precision = Precision::f8f143();
  } else if (value == "f32") {
    parsed.options.precision = Precision::f32();
  } else {
    return std::unexpected(std::string(option) + " takes f16, f8 or f32, not '" + std::string(value) + "'");
  }
  parsed.onnx_options.emplace_back(option);
  return {};
}

// A switch like set_switch, but also recorded as ONNX-only.
std::expected<void, std::string> set_partition(Parsed& parsed, std::string_view option, std::string_view) {
  parsed.options.partition = true;
  parsed.onnx_options.emplace_back(option);
  return {};
}

// Stores the path and records the option as ONNX-only, like set_path otherwise.
std::expected<void, std::string> set_emit_request(Parsed& parsed, std::string_view option, std::string_view value) {
  parsed.options.emit_request = std::string(value);
  parsed.onnx_options.emplace_back(option);
  return {};
}

// Every option, in the order --help lists them.
constexpr std::array option_table{
    OptionSpec{"", "--json", "",
               "print the whole report as JSON instead of the plan table (when\n"
               "the search fails, the error and its reason as JSON)",
               set_switch<&Options::json>},
    OptionSpec{"", "--summary", "",
               "print the summary lines of the demonstration driver instead of\n"
               "the plan table: the counters, the reference's cycles and the\n"
               "first five candidates' dumps",
               set_switch<&Options::summary>},
    OptionSpec{"", "--html", "FILE",
               "write a self-contained report page to FILE: the plan table, a\n"
               "chart of cycles per step, the memory peaks, the assumptions,\n"
               "the candidates and the best candidate's drawing (with dot)",
               set_path<&Options::html_path>},
    OptionSpec{"", "--dot", "FILE", "write the Graphviz DOT rendering of a candidate to FILE",
               set_path<&Options::dot_path>},
    OptionSpec{"", "--svg", "FILE",
               "render that candidate to FILE as SVG with Graphviz's dot\n"
               "program (which must be installed)",
               set_path<&Options::svg_path>},
    OptionSpec{"", "--candidate", "N",
               "the candidate that --dot and --svg render (default 0, the best;\n"
               "a model is drawn with the best of each region, 0 only)",
               set_candidate},
    OptionSpec{"", "--threads", "N",
               "price candidate plans on at most N worker threads\n"
               "(default: as many as the machine has; the result is the same)",
               set_number<&Options::threads, 1>},
    OptionSpec{"", "--columns", "N",
               "lay the plan tables and the explanation out for N columns,\n"
               "folding wider cells within their column (default: the\n"
               "terminal's width, or 120 when not on a terminal; 0: never fold)",
               set_columns},
    OptionSpec{"", "--progress", "",
               "report the search's progress on standard error: its size at\n"
               "the start; on a terminal, one line redrawn in place with the\n"
               "operation being planned (number, name and kind), the plans\n"
               "tried out of the most allowed, the states in the beam, the\n"
               "time elapsed and an estimate of the time left; elsewhere,\n"
               "one line per operation once planned; the counters at the end",
               set_switch<&Options::progress>},
    OptionSpec{"", "--verbose", "",
               "add to the progress every diagnostic event of plan\n"
               "enumeration (the retained parallel GEMM candidates and the\n"
               "like) with the time elapsed, and why runs of identical blocks\n"
               "were not folded; alone, it turns on --progress too",
               set_switch<&Options::verbose>},
    OptionSpec{"", "--explain", "[=full]",
               "after the plan, print for every operation (by its name) the\n"
               "plan the best candidate used and the best plan tried but not\n"
               "used, in short notation with their cycles and why it lost, then\n"
               "every assumption among the opportunities with the most cycles\n"
               "it stands in the way of; --explain=full gives the plans' dumps",
               set_explain, true},
    OptionSpec{"", "--trace", "FILE",
               "write every decision of the search to FILE, one JSON object\n"
               "a line (see docs/trace-format.md); runs of identical blocks\n"
               "are then planned as written, and a graph with repeats refused",
               set_path<&Options::trace_path>},
    OptionSpec{"", "--no-fold", "",
               "plan a run of identical blocks of operations (each reading\n"
               "the one before and weights of its own) as written, in one\n"
               "search; without it such a run is folded into a repeat and the\n"
               "request planned as a model",
               set_switch<&Options::no_fold>},
    OptionSpec{"", "--tiles", "N",
               "an ONNX model: plan it on N tiles (required unless a settings\n"
               "file beside the model gives the pipeline)",
               set_tiles},
    OptionSpec{"", "--dim", "NAME=N",
               "an ONNX model: the extent of its symbolic dimension NAME\n"
               "(batch, sequence, ...); once per dimension, every one needed",
               set_dim},
    OptionSpec{"", "--precision", "P",
               "an ONNX model: plan its inputs and weights in f16 (the\n"
               "default), f8 or f32",
               set_precision},
    OptionSpec{"", "--partition", "",
               "an ONNX model: leave the nodes the accelerator cannot run to\n"
               "the host and plan each region between them (without it such\n"
               "nodes are an error that lists them all)",
               set_partition},
    OptionSpec{"", "--emit-request", "FILE",
               "an ONNX model: write the imported graph as a request to FILE\n"
               "(one per region, numbered, when partitioned into several)",
               set_emit_request},
    OptionSpec{"-h", "--help", "", "print this help", set_switch<&Options::help>},
};

// Linear search by long or short name, returning null when nothing matches. Only arguments that
// start with '-' reach it, so an empty short_name never matches.
const OptionSpec* find_option(std::string_view argument) {
  const auto found = std::ranges::find_if(
      option_table, [&](const OptionSpec& spec) { return argument == spec.name || argument == spec.short_name; });
  return found == option_table.end() ? nullptr : &*found;
}

}  // namespace

// Arguments are read left to right, so a repeated option's later value replaces the earlier one,
// except --dim, which refuses duplicates. The first failing apply ends the parse with its message.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments) {
  Parsed parsed;
  Options& options = parsed.options;
  std::vector<std::string_view> positional;
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // A bare "-" (standard input), any argument not starting with '-', and everything after "--"
    // are positional.
    if (options_end || argument == "-" || !argument.starts_with("-")) {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string_view> attached;
    // Only long options are split at '='. "--dim=batch=8" gives option "--dim" and value
    // "batch=8", while "-h=x" is looked up whole.
    if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
      attached = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    }
    const OptionSpec* spec = find_option(argument);
    // Exactly one of three cases holds for a known option: it requires a value, it may take an
    // attached one, or it takes none.
    const bool takes_value = spec != nullptr && !spec->value.empty() && !spec->value_optional;
    const bool may_take_value = spec != nullptr && spec->value_optional;
    if (!takes_value && !may_take_value && attached) {
      return std::unexpected("option " + std::string(argument) + " takes no value");
    }
    // An optional value is only ever taken attached: in "--explain full", "full" stays a
    // positional argument.
    std::string_view value = may_take_value ? attached.value_or(std::string_view()) : std::string_view();
    if (takes_value) {
      if (attached) {
        value = *attached;
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return std::unexpected("option " + std::string(argument) + " needs a value");
      }
    }
    // Checked after the value is consumed, so the message names the option without its attached
    // value.
    if (spec == nullptr) {
      return std::unexpected("unknown option " + std::string(argument));
    }
    if (auto applied = spec->apply(parsed, argument, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // Returning here lets "vexa-plan --help" succeed without a request file and skips every check
  // below.
  if (options.help) {
    return options;
  }
  // The first positional decides ONNX mode, and only a model may have a second one, its settings.
  // "m.onnx s.json" is accepted, while "a.json b.json" fails, reporting 2 files.
  const bool onnx = !positional.empty() && is_onnx(positional.front());
  if (positional.size() != 1 && !(onnx && positional.size() == 2)) {
    return std::unexpected(positional.empty() ? std::string("no request file given (use - for standard input)")
                                              : "only one request file can be planned at a time (or an ONNX model "
                                                "and its settings), got " +
                                                    std::to_string(positional.size()));
  }
  options.input = std::string(positional.front());
  if (positional.size() == 2) {
    options.settings = std::string(positional[1]);
  }
  // For example, "--tiles 4 req.json" fails with "--tiles applies to an ONNX model".
  if (!onnx && !parsed.onnx_options.empty()) {
    return std::unexpected(parsed.onnx_options.front() + " applies to an ONNX model (a file ending in .onnx)");
  }
  // Done after the loop, so --verbose turns on progress whichever order the two are given in.
  options.progress = options.progress || options.verbose;
  if (parsed.candidate_given && !options.dot_path && !options.svg_path) {
    return std::unexpected(std::string("--candidate chooses what --dot and --svg render; give one of them"));
  }
  if (options.json && options.summary) {
    return std::unexpected(std::string("--json and --summary choose different outputs; give one of them"));
  }
  // Every set output path is compared against every later one, six pairs in all. The comparison is
  // of the strings as written, so "a.svg" and "./a.svg" count as different.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> files{
      {{"--dot", &options.dot_path},
       {"--svg", &options.svg_path},
       {"--trace", &options.trace_path},
       {"--html", &options.html_path}}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      // The first operand checks that the earlier path is set; optional equality then also
      // requires the later one to be set and equal.
      if (*files[i].second && *files[i].second == *files[j].second) {
        return std::unexpected(std::string(files[i].first) + " and " + std::string(files[j].first) +
                               " name the same file");
      }
    }
  }
  return options;
}

// The path must be longer than ".onnx" itself, and only the path's characters are lowercased
// before comparing. "Model.ONNX" matches, while ".onnx" alone does not.
bool is_onnx(std::string_view path) {
  constexpr std::string_view extension = ".onnx";
  return path.size() > extension.size() &&
         std::ranges::equal(path.substr(path.size() - extension.size()), extension,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string help_text() {
  // Each option's names and value placeholder fill a column of this width;
  // its help lines follow, the later ones indented to the same column.
  constexpr std::size_t names_width = 18;
  std::string text = R"(Usage: vexa-plan [OPTIONS] REQUEST.json
       vexa-plan [OPTIONS] -            (read the request from standard input)
       vexa-plan [OPTIONS] MODEL.onnx [SETTINGS.json]

Plans a compute graph for the VEXA21 accelerator. The request is one JSON
document holding the graph, the pipeline configuration, the required output
formats and the search limits (see docs/graph-format.md). By default the
plan is printed as a table: the counters in words, one row per step of the
best candidate (its operation, plan and output type in short notation, its
cycles and the assumption it rests on), the totals, the reference, the memory
peaks per tile and the next candidates. When the search fails, the operation
that emptied the beam and why are said on standard error.

An ONNX model (exported from PyTorch, opsets 13 to 20) is imported first:
its nodes become the graph's operations under their ONNX names, every input
and weight is planned in the precision asked, and the model is then planned
as a request would be. SETTINGS.json may give its `pipeline` and `limits`.

A graph with repeats, written or folded from runs of identical blocks, is
planned as a model, region by region, each repeat's body once: every output
then gives the model's total cycles and memory peak first, and then each
region's plan (with --dot and --svg, one drawing with a cluster per region).

Options:
)";
  for (const OptionSpec& spec : option_table) {
    // Short names come first when present, as in "-h, --help".
    std::string names =
        spec.short_name.empty() ? std::string(spec.name) : std::string(spec.short_name) + ", " + std::string(spec.name);
    if (!spec.value.empty()) {
      // Optional placeholders attach without a space ("--explain[=full]"); others follow after one
      // ("--html FILE").
      names += spec.value_optional ? "" : " ";
      names += spec.value;
    }
    // Pads to the column width but always leaves at least one space. "--emit-request FILE" is 19
    // characters, so it grows to 20, and only its first help line starts past the column.
    names.resize(std::max(names.size() + 1, names_width), ' ');
    std::string_view help = spec.help;
    // Each help line but the last is written here. Later lines get a blank name column of exactly
    // names_width, which aligns them under the first line's text.
    for (std::size_t end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
      text += "  " + names + std::string(help.substr(0, end)) + '\n';
      names.assign(names_width, ' ');
      help.remove_prefix(end + 1);
    }
    // The last help line, or the only one when the help has no line feed.
    text += "  " + names + std::string(help) + '\n';
  }
  text += R"(
Files are written whole or not at all (written under a temporary name, then
renamed into place).

Exit status: 0 when the search succeeded and every file was written; 1 when
the search failed, a model could not be planned or an output file could not
be written; 2 for a usage error or a request that cannot be read (the message
names its JSON location).
)";
  return text;
}

}  // namespace vexa_plan
