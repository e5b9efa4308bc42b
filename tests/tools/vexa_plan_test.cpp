// End-to-end tests of vexa-plan: the built program is run as a process on the
// shipped example requests and on malformed ones, and its standard output,
// standard error, exit status and files are checked. Searches take seconds in a
// debug build, so the examples are small and each test runs few searches.
#include <gtest/gtest.h>

#ifndef VEXA_PLAN_PROGRAM

// Compiled only when the build gives no VEXA_PLAN_PROGRAM. This single test reports a skip with
// the reason, so the suite shows why none of the process tests below ran instead of passing
// silently with nothing in it.
TEST(VexaPlan, NeedsTheTools) {
  GTEST_SKIP() << "vexa-plan or the demonstration driver is not built (VEXA_CODEGEN_BUILD_TOOLS or _EXAMPLES is off)";
}

#else

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using vexa_codegen::testing::Outcome;
using vexa_codegen::testing::read_file;
using vexa_codegen::testing::write_file;
using vexa_codegen::testing::lines_of;

// The directory of shipped example requests, given by the build. Every example test reads its
// request from here, and EveryShippedExampleIsExercised compares this directory's entries with the
// examples listed below.
const fs::path graphs = VEXA_PLAN_GRAPHS;

// Gives the bare file names, not whole paths, of one directory level, sorted by the set. Tests
// compare the result with an exact set, so any extra file left behind, such as a temporary one,
// fails the comparison.
std::set<std::string> entries_of(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A scratch directory of its own for each test, removed afterwards.
class VexaPlan : public ::testing::Test {
 protected:
  // Each run of the program gets this directory as the first argument of the support run_program.
  // Tests also build every output path under it, so nothing outlives the fixture.
  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

  // Forwards to the support function with this test's scratch directory. `path` stays empty except
  // in SaysSoWhenGraphvizIsMissing, which passes a directory that does not exist and expects the
  // program to report Graphviz as missing.
  Outcome run_program(const std::string& program, const std::vector<std::string>& arguments,
                      std::string_view input = {}, std::optional<std::string> path = std::nullopt) {
    return vexa_codegen::testing::run_program(scratch(), program, arguments, input, path);
  }

  // Runs the built vexa-plan named by the build. `arguments` are its command-line words and
  // `input` is what it reads on standard input when the request is "-".
  Outcome plan(const std::vector<std::string>& arguments, std::string_view input = {},
               std::optional<std::string> path = std::nullopt) {
    return run_program(VEXA_PLAN_PROGRAM, arguments, input, std::move(path));
  }

 private:
  // Created with the fixture and destroyed with it, so each test starts from an empty directory.
  // The entries_of checks depend on that.
  vexa_codegen::testing::ScratchDirectory scratch_{"vexa_plan_test"};
};

// Whether `text` has the shape of `pattern`, in which `#` stands for one or
// more decimal digits, `*` for any text and every other character for itself.
// (std::regex would do, but draws false warnings from g++ 12 under the sanitizers.)
bool like(std::string_view text, std::string_view pattern) {
  // An empty pattern matches only empty text, so every pattern is anchored at both ends. Patterns
  // end in `*` wherever trailing text is allowed.
  if (pattern.empty()) {
    return text.empty();
  }
  // `*` tries every split, from consuming nothing up to the whole rest of the text, so it also
  // matches empty text. For example, "a*" matches both "a" and "abc".
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (like(text.substr(skip), pattern.substr(1))) {
        return true;
      }
    }
    return false;
  }
  // `#` must consume at least one digit. It tries the shortest run first and then longer ones.
  // Tracing like("12 ops", "# ops"): one digit leaves "2 ops", which fails against " ops"; two
  // digits leave " ops", which matches.
  if (pattern.front() == '#') {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      ++digits;
      if (like(text.substr(digits), pattern.substr(1))) {
        return true;
      }
    }
    return false;
  }
  // Any other pattern character must equal the next text character exactly. Spaces count too, so
  // "total  " needs two blanks.
  return !text.empty() && text.front() == pattern.front() && like(text.substr(1), pattern.substr(1));
}

// The decimal number that follows `key` in `text`.
std::size_t number_after(std::string_view text, std::string_view key) {
  // Uses the first occurrence of `key` only. When the key is missing, the test records a failure
  // and the function returns 0, so callers keep going and show every mismatch.
  std::size_t at = text.find(key);
  EXPECT_NE(at, std::string_view::npos) << key << " in " << text;
  std::size_t value = 0;
  // Reads digits greedily from just after the key. Without digits the value is 0. For example,
  // number_after("Best candidate (0), 12 steps:", "), ") gives 12.
  for (at = at == std::string_view::npos ? text.size() : at + key.size();
       at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::size_t>(text[at] - '0');
  }
  return value;
}

// The width of `line` in characters (UTF-8 code points).
std::size_t characters(std::string_view line) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so it counts one per code
  // point. A two-byte "é" counts 1 and ASCII counts byte for byte.
  return static_cast<std::size_t>(
      std::ranges::count_if(line, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// The shape of the default output: the counters in words, the best
// candidate's table (a heading, one numbered row per step, the totals), the
// reference, the memory peaks and, with more than one candidate, the next ones.
// Piped, the table's rows are at most 120 characters: a wider row goes on over
// lines that leave the number column blank.
void expect_table_shape(const std::string& out) {
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 7u) << out;
  EXPECT_TRUE(like(lines[0], "Planned # operations on # tiles: # plans tried, *")) << lines[0];
  ASSERT_TRUE(like(lines[2], "Best candidate (0), # steps:")) << lines[2];
  // The step count follows "), " in the heading. For example, "Best candidate (0), 42 steps:"
  // gives 42 rows to walk.
  const std::size_t steps = number_after(lines[2], "), ");
  EXPECT_TRUE(like(lines[3], "*step*kind*plan*output*optimistic  conservative*")) << lines[3];
  // The number column ends after the indent and the widest number.
  const std::size_t number_end = 2 + std::to_string(steps).size();
  std::size_t line = 4;
  for (std::size_t i = 0; i < steps; ++i) {
    ASSERT_LT(line, lines.size()) << out;
    // A step row must hold its number followed by two blanks. Rows are expected in order 1, 2, and
    // so on.
    EXPECT_TRUE(like(lines[line], "*" + std::to_string(i + 1) + "  *")) << lines[line];
    EXPECT_LE(characters(lines[line]), 120u) << lines[line];
    // Folded continuation lines belong to the current row while they reach past the number column
    // and have only blanks up to its end. The totals line also starts with blanks, at column 6,
    // which lies past column 4 for 42 steps. The explicit "total" test keeps it from being
    // swallowed as a continuation.
    for (++line; line < lines.size() && lines[line].size() > number_end &&
                 lines[line].find_first_not_of(' ') > number_end && !like(lines[line], "*total  *");
         ++line) {
      EXPECT_LE(characters(lines[line]), 120u) << lines[line];
    }
  }
  ASSERT_LT(line, lines.size()) << out;
  // After the rows comes the totals line, with the optimistic and the conservative sum.
  EXPECT_TRUE(like(lines[line], "*total  *#*#*")) << lines[line];
  // The totals' note, when the assumptions went under the rows.
  for (++line; line < lines.size() && like(lines[line], "      assumption: *"); ++line) {
  }
  // Lines of assumptions under the totals are skipped. A blank line, the reference sentence and
  // the memory sentence must then follow in that order.
  ASSERT_LT(line + 2, lines.size()) << out;
  EXPECT_EQ(lines[line], "");
  EXPECT_TRUE(like(lines[line + 1], "Reference: *")) << lines[line + 1];
  EXPECT_TRUE(like(lines[line + 2], "Memory per tile: standard #.# KiB, *")) << lines[line + 2];
}

// --- The shipped examples ----------------------------------------------------

struct Example {
  // The request's file name in the graphs directory. It also names the test instance.
  const char* file;
  // The exit status expected from vexa-plan: 0 for a plan, 1 for a failed search.
  int status;
  const char* message;  // words of standard error for a failed search
};

// demo.json has its own test below (it is compared with the driver).
const Example examples[] = {
    {"encoder_block.json", 0, ""},
    {"slices.json", 0, ""},
    {"f8_constrained.json", 0, ""},
    // No matrix-product plan reads a transposed operand, so this search fails.
    {"transposed_product.json", 1, "search failed: no regional candidates"},
};

// Googletest calls this to print the parameter in failure messages. It shows the file name instead
// of the struct's raw bytes.
void PrintTo(const Example& example, std::ostream* out) { *out << example.file; }

// Adds the Example parameter to the scratch-directory fixture, so each example gets its own
// directory too.
class ExampleRequest : public VexaPlan, public ::testing::WithParamInterface<Example> {};

// The request path is the only argument, so the default table output is what gets checked.
TEST_P(ExampleRequest, PlansWithItsExpectedOutcome) {
  const Example& example = GetParam();
  const Outcome outcome = plan({(graphs / example.file).string()});
  ASSERT_EQ(outcome.status, example.status) << outcome.err;
  // A successful plan writes nothing to standard error and writes the full table shape to standard
  // output.
  if (example.status == 0) {
    EXPECT_EQ(outcome.err, "");
    expect_table_shape(outcome.out);
  } else {
    // A failed search writes nothing to standard output and names the failure on standard error.
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(example.message), std::string::npos) << outcome.err;
  }
}

// Names each instance after the file name up to its first dot. For example, "f8_constrained.json"
// becomes Examples/ExampleRequest.PlansWithItsExpectedOutcome/f8_constrained.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleRequest, ::testing::ValuesIn(examples),
                         [](const auto& test) {
                           std::string name = test.param.file;
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

// Because the comparison is exact, a new example file with no entry here fails, and so does an
// entry whose file is gone.
TEST_F(VexaPlan, EveryShippedExampleIsExercised) {
  // demo.json is compared with the driver below; the realistic encoder block
  // takes long in a debug build, and the golden test plans it on every build.
  std::set<std::string> exercised{"demo.json", "encoder_block_1024.json"};
  for (const auto& example : examples) {
    exercised.insert(example.file);
  }
  EXPECT_EQ(entries_of(graphs), exercised);
}

// The demonstration driver and vexa-plan on demo.json must agree byte for byte, on standard output
// and on the drawing.
TEST_F(VexaPlan, DemonstrationGraphPrintsAndDrawsExactlyWhatTheDriverDoes) {
  const fs::path driver_dot = scratch() / "driver.dot";
  const fs::path plan_dot = scratch() / "plan.dot";
  // The driver is given only the path to draw to, and its standard output is the reference for
  // --summary.
  const Outcome driver = run_program(VEXA_CODEGEN_DEMO_PROGRAM, {driver_dot.string()});
  // --summary selects the same lines the driver prints, and --dot writes the drawing to a second
  // file for comparison.
  const Outcome planned = plan({"--summary", "--dot", plan_dot.string(), (graphs / "demo.json").string()});
  ASSERT_EQ(driver.status, 0) << driver.err;
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_EQ(planned.out, driver.out);
  EXPECT_EQ(planned.err, "");
  EXPECT_EQ(read_file(plan_dot), read_file(driver_dot));
  // Nothing but the two drawings is left behind (no temporary file).
  EXPECT_EQ(entries_of(scratch()), (std::set<std::string>{"driver.dot", "plan.dot"}));
}

// --- The report as JSON --------------------------------------------------------

// The summary lines rebuilt from the JSON report.
std::string summary_from(const Json& report) {
  // Rebuilds the exact text of --summary from the --json report. Numbers pass through the JSON
  // library's stream operator, so they appear as JSON writes them.
  std::ostringstream out;
  out << "expanded=" << report["expanded"].get<std::size_t>()
      << " truncated=" << (report["truncated"].get<bool>() ? "true" : "false")
      << " candidates=" << report["candidates"].size() << " opportunities=" << report["opportunities"].size()
      << '\n';
  // The reference line appears only when the report names a reference candidate. A null reference
  // means no line.
  if (!report["reference"].is_null()) {
    out << "referenceCycles=" << report["reference_cycles"].get<std::uint64_t>() << '\n';
  }
  // Only the first five candidates are listed, matching the summary's own cut-off.
  for (std::size_t i = 0; i < report["candidates"].size() && i < 5; ++i) {
    const Json& candidate = report["candidates"][i];
    const Json& memory = candidate["memory"];
    std::string assumptions;
    for (const auto& assumption : candidate["assumptions"]) {
      // Assumptions are joined with ", ". For example, ["a", "b"] becomes "a, b" inside the
      // braces, and an empty list gives "{}".
      assumptions += (assumptions.empty() ? "" : ", ") + assumption.get<std::string>();
    }
    out << "candidate=" << i << " cycles=CycleEstimate { optimistic: " << candidate["cycles"]["optimistic"]
        << ", conservative: " << candidate["cycles"]["conservative"] << " } memory=MemoryPeaks { standard: "
        << memory["standard"] << ", interleaved: " << memory["interleaved"] << ", total: " << memory["total"]
        << ", exchange_rows: " << memory["exchange_rows"]
        << ", maximum_standard_allocation: " << memory["maximum_standard_allocation"] << " } assumptions={"
        << assumptions << "}\n";
  }
  return out.str();
}

// The same request runs in two modes, and the JSON report must reproduce the summary text exactly
// and stay consistent within itself.
TEST_F(VexaPlan, JsonReportHoldsTheSummaryFiguresAndEveryCandidate) {
  const std::string request = (graphs / "slices.json").string();
  const Outcome summary = plan({"--summary", request});
  const Outcome json = plan({"--json", request});
  ASSERT_EQ(summary.status, 0) << summary.err;
  ASSERT_EQ(json.status, 0) << json.err;
  // Parsing without exceptions yields a discarded value on bad JSON. The next assertion can then
  // print the output instead of aborting on a throw.
  const Json report = Json::parse(json.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  EXPECT_EQ(summary_from(report), summary.out);

  // The example has a reference and opportunities, so both are exercised.
  ASSERT_FALSE(report["reference"].is_null());
  // `reference` is an index into `candidates`. The reference candidate must rest on no assumption,
  // and its conservative cycles must be the reported reference_cycles.
  const Json& reference = report["candidates"][report["reference"].get<std::size_t>()];
  EXPECT_EQ(reference["assumptions"], Json::array());
  EXPECT_EQ(reference["cycles"]["conservative"], report["reference_cycles"]);
  EXPECT_FALSE(report["opportunities"].empty());

  // Checks every candidate, not only the best. Each step's input and output indices must fall
  // inside that candidate's own value list.
  for (const Json& candidate : report["candidates"]) {
    const std::size_t values = candidate["values"].size();
    std::uint64_t optimistic = 0;
    std::set<std::string> assumptions;
    for (const Json& step : candidate["steps"]) {
      EXPECT_TRUE(step["kind"] == "Operator" || step["kind"] == "Transform" || step["kind"] == "Fused") << step;
      for (const auto* list : {&step["inputs"], &step["outputs"]}) {
        for (const Json& index : *list) {
          EXPECT_LT(index.get<std::size_t>(), values) << step;
        }
      }
      optimistic += step["cycles"]["optimistic"].get<std::uint64_t>();
      for (const Json& assumption : step["assumptions"]) {
        assumptions.insert(assumption.get<std::string>());
      }
    }
    // A candidate's figures summarise its steps: the cycle sum and the union
    // of the assumptions (the figures here are far from saturating).
    EXPECT_EQ(candidate["cycles"]["optimistic"].get<std::uint64_t>(), optimistic);
    // Only the size of the union is compared with the candidate's list. This holds when the
    // candidate lists each distinct assumption once.
    EXPECT_EQ(candidate["assumptions"].size(), assumptions.size());
    for (const Json& value : candidate["values"]) {
      EXPECT_TRUE(value["name"].is_string()) << value;
    }
  }
}

// The cells of a table row: the text between runs of two or more blanks.
std::vector<std::string> cells_of(std::string_view row) {
  // Splits a row at runs of two or more blanks, so single blanks stay inside a cell. For example,
  // "   1  ln1 gelu  F16" gives {"1", "ln1 gelu", "F16"}, and trailing blanks add no empty cell.
  std::vector<std::string> cells;
  std::size_t at = row.find_first_not_of(' ');
  while (at != std::string_view::npos) {
    const std::size_t end = row.find("  ", at);
    cells.emplace_back(row.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : row.find_first_not_of(' ', end);
  }
  return cells;
}

// Reads the best candidate's table cell by cell and checks each figure against the --json report
// of the same request.
TEST_F(VexaPlan, TableShowsTheStepsAndFiguresOfTheJsonReport) {
  const std::string request = (graphs / "slices.json").string();
  // Rows that never fold, one line a step, to read the cells off.
  const Outcome table = plan({"--columns", "0", request});
  const Outcome json = plan({"--json", request});
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(json.status, 0) << json.err;
  const Json report = Json::parse(json.out);
  const Json& best = report["candidates"][0];
  const auto lines = lines_of(table.out);
  const Json document = Json::parse(read_file(request));
  // The request's own entries of kind "input" are not operations, so the counter sentence counts
  // only the rest.
  const auto operations = std::ranges::count_if(document["operations"], [](const Json& op) { return op["kind"] != "input"; });
  // The whole first sentence is fixed for slices.json: 8 tiles, no memory or implementation
  // rejections, and a search cut short by its limits.
  EXPECT_EQ(lines[0], "Planned " + std::to_string(operations) + " operations on 8 tiles: " + std::to_string(report["expanded"].get<std::size_t>()) +
                          " plans tried, no states over the tile memory, no plans without an implementation; " +
                          std::to_string(report["candidates"].size()) + " candidates, " +
                          std::to_string(report["opportunities"].size()) +
                          " opportunities; the limits cut the search short.");
  const Json& steps = best["steps"];
  ASSERT_EQ(lines[2], "Best candidate (0), " + std::to_string(steps.size()) + " steps:");
  // For steps that are not operators, the third cell shows a word for the step's kind. A Transform
  // reads "convert" and a Fused step reads "fused".
  const std::map<std::string, std::string> kinds{{"Transform", "convert"}, {"Fused", "fused"}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto cells = cells_of(lines[4 + i]);
    ASSERT_GE(cells.size(), 7u) << lines[4 + i];
    EXPECT_EQ(cells[0], std::to_string(i + 1));
    if (steps[i]["kind"] == "Operator") {
      // The request names each operation by its result; the JSON names values.
      const std::size_t output = steps[i]["outputs"][0].get<std::size_t>();
      EXPECT_EQ(cells[1], best["values"][output]["name"].get<std::string>()) << lines[4 + i];
    } else {
      EXPECT_EQ(cells[2], kinds.at(steps[i]["kind"].get<std::string>())) << lines[4 + i];
    }
    // Cells 5 and 6 are the step's optimistic and conservative cycles. An eighth cell appears
    // exactly when the step has assumptions.
    EXPECT_EQ(cells[5], std::to_string(steps[i]["cycles"]["optimistic"].get<std::uint64_t>())) << lines[4 + i];
    EXPECT_EQ(cells[6], std::to_string(steps[i]["cycles"]["conservative"].get<std::uint64_t>())) << lines[4 + i];
    EXPECT_EQ(cells.size() == 8, !steps[i]["assumptions"].empty()) << lines[4 + i];
  }
  // The totals line follows the last step directly. Its cells are "total" and then the two cycle
  // sums.
  const auto total = cells_of(lines[4 + steps.size()]);
  ASSERT_GE(total.size(), 3u);
  EXPECT_EQ(total[0], "total");
  EXPECT_EQ(total[1], std::to_string(best["cycles"]["optimistic"].get<std::uint64_t>()));
  EXPECT_EQ(total[2], std::to_string(best["cycles"]["conservative"].get<std::uint64_t>()));
  EXPECT_EQ(lines[6 + steps.size()], "Reference: candidate " + std::to_string(report["reference"].get<std::size_t>()) +
                                         ", " + std::to_string(report["reference_cycles"].get<std::uint64_t>()) +
                                         " cycles, resting on no assumption.");
  // Only the whole KiB are checked. For example, 20480 standard bytes must show "20." and then any
  // one digit.
  EXPECT_TRUE(like(lines[7 + steps.size()], "Memory per tile: standard " +
                                                std::to_string(best["memory"]["standard"].get<std::uint64_t>() / 1024) +
                                                ".# KiB, *"))
      << lines[7 + steps.size()];
  // Every candidate after the best has a row with its figures.
  const std::size_t next = 11 + steps.size();
  // Each candidate after the best has exactly one row, and nothing follows them.
  ASSERT_EQ(lines.size(), next + report["candidates"].size() - 1) << table.out;
  for (std::size_t i = 1; i < report["candidates"].size(); ++i) {
    const auto cells = cells_of(lines[next + i - 1]);
    const Json& cycles = report["candidates"][i]["cycles"];
    ASSERT_GE(cells.size(), 4u);
    EXPECT_EQ(cells[0], std::to_string(i));
    EXPECT_EQ(cells[1], std::to_string(cycles["optimistic"].get<std::uint64_t>()));
    EXPECT_EQ(cells[2], std::to_string(cycles["conservative"].get<std::uint64_t>()));
    // The fourth cell is the optimistic gap to the best with a plus sign. For example, 1200
    // against a best of 1000 shows "+200".
    EXPECT_EQ(cells[3], "+" + std::to_string(cycles["optimistic"].get<std::uint64_t>() -
                                             best["cycles"]["optimistic"].get<std::uint64_t>()));
  }
}

// The default run and a single-threaded run must print identical tables, so the chosen plans must
// not depend on how the work was scheduled.
TEST_F(VexaPlan, ThreadCountLeavesTheReportUnchanged) {
  const std::string request = (graphs / "slices.json").string();
  const Outcome all = plan({request});
  const Outcome one = plan({"--threads", "1", request});
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, all.out);
}

// --- Requests from standard input, and the documented defaults ---------------

constexpr std::string_view minimal = R"~({
  "inputs": [ { "name": "x", "shape": [1, 16, 64] }, { "name": "w", "shape": [64, 64], "parameter": true } ],
  "operations": [ { "kind": "gemm", "name": "y", "left": "x", "right": "w" }, { "kind": "gelu", "name": "z", "x": "y" } ],
  "outputs": [ "z" ],
  "pipeline": { "tiles": 8 }
})~";

// The same request with every default written out as docs/graph-format.md gives it.
constexpr std::string_view spelt_out = R"~({
  "description": "every default written out",
  "inputs": [ { "name": "x", "shape": [1, 16, 64], "parameter": false },
              { "name": "w", "shape": [64, 64], "parameter": true } ],
  "operations": [ { "kind": "gemm", "name": "y", "left": "x", "right": "w", "transpose_left": false, "transpose_right": false },
                  { "kind": "gelu", "name": "z", "x": "y" } ],
  "outputs": [ { "value": "z", "precision": "F16", "layout": "row_sharded(8)" } ],
  "pipeline": { "tiles": 8, "tile_memory_bytes": 586960, "reserved_bytes": 49152, "unary_flattening": 1,
                "gemm_output_grouping": 0, "plan_filter": 0, "attention_variants": 0, "retained_gemm_plans": 64,
                "reserved_settings": [16, 4, 1, 65536, 16384, 0, 3], "spare_switch": 1,
                "input_formats": {}, "automatic_inputs": { "x": "F16", "w": "F16" }, "gemm_constraints": [],
                "catalogue": { "remove": [], "append": [] } },
  "limits": { "max_operations": 2, "beam_width": 16, "max_conversion_steps": 3, "max_conversion_paths": 8,
              "max_expansions": 2048, "max_fused_steps": 4 }
})~";

// "-" makes vexa-plan read the request from standard input. The short and the fully spelt-out
// requests must give identical output.
TEST_F(VexaPlan, MinimalRequestPlansWithTheDocumentedDefaults) {
  const Outcome short_form = plan({"-"}, minimal);
  const Outcome long_form = plan({"-"}, spelt_out);
  ASSERT_EQ(short_form.status, 0) << short_form.err;
  ASSERT_EQ(long_form.status, 0) << long_form.err;
  expect_table_shape(short_form.out);
  EXPECT_EQ(long_form.out, short_form.out);
}

// Runs the example from the format document's "A complete example" section, so the document cannot
// drift from what the program accepts.
TEST_F(VexaPlan, FormatDocumentsCompleteExamplePlans) {
  const std::string doc = read_file(VEXA_PLAN_FORMAT_DOC);
  const std::size_t section = doc.find("## A complete example");
  ASSERT_NE(section, std::string::npos);
  // The first JSON code block after the heading is used. The 8 in the offsets below is the length
  // of "```json\n", which is skipped over.
  const std::size_t start = doc.find("```json\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = doc.find("```\n", start + 8);
  ASSERT_NE(end, std::string::npos);
  // The example explains itself in `//` comments, which JSON does not have.
  std::string example;
  for (std::string line : lines_of(doc.substr(start + 8, end - start - 8))) {
    if (const std::size_t comment = line.find("//"); comment != std::string::npos) {
      // Cuts everything from "//" to the end of the line. Newlines are kept so the JSON parser's
      // line numbers still match the document.
      line.erase(comment);
    }
    example += line + "\n";
  }
  const Outcome outcome = plan({"-"}, example);
  ASSERT_EQ(outcome.status, 0) << outcome.err << example;
  expect_table_shape(outcome.out);
}

// With --summary, standard output holds only the summary, so standard error carries just the
// progress and the verbose events.
TEST_F(VexaPlan, ProgressReportsTheSearchOnStandardError) {
  // Standard error is a file here, so the progress comes as plain lines.
  const Outcome outcome = plan({"--summary", "--progress", "--verbose", (graphs / "f8_constrained.json").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = lines_of(outcome.err);
  ASSERT_GE(lines.size(), 3u);
  // The first progress line names the request's operation and tile counts. f8_constrained.json
  // plans 3 operations on 8 tiles.
  EXPECT_TRUE(like(lines.front(), "vexa-plan: planning 3 operations on 8 tiles *")) << lines.front();
  // The constraints of the request show up as the library's own events.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("applied GEMM plan constraint matching_plans=") != std::string::npos;
  })) << outcome.err;
  // The last line gives the total plans tried after "s: ". It must equal the `expanded` count that
  // starts the summary on standard output.
  ASSERT_TRUE(like(lines.back(), "vexa-plan: search finished in #.# s: # plans tried, *")) << lines.back();
  const std::size_t tried = number_after(lines.back(), " s: ");
  EXPECT_TRUE(outcome.out.starts_with("expanded=" + std::to_string(tried) + " ")) << outcome.out;
  // One line per planned operation, in graph order, by the names the request
  // gave, the plans tried never decreasing and reaching the search's total.
  std::vector<std::string> planned;
  // Only per-operation lines of the form "vexa-plan: [k/3] ..." are collected. Other events are
  // ignored.
  std::ranges::copy_if(lines, std::back_inserter(planned),
                       [](const std::string& line) { return line.starts_with("vexa-plan: [") && line.find("/3] ") != std::string::npos; });
  ASSERT_EQ(planned.size(), 3u) << outcome.err;
  const std::vector<std::string> operations{"normalised (layer_norm)", "first (gemm)", "second (gemm)"};
  std::size_t previous = 0;
  for (std::size_t k = 0; k < planned.size(); ++k) {
    // Each line names the k-th operation as "name (kind)", in the order the request gives them.
    EXPECT_TRUE(like(planned[k], "vexa-plan: [" + std::to_string(k + 1) + "/3] " + operations[k] +
                                     ": #/512 plans tried, beam #, #.# s"))
        << planned[k];
    // The count on each line is cumulative. It must never fall, and the last one must equal the
    // search total.
    const std::size_t so_far = number_after(planned[k], operations[k] + ": ");
    EXPECT_GE(so_far, previous);
    previous = so_far;
  }
  EXPECT_EQ(previous, tried);
}

// Piped, the tables and the explanation fit 120 columns (the sentences
// around the tables stay one line each); --columns sets another width, and 0
// writes each row on one line whatever its width.
TEST_F(VexaPlan, RowsFoldToTheWidthOfTheOutput) {
  // The encoder block has 42 steps and long assumptions, so it is wide enough to force folding.
  const std::string request = (graphs / "encoder_block.json").string();
  // Measures code points, not bytes. The counter, reference and memory sentences are left out
  // because they stay on one line at any width.
  const auto widest = [](const std::string& out) {
    std::size_t width = 0;
    for (const std::string& line : lines_of(out)) {
      if (!line.starts_with("Planned ") && !line.starts_with("Reference: ") && !line.starts_with("Memory per tile: ")) {
        width = std::max(width, characters(line));
      }
    }
    return width;
  };
  const Outcome piped = plan({"--explain", request});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_LE(widest(piped.out), 120u) << piped.out;
  // A long assumption goes under its row.
  EXPECT_NE(piped.out.find("\n      assumption: no kernel: "), std::string::npos) << piped.out;
  const Outcome narrow = plan({"--explain", "--columns", "100", request});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_LE(widest(narrow.out), 100u) << narrow.out;
  const Outcome unfolded = plan({"--explain", "--columns", "0", request});
  ASSERT_EQ(unfolded.status, 0) << unfolded.err;
  // Unfolded, at least one line must exceed 200 characters. That shows folding actually happened
  // in the two runs above.
  EXPECT_GT(widest(unfolded.out), 200u);
  // Unfolded, the 42 steps take one line each between the heading and the totals.
  const auto lines = lines_of(unfolded.out);
  // heading[1] is the column heading, heading[2] through heading[43] are the 42 steps, and
  // heading[44] is the totals. The size assertion guarantees heading[44] exists.
  const auto heading = std::ranges::find(lines, std::string("Best candidate (0), 42 steps:"));
  ASSERT_NE(heading, lines.end()) << unfolded.out;
  ASSERT_GT(lines.end() - heading, 44);
  EXPECT_TRUE(like(heading[2], "   1  ln1 *")) << heading[2];
  EXPECT_TRUE(like(heading[43], "  42  out *")) << heading[43];
  EXPECT_TRUE(like(heading[44], "      total  *")) << heading[44];
}

// --explain appends an explanation in words after the plan, and --trace writes the search events
// as JSON lines to a file.
TEST_F(VexaPlan, ExplainsTheSearchAndWritesItsTrace) {
  const fs::path trace = scratch() / "trace.jsonl";
  const std::string request = (graphs / "slices.json").string();
  const Outcome outcome = plan({"--explain", "--trace", trace.string(), request});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The plan comes first, unchanged, then the explanation in words: every
  // operation by its request name and kind, plans in short notation.
  const Outcome plain = plan({request});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The plan part must equal a plain run byte for byte. The explanation then starts after one
  // blank line with "Why these plans:".
  ASSERT_TRUE(outcome.out.starts_with(plain.out + "\nWhy these plans:\n")) << outcome.out;
  const std::string explanation = outcome.out.substr(plain.out.size());
  // Three operations of slices.json show the explanation's short notation: an in-place slice, an
  // addition and a gemm.
  for (const char* used : {"  left_half (slice): used slice in place (alias) into F16 row_sharded(8), ", "  sum (add): ",
                           "  left_product (gemm): used gemm normal "}) {
    EXPECT_NE(explanation.find(used), std::string::npos) << used << "\n" << explanation;
  }
  // The explanation also names a better plan that was not kept and why it lost, here on beam rank,
  // and it ends with the worth of each missing piece.
  EXPECT_NE(explanation.find("    best not used: "), std::string::npos) << explanation;
  EXPECT_NE(explanation.find("; lost on beam rank\n"), std::string::npos) << explanation;
  EXPECT_EQ(explanation.find("OperatorPlan {"), std::string::npos) << "no dump in the words";
  EXPECT_NE(explanation.find("What each missing piece is worth:\n"), std::string::npos) << explanation;
  // --explain=full keeps the dumps.
  const Outcome full = plan({"--explain=full", request});
  ASSERT_EQ(full.status, 0) << full.err;
  // The same number of leading characters as the plain run is cut off, so only the appended
  // explanation part is searched.
  const std::string dumps = full.out.substr(plain.out.size());
  EXPECT_NE(dumps.find("OperationId(0): used OperatorPlan {"), std::string::npos) << dumps;
  EXPECT_NE(dumps.find("what each missing piece is worth:"), std::string::npos) << dumps;

  // One JSON object per line; as many plans tried as the counters say.
  const std::size_t expanded = number_after(plain.out, "tiles: ");
  std::size_t plans_tried = 0;
  for (const std::string& line : lines_of(read_file(trace))) {
    // Every trace line must parse as a complete JSON object and carry an "event" member.
    const Json event = Json::parse(line);
    ASSERT_TRUE(event.contains("event")) << line;
    // Exactly one plan_tried event is written for each plan the search tried.
    plans_tried += event["event"] == "plan_tried" ? 1U : 0U;
  }
  EXPECT_EQ(plans_tried, expanded);
}

// --- Why a search failed -------------------------------------------------------

// A small request with `operations` over inputs x [1, 16, 64] and w [64, 64]
// (or q, k, v [2, 16, 32] for attention), with extra pipeline and limit fields.
std::string small_request(std::string_view operations, std::string_view output, std::string_view pipeline = "",
                          std::string_view limits = "") {
  // Any operation of kind flash_attention switches the inputs to q, k and v. Every other request
  // gets x and a parameter w.
  const bool attention = operations.find("flash_attention") != std::string_view::npos;
  const std::string inputs =
      attention ? R"([ { "name": "q", "shape": [2, 16, 32] }, { "name": "k", "shape": [2, 16, 32] },
                      { "name": "v", "shape": [2, 16, 32] } ])"
                : R"([ { "name": "x", "shape": [1, 16, 64] }, { "name": "w", "shape": [64, 64], "parameter": true } ])";
  // `pipeline` and `limits` are pasted after members that are already present, so they must begin
  // with a comma. For example, R"(, "tile_memory_bytes": 51000)" gives "pipeline": { "tiles": 8,
  // "tile_memory_bytes": 51000 }. A beam width of 4 keeps the searches short.
  return R"({ "inputs": )" + inputs + R"(, "operations": [ )" + std::string(operations) + R"( ], "outputs": [")" +
         std::string(output) + R"("], "pipeline": { "tiles": 8)" + std::string(pipeline) + R"( }, "limits": { "beam_width": 4)" +
         std::string(limits) + " } }";
}

struct Failure {
  const char* name;
  // A complete request document, read by vexa-plan from standard input.
  std::string request;
  const char* kind;        // the reason's kind in --json
  const char* operation;   // the operation that emptied the beam
  const char* words;       // words of the reason on standard error
};

// Each request fails in a different way. The test checks the wording on standard error, the
// structured reason in --json and the HTML page, and that all three agree.
TEST_F(VexaPlan, AFailedSearchSaysWhichOperationEmptiedTheBeamAndWhy) {
  const std::string product = R"({ "kind": "gemm", "name": "y", "left": "x", "right": "w" })";
  const std::string gelu = R"({ "kind": "gelu", "name": "z", "x": "y" })";
  // Tile memory of 51000 and 50000 bytes, with 49152 reserved, squeeze the gemm in two ways.
  // max_expansions 1 stops the search before any plan of y completes.
  const Failure failures[] = {
      {"transposed product",
       small_request(R"({ "kind": "gemm", "name": "y", "left": "x", "right": "w", "transpose_right": true })", "y"),
       "no_plan", "y",
       "operation 'y' (gemm, operation 1 of 1) emptied the beam: no plan in the catalogue matches it; the catalogue "
       "has no matrix-product plan with transpose_left false and transpose_right true; a product family with "
       "matching transpose flags (catalogue.append) serves it"},
      {"causal attention",
       small_request(R"({ "kind": "flash_attention", "name": "a", "query": "q", "key": "k", "value": "v", "causal": true })",
                     "a"),
       "no_plan", "a", "no plan in the catalogue matches it; the catalogue has no causal attention plan"},
      {"tile memory", small_request(product + ", " + gelu, "z", R"(, "tile_memory_bytes": 51000)"), "memory", "y",
       "(gemm, operation 1 of 2) emptied the beam: every plan failed the tile memory ("},
      {"tile memory before enumeration", small_request(product + ", " + gelu, "z", R"(, "tile_memory_bytes": 50000)"),
       "memory", "y",
       "every plan failed the tile memory: plan enumeration offered none, as none fits a tile memory of 50000 bytes "
       "of which 49152 are reserved; with the whole tile (586960 bytes) it offers "},
      {"budget", small_request(product + ", " + gelu, "z", "", R"(, "max_expansions": 1)"), "budget", "y",
       "the expansion budget (max_expansions 1) ran out before any of its "},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    const Outcome outcome = plan({"-"}, failure.request);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    const auto lines = lines_of(outcome.err);
    // Standard error carries exactly two lines: the general failure with where the request came
    // from, and the reason in words.
    ASSERT_EQ(lines.size(), 2u) << outcome.err;
    EXPECT_TRUE(lines[0].starts_with("vexa-plan: <stdin>")) << lines[0];
    EXPECT_NE(lines[0].find("search failed: no regional candidates"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(failure.words), std::string::npos) << lines[1];

    // --json carries the same reason, structured, and so does the page.
    const fs::path page = scratch() / "failed.html";
    // The same request runs again with --json on standard output and an HTML page written to the
    // scratch directory. That page is overwritten on each pass of the loop.
    const Outcome json = plan({"--json", "--html", page.string(), "-"}, failure.request);
    EXPECT_EQ(json.status, 1);
    const Json reason = Json::parse(json.out)["reason"];
    EXPECT_EQ(reason["kind"], failure.kind);
    EXPECT_EQ(reason["operation"]["name"], failure.operation);
    // The JSON reason's words, prefixed with the program name, must be exactly the second line of
    // standard error.
    EXPECT_EQ("vexa-plan: " + reason["words"].get<std::string>(), lines[1]);
    EXPECT_NE(read_file(page).find("data-kind=\"" + std::string(failure.kind) + "\""), std::string::npos);

    // Only a reason that carries `excess_bytes` takes this path. The 51000 here is the tile memory
    // of the first memory case.
    if (reason["kind"] == "memory" && reason["excess_bytes"].is_number()) {
      // The figure is the closest miss: that much more tile memory lets the
      // operation through.
      const std::uint64_t enough = 51000 + reason["excess_bytes"].get<std::uint64_t>();
      EXPECT_NE(lines[1].find("with tile_memory_bytes of at least " + std::to_string(enough) + " that state fits"),
                std::string::npos)
          << lines[1];
      const std::string roomier =
          small_request(product + ", " + gelu, "z", R"(, "tile_memory_bytes": )" + std::to_string(enough));
      const Outcome again = plan({"--json", "-"}, roomier);
      // With that much memory the search may still fail later. But operation y must no longer be
      // the one that empties the beam.
      if (again.status != 0) {
        EXPECT_NE(Json::parse(again.out)["reason"]["operation"]["name"], "y") << again.out;
      }
    }
    if (reason["kind"] == "budget") {
      // The budget it names reaches the operation.
      ASSERT_TRUE(reason["max_expansions"].is_number()) << reason;
      const std::string larger = small_request(product + ", " + gelu, "z", "",
                                               R"(, "max_expansions": )" + std::to_string(reason["max_expansions"].get<std::size_t>()));
      const Outcome again = plan({"--json", "-"}, larger);
      if (again.status != 0) {
        EXPECT_NE(Json::parse(again.out)["reason"]["operation"]["name"], "y") << again.out;
      }
    }
  }
}

// --- Output files ---------------------------------------------------------------

TEST_F(VexaPlan, WritesTheChosenCandidateAsDotAndSvg) {
  // Both outputs go to the scratch directory, so the entries check at the end catches any stray
  // file.
  const fs::path dot = scratch() / "second.dot";
  const fs::path svg = scratch() / "second.svg";
  const Outcome outcome =
      plan({"--candidate", "1", "--dot", dot.string(), "--svg=" + svg.string(), (graphs / "slices.json").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string text = read_file(dot);
  EXPECT_TRUE(text.starts_with("digraph optimistic_mid {\n")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(read_file(svg).find("<svg"), std::string::npos);
  // Only the two requested files remain, so no temporary file survives.
  EXPECT_EQ(entries_of(scratch()), (std::set<std::string>{"second.dot", "second.svg"}));
}

TEST_F(VexaPlan, SaysSoWhenGraphvizIsMissing) {
  const fs::path svg = scratch() / "plan.svg";
  // The extra argument gives the run a directory that does not exist, and the program is then
  // expected to report Graphviz as missing.
  const Outcome outcome = plan({"--svg", svg.string(), (graphs / "slices.json").string()}, {},
                               (scratch() / "no-such-directory").string());
  // Status 2 with nothing on standard output and no SVG file. The missing tool is reported, not
  // turned into a failed search.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("Graphviz is not installed"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(fs::exists(svg));
}

TEST_F(VexaPlan, KeepsAnEarlierFileWhenTheRunFails) {
  const fs::path dot = scratch() / "plan.dot";
  // An earlier file sits at the output path so the test can see whether either run below touches
  // it.
  write_file(dot, "earlier drawing\n");
  // A search that fails writes nothing.
  const Outcome failed = plan({"--dot", dot.string(), (graphs / "transposed_product.json").string()});
  EXPECT_EQ(failed.status, 1);
  // A candidate that does not exist is refused before anything is written.
  const Outcome missing = plan({"--dot", dot.string(), "--candidate", "99", (graphs / "slices.json").string()});
  // slices.json has 7 candidates, so index 99 is refused with status 2 and the count.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--candidate 99: the report has 7 candidates"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
  // Neither run may replace or remove the earlier drawing, nor leave any other file.
  EXPECT_EQ(read_file(dot), "earlier drawing\n");
  EXPECT_EQ(entries_of(scratch()), (std::set<std::string>{"plan.dot"}));
}

// The parent directory does not exist. Both output options must be refused with status 2 and an
// exact message, before any search starts.
TEST_F(VexaPlan, RefusesAnUnwritablePathBeforeSearching) {
  for (const char* option : {"--dot", "--html"}) {
    const fs::path path = scratch() / "missing" / "plan.out";
    const Outcome outcome = plan({option, path.string(), (graphs / "demo.json").string()});
    EXPECT_EQ(outcome.status, 2) << option;
    // The message names both the file and its missing directory, and it ends in exactly one
    // newline.
    EXPECT_EQ(outcome.err, "vexa-plan: cannot write " + path.string() + ": the directory " +
                               (scratch() / "missing").string() + " does not exist\n");
    EXPECT_EQ(outcome.out, "");
  }
}

// --- Usage errors ----------------------------------------------------------------

struct Usage {
  std::vector<std::string> arguments;
  int status;
  const char* words;
};

// Every case here is a command-line mistake. Each must give status 2, a message naming the
// mistake, and nothing on standard output.
TEST_F(VexaPlan, ReportsUsageErrors) {
  const std::string request = (graphs / "slices.json").string();
  // The --candidate case fails because no --dot or --svg is given for it to choose for. The last
  // case names a file that is never created.
  const Usage cases[] = {
      {{}, 2, "no request file given"},
      {{request, request}, 2, "only one request file"},
      {{"--bogus", request}, 2, "unknown option --bogus"},
      {{"--threads", "0", request}, 2, "--threads takes a whole number from 1 to 65535"},
      {{"--threads", "many", request}, 2, "--threads takes a whole number"},
      {{"--json=yes", request}, 2, "option --json takes no value"},
      {{"--explain=why", request}, 2, "--explain takes 'words' (the default) or 'full', not 'why'"},
      {{"--json", "--summary", request}, 2, "--json and --summary choose different outputs"},
      {{"--html", "same.out", "--trace", "same.out", request}, 2, "--trace and --html name the same file"},
      {{request, "--dot"}, 2, "option --dot needs a value"},
      {{"--candidate", "1", request}, 2, "--candidate chooses what --dot and --svg render"},
      {{(scratch() / "absent.json").string()}, 2, "cannot read"},
  };
  for (const Usage& usage : cases) {
    const Outcome outcome = plan(usage.arguments);
    EXPECT_EQ(outcome.status, usage.status) << usage.words;
    EXPECT_NE(outcome.err.find(usage.words), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "") << usage.words;
  }
  // --help succeeds with status 0 and prints the usage on standard output, not on standard error.
  const Outcome help = plan({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: vexa-plan")) << help.out;
}

// --- Malformed requests ---------------------------------------------------------

struct Malformed {
  // Names the case in SCOPED_TRACE output when a check fails.
  const char* name;
  std::string document;
  // 2 for a request refused as malformed, 1 for a search that fails, 0 for a request that is
  // planned.
  int status;
  const char* pointer;  // where the message says the fault is; empty for the whole document
  // Fragments that must each appear somewhere in standard error, checked independently of one
  // another.
  std::vector<const char*> words;
};

// The default single operation, a gelu of input x named y, so each case can change just the part
// it tests.
constexpr std::string_view gelu = R"~([{ "kind": "gelu", "name": "y", "x": "x" }])~";

// A small graph (x -> gelu -> y) with `operations`, `outputs`, `pipeline` and
// `rest` (further top-level members) substituted.
std::string request(std::string_view operations = gelu,
                    std::string_view outputs = R"~(["y"])~", std::string_view pipeline = R"~({ "tiles": 8 })~",
                    std::string_view rest = "", std::string_view inputs = R"~([{ "name": "x", "shape": [1, 16, 64] }])~") {
  // `rest` is pasted after the pipeline object and must start with a comma. For example, R"~(,
  // "limits": { "beam": 4 })~" adds a top-level limits member.
  return std::string(R"~({ "inputs": )~") + std::string(inputs) + R"~(, "operations": )~" + std::string(operations) +
         R"~(, "outputs": )~" + std::string(outputs) + R"~(, "pipeline": )~" + std::string(pipeline) + std::string(rest) +
         " }";
}

// Wraps one operation in an array. The result must be named y, because the output list is always
// ["y"].
std::string with_operation(std::string_view operation, std::string_view inputs,
                           std::string_view pipeline = R"~({ "tiles": 8 })~") {
  return request("[" + std::string(operation) + "]", R"~(["y"])~", pipeline, "", inputs);
}

// w is [32, 64], so a gemm of x [1, 16, 64] with w has mismatched inner extents, while v [64, 64]
// matches. s [2, 32] has two axes, so it is not a last-axis vector.
const std::string weights = R"~([{ "name": "x", "shape": [1, 16, 64] }, { "name": "w", "shape": [32, 64] },
                                 { "name": "v", "shape": [64, 64] }, { "name": "s", "shape": [2, 32] }])~";

std::vector<Malformed> malformed_requests() {
  // The cases are ordered from parse errors, through field and graph checks and the text forms of
  // library values, to failed searches and one request that plans successfully.
  return {
      // Documents that are not JSON, or not an object.
      {"empty", "", 2, "", {"parse error", "line 1"}},
      {"truncated", R"~({ "operations": [)~", 2, "", {"parse error", "unexpected end of input"}},
      {"array", "[]", 2, "", {"expected an object, found an array"}},
      {"duplicate key", R"~({ "pipeline": { "tiles": 8, "tiles": 9 } })~", 2, "/pipeline/tiles", {"appears twice"}},
      // Unknown and missing fields, wrong types and ranges.
      {"unknown field", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", R"~(, "extra": 1)~"), 2, "/extra",
       {"unknown field \"extra\"", "expected one of"}},
      {"missing pipeline", R"~({ "operations": [], "outputs": [] })~", 2, "", {"missing field \"pipeline\""}},
      {"missing tiles", request(gelu, R"~(["y"])~", "{}"), 2, "/pipeline", {"missing field \"tiles\""}},
      {"tiles as text", request(gelu, R"~(["y"])~", R"~({ "tiles": "8" })~"), 2, "/pipeline/tiles",
       {"expected an integer from 0 to 65535, found the string \"8\""}},
      {"tiles too large", request(gelu, R"~(["y"])~", R"~({ "tiles": 65536 })~"), 2, "/pipeline/tiles",
       {"expected an integer from 0 to 65535, found 65536"}},
      {"setting out of range", request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "unary_flattening": 3 })~"), 2,
       "/pipeline/unary_flattening", {"from 0 to 2"}},
      {"reserved settings too short", request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "reserved_settings": [1, 2] })~"), 2,
       "/pipeline/reserved_settings", {"an array of 7 unsigned integers"}},
      {"negative extent", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", "", R"~([{ "name": "x", "shape": [1, -16, 64] }])~"),
       2, "/inputs/0/shape/1", {"expected an integer"}},
      {"fractional extent", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", "", R"~([{ "name": "x", "shape": [1, 1.5, 64] }])~"),
       2, "/inputs/0/shape/1", {"found the number 1.5"}},
      {"unknown limit", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", R"~(, "limits": { "beam": 4 })~"), 2,
       "/limits/beam", {"unknown field \"beam\""}},
      // Operations and value names.
      {"operation not an object", request("[3]"), 2, "/operations/0", {"expected an object, found 3"}},
      {"unknown kind", request(R"~([{ "kind": "gemmm", "name": "y" }])~"), 2, "/operations/0/kind",
       {"unknown operation kind \"gemmm\"", "gemm, gelu"}},
      {"field of another kind", request(R"~([{ "kind": "gelu", "name": "y", "x": "x", "left": "x" }])~"), 2,
       "/operations/0/left", {"unknown field \"left\""}},
      {"unknown value", request(R"~([{ "kind": "gelu", "name": "y", "x": "z" }])~"), 2, "/operations/0/x",
       {"unknown value \"z\"", "\"x\""}},
      {"value before its definition",
       request(R"~([{ "kind": "gelu", "name": "y", "x": "later" }, { "kind": "gelu", "name": "later", "x": "x" }])~"), 2,
       "/operations/0/x", {"unknown value \"later\""}},
      {"name given twice", request(R"~([{ "kind": "gelu", "name": "x", "x": "x" }])~"), 2, "/operations/0/name",
       {"already given to the value defined at /inputs/0"}},
      {"missing operand", request(R"~([{ "kind": "gelu", "name": "y" }])~"), 2, "/operations/0", {"missing field \"x\""}},
      {"operand as number", request(R"~([{ "kind": "gelu", "name": "y", "x": 0 }])~"), 2, "/operations/0/x",
       {"expected a string, found 0"}},
      // The graph builder's own checks.
      {"empty input name", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", "", R"~([{ "name": "", "shape": [1, 16, 64] }])~"),
       2, "/inputs/0/name", {"graph name must not be empty"}},
      {"inner extents differ", with_operation(R"~({ "kind": "gemm", "name": "y", "left": "x", "right": "w" })~", weights),
       2, "/operations/0", {"operation has invalid shapes: GEMM inner dimensions do not match"}},
      {"slice outside", with_operation(R"~({ "kind": "slice", "name": "y", "x": "x", "axis": 2, "start": 60, "length": 8 })~",
                                       weights),
       2, "/operations/0", {"slice lies outside its input"}},
      {"view factor", with_operation(R"~({ "kind": "view", "name": "y", "x": "x", "split_axis": 1, "merge_axis": 2, "factor": 3 })~",
                                     weights),
       2, "/operations/0", {"view axes, factor, or output dimensions are invalid"}},
      {"scale not a vector",
       with_operation(R"~({ "kind": "layer_norm", "name": "y", "x": "w", "scale": "s", "bias": "s" })~", weights), 2,
       "/operations/0", {"layernorm scale/bias must be last-axis vectors"}},
      {"negative attention scale",
       with_operation(R"~({ "kind": "flash_attention", "name": "y", "query": "x", "key": "x", "value": "x", "scale": -0.5 })~",
                      weights),
       2, "/operations/0", {"attention scale must be finite and positive"}},
      {"attention scale beyond float",
       with_operation(R"~({ "kind": "flash_attention", "name": "y", "query": "x", "key": "x", "value": "x", "scale": 1e300 })~",
                      weights),
       2, "/operations/0", {"attention scale must be finite and positive"}},
      {"attention scale text",
       with_operation(R"~({ "kind": "flash_attention", "name": "y", "query": "x", "key": "x", "value": "x", "scale": "one" })~",
                      weights),
       2, "/operations/0/scale", {"a positive number or \"inverse_sqrt_query_width\""}},
      // Text forms of library values.
      {"unknown precision", request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "automatic_inputs": { "x": "F18" } })~"), 2,
       "/pipeline/automatic_inputs/x", {"unknown precision \"F18\""}},
      {"scale exponent out of range",
       request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "automatic_inputs": { "x": "F8F143 { scale_exponent: 200 }" } })~"), 2,
       "/pipeline/automatic_inputs/x", {"scale_exponent must be an integer from -128 to 127"}},
      {"unknown layout constructor", request(gelu, R"~([{ "value": "y", "layout": "column_sharded(8)" }])~"), 2,
       "/outputs/0/layout", {"unknown layout constructor \"column_sharded\"", "row_sharded"}},
      {"constructor arity", request(gelu, R"~([{ "value": "y", "layout": "row_sharded(8, 2)" }])~"), 2, "/outputs/0/layout",
       {"row_sharded takes 1 argument: row_sharded(tiles)"}},
      {"constructor argument width", request(gelu, R"~([{ "value": "y", "layout": "row_sharded(70000)" }])~"), 2,
       "/outputs/0/layout", {"argument 1 (tiles) of row_sharded must be an integer from 0 to 65535"}},
      {"constructor flag", request(gelu, R"~([{ "value": "y", "layout": "amp_output_grid(64, 8, 8, 1, yes)" }])~"), 2,
       "/outputs/0/layout", {"argument 5 (column_major) of amp_output_grid must be true or false"}},
      {"unclosed call", request(gelu, R"~([{ "value": "y", "layout": "row_sharded(8" }])~"), 2, "/outputs/0/layout",
       {"cannot read \"row_sharded(8\"", "expected ',' or ')'"}},
      {"full tiling field",
       request(gelu, R"~([{ "value": "y", "layout": { "axes": [ { "axis": "Trailing(2)", "part": 8 } ] } }])~"), 2,
       "/outputs/0/layout/axes/0/part", {"unknown field \"part\""}},
      {"full tiling axis", request(gelu, R"~([{ "value": "y", "layout": { "axes": [ { "axis": "Last" } ] } }])~"), 2,
       "/outputs/0/layout/axes/0/axis", {"unknown axis \"Last\""}},
      // Pipeline entries that name values.
      {"fixed and automatic",
       request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "input_formats": { "x": {} }, "automatic_inputs": { "x": "F16" } })~"), 2,
       "/pipeline/automatic_inputs/x", {"either fixed or automatic"}},
      {"format for a result", request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "input_formats": { "y": {} } })~"), 2,
       "/pipeline/input_formats/y", {"\"y\" is not a graph input"}},
      {"constraint on a non-product",
       request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "gemm_constraints": [ { "operation": "y" } ] })~"), 2,
       "/pipeline/gemm_constraints/0/operation", {"names the result of a gemm operation"}},
      {"constraint staging",
       with_operation(R"~({ "kind": "gemm", "name": "y", "left": "x", "right": "v" })~", weights,
                      R"~({ "tiles": 8, "gemm_constraints": [ { "operation": "y", "reduction_staging": "Batched(0)" } ] })~"),
       2, "/pipeline/gemm_constraints/0/reduction_staging", {"the batch count must be an integer from 1 to 65535"}},
      {"remove unknown kind", request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "catalogue": { "remove": ["matmul"] } })~"), 2,
       "/pipeline/catalogue/remove/0", {"unknown operator kind \"matmul\""}},
      {"append another kind",
       request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "catalogue": { "append": [ { "kind": "layer_norm", "multiply": "F16" } ] } })~"),
       2, "/pipeline/catalogue/append/0/kind", {"\"gemm_family\""}},
      // Outputs.
      {"output twice", request(gelu, R"~(["y", "y"])~"), 2, "/outputs/1", {"already an output at /outputs/0"}},
      {"output as number", request(gelu, "[1]"), 2, "/outputs/0", {"expected a value name or an object"}},
      // Failed searches: exit status 1, the library's message, the place concerned.
      {"no operations", request("[]", "[]"), 1, "/operations",
       {"search failed: invalid optimistic search request: empty region or invalid/exceeded search limits"}},
      {"no outputs", request(gelu, "[]"), 1, "/outputs", {"outputs must include every escaping regional result"}},
      {"output format the tiles cannot hold", request(gelu, R"~([{ "value": "y", "layout": "row_sharded(16)" }])~"), 1,
       "/outputs/0", {"invalid output format"}},
      // A vector input arrives cut on its one axis: planned, not refused.
      {"automatic input of rank one",
       request(R"~([{ "kind": "add", "name": "y", "left": "x", "right": "b" }])~", R"~(["y"])~", R"~({ "tiles": 8 })~",
               "", R"~([{ "name": "x", "shape": [1, 16, 64] }, { "name": "b", "shape": [64] }])~"),
       0, "", {}},
      {"fixed input format the tiles cannot hold",
       request(gelu, R"~(["y"])~", R"~({ "tiles": 8, "input_formats": { "x": { "layout": "row_sharded(9)" } } })~"), 1,
       "/pipeline/input_formats/x", {"invalid input format"}},
      {"zero tiles", request(gelu, R"~(["y"])~", R"~({ "tiles": 0 })~"), 1, "/pipeline/tiles", {"search limits"}},
      {"zero beam", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", R"~(, "limits": { "beam_width": 0 })~"), 1, "/limits",
       {"empty region or invalid/exceeded search limits"}},
      {"too many conversion steps", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", R"~(, "limits": { "max_conversion_steps": 9 })~"),
       1, "/limits/max_conversion_steps", {"invalid conversion endpoints or search limits"}},
      {"too few operations allowed", request(gelu, R"~(["y"])~", R"~({ "tiles": 8 })~", R"~(, "limits": { "max_operations": 0 })~"),
       1, "/limits", {"empty region or invalid/exceeded search limits"}},
  };
}

// Each document is fed on standard input. Its exit status, the location prefix and the required
// words on standard error are all checked.
TEST_F(VexaPlan, ReportsEveryMalformedRequestAtItsLocation) {
  for (const Malformed& malformed : malformed_requests()) {
    SCOPED_TRACE(malformed.name);
    const Outcome outcome = plan({"-"}, malformed.document);
    EXPECT_EQ(outcome.status, malformed.status) << outcome.err;
    // The planned case only needs status 0. Its output is not examined.
    if (malformed.status == 0) {
      continue;
    }
    EXPECT_EQ(outcome.out, "");
    // For example, a pointer "/pipeline/tiles" gives the prefix "vexa-plan: <stdin> at
    // /pipeline/tiles: ", and an empty pointer gives "vexa-plan: <stdin>: ".
    const std::string place = std::string("vexa-plan: <stdin>") +
                              (*malformed.pointer != '\0' ? std::string(" at ") + malformed.pointer : "") + ": ";
    EXPECT_TRUE(outcome.err.starts_with(place)) << outcome.err;
    for (const char* word : malformed.words) {
      EXPECT_NE(outcome.err.find(word), std::string::npos) << word << " in " << outcome.err;
    }
    // Every refusal fits on a single line of standard error.
    EXPECT_EQ(std::ranges::count(outcome.err, '\n'), 1) << outcome.err;
  }
}

// The process must not crash on extreme nesting. It must end with status 2 and an ordinary
// message.
TEST_F(VexaPlan, SurvivesDeeplyNestedDocuments) {
  // Two hundred thousand open brackets with nothing closed must be refused as a parse error.
  const Outcome arrays = plan({"-"}, std::string(200000, '['));
  EXPECT_EQ(arrays.status, 2);
  EXPECT_NE(arrays.err.find("parse error"), std::string::npos) << arrays.err.substr(0, 200);
  std::string objects;
  for (int i = 0; i < 100000; ++i) {
    objects += R"~({"a":)~";
  }
  // The nested objects are valid JSON, 100000 levels deep. Parsing succeeds, and the request
  // checks reject the first unknown member at /a.
  objects += "1" + std::string(100000, '}');
  const Outcome nested = plan({"-"}, objects);
  EXPECT_EQ(nested.status, 2);
  EXPECT_TRUE(nested.err.starts_with("vexa-plan: <stdin> at /a: unknown field \"a\"")) << nested.err.substr(0, 200);
}

}  // namespace

#endif
