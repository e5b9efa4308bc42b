// The golden results: the whole JSON report of every example request and of
// every request under tests/golden/requests/, and the decision traces of the
// demonstration graph and the encoder block, planned by the built vexa-plan on
// one and on two worker threads and compared byte for byte with the files that
// scripts/update-golden.sh recorded. Every figure, candidate order, counter and
// trace line is part of the planner's contract, so any difference here is a
// defect unless an issue asks for the change (then record the files anew).
#include <gtest/gtest.h>

#ifndef VEXA_PLAN_PROGRAM

TEST(Golden, NeedsTheTools) { GTEST_SKIP() << "vexa-plan is not built (VEXA_CODEGEN_BUILD_TOOLS is off)"; }

#else

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using vexa_codegen::testing::Outcome;
using vexa_codegen::testing::read_file;

const fs::path golden = VEXA_GOLDEN_DIRECTORY;
const fs::path graphs = VEXA_PLAN_GRAPHS;

// The whole text of a gzip file; a file that cannot be read fails the test.
std::string gunzip(const fs::path& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << "cannot open " << path;
  if (file == nullptr) {
    return text;
  }
  char buffer[1 << 16];
  for (int read = 0; (read = gzread(file, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(read));
  }
  EXPECT_EQ(gzclose(file), Z_OK) << "cannot read " << path;
  return text;
}

// The line and column of the first difference between two texts, for a
// message that points at it instead of printing megabytes of report.
std::string first_difference(const std::string& expected, const std::string& actual) {
  const auto [at, ignored] = std::ranges::mismatch(expected, actual);
  const auto offset = static_cast<std::size_t>(at - expected.begin());
  const auto line = 1 + std::count(expected.begin(), at, '\n');
  const auto line_start = expected.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  const auto excerpt = [&](const std::string& text) {
    const auto end = text.find('\n', from);
    return from > text.size() ? std::string() : text.substr(from, std::min<std::size_t>(end - from, 300));
  };
  return "first difference on line " + std::to_string(line) + " (expected " + std::to_string(expected.size()) +
         " bytes, got " + std::to_string(actual.size()) + ")\n  expected: " + excerpt(expected) +
         "\n  actual:   " + excerpt(actual);
}

struct Case {
  fs::path request;
  unsigned threads = 1;
};

std::string name_of(const fs::path& request) { return request.stem().string(); }

void PrintTo(const Case& c, std::ostream* out) { *out << name_of(c.request) << " on " << c.threads << " threads"; }

// Every request with a golden report: the shipped examples and the requests
// kept for the golden test alone (the benchmarks' graphs).
std::vector<Case> report_cases() {
  std::vector<fs::path> requests;
  for (const auto& directory : {graphs, golden / "requests"}) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().extension() == ".json") {
        requests.push_back(entry.path());
      }
    }
  }
  std::ranges::sort(requests);
  std::vector<Case> cases;
  for (const auto& request : requests) {
    for (const unsigned threads : {1u, 2u}) {
      cases.push_back({request, threads});
    }
  }
  return cases;
}

std::vector<Case> trace_cases() {
  std::vector<Case> cases;
  for (const char* name : {"demo", "encoder_block"}) {
    for (const unsigned threads : {1u, 2u}) {
      cases.push_back({graphs / (std::string(name) + ".json"), threads});
    }
  }
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = name_of(info.param.request) + "_threads" + std::to_string(info.param.threads);
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

class Golden : public ::testing::TestWithParam<Case> {
 protected:
  Outcome plan(const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"--threads", std::to_string(GetParam().threads)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(GetParam().request.string());
    return vexa_codegen::testing::run_program(scratch_.path(), VEXA_PLAN_PROGRAM, arguments);
  }

  vexa_codegen::testing::ScratchDirectory scratch_{"vexa_golden_test"};
};

using GoldenReport = Golden;
using GoldenTrace = Golden;

// A request whose search fails has its standard error and its failure as JSON
// recorded instead of a report, with "{request}" where the message names the
// request's path.
TEST_P(GoldenReport, IsUnchanged) {
  const std::string name = name_of(GetParam().request);
  const fs::path report = golden / "reports" / (name + ".json.gz");
  const fs::path failure = golden / "reports" / (name + ".failure.txt");
  ASSERT_TRUE(fs::exists(report) || fs::exists(failure))
      << "no golden result for " << name << ": record it with scripts/update-golden.sh";
  const Outcome outcome = plan({"--json"});
  if (fs::exists(failure)) {
    const auto recorded = [&](const fs::path& path) {
      std::string expected = read_file(path);
      if (const auto at = expected.find("{request}"); at != std::string::npos) {
        expected.replace(at, std::string_view("{request}").size(), GetParam().request.string());
      }
      return expected;
    };
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, recorded(failure));
    EXPECT_EQ(outcome.out, recorded(fs::path(failure).replace_extension(".json")));
    return;
  }
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string expected = gunzip(report);
  EXPECT_TRUE(outcome.out == expected) << first_difference(expected, outcome.out);
}

TEST_P(GoldenTrace, IsUnchanged) {
  const fs::path trace = scratch_.path() / "trace.jsonl";
  const Outcome outcome = plan({"--trace", trace.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string expected = gunzip(golden / "traces" / (name_of(GetParam().request) + ".jsonl.gz"));
  const std::string actual = read_file(trace);
  EXPECT_TRUE(actual == expected) << first_difference(expected, actual);
}

INSTANTIATE_TEST_SUITE_P(Requests, GoldenReport, ::testing::ValuesIn(report_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Requests, GoldenTrace, ::testing::ValuesIn(trace_cases()), case_name);

}  // namespace

#endif
