// End-to-end tests of vexa-plan on models: a request that writes the same
// block out three times is folded into a repeat and planned region by region,
// and every output form shows the model (its totals first, then each region
// named as the request named it); with --no-fold, or when folding would change
// what the request asks, it is planned as one search exactly as before.
#include <gtest/gtest.h>

#ifndef VEXA_PLAN_PROGRAM

TEST(VexaPlanModel, NeedsTheTools) { GTEST_SKIP() << "vexa-plan is not built (VEXA_CODEGEN_BUILD_TOOLS is off)"; }

#else

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "request/naming.hpp"
#include "present/plan_table.hpp"
#include "request/request.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using vexa_codegen::testing::lines_of;
using vexa_codegen::testing::Outcome;
using vexa_codegen::testing::read_file;
using vexa_codegen::testing::write_file;

// A layer norm, three blocks of product, GELU and residual add with weights
// of their own, and an output product: three regions once folded.
const fs::path unrolled = fs::path(VEXA_PLAN_MODEL_DATA) / "unrolled_blocks.json";
// Two residual layers written as one repeat named "layers", its body's values
// named by the request ("h", "up", "normalised", ...).
const fs::path written_repeat = fs::path(VEXA_PLAN_MODEL_DATA) / "written_repeat.json";

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& candidate : lines_of(text)) {
    if (candidate == line) {
      return true;
    }
  }
  return false;
}

// The first line of `text` that starts with `prefix`, or the empty string.
std::string line_starting(const std::string& text, std::string_view prefix) {
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with(prefix)) {
      return line;
    }
  }
  return {};
}

class VexaPlanModel : public ::testing::Test {
 protected:
  Outcome plan(const std::vector<std::string>& arguments) {
    return vexa_codegen::testing::run_program(scratch(), VEXA_PLAN_PROGRAM, arguments);
  }

  // The request `base` edited by `edit`, written to the scratch directory.
  std::string edited(const std::string& name, const std::function<void(Json&)>& edit, const fs::path& base = unrolled) {
    Json request = Json::parse(read_file(base));
    edit(request);
    const fs::path path = scratch() / name;
    write_file(path, request.dump(2));
    return path.string();
  }

  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

 private:
  vexa_codegen::testing::ScratchDirectory scratch_{"vexa_plan_model_test"};
};

// The cycle pair of a JSON report part.
struct Cycles {
  std::uint64_t optimistic = 0;
  std::uint64_t conservative = 0;
  friend bool operator==(const Cycles&, const Cycles&) = default;
};

Cycles cycles_of(const Json& json) {
  return {json.at("optimistic").get<std::uint64_t>(), json.at("conservative").get<std::uint64_t>()};
}

void PrintTo(const Cycles& cycles, std::ostream* out) { *out << cycles.optimistic << "/" << cycles.conservative; }

// --- The default output ------------------------------------------------------

TEST_F(VexaPlanModel, FoldedBlocksPrintTheModelTotalFirstThenEachRegionNamedAsWritten) {
  const Outcome outcome = plan({"--columns", "0", unrolled.string()});  // rows on one line each, to search
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const auto lines = lines_of(outcome.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("Planned a model of 11 operations on 8 tiles in 3 regions (1 repeat): ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" format choices weighed.")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Model total: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Memory per tile at the model's peak")) << lines[2];

  // The regions in order, the folded run by its first block and by the whole run.
  const std::vector<std::string> headings{
      "Region 1: operation 0 (x0)",
      "Region 2: repeat × 3 of operations 1 to 3 (h1 to x1), folded from operations 1 to 9, body planned once",
      "Region 3: operation 10 (y)"};
  std::size_t at = 0;
  for (const std::string& heading : headings) {
    const std::size_t found = outcome.out.find("\n" + heading + "\nPlanned ", at);
    ASSERT_NE(found, std::string::npos) << heading << "\n" << outcome.out;
    at = found + 1;
  }
  // The body is named by the first block: its product is h1, never h2 or h3.
  const std::size_t repeat = outcome.out.find(headings[1]);
  const std::string body = outcome.out.substr(repeat, outcome.out.find(headings[2]) - repeat);
  EXPECT_NE(body.find("  h1     gemm"), std::string::npos) << body;
  EXPECT_EQ(body.find("h2"), std::string::npos) << body;
  EXPECT_EQ(body.find("h3"), std::string::npos) << body;
  EXPECT_TRUE(has_line(body, "Carried formats tried (cycles of one iteration; the least model total with that choice):"))
      << body;
  EXPECT_EQ(occurrences(body, "chosen: the least model total"), 1u) << body;
  EXPECT_NE(body.find("\nRegion total: "), std::string::npos) << body;
  EXPECT_NE(body.find("(3 iterations of "), std::string::npos) << body;
}

// --- JSON ----------------------------------------------------------------------

TEST_F(VexaPlanModel, JsonTotalIsTheSumOfItsRegions) {
  const Outcome outcome = plan({"--json", unrolled.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json model = Json::parse(outcome.out);
  const Json& regions = model.at("regions");
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].at("kind"), "straight");
  EXPECT_EQ(regions[1].at("kind"), "repeat");
  EXPECT_EQ(regions[2].at("kind"), "straight");
  EXPECT_EQ(regions[1].at("count"), 3);
  EXPECT_EQ(regions[1].at("written_operations"), (Json{{"start", 1}, {"end", 10}}));
  EXPECT_EQ(regions[2].at("written_operations"), (Json{{"start", 10}, {"end", 11}}));

  Cycles total;
  for (const Json& region : regions) {
    // count × the best candidate, and the conversions made outside the region.
    const Cycles best = cycles_of(region.at("report").at("candidates").at(0).at("cycles"));
    const auto count = region.at("count").get<std::uint64_t>();
    Cycles sum{count * best.optimistic, count * best.conservative};
    for (const char* side : {"entry", "exit"}) {
      for (const Json& conversion : region.at(side)) {
        sum.optimistic += cycles_of(conversion.at("cycles")).optimistic;
        sum.conservative += cycles_of(conversion.at("cycles")).conservative;
      }
    }
    EXPECT_EQ(cycles_of(region.at("cycles")), sum) << region.at("kind");
    total.optimistic += sum.optimistic;
    total.conservative += sum.conservative;
  }
  EXPECT_EQ(cycles_of(model.at("total").at("cycles")), total);
  // The repeat's carried value enters the loop converted, from outside it.
  EXPECT_FALSE(regions[1].at("entry").empty());
  EXPECT_EQ(regions[1].at("entry")[0].at("name"), "x0");
  EXPECT_EQ(regions[1].at("trials").size(), 2u);

  // The text form prints the same total.
  const Outcome table = plan({unrolled.string()});
  EXPECT_EQ(lines_of(table.out).at(1), "Model total: " + std::to_string(total.optimistic) + " cycles optimistic, " +
                                           std::to_string(total.conservative) + " conservative.");

  // Every value of the body's report carries a name of the first block.
  const std::set<std::string> first_block{"x0", "w1", "h1", "g1", "x1"};
  std::set<std::string> seen;
  for (const Json& value : regions[1].at("report").at("candidates").at(0).at("values")) {
    ASSERT_TRUE(value.at("name").is_string()) << value;
    seen.insert(value.at("name").get<std::string>());
  }
  EXPECT_TRUE(std::ranges::includes(first_block, seen)) << Json(seen);
  EXPECT_TRUE(seen.contains("h1") && seen.contains("w1")) << Json(seen);
  // Boundaries by the names of the values passed between regions.
  const Json& boundaries = model.at("boundaries");
  EXPECT_TRUE(boundaries.contains("x0") && boundaries.contains("x3")) << boundaries;
  for (const auto& [name, format] : boundaries.items()) {
    EXPECT_FALSE(name.starts_with("#")) << name;
    EXPECT_TRUE(format.contains("precision") && format.contains("layout")) << format;
  }
  for (const char* key : {"standard", "interleaved", "total", "exchange_rows", "maximum_standard_allocation"}) {
    EXPECT_TRUE(model.at("total").at("memory").contains(key)) << key;
  }
}

// --- Planned as one search ------------------------------------------------------

// What the library's search and the plan table give for the request as
// written, computed in this process.
std::string searched_as_written(const std::string& path) {
  const auto request = vexa_codegen::request::read_request(Json::parse(read_file(path)));
  EXPECT_TRUE(request.has_value());
  if (!request) {
    return {};
  }
  const auto report = vexa_codegen::mid::optimistic::search::plan_graph(request->graph, request->config, request->outputs,
                                                                request->limits);
  EXPECT_TRUE(report.has_value());
  return report ? vexa_codegen::present::plan_table(*report, vexa_codegen::request::Naming(request->graph, request->places.names))
                : std::string();
}

// A product constraint that the catalogue meets for the products of the
// unrolled request (unconstrained, they take result partitions 4×1).
Json constrained(std::string_view product) {
  return Json::array({{{"operation", product},
                       {"row_partitions", 2},
                       {"column_partitions", 1},
                       {"inner_partitions", 4},
                       {"result_row_partitions", 1},
                       {"result_column_partitions", 4}}});
}

// A request that is planned as written, as one search: with --no-fold; when
// a product constraint names an operation inside a run (it cannot apply to
// one block of a repeat); and when no block reads weights of its own (a chain
// of the same operation is no model written out layer by layer).
struct AsWritten {
  const char* name;
  std::vector<std::string> options;
  std::function<void(Json&)> edit;
  const char* reason;  // what --verbose says of the fold; empty when it says nothing
};

void PrintTo(const AsWritten& request, std::ostream* out) { *out << request.name; }

const AsWritten as_written[] = {
    {"NoFold", {"--no-fold"}, [](Json&) {}, ""},
    {"ConstraintInsideTheRun",
     {},
     [](Json& json) {
       json["pipeline"]["gemm_constraints"] = constrained("h2");
     },
     "runs of identical blocks not folded: a matrix-product constraint applies to operation 'h2', inside the run of "
     "blocks at operations 1 to 9, and cannot apply to one block alone; the request is planned as written"},
    {"ChainWithoutWeights",
     {},
     [](Json& json) {
       json["inputs"] = Json::array({{{"name", "x"}, {"shape", {1, 16, 64}}}});
       json["operations"] = Json::array();
       std::string previous = "x";
       for (const char* name : {"a", "b", "c", "d"}) {
         json["operations"].push_back({{"kind", "gelu"}, {"name", name}, {"x", previous}});
         previous = name;
       }
       json["outputs"] = Json::array({previous});
     },
     "runs of identical blocks not folded: no block reads weights of its own; the request is planned as written"},
};

class PlannedAsWritten : public VexaPlanModel, public ::testing::WithParamInterface<AsWritten> {};

TEST_P(PlannedAsWritten, PrintsExactlyWhatTheSearchOfTheWrittenGraphGives) {
  const AsWritten& param = GetParam();
  const std::string request = edited("request.json", param.edit);
  std::vector<std::string> arguments = param.options;
  arguments.push_back(request);
  const Outcome quiet = plan(arguments);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, searched_as_written(request));

  arguments.insert(arguments.begin(), "--verbose");
  const Outcome verbose = plan(arguments);
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, quiet.out);
  if (*param.reason == '\0') {
    EXPECT_EQ(verbose.err.find("not folded"), std::string::npos) << verbose.err;
  } else {
    EXPECT_NE(verbose.err.find("vexa-plan: " + request + ": " + param.reason + "\n"), std::string::npos)
        << verbose.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, PlannedAsWritten, ::testing::ValuesIn(as_written),
                         [](const auto& test) { return std::string(test.param.name); });

// A constraint outside the run follows its operation to the folded numbering:
// the output product is planned as constrained (result partitions 1×4, where
// unconstrained it takes 4×1).
TEST_F(VexaPlanModel, AConstraintOutsideTheRunFollowsItsOperation) {
  const auto product_of_y = [](const std::string& out) {
    const std::size_t region = out.find("\nRegion 3: operation 10 (y)\n");
    return region == std::string::npos ? std::string() : line_starting(out.substr(region), "  3  y ");
  };
  const Outcome free = plan({"--columns", "0", unrolled.string()});
  ASSERT_EQ(free.status, 0) << free.err;
  ASSERT_NE(product_of_y(free.out).find("→ 4×1"), std::string::npos) << free.out;

  const std::string request = edited("constrained.json", [](Json& json) {
    json["pipeline"]["gemm_constraints"] = constrained("y");
  });
  const Outcome planned = plan({"--columns", "0", request});
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_TRUE(planned.out.starts_with("Planned a model of 11 operations")) << planned.out;
  EXPECT_NE(product_of_y(planned.out).find("grid 2×1×4 → 1×4"), std::string::npos) << planned.out;
}

// --- The other output forms ---------------------------------------------------

TEST_F(VexaPlanModel, SummaryGivesEachRegionsSummaryLinesAndTheModelTotal) {
  const Outcome json = plan({"--json", unrolled.string()});
  const Outcome outcome = plan({"--summary", unrolled.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = lines_of(outcome.out);
  const Json model = Json::parse(json.out);
  std::size_t regions = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("Region ")) {
      ++regions;
      EXPECT_TRUE(lines[i + 1].starts_with("expanded=")) << lines[i + 1];
    }
  }
  EXPECT_EQ(regions, 3u);
  const Cycles total = cycles_of(model.at("total").at("cycles"));
  EXPECT_TRUE(lines.back().starts_with("model cycles=CycleEstimate { optimistic: " + std::to_string(total.optimistic) +
                                       ", conservative: " + std::to_string(total.conservative) + " } memory="))
      << lines.back();
  EXPECT_NE(lines.back().find(" searches=" + std::to_string(model.at("searches").get<std::size_t>()) +
                              " combinations=" + std::to_string(model.at("combinations").get<std::size_t>())),
            std::string::npos)
      << lines.back();
}

TEST_F(VexaPlanModel, ExplainSaysWhyEachRegionsPlansWonAndWhyTheCarriedFormat) {
  const Outcome outcome = plan({"--explain", "--columns", "0", unrolled.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string& out = outcome.out;
  const std::size_t explanation = out.find("\n\nRegion 1: operation 0 (x0)\nWhy these plans:\n");
  ASSERT_NE(explanation, std::string::npos) << out;
  const std::string words = out.substr(explanation);
  EXPECT_EQ(occurrences(words, "Why these plans:\n"), 3u) << words;
  // Region by region, each operation by its name; the body's by the first block's.
  for (const char* line : {"  x0 (layer_norm): used ", "  h1 (gemm): used ", "  x1 (add): used ", "  y (gemm): used "}) {
    EXPECT_NE(words.find(line), std::string::npos) << line << "\n" << words;
  }
  const std::size_t why = words.find("Why this carried format (the choice with the least model total wins):\n");
  ASSERT_NE(why, std::string::npos) << words;
  const auto trials = lines_of(words.substr(why));
  ASSERT_GE(trials.size(), 3u);
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(trials[i].starts_with("  F16 ")) << trials[i];
    EXPECT_NE(trials[i].find(": one iteration "), std::string::npos) << trials[i];
    if (trials[i].ends_with("; chosen, the least model total")) {
      ++chosen;
    } else {
      EXPECT_TRUE(trials[i].ends_with(" optimistic cycles over the chosen")) << trials[i];
    }
  }
  EXPECT_EQ(chosen, 1u);
}

TEST_F(VexaPlanModel, PageAndDrawingHoldOneSectionAndOneClusterPerRegion) {
  const fs::path page = scratch() / "model.html";
  const fs::path dot = scratch() / "model.dot";
  const Outcome outcome = plan({"--html", page.string(), "--dot", dot.string(), unrolled.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  const std::string html = read_file(page);
  const std::size_t total = html.find("<h2 id=\"model-total\">Model total</h2>");
  const std::size_t first = html.find("<section class=\"region\" id=\"region-1\">");
  ASSERT_NE(total, std::string::npos);
  EXPECT_LT(total, first);
  for (const char* part : {"id=\"region-2\"", "id=\"region-3\"", "id=\"plan-region-1\"", "id=\"plan-region-3\"",
                           "id=\"trials-region-2\"", "id=\"entry-region-2\"", "runs × 3.", "<tr class=\"chosen\">"}) {
    EXPECT_EQ(occurrences(html, part), 1u) << part;
  }
  EXPECT_EQ(occurrences(html, "<section class=\"region\""), 3u);

  const std::string drawing = read_file(dot);
  EXPECT_TRUE(drawing.starts_with("digraph vexa_model {\n")) << drawing;
  EXPECT_TRUE(drawing.ends_with("  }\n}\n")) << drawing;
  EXPECT_EQ(occurrences(drawing, "subgraph cluster_"), 3u) << drawing;
  const std::size_t repeat = drawing.find("subgraph cluster_2 {\n    label=\"Region 2: repeat × 3 of");
  EXPECT_NE(repeat, std::string::npos) << drawing;
  // Nodes of different regions never share a name: every node line is prefixed.
  for (const std::string& line : lines_of(drawing)) {
    if (line.starts_with("    ") && !line.starts_with("    label=")) {
      EXPECT_TRUE(line.starts_with("    r1_") || line.starts_with("    r2_") || line.starts_with("    r3_")) << line;
      if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
        EXPECT_EQ(line.substr(arrow + 4, 3), line.substr(4, 3)) << line;
      }
    }
  }
}

// A repeat written in the request is a model whatever the options, and its
// body's values are named as the request named them.
TEST_F(VexaPlanModel, AWrittenRepeatIsPlannedAsAModelNamedAsWritten) {
  const Outcome outcome = plan({written_repeat.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("Planned a model of 10 operations on 8 tiles in 1 region (1 repeat): "))
      << outcome.out;
  EXPECT_NE(outcome.out.find("\nRegion 1: repeat layers × 2, body planned once\nPlanned 5 operations on 8 tiles: "),
            std::string::npos)
      << outcome.out;
  for (const char* row : {"  normalised  layer_norm  ", "  wide        gemm  ", "  h_next      add  "}) {
    EXPECT_NE(outcome.out.find(row), std::string::npos) << row << "\n" << outcome.out;
  }
  EXPECT_EQ(plan({"--no-fold", written_repeat.string()}).out, outcome.out);

  const Outcome json = plan({"--json", written_repeat.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::set<std::string> body{"h", "scale", "bias", "up", "down", "normalised", "wide", "activated", "narrow",
                                   "h_next"};
  const Json model = Json::parse(json.out);
  std::set<std::string> seen;
  for (const Json& value : model.at("regions").at(0).at("report").at("candidates").at(0).at("values")) {
    ASSERT_TRUE(value.at("name").is_string()) << value;
    seen.insert(value.at("name").get<std::string>());
  }
  EXPECT_TRUE(std::ranges::includes(body, seen)) << Json(seen);
  EXPECT_TRUE(seen.contains("up") && seen.contains("h_next")) << Json(seen);
}

// What a model cannot give is a usage error before anything is planned or written.
struct UsageError {
  const char* name;
  const fs::path* request;
  std::vector<std::string> options;  // each file named is one the program must not write
  const char* message;
};

void PrintTo(const UsageError& error, std::ostream* out) { *out << error.name; }

const UsageError usage_errors[] = {
    // Each region is drawn with its best candidate.
    {"CandidateOtherThanTheBest", &unrolled, {"--dot", "model.dot", "--candidate", "1"},
     "vexa-plan: --candidate 1: a model is drawn with the best candidate of each region; only --candidate 0 applies\n"},
    // A trace records one search, and a written repeat is a model in any case.
    {"TraceOfAWrittenRepeat", &written_repeat, {"--trace", "trace.jsonl"},
     "vexa-plan: --trace records the decisions of one search, and a graph with repeats is planned by several; "
     "leave out --trace\n"},
};

class ModelUsage : public VexaPlanModel, public ::testing::WithParamInterface<UsageError> {};

TEST_P(ModelUsage, IsRefusedWithStatus2) {
  std::vector<std::string> arguments;
  for (const std::string& option : GetParam().options) {
    arguments.push_back(option.find('.') != std::string::npos ? (scratch() / option).string() : option);
  }
  arguments.push_back(GetParam().request->string());
  const Outcome outcome = plan(arguments);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, GetParam().message);
  EXPECT_TRUE(fs::is_empty(scratch()));
}

INSTANTIATE_TEST_SUITE_P(Models, ModelUsage, ::testing::ValuesIn(usage_errors),
                         [](const auto& test) { return std::string(test.param.name); });

// A model's progress: its size when it starts, its counters when it ends.
TEST_F(VexaPlanModel, ProgressSaysWhenTheModelStartsAndEnds) {
  const Outcome outcome = plan({"--progress", unrolled.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json model = Json::parse(plan({"--json", unrolled.string()}).out);
  const auto lines = lines_of(outcome.err);
  ASSERT_EQ(lines.size(), 2u) << outcome.err;
  EXPECT_EQ(lines[0],
            "vexa-plan: planning a model of 3 top-level operations (1 repeat) on 8 tiles, region by region (beam width "
            "4, at most 512 plans a search)");
  EXPECT_TRUE(lines[1].starts_with("vexa-plan: model planned in ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" s: 3 regions, " + std::to_string(model.at("searches").get<std::size_t>()) +
                                 " region searches, " + std::to_string(model.at("combinations").get<std::size_t>()) +
                                 " format choices weighed"))
      << lines[1];
}

// --- Failures ------------------------------------------------------------------

// A model that cannot be planned: what follows the request's path in the
// message on standard error (its location, where known, and the reason).
struct Failure {
  const char* name;
  const fs::path* request;
  std::function<void(Json&)> edit;
  const char* message;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

const Failure failures[] = {
    // The weights stay on the tiles for the whole model and outgrow them.
    {"WeightsOutgrowTheTile", &unrolled, [](Json& json) { json["pipeline"]["tile_memory_bytes"] = 52000; },
     ": model planning failed: the model does not fit the tile memory: its inputs hold 35072 bytes, 4384 bytes a "
     "tile over 8 tiles, and a tile holds 52000 bytes of which 49152 are reserved"},
    // No product plan reads a transposed operand, so the body has no plan;
    // the failure is placed at the entry of the run's first operation.
    {"FoldedBodyWithoutAPlan", &unrolled,
     [](Json& json) {
       for (Json& operation : json["operations"]) {
         if (operation["kind"] == "gemm" && operation["name"] != "y") {
           operation["transpose_right"] = true;
         }
       }
     },
     " at /operations/1: model planning failed: body of repeat OperationId(1): no regional candidates; expanded 0, "
     "memory rejections 0, implementation rejections 0"},
    // Without GELU plans a written repeat's body has none; the failure is
    // placed at the repeat's entry.
    {"WrittenBodyWithoutAPlan", &written_repeat,
     [](Json& json) { json["pipeline"]["catalogue"] = {{"remove", {"gelu"}}}; },
     " at /operations/2: model planning failed: body of repeat OperationId(0): no regional candidates; expanded 134, "
     "memory rejections 0, implementation rejections 0"},
};

class FailedModel : public VexaPlanModel, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedModel, SaysWhyWithStatus1AndAsJson) {
  const std::string request = edited("failing.json", GetParam().edit, *GetParam().request);
  const std::string message = request + GetParam().message;
  const Outcome text = plan({request});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "vexa-plan: " + message + "\n");

  const Outcome json = plan({"--json", request});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "vexa-plan: " + message + "\n");
  EXPECT_EQ(Json::parse(json.out), (Json{{"error", message}}));
}

INSTANTIATE_TEST_SUITE_P(Models, FailedModel, ::testing::ValuesIn(failures),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

#endif
