// The request reader on the shipped demonstration request: read in-process,
// it must give the very problem that the demonstration driver plans, so that
// planning demo.json prints what the driver prints for the same reasons.
#include <gtest/gtest.h>

#include <filesystem>

#include "examples/demonstration.hpp"
#include "json_input.hpp"
#include "request.hpp"
#include "support/process.hpp"

#ifndef VEXA_PLAN_GRAPHS
#error "VEXA_PLAN_GRAPHS must name the folder of the shipped requests"
#endif

namespace vexa_plan {
namespace {

TEST(ReadRequest, TheDemonstrationRequestIsTheDemonstrationProblem) {
  const auto document =
      parse_document(vexa_codegen::testing::read_file(std::filesystem::path(VEXA_PLAN_GRAPHS) / "demo.json"));
  ASSERT_TRUE(document.has_value()) << document.error().message;
  const auto request = read_request(*document);
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;

  const vexa_codegen::examples::Problem demonstration = vexa_codegen::examples::demonstration();
  EXPECT_EQ(request->graph, demonstration.graph);
  EXPECT_EQ(request->config, demonstration.config);
  EXPECT_EQ(request->outputs, demonstration.outputs);
  EXPECT_EQ(request->limits, vexa_codegen::examples::demonstration_limits);
}

}  // namespace
}  // namespace vexa_plan
