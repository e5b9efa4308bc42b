// vexa-plan: plans a compute graph described in a JSON document and prints the
// search report's summary (or the whole report as JSON), optionally writing
// the Graphviz rendering of one candidate.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "explain_output.hpp"
#include "explanation.hpp"
#include "failure.hpp"
#include "files.hpp"
#include "json_input.hpp"
#include "model_output.hpp"
#include "model_request.hpp"
#include "options.hpp"
#include "plan_table.hpp"
#include "progress.hpp"
#include "report_output.hpp"
#include "report_page.hpp"
#include "request.hpp"
#include "vexa_codegen/model/planner.hpp"

namespace {

using namespace vexa_plan;

constexpr int failed = 1;     // the search failed, or an output file could not be written
constexpr int bad_input = 2;  // a usage error or a request that cannot be read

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
std::string description_of(const Json& document) {
  const auto found = document.find("description");
  return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What a page says in place of a drawing when Graphviz is missing.
constexpr std::string_view no_graphviz_note =
    "Graphviz is not installed (no 'dot' program on the search path), so the drawing of the best candidate is "
    "left out; install graphviz, or write the DOT text with --dot.";

// Writes the report page of `content` to `path`, with the best candidate's
// drawing when Graphviz is installed; says why when it cannot.
int write_page(const std::string& path, PageContent content, const Naming& naming) {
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
  if (auto written = write_atomically(path, report_page(content, naming)); !written) {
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
int report_failure(const Options& options, const PlanRequest& request, const Json& document, const std::string& source,
                   const optimistic::SearchError& error, const Naming& naming) {
  const std::string message = located(source, locate(error, request), "search failed: " + optimistic::message(error));
  if (!error.is<optimistic::SearchError::NoCandidates>()) {
    return complain(message, failed);
  }
  // Run again, watched, to say which operation emptied the beam and why.
  const FailureReason reason =
      explain_failure(request.graph, request.config, request.outputs, request.limits, options.threads, naming);
  if (options.json) {
    std::cout << failure_json(message, reason, naming).dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  }
  if (options.html_path) {
    PageContent content;
    content.title = source;
    content.description = description_of(document);
    content.error = message;
    content.failure = &reason;
    if (const int status = write_page(*options.html_path, std::move(content), naming); status != 0) {
      return status;
    }
  }
  complain(message, failed);
  return complain(terminal_text(reason.words), failed);
}

// The request as the model planner takes it, or nothing when it is planned
// as one search, as a graph without repeats always was: runs of identical
// blocks are folded (unless --no-fold, or --trace, which records one search),
// and a graph with repeats, folded or written, is a model.
std::optional<ModelRequest> model_of(const Options& options, const PlanRequest& request, const std::string& source) {
  if (!options.no_fold && !options.trace_path) {
    auto folded = fold_request(request);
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
  if (has_repeat(request.graph)) {
    return written_model(request);
  }
  return std::nullopt;
}

// Says why the model of `model` could not be planned, on standard error, and
// with --json and --html also as JSON and as the page; returns the exit status.
int report_model_failure(const Options& options, const ModelRequest& model, const Json& document,
                         const std::string& source, const model::ModelError& error) {
  const std::string message =
      located(source, locate(error, model), "model planning failed: " + vexa_codegen::model::message(error));
  if (options.json) {
    std::cout << Json{{"error", message}}.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  }
  if (options.html_path) {
    PageContent content;
    content.title = source;
    content.description = description_of(document);
    content.error = message;
    const Naming naming(model.request.graph, model.request.places.names);
    if (const int status = write_page(*options.html_path, std::move(content), naming); status != 0) {
      return status;
    }
  }
  return complain(message, failed);
}

// Writes the page of the planned model of `content` to `path`, with the drawing of
// every region's best candidate when Graphviz is installed.
int write_model_page(const std::string& path, ModelPageContent content) {
  const auto dot = find_program("dot");
  if (!dot) {
    content.drawing_note = no_graphviz_note;
  }
  for (const RegionView& region : content.model->regions()) {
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
  if (auto written = write_atomically(path, model_page(content)); !written) {
    return complain("cannot write " + path + ": " + written.error(), failed);
  }
  return 0;
}

// Plans `model` with the model planner and prints what the options ask.
int run_model(const Options& options, const ModelRequest& model, const Json& document, const std::string& source,
              const std::optional<std::string>& dot_program) {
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
  const PlanRequest& request = model.request;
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
    return report_model_failure(options, model, document, source, report.error());
  }
  if (progress) {
    progress->finished(*report);
  }

  const ModelView view(*report, model);
  if (options.json) {
    std::cout << model_json(view).dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  } else if (options.summary) {
    std::cout << model_summary(view);
  } else {
    std::cout << model_table(view);
  }
  if (options.explain == Explain::Words) {
    std::cout << '\n' << model_explanation_words(view, explain_regions(view, options.threads));
  } else if (options.explain == Explain::Full) {
    std::cout << model_explanation_text(view, explain_regions(view, options.threads));
  }
  std::cout.flush();

  if (options.html_path) {
    ModelPageContent content;
    content.title = source;
    content.description = description_of(document);
    content.model = &view;
    content.tile_memory = request.config.tile_memory_capacity();
    if (const int status = write_model_page(*options.html_path, std::move(content)); status != 0) {
      return status;
    }
  }
  if (options.dot_path || options.svg_path) {
    return write_drawing(options, model_dot(view), dot_program);
  }
  return 0;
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

  const std::string source = options.input == "-" ? "<stdin>" : options.input;
  const auto text = read_input(options.input);
  if (!text) {
    return complain(text.error(), bad_input);
  }
  const auto document = parse_document(*text);
  if (!document) {
    return complain(located(source, document.error().pointer, document.error().message), bad_input);
  }
  const auto request = read_request(*document);
  if (!request) {
    return complain(located(source, request.error().pointer, request.error().message), bad_input);
  }
  if (const auto model = model_of(options, *request, source)) {
    return run_model(options, *model, *document, source, dot_program);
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
  const Naming naming(request->graph, request->places.names);
  if (!report) {
    if (progress) {
      progress->failed();
    }
    return report_failure(options, *request, *document, source, report.error(), naming);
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
    std::cout << report_json(*report, request->places).dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  } else if (options.summary) {
    std::cout << optimistic::report::summary(*report);
  } else {
    std::cout << plan_table(*report, naming);
  }
  if (options.explain == Explain::Words) {
    std::cout << '\n' << explanation_words(explanation, *report, naming);
  } else if (options.explain == Explain::Full) {
    std::cout << explanation_text(explanation, *report);
  }
  std::cout.flush();

  if (options.html_path) {
    PageContent content;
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
