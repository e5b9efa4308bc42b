// vexa-plan: plans a compute graph described in a JSON document and prints the
// search report's summary (or the whole report as JSON), optionally writing
// the Graphviz rendering of one candidate.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "explain_output.hpp"
#include "files.hpp"
#include "namespaces.hpp"
#include "options.hpp"
#include "present/explanation.hpp"
#include "present/failure.hpp"
#include "present/model_output.hpp"
#include "present/plan_table.hpp"
#include "present/report_page.hpp"
#include "present/text_table.hpp"
#include "progress.hpp"
#include "report_output.hpp"
#include "request/json_input.hpp"
#include "request/model.hpp"
#include "request/onnx.hpp"
#include "request/request.hpp"
#include "vexa_codegen/model/planner.hpp"

namespace {

using namespace vexa_plan;

constexpr int failed = 1;     // the search failed, or an output file could not be written
constexpr int bad_input = 2;  // a usage error or a request that cannot be read

// The width of the readable output: as the options say, else the terminal's
// when standard output is one, else the default; 0 never folds.
present::Columns output_columns(const Options& options) {
  if (options.columns) {
    return present::Columns{*options.columns == 0 ? std::numeric_limits<std::size_t>::max() : *options.columns};
  }
  const std::size_t columns = terminal_columns(STDOUT_FILENO);
  return present::Columns{columns != 0 ? columns : present::default_columns};
}

int complain(std::string_view message, int status) {
  std::cerr << "vexa-plan: " << message << '\n';
  return status;
}

// "<source>: message" for the whole document, "<source> at <pointer>: message"
// for a part of it.
std::string located(std::string_view source, std::string_view pointer, std::string_view message) {
  std::string text(source);
  if (!pointer.empty()) {
    text += " at ";
    text += pointer;
  }
  return text + ": " + std::string(message);
}

std::expected<std::string, std::string> read_input(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) {
      return std::unexpected(std::string("cannot read standard input"));
    }
    return text.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  }
  text << file.rdbuf();
  if (file.bad()) {
    return std::unexpected("cannot read " + path);
  }
  return text.str();
}

// The request's description, or nothing.
std::string description_of(const request::Json& document) {
  const auto found = document.find("description");
  return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What a page says in place of a drawing when Graphviz is missing.
constexpr std::string_view no_graphviz_note =
    "Graphviz is not installed (no 'dot' program on the search path), so the drawing of the best candidate is "
    "left out; install graphviz, or write the DOT text with --dot.";

// Writes the report page of `content` to `path`, with the best candidate's
// drawing when Graphviz is installed; says why when it cannot.
int write_page(const std::string& path, present::PageContent content, const request::Naming& naming) {
  if (content.report != nullptr && !content.report->candidates.empty()) {
    if (const auto dot = find_program("dot")) {
      auto svg = render_svg_text(*dot, optimistic::report::to_dot(content.report->candidates.front()), path);
      if (!svg) {
        return complain("cannot draw the best candidate for " + path + ": " + svg.error(), failed);
      }
      content.drawing = *std::move(svg);
    } else {
      content.drawing_note = no_graphviz_note;
    }
  }
  if (auto written = write_atomically(path, present::report_page(content, naming)); !written) {
    return complain("cannot write " + path + ": " + written.error(), failed);
  }
  return 0;
}

// Writes the DOT text `dot` to --dot's file and renders it to --svg's, as asked.
int write_drawing(const Options& options, const std::string& dot, const std::optional<std::string>& dot_program) {
  if (options.dot_path) {
    if (auto written = write_atomically(*options.dot_path, dot); !written) {
      return complain("cannot write " + *options.dot_path + ": " + written.error(), failed);
    }
  }
  if (options.svg_path) {
    if (auto rendered = render_svg(*dot_program, dot, *options.svg_path); !rendered) {
      return complain("cannot write " + *options.svg_path + ": " + rendered.error(), failed);
    }
  }
  return 0;
}

// Says why the search of `request` failed, on standard error, and with
// --json and --html also as JSON and as the page; returns the exit status.
int report_failure(const Options& options, const request::PlanRequest& request, const request::Json& document,
                   const std::string& source, const optimistic::SearchError& error, const request::Naming& naming,
                   std::ostream& out) {
  const std::string message = located(source, locate(error, request), "search failed: " + optimistic::message(error));
  if (!error.is<optimistic::SearchError::NoCandidates>()) {
    return complain(message, failed);
  }
  // Run again, watched, to say which operation emptied the beam and why.
  const present::FailureReason reason =
      present::explain_failure(request.graph, request.config, request.outputs, request.limits, options.threads, naming);
  if (options.json) {
    out << failure_json(message, reason, naming).dump(2, ' ', false, request::Json::error_handler_t::replace) << '\n';
  }
  if (options.html_path) {
    present::PageContent content;
    content.title = source;
    content.description = description_of(document);
    content.error = message;
    content.failure = &reason;
    if (const int status = write_page(*options.html_path, std::move(content), naming); status != 0) {
      return status;
    }
  }
  complain(message, failed);
  return complain(request::terminal_text(reason.words), failed);
}

// The request as the model planner takes it, or nothing when it is planned
// as one search, as a graph without repeats always was: runs of identical
// blocks are folded (unless --no-fold, or --trace, which records one search),
// and a graph with repeats, folded or written, is a model.
std::optional<request::ModelRequest> model_of(const Options& options, const request::PlanRequest& request,
                                              const std::string& source) {
  if (!options.no_fold && !options.trace_path) {
    auto folded = request::fold_request(request);
    if (!folded) {
      if (options.verbose) {
        complain(
            source + ": runs of identical blocks not folded: " + folded.error() + "; the request is planned as written",
            0);
      }
    } else if (*folded) {
      return std::move(**folded);
    }
  }
  if (request::has_repeat(request.graph)) {
    return request::written_model(request);
  }
  return std::nullopt;
}

// Says why the model of `model` could not be planned, on standard error, and
// with --json and --html also as JSON and as the page; returns the exit status.
int report_model_failure(const Options& options, const request::ModelRequest& model, const request::Json& document,
                         const std::string& source, const model::ModelError& error, std::ostream& out) {
  const std::string message =
      located(source, locate(error, model), "model planning failed: " + vexa_codegen::model::message(error));
  if (options.json) {
    out << request::Json{{"error", message}}.dump(2, ' ', false, request::Json::error_handler_t::replace) << '\n';
  }
  if (options.html_path) {
    present::PageContent content;
    content.title = source;
    content.description = description_of(document);
    content.error = message;
    const request::Naming naming(model.request.graph, model.request.places.names);
    if (const int status = write_page(*options.html_path, std::move(content), naming); status != 0) {
      return status;
    }
  }
  return complain(message, failed);
}

// Writes the page of the planned model of `content` to `path`, with the drawing of
// every region's best candidate when Graphviz is installed.
int write_model_page(const std::string& path, present::ModelPageContent content) {
  const auto dot = find_program("dot");
  if (!dot) {
    content.drawing_note = no_graphviz_note;
  }
  for (const present::RegionView& region : content.model->regions()) {
    const auto& candidates = region.plan->report.candidates;
    if (!dot || candidates.empty()) {
      content.drawings.emplace_back();
      continue;
    }
    auto svg = render_svg_text(*dot, optimistic::report::to_dot(candidates.front()), path);
    if (!svg) {
      return complain("cannot draw the best candidate of region " + std::to_string(region.number) + " for " + path +
                          ": " + svg.error(),
                      failed);
    }
    content.drawings.emplace_back(*std::move(svg));
  }
  if (auto written = write_atomically(path, present::model_page(content)); !written) {
    return complain("cannot write " + path + ": " + written.error(), failed);
  }
  return 0;
}

// Plans `model` with the model planner and prints what the options ask.
int run_model(const Options& options, const request::ModelRequest& model, const request::Json& document,
              const std::string& source, const std::optional<std::string>& dot_program, std::ostream& out) {
  if ((options.dot_path || options.svg_path) && options.candidate != 0) {
    return complain("--candidate " + std::to_string(options.candidate) +
                        ": a model is drawn with the best candidate of each region; only --candidate 0 applies",
                    bad_input);
  }
  if (options.trace_path) {
    return complain(
        "--trace records the decisions of one search, and a graph with repeats is planned by several; "
        "leave out --trace",
        bad_input);
  }
  const request::PlanRequest& request = model.request;
  std::optional<ModelProgress> progress;
  if (options.progress) {
    progress.emplace(model, options.verbose);
  }
  const auto report = vexa_codegen::model::planner::plan_model(
      request.graph, request.config, request.outputs, request.limits,
      {.diagnostics = progress ? &*progress : nullptr, .threads = options.threads});
  if (!report) {
    if (progress) {
      progress->failed();
    }
    return report_model_failure(options, model, document, source, report.error(), out);
  }
  if (progress) {
    progress->finished(*report);
  }

  const present::ModelView view(*report, model);
  if (options.json) {
    out << model_json(view).dump(2, ' ', false, request::Json::error_handler_t::replace) << '\n';
  } else if (options.summary) {
    out << present::model_summary(view);
  } else {
    out << present::model_table(view, output_columns(options));
  }
  if (options.explain == Explain::Words) {
    out << '\n'
        << present::model_explanation_words(view, present::explain_regions(view, options.threads),
                                            output_columns(options));
  } else if (options.explain == Explain::Full) {
    out << model_explanation_text(view, present::explain_regions(view, options.threads));
  }
  out.flush();

  if (options.html_path) {
    present::ModelPageContent content;
    content.title = source;
    content.description = description_of(document);
    content.model = &view;
    content.tile_memory = request.config.tile_memory_capacity();
    if (const int status = write_model_page(*options.html_path, std::move(content)); status != 0) {
      return status;
    }
  }
  if (options.dot_path || options.svg_path) {
    return write_drawing(options, present::model_dot(view), dot_program);
  }
  return 0;
}

// Plans `request` (read from `document`, found at `source`) as one search or,
// with repeats, as a model, and prints what the options ask to `out`.
int plan_request(const Options& options, const request::PlanRequest& request_value, const request::Json& document_value,
                 const std::string& source, const std::optional<std::string>& dot_program, std::ostream& out) {
  const request::PlanRequest* request = &request_value;
  const request::Json* document = &document_value;
  if (const auto model = model_of(options, *request, source)) {
    return run_model(options, *model, *document, source, dot_program, out);
  }

  std::optional<ProgressReport> progress;
  optimistic::search::SearchOptions search_options;
  search_options.threads = options.threads;
  if (options.progress) {
    progress.emplace(*request, options.verbose);
    search_options.diagnostics = &*progress;
  }
  optimistic::trace::Recorder recorder;
  optimistic::trace::Explanation explanation;
  FanOut observers;
  if (options.trace_path) {
    observers.add(recorder);
  }
  if (options.explain != Explain::None) {
    observers.add(explanation);
  }
  if (progress) {
    observers.add(*progress);
  }
  if (!observers.empty()) {
    search_options.observer = &observers;
  }
  const auto report = optimistic::search::plan_graph(request->graph, request->config, request->outputs, request->limits,
                                                     search_options);
  if (options.trace_path) {
    // Written whether the search succeeded or not: a trace shows why it failed.
    if (auto written = write_atomically(*options.trace_path, trace_lines(recorder.events())); !written) {
      return complain("cannot write " + *options.trace_path + ": " + written.error(), failed);
    }
  }
  const request::Naming naming(request->graph, request->places.names);
  if (!report) {
    if (progress) {
      progress->failed();
    }
    return report_failure(options, *request, *document, source, report.error(), naming, out);
  }
  if (progress) {
    progress->finished(*report);
  }
  if ((options.dot_path || options.svg_path) && options.candidate >= report->candidates.size()) {
    return complain("--candidate " + std::to_string(options.candidate) + ": the report has " +
                        std::to_string(report->candidates.size()) + " candidates, numbered from 0",
                    bad_input);
  }

  if (options.json) {
    // Every text in the report is valid UTF-8 (request names were checked when
    // parsed, library dumps escape or replace what is not), but a replacement
    // character is still better than an exception should one slip through.
    out << report_json(*report, request->places).dump(2, ' ', false, request::Json::error_handler_t::replace) << '\n';
  } else if (options.summary) {
    out << optimistic::report::summary(*report);
  } else {
    out << present::plan_table(*report, naming, output_columns(options));
  }
  if (options.explain == Explain::Words) {
    out << '\n' << present::explanation_words(explanation, *report, naming, output_columns(options));
  } else if (options.explain == Explain::Full) {
    out << explanation_text(explanation, *report);
  }
  out.flush();

  if (options.html_path) {
    present::PageContent content;
    content.title = source;
    content.description = description_of(*document);
    content.report = &*report;
    content.tile_memory = request->config.tile_memory_capacity();
    if (const int status = write_page(*options.html_path, std::move(content), naming); status != 0) {
      return status;
    }
  }
  if (options.dot_path || options.svg_path) {
    return write_drawing(options, optimistic::report::to_dot(report->candidates[options.candidate]), dot_program);
  }
  return 0;
}

// `path` for region `number` (from 1) of `count`: the path itself for a
// single region, else with ".region<number>" before its extension.
std::string region_path(const std::string& path, std::size_t number, std::size_t count) {
  if (count == 1) {
    return path;
  }
  const std::filesystem::path original(path);
  std::filesystem::path numbered = original;
  numbered.replace_filename(original.stem().string() + ".region" + std::to_string(number) +
                            original.extension().string());
  return numbered.string();
}

// The heading of one region of a partitioned model: what it reads from
// outside and what it hands on.
std::string region_heading(const vexa_codegen::onnx::ImportedGraph& region, std::size_t number, std::size_t count) {
  std::vector<std::string> reads;
  for (const graph::GraphInput& input : region.graph.inputs()) {
    if (!input.is_parameter) {
      reads.push_back(input.name);
    }
  }
  std::vector<std::string> writes;
  for (const graph::ValueId output : region.graph.outputs()) {
    writes.push_back(region.names.at(output));
  }
  return "Region " + std::to_string(number) + " of " + std::to_string(count) + ": reads " +
         (reads.empty() ? std::string("only weights") : request::joined(reads, ", ")) + "; writes " +
         request::joined(writes, ", ") + "\n";
}

// Imports the ONNX model of --input and plans each of its regions as a
// request read from the document the import makes.
int run_onnx(const Options& options, const std::optional<std::string>& dot_program) {
  namespace onnx = vexa_codegen::onnx;
  const std::string& source = options.input;
  const auto model =
      onnx::import_file(source, {.dims = options.dims, .precision = options.precision, .partition = options.partition});
  if (!model) {
    return complain(source + ": " + onnx::message(model.error()), bad_input);
  }
  request::Json settings;
  if (options.settings) {
    const auto text = read_input(*options.settings);
    if (!text) {
      return complain(text.error(), bad_input);
    }
    auto parsed = request::parse_document(*text);
    if (!parsed) {
      return complain(located(*options.settings, parsed.error().pointer, parsed.error().message), bad_input);
    }
    settings = std::move(*parsed);
  }
  const std::string description =
      settings.is_object() && settings.contains("description") && settings["description"].is_string()
          ? settings["description"].get<std::string>()
          : "Imported from " + std::filesystem::path(source).filename().string();
  const std::size_t count = model->regions.size();
  std::vector<request::Json> documents;
  for (const onnx::ImportedGraph& region : model->regions) {
    auto document = request::onnx_request(region, options.precision, settings, options.tiles, description);
    if (!document) {
      return complain((options.settings ? *options.settings : source) + ": " + document.error(), bad_input);
    }
    documents.push_back(std::move(*document));
  }
  if (options.emit_request) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::string path = region_path(*options.emit_request, k + 1, count);
      if (auto written =
              write_atomically(path, documents[k].dump(2, ' ', false, request::Json::error_handler_t::replace) + "\n");
          !written) {
        return complain("cannot write " + path + ": " + written.error(), failed);
      }
    }
  }
  if (!options.json) {
    std::cout << request::import_text(*model, source) << '\n';
  }
  request::Json regions = request::Json::array();
  int status = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto request = request::read_request(documents[k]);
    if (!request) {
      return complain(located(source + " (as imported)", request.error().pointer, request.error().message), bad_input);
    }
    Options region_options = options;
    for (auto* path :
         {&region_options.html_path, &region_options.dot_path, &region_options.svg_path, &region_options.trace_path}) {
      if (*path) {
        *path = region_path(**path, k + 1, count);
      }
    }
    if (count > 1 && !options.json) {
      std::cout << (k == 0 ? "" : "\n") << region_heading(model->regions[k], k + 1, count) << '\n';
    }
    std::ostringstream captured;
    const int planned = plan_request(region_options, *request, documents[k], source, dot_program,
                                     options.json ? static_cast<std::ostream&>(captured) : std::cout);
    status = std::max(status, planned);
    if (options.json) {
      regions.push_back(request::Json::parse(captured.str(), nullptr, false));
    }
  }
  if (options.json) {
    std::cout << request::Json{{"import", request::import_json(*model, source)}, {"regions", std::move(regions)}}.dump(
                     2, ' ', false, request::Json::error_handler_t::replace)
              << '\n';
  }
  return status;
}

int run(const Options& options) {
  std::optional<std::string> dot_program;
  if (options.svg_path) {
    dot_program = find_program("dot");
    if (!dot_program) {
      return complain("cannot write " + *options.svg_path +
                          ": Graphviz is not installed (no 'dot' program on the search path); install graphviz, "
                          "or write the DOT text with --dot and render it elsewhere",
                      bad_input);
    }
  }
  for (const auto* path : {&options.dot_path, &options.svg_path, &options.trace_path, &options.html_path}) {
    if (*path) {
      if (auto writable = check_writable(**path); !writable) {
        return complain("cannot write " + **path + ": " + writable.error(), bad_input);
      }
    }
  }

  if (is_onnx(options.input)) {
    return run_onnx(options, dot_program);
  }
  if (options.settings) {
    return complain("a settings file is given beside an ONNX model only; a request holds its own pipeline and limits",
                    bad_input);
  }
  const std::string source = options.input == "-" ? "<stdin>" : options.input;
  const auto text = read_input(options.input);
  if (!text) {
    return complain(text.error(), bad_input);
  }
  const auto document = request::parse_document(*text);
  if (!document) {
    return complain(located(source, document.error().pointer, document.error().message), bad_input);
  }
  const auto request = request::read_request(*document);
  if (!request) {
    return complain(located(source, request.error().pointer, request.error().message), bad_input);
  }
  return plan_request(options, *request, *document, source, dot_program, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const auto options = parse_options(arguments);
  if (!options) {
    std::cerr << "vexa-plan: " << options.error() << "\nTry 'vexa-plan --help' for more information.\n";
    return bad_input;
  }
  if (options->help) {
    std::cout << help_text();
    return 0;
  }
  return run(*options);
}
