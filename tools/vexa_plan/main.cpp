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
#include "options.hpp"
#include "plan_table.hpp"
#include "progress.hpp"
#include "report_output.hpp"
#include "report_page.hpp"
#include "request.hpp"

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
      content.drawing_note =
          "Graphviz is not installed (no 'dot' program on the search path), so the drawing of the best candidate is "
          "left out; install graphviz, or write the DOT text with --dot.";
    }
  }
  if (auto written = write_atomically(path, report_page(content, naming)); !written) {
    return complain("cannot write " + path + ": " + written.error(), failed);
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
    const std::string dot = optimistic::report::to_dot(report->candidates[options.candidate]);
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
