#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

#include "files.hpp"
#include "present/plan_table.hpp"
#include "present/text_table.hpp"

namespace vexa_plan {
namespace {

namespace support = vexa_codegen::support;

// A drawing of the line in place at most this often, besides the one at the
// start of every operation: a fast search would otherwise spend its time
// writing to the terminal.
constexpr std::chrono::milliseconds redraw_interval{80};

// Back to the start of the line, and everything from there to its end erased.
constexpr std::string_view clear_line = "\r\x1b[K";

// "0.8 s" below a minute, "2 min 05 s" from there on.
std::string duration_text(double seconds) {
  char text[32];
  if (seconds < 59.95) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    const auto whole = static_cast<unsigned long long>(std::llround(seconds));
    std::snprintf(text, sizeof text, "%llu min %02llu s", whole / 60, whole % 60);
  }
  return text;
}

// A diagnostic event in the library's own texts, as they stand: its message
// and its fields.
std::string event_text(const support::DiagnosticEvent& event) {
  std::string text = event.message;
  for (const auto& field : event.fields) {
    text += " " + field.name + "=" + field.value;
  }
  return text;
}

double seconds_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// One line of its own on standard error.
void print_plain_line(std::string_view text) { std::cerr << "vexa-plan: " + std::string(text) + "\n" << std::flush; }

}  // namespace

ProgressReport::ProgressReport(const request::PlanRequest& request, bool verbose)
    : naming_(request.graph, request.places.names),
      graph_(request.graph),
      max_expansions_(request.limits.max_expansions),
      verbose_(verbose),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      last_drawn_(start_),
      last_operation_done_(start_) {
  const std::lock_guard lock(mutex_);
  const std::size_t operations = graph_.operations().size();
  print_line("planning " + std::to_string(operations) + (operations == 1 ? " operation on " : " operations on ") +
             std::to_string(request.config.tiles) + " tiles (beam width " + std::to_string(request.limits.beam_width) +
             ", at most " + std::to_string(max_expansions_) + " plans)");
}

bool ProgressReport::accepts(support::DiagnosticLevel) const noexcept { return verbose_; }

void ProgressReport::receive(const support::DiagnosticEvent& event) {
  const std::lock_guard lock(mutex_);
  print_line("[" + duration_text(seconds_since_start(Clock::now())) + "] " + event_text(event));
}

void ProgressReport::observe(const trace::Event& event) {
  const std::lock_guard lock(mutex_);
  if (event.is<trace::PlanTried>()) {
    ++plans_tried_;
    redraw(false);
    return;
  }
  const auto* pruned = event.get_if<trace::Pruned>();
  if (pruned == nullptr || pruned->site != trace::PruneSite::Operation) {
    return;
  }
  // The end of an operation's expansion: the search plans the operations in
  // the graph's order, each ending with exactly one such prune.
  const Clock::time_point now = Clock::now();
  const std::size_t planned = operations_done_++;
  last_operation_done_ = now;
  beam_ = pruned->states_out;
  if (terminal_) {
    if (operations_done_ < graph_.operations().size()) {
      redraw(true);
    }
    return;
  }
  print_line(operation_label(planned) + ": " + std::to_string(plans_tried_) + "/" + std::to_string(max_expansions_) +
             " plans tried, beam " + std::to_string(beam_) + ", " + duration_text(seconds_since_start(now)));
}

void ProgressReport::finished(const optimistic::SearchReport& report) {
  const std::lock_guard lock(mutex_);
  clear();
  terminal_ = false;  // nothing is drawn in place any more
  print_line("search finished in " + duration_text(seconds_since_start(Clock::now())) + ": " +
             std::to_string(report.expanded) + " plans tried, " + std::to_string(report.memory_rejections) +
             " memory rejections, " + std::to_string(report.implementation_rejections) +
             " implementation rejections, " + std::to_string(report.candidates.size()) + " candidates");
}

void ProgressReport::failed() {
  const std::lock_guard lock(mutex_);
  clear();
  terminal_ = false;
  print_line("search failed after " + duration_text(seconds_since_start(Clock::now())) + " (" +
             std::to_string(plans_tried_) + " plans tried)");
}

void ProgressReport::print_line(std::string_view text) {
  std::string out = drawn_ ? std::string(clear_line) : std::string();
  out += "vexa-plan: ";
  out += text;
  out += '\n';
  std::cerr << out << std::flush;
  drawn_ = false;
  if (terminal_) {
    redraw(true);
  }
}

void ProgressReport::redraw(bool force) {
  if (!terminal_ || operations_done_ >= graph_.operations().size()) {
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!force && now - last_drawn_ < redraw_interval) {
    return;
  }
  last_drawn_ = now;
  std::string line = status_line(now);
  if (const std::size_t columns = terminal_columns(STDERR_FILENO); columns > 1) {
    // Cut so that the line never wraps (\r returns to the start of the last
    // screen line only), with one column spare: a line filling the last
    // column leaves some terminals waiting to wrap.
    line = present::cut_to_width(std::move(line), columns - 1);
  }
  std::cerr << std::string(clear_line) + line << std::flush;
  drawn_ = true;
}

void ProgressReport::clear() {
  if (drawn_) {
    std::cerr << clear_line << std::flush;
    drawn_ = false;
  }
}

std::string ProgressReport::operation_label(std::size_t index) const {
  const std::string count = std::to_string(graph_.operations().size());
  std::string number = std::to_string(index + 1);
  number.insert(0, count.size() - std::min(count.size(), number.size()), ' ');
  const graph::OperationId id = graph_.operations()[index].id;
  return "[" + number + "/" + count + "] " + request::terminal_text(naming_.operation(id)) + " (" + naming_.kind(id) +
         ")";
}

std::string ProgressReport::status_line(Clock::time_point now) const {
  std::string line = operation_label(operations_done_) + " · " + std::to_string(plans_tried_) + "/" +
                     std::to_string(max_expansions_) + " plans · beam " + std::to_string(beam_) + " · " +
                     duration_text(seconds_since_start(now)) + " elapsed";
  if (const auto left = seconds_left(now)) {
    line += " · ~" + duration_text(*left) + " left";
  }
  return line;
}

// Two figures bound the time left, and the smaller is shown:
// - by operations: the operations planned so far took their mean time each,
//   and so will the ones left; the operation under way is charged what its
//   mean share has left (nothing once it has run past it);
// - by plans: pricing plans is most of a search's work, the plans tried so far
//   took their mean time each, and no more than `max_expansions` are tried in
//   all, so a search close to its budget is close to its end.
// Until one operation has been planned there is no basis, and none is shown.
std::optional<double> ProgressReport::seconds_left(Clock::time_point now) const {
  const std::size_t operations = graph_.operations().size();
  if (operations_done_ == 0 || operations_done_ >= operations) {
    return std::nullopt;
  }
  const double done_seconds = seconds_since_start(last_operation_done_);
  const double mean = done_seconds / static_cast<double>(operations_done_);
  const double current = std::chrono::duration<double>(now - last_operation_done_).count();
  double left = mean * static_cast<double>(operations - operations_done_ - 1) + std::max(mean - current, 0.0);
  if (plans_tried_ > 0) {
    const double per_plan = seconds_since_start(now) / static_cast<double>(plans_tried_);
    const std::size_t plans_left = max_expansions_ - std::min(max_expansions_, plans_tried_);
    left = std::min(left, per_plan * static_cast<double>(plans_left));
  }
  return left;
}

double ProgressReport::seconds_since_start(Clock::time_point now) const { return seconds_between(start_, now); }

ModelProgress::ModelProgress(const request::ModelRequest& model, bool verbose)
    : verbose_(verbose), start_(Clock::now()) {
  const auto& request = model.request;
  std::size_t repeats = 0;
  for (const auto& operation : request.graph.operations()) {
    repeats += operation.kind.is<graph::OperationKind::Repeat>() ? 1U : 0U;
  }
  const std::lock_guard lock(mutex_);
  print_plain_line("planning a model of " +
                   present::counted(request.graph.operations().size(), "top-level operation", "top-level operations") +
                   " (" + present::counted(repeats, "repeat", "repeats") + ") on " +
                   std::to_string(request.config.tiles) + " tiles, region by region (beam width " +
                   std::to_string(request.limits.beam_width) + ", at most " +
                   std::to_string(request.limits.max_expansions) + " plans a search)");
}

bool ModelProgress::accepts(support::DiagnosticLevel) const noexcept { return verbose_; }

void ModelProgress::receive(const support::DiagnosticEvent& event) {
  const std::lock_guard lock(mutex_);
  print_plain_line("[" + duration_text(seconds_between(start_, Clock::now())) + "] " + event_text(event));
}

void ModelProgress::finished(const vexa_codegen::model::ModelReport& report) {
  const std::lock_guard lock(mutex_);
  print_plain_line("model planned in " + duration_text(seconds_between(start_, Clock::now())) + ": " +
                   present::counted(report.regions.size(), "region", "regions") + ", " +
                   present::counted(report.searches, "region search", "region searches") + ", " +
                   present::counted(report.combinations, "format choice", "format choices") + " weighed");
}

void ModelProgress::failed() {
  const std::lock_guard lock(mutex_);
  print_plain_line("model planning failed after " + duration_text(seconds_between(start_, Clock::now())));
}

}  // namespace vexa_plan
