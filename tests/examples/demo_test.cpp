// End-to-end tests of the demonstration driver: the built program is run as a
// process in a fresh working directory, and its standard output, standard
// error, exit status and files are checked. Each run plans the whole
// demonstration, which takes seconds in a debug build, so every test runs the
// driver once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "examples/demonstration.hpp"
#include "support/process.hpp"
#include "vexa_codegen/mid/optimistic/report.hpp"
#include "vexa_codegen/support/dump.hpp"

#ifndef VEXA_CODEGEN_DEMO_PATH
#error "VEXA_CODEGEN_DEMO_PATH must name the built demonstration driver"
#endif

namespace vexa_codegen::examples {
namespace {

namespace fs = std::filesystem;
namespace optimistic = mid::optimistic;
using testing::read_file;
using testing::lines_of;

// Lists the bare file names directly inside `directory`, without descending, sorted so a test can
// compare against a fixed vector whatever order the filesystem yields; an empty result means
// nothing was created there.
std::vector<fs::path> entries_of(const fs::path& directory) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    entries.push_back(entry.path().filename());
  }
  std::ranges::sort(entries);
  return entries;
}

// One run of the driver in an empty working directory of its own.
class DriverRun {
 public:
  // Runs the driver to completion before returning, so every accessor reads captured results. The
  // working directory is created first so the driver starts in an existing, empty directory. A
  // status from 0 to 127 counts as a normal exit; any other, such as -1 or 134, leaves exited()
  // false and exit_status() at -1, which is why tests assert exited() before reading the status.
  explicit DriverRun(const std::vector<std::string>& arguments) {
    fs::create_directories(working_directory());
    const testing::Outcome outcome =
        testing::run_program(root_.path(), VEXA_CODEGEN_DEMO_PATH, arguments, {}, std::nullopt, working_directory());
    exited_ = outcome.status >= 0 && outcome.status < 128;
    exit_status_ = exited_ ? outcome.status : -1;
    out_ = outcome.out;
    err_ = outcome.err;
  }
  // Copying is deleted because each run owns its scratch directory through root_.
  DriverRun(const DriverRun&) = delete;
  DriverRun& operator=(const DriverRun&) = delete;

  // Derived from root_ on each call, so the constructor and the tests name the same directory.
  [[nodiscard]] fs::path working_directory() const { return root_.path() / "work"; }
  [[nodiscard]] bool exited() const { return exited_; }
  [[nodiscard]] int exit_status() const { return exit_status_; }
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  // Initialized before the constructor body runs, which is what lets that body create and use
  // directories under root_.
  testing::ScratchDirectory root_{"vexa_codegen_demo_test"};
  bool exited_ = false;
  int exit_status_ = -1;
  std::string out_;
  std::string err_;
};

// Checks that `out` is a whole summary: the counters line, the reference line
// when there is a reference, and one line per candidate up to five.
void expect_summary(const std::string& out) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());

  // Accepts 0 or a number without a leading zero, so 007 fails; the group inside it gives each
  // number its own capture index.
  const std::string number = "(0|[1-9][0-9]*)";
  const std::regex counters("expanded=" + number + " truncated=(true|false) candidates=" + number +
                            " opportunities=" + number);
  std::smatch match;
  // An ASSERT here returns only from this helper, not from the calling test, so checks after
  // expect_summary still run when it fails.
  ASSERT_TRUE(std::regex_match(lines[0], match, counters)) << lines[0];
  // Groups 1, 3 and 4 are the three numbers; group 2 is the truncated flag.
  const std::size_t expanded = std::stoul(match[1]);
  const std::size_t candidates = std::stoul(match[3]);
  const std::size_t opportunities = std::stoul(match[4]);
  EXPECT_LE(expanded, demonstration_limits.max_expansions);
  EXPECT_GE(candidates, 1u);
  EXPECT_LE(opportunities, candidates);

  // Index of the first line after the counters; it moves past the optional reference line so the
  // candidate lines can be located.
  std::size_t next = 1;
  const std::regex reference("referenceCycles=" + number);
  if (next < lines.size() && std::regex_match(lines[next], reference)) {
    ++next;
  } else {
    // Without a reference line there is nothing to compare against, so the count of opportunities
    // must be zero.
    EXPECT_EQ(opportunities, 0u) << "opportunities without a reference";
  }

  // MissingKernel carries a quoted name in which a backslash escapes the next character, so
  // MissingKernel("a\"b") matches.
  const std::string assumption =
      R"((MissingKernel\("(?:[^"\\]|\\.)*"\)|MissingEquivalenceRule|ConversionEligibility|MissingCostModel))";
  // The literal braces are escaped, and the assumption set may be empty as {} or a comma-separated
  // list.
  const std::regex candidate_line(
      "candidate=" + number + " cycles=CycleEstimate \\{ optimistic: " + number + ", conservative: " + number +
      " \\} memory=MemoryPeaks \\{ standard: " + number + ", interleaved: " + number + ", total: " + number +
      ", exchange_rows: " + number + ", maximum_standard_allocation: " + number + " \\} assumptions=\\{(?:" +
      assumption + "(?:, " + assumption + ")*)?\\}");
  // At most five candidates are printed: with 7 candidates and a reference line, the output must
  // have 1 + 1 + 5 = 7 lines.
  const std::size_t shown = std::min<std::size_t>(candidates, 5);
  ASSERT_EQ(lines.size(), next + shown) << out;
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& line = lines[next + i];
    ASSERT_TRUE(std::regex_match(line, match, candidate_line)) << line;
    // Candidates are numbered from zero in printed order.
    EXPECT_EQ(std::stoul(match[1]), i);
  }
}

TEST(DemoDriver, WithoutArgumentsPrintsTheSummaryAndWritesNoFile) {
  const DriverRun run({});
  ASSERT_TRUE(run.exited());
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_EQ(run.err(), "");
  expect_summary(run.out());
  // Without an argument no dot file is written, so the working directory stays empty.
  EXPECT_TRUE(entries_of(run.working_directory()).empty());
}

TEST(DemoDriver, FirstArgumentNamesTheDotFileAndTheOutputIsTheLibrarysReport) {
  // The path is taken as it stands, blank included; later arguments are ignored.
  const DriverRun run({"best plan.dot", "second.dot", "--help"});
  ASSERT_TRUE(run.exited());
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_EQ(run.err(), "");
  expect_summary(run.out());
  // Exactly one file: the second name and --help produced nothing.
  ASSERT_EQ(entries_of(run.working_directory()), std::vector<fs::path>{"best plan.dot"});

  const std::string dot = read_file(run.working_directory() / "best plan.dot");
  EXPECT_TRUE(dot.starts_with(
      "digraph optimistic_mid {\n"
      "  rankdir=TB; nodesep=0.2; ranksep=0.35;\n"
      "  node [fontname=monospace,fontsize=11];\n"))
      << dot;
  EXPECT_TRUE(dot.ends_with("\n}\n")) << dot;

  // The same search in this process, on one thread, gives the same summary
  // and the same rendering of the best candidate.
  const auto report = plan_demonstration(1);
  ASSERT_TRUE(report.has_value()) << dump(report.error());
  // Rebuilds the expected standard output from the report with the same dump helpers, so a
  // formatting difference on either side shows as a mismatch.
  std::string expected = "expanded=" + std::to_string(report->expanded) +
                         " truncated=" + (report->truncated ? "true" : "false") +
                         " candidates=" + std::to_string(report->candidates.size()) +
                         " opportunities=" + std::to_string(optimistic::report::opportunities(*report).size()) + "\n";
  if (const auto* reference = optimistic::report::reference(*report)) {
    expected += "referenceCycles=" + std::to_string(reference->cycles.conservative) + "\n";
  }
  for (std::size_t i = 0; i < report->candidates.size() && i < 5; ++i) {
    const auto& candidate = report->candidates[i];
    expected += "candidate=" + std::to_string(i) + " cycles=" + dump(candidate.cycles) +
                " memory=" + dump(candidate.memory) +
                " assumptions=" + support::dump_value(candidate.assumptions) + "\n";
  }
  EXPECT_EQ(run.out(), expected);
  // The dot file is the rendering of the report's first candidate.
  EXPECT_EQ(dot, optimistic::report::to_dot(report->candidates.front()));
}

TEST(DemoDriver, UnwritablePathFailsAfterTheSummary) {
  // The parent directories do not exist in the fresh working directory.
  const std::string path = "missing/directory/plan.dot";
  const DriverRun run({path});
  ASSERT_TRUE(run.exited());
  EXPECT_EQ(run.exit_status(), 1);
  expect_summary(run.out());
  ASSERT_TRUE(run.err().starts_with("Error: ")) << run.err();
  EXPECT_EQ(lines_of(run.err()).size(), 1u) << run.err();
  EXPECT_TRUE(run.err().ends_with("\n"));
  EXPECT_NE(run.err().find(support::quote(path)), std::string::npos) << "the error names the path: " << run.err();
  // The failed write leaves neither a file nor a created directory behind.
  EXPECT_TRUE(entries_of(run.working_directory()).empty());
}

}  // namespace
}  // namespace vexa_codegen::examples
