// What vexa-plan shows on standard error while a search runs (--progress):
// on a terminal one line redrawn in place with the operation being planned,
// the plans tried, the beam and the time elapsed and left; otherwise one plain
// line per planned operation. With --verbose, the diagnostic events of plan
// enumeration as well. A model says when its planning starts and ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "namespaces.hpp"
#include "request/model.hpp"
#include "request/naming.hpp"
#include "request/request.hpp"
#include "vexa_codegen/mid/optimistic/trace.hpp"
#include "vexa_codegen/support/diagnostics.hpp"

namespace vexa_plan {

/// Reports one search's progress on standard error. Install it as both the
/// search's observer (the per-operation figures come from the decision trace)
/// and its diagnostic receiver (which takes events only when `verbose`).
/// Diagnostic events may arrive on worker threads; everything written is
/// written under one lock. The request must outlive the report.
class ProgressReport final : public vexa_codegen::support::DiagnosticReceiver,
                             public optimistic::trace::SearchObserver {
 public:
  /// Prints the opening line (the search's size and limits) and, on a
  /// terminal, draws the line of the first operation.
  ProgressReport(const request::PlanRequest& request, bool verbose);
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;
  ~ProgressReport() override = default;

  [[nodiscard]] bool accepts(vexa_codegen::support::DiagnosticLevel level) const noexcept override;
  void receive(const vexa_codegen::support::DiagnosticEvent& event) override;
  void observe(const optimistic::trace::Event& event) override;

  /// Ends the report of a search that returned `report`: clears the line drawn
  /// in place and prints the counters. Call before anything goes to standard output.
  void finished(const optimistic::SearchReport& report);
  /// Ends the report of a search that failed: clears the line drawn in place
  /// and says so. Call before the error is printed.
  void failed();

 private:
  using Clock = std::chrono::steady_clock;

  // A line of its own ("vexa-plan: " and `text`), written above the line drawn
  // in place, which is drawn again after it. The lock is held.
  void print_line(std::string_view text);
  // Draws the line in place when the last drawing is old enough, or always
  // when `force`. The lock is held.
  void redraw(bool force);
  // Clears the line drawn in place. The lock is held.
  void clear();
  // The line drawn in place: "[ k/N] name (kind) · plans · beam · elapsed · left".
  [[nodiscard]] std::string status_line(Clock::time_point now) const;
  // The estimate of the time left, when there is a basis for one.
  [[nodiscard]] std::optional<double> seconds_left(Clock::time_point now) const;
  // "[ k/N] name (kind)" for the operation with index `index`.
  [[nodiscard]] std::string operation_label(std::size_t index) const;
  [[nodiscard]] double seconds_since_start(Clock::time_point now) const;

  request::Naming naming_;
  const graph::ComputeGraph& graph_;
  std::size_t max_expansions_;
  bool verbose_;
  bool terminal_;
  bool drawn_ = false;  ///< the line in place is on the screen
  Clock::time_point start_;
  Clock::time_point last_drawn_;
  Clock::time_point last_operation_done_;  ///< when the last operation was planned (the start before any)
  std::size_t plans_tried_ = 0;
  std::size_t operations_done_ = 0;
  std::size_t beam_ = 1;  ///< states in the beam being expanded; a search starts from one
  std::mutex mutex_;
};

/// Reports the planning of a model on standard error: its size at the start,
/// with --verbose the diagnostic events of every region search, and its
/// counters at the end. A model's region searches are not watched, so
/// nothing is drawn in place. Diagnostic events may arrive on worker threads;
/// everything written is written under one lock.
class ModelProgress final : public vexa_codegen::support::DiagnosticReceiver {
 public:
  /// Prints the opening line: the model's size, its tiles and the limits of
  /// each region search.
  ModelProgress(const request::ModelRequest& model, bool verbose);
  ModelProgress(const ModelProgress&) = delete;
  ModelProgress& operator=(const ModelProgress&) = delete;
  ~ModelProgress() override = default;

  [[nodiscard]] bool accepts(vexa_codegen::support::DiagnosticLevel level) const noexcept override;
  void receive(const vexa_codegen::support::DiagnosticEvent& event) override;

  /// Ends the report of a model planned as `report`: the time taken and its counters.
  void finished(const vexa_codegen::model::ModelReport& report);
  /// Ends the report of a model that could not be planned.
  void failed();

 private:
  using Clock = std::chrono::steady_clock;

  bool verbose_;
  Clock::time_point start_;
  std::mutex mutex_;
};

}  // namespace vexa_plan
