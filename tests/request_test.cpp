// The request reader in-process: the shipped demonstration request must give
// the very problem that the demonstration driver plans, so that planning
// demo.json prints what the driver prints for the same reasons; value
// sequences and repeats must read into the graph the builder makes of them,
// with the places a front end needs to name and locate their parts, and every
// fault in them must be refused at its JSON pointer.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "examples/demonstration.hpp"
#include "request/json_input.hpp"
#include "request/request.hpp"
#include "support/process.hpp"

#ifndef VEXA_PLAN_GRAPHS
#error "VEXA_PLAN_GRAPHS must name the folder of the shipped requests"
#endif
#ifndef VEXA_PLAN_FORMAT_DOC
#error "VEXA_PLAN_FORMAT_DOC must name docs/graph-format.md"
#endif

namespace vexa_codegen::request {
namespace {

using graph::ComputeGraph;
using graph::RepeatOperands;
using graph::TensorShape;
using graph::ValueId;

/// Unwraps a builder result that the test expects to succeed.
template <class T>
T ok(std::expected<T, graph::GraphError> result) {
  // On failure this records a nonfatal failure with the dumped error and hands back a default T,
  // so the test keeps running and its later comparisons fail visibly instead of the test stopping
  // at the first builder call.
  if (!result) {
    ADD_FAILURE() << "unexpected " << graph::dump(result.error());
    return T{};
  }
  return std::move(*result);
}

// A thin wrapper so that each test reads an already parsed document, which lets a test edit the
// JSON tree between parsing and reading.
request::Result<request::PlanRequest> read(const request::Json& document) { return request::read_request(document); }

// Parses request text. Malformed text becomes a test failure naming the JSON pointer and message.
// An empty Json is returned, so the read that follows also fails and the test does not crash.
request::Json parsed(std::string_view text) {
  auto document = request::parse_document(text);
  if (!document) {
    ADD_FAILURE() << document.error().pointer << ": " << document.error().message;
    return request::Json();
  }
  return std::move(*document);
}

// Reads demo.json from the folder named by VEXA_PLAN_GRAPHS and compares every part of the
// resulting request with the hand-built demonstration problem.
TEST(ReadRequest, TheDemonstrationRequestIsTheDemonstrationProblem) {
  const auto document =
      request::parse_document(vexa_codegen::testing::read_file(std::filesystem::path(VEXA_PLAN_GRAPHS) / "demo.json"));
  ASSERT_TRUE(document.has_value()) << document.error().message;
  const auto request = request::read_request(*document);
  // The pointer is streamed with the message, so a failing read names the place in demo.json that
  // was refused.
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;

  const vexa_codegen::examples::Problem demonstration = vexa_codegen::examples::demonstration();
  EXPECT_EQ(request->graph, demonstration.graph);
  EXPECT_EQ(request->config, demonstration.config);
  EXPECT_EQ(request->outputs, demonstration.outputs);
  // The limits are compared with their own demonstration constant rather than a member of the
  // Problem.
  EXPECT_EQ(request->limits, vexa_codegen::examples::demonstration_limits);
  // A graph without repeats has no sequences and no bodies.
  EXPECT_TRUE(request->places.sequences.empty());
  EXPECT_TRUE(request->places.bodies.empty());
}

// ---------------------------------------------------------------------------
// Value sequences and repeats

// Two residual layers over one activation, each with its own weight, the
// normalisation's scale and bias shared: operation 1 is the repeat, whose body
// has its arguments h, s, b, w_i (values 0 to 3) and four operations (values
// 4 to 7).
constexpr std::string_view two_layers = R"~({
  "inputs": [
    { "name": "x", "shape": [1, 16, 64] },
    { "name": "l0.w", "shape": [64, 64], "parameter": true },
    { "name": "l1.w", "shape": [64, 64], "parameter": true },
    { "name": "scale", "shape": [1, 1, 64], "parameter": true },
    { "name": "bias", "shape": [1, 1, 64], "parameter": true }
  ],
  "operations": [
    { "kind": "value_sequence", "name": "w", "entries": ["l0.w", "l1.w"] },
    { "kind": "repeat", "name": "layers", "count": 2,
      "carried": ["x"], "invariant": ["scale", "bias"], "iterated": ["w"],
      "arguments": ["h", "s", "b", "w_i"],
      "operations": [
        { "kind": "layer_norm", "name": "n", "x": "h", "scale": "s", "bias": "b" },
        { "kind": "gemm", "name": "p", "left": "n", "right": "w_i" },
        { "kind": "gelu", "name": "a", "x": "p" },
        { "kind": "add", "name": "h_next", "left": "h", "right": "a" }
      ],
      "yields": ["h_next"], "results": ["y"] },
    { "kind": "gelu", "name": "out", "x": "y" }
  ],
  "outputs": ["out"],
  "pipeline": { "tiles": 8 }
})~";

// The inputs and the sequence of `two_layers` as the builder makes them, and
// the operands of its repeat.
struct TwoLayerInputs {
  // The builder graph holding the five inputs in document order (x, l0.w, l1.w, scale, bias as
  // values 0 to 4) and the sequence w.
  ComputeGraph graph;
  // The repeat's operands, grouped as carried {x}, invariant {scale, bias} and iterated {w},
  // matching the repeat's three JSON fields in that order.
  RepeatOperands operands;
};

// Builds the inputs in the same order as the request lists them. The reader numbers values in
// reading order, so the graphs compare equal only if this order is kept.
TwoLayerInputs two_layer_inputs() {
  ComputeGraph graph;
  // x goes through input() because its entry has no "parameter" flag; the four flagged entries go
  // through parameter() with just a name and a shape.
  const ValueId x = ok(graph.input("x", false, TensorShape{{1, 16, 64}}));
  const ValueId w0 = ok(graph.parameter("l0.w", {64, 64}));
  const ValueId w1 = ok(graph.parameter("l1.w", {64, 64}));
  const ValueId scale = ok(graph.parameter("scale", {1, 1, 64}));
  const ValueId bias = ok(graph.parameter("bias", {1, 1, 64}));
  // The sequence takes no value number; the repeat's result is value 5, directly after the inputs.
  const auto w = ok(graph.value_sequence("w", {w0, w1}));
  // Aggregate order is carried, invariant, iterated, so {x}, {scale, bias} and {w} land in the
  // matching groups.
  return {std::move(graph), RepeatOperands{{x}, {scale, bias}, {w}}};
}

// What the builder makes of `two_layers`.
ComputeGraph two_layers_built() {
  // The graph is moved out of the helper's result and gains the repeat and the final gelu below.
  auto [graph, operands] = two_layer_inputs();
  // repeat_body gives a graph of its own, whose inputs are the four arguments in operand order: h,
  // s, b, w_i as body values 0 to 3.
  ComputeGraph body = ok(graph.repeat_body(operands));
  // Looks up argument i by position among the body's inputs, so the calls below follow the
  // argument order of the JSON.
  const auto argument = [&](std::size_t i) { return body.inputs()[i].value; };
  const ValueId n = ok(body.layer_norm(argument(0), argument(1), argument(2)));
  const ValueId p = ok(body.gemm(n, argument(3)));
  const ValueId a = ok(body.gelu(p));
  const ValueId next = ok(body.add(argument(0), a));
  // Setting the body's outputs plays the part of "yields". There is one output for one carried
  // value, and its shape must match x's.
  EXPECT_TRUE(body.set_outputs({next}));
  // The repeat returns one result per carried value, so y holds a single value: 5, named "y" by
  // the request.
  const std::vector<ValueId> y = ok(graph.repeat(2, operands, body));
  const ValueId out = ok(graph.gelu(y.at(0)));
  EXPECT_TRUE(graph.set_outputs({out}));
  return graph;
}

// Reading two_layers must give exactly the graph the builder makes by hand. On a mismatch the dump
// shows what was read.
TEST(ReadRequest, ARepeatReadsIntoTheGraphTheBuilderMakes) {
  const auto request = read(parsed(two_layers));
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;
  EXPECT_EQ(request->graph, two_layers_built()) << graph::dump(request->graph);
  // The repeat takes one operation number and one value number per result.
  EXPECT_EQ(request->graph.operations().size(), 2u);
  // Seven values: inputs 0 to 4, the repeat's result 5 and the gelu's result 6. Body values are
  // numbered apart and are not counted here.
  EXPECT_EQ(request->graph.next_value(), 7u);
  // By default a region may hold every operation, the body's four included.
  EXPECT_EQ(request->limits.max_operations, 6u);
}

// The shipped 12-layer models, written with a repeat and written out, are one
// model: writing out the repeat gives the written-out graph, and folding the
// written-out graph gives the repeat's operations back.
TEST(ReadRequest, TheExampleModelsAreOneModelWrittenTwoWays) {
  // The folder of the shipped models comes from the build, like the two guarded macros at the top.
  const std::filesystem::path models = VEXA_PLAN_MODELS;
  const auto repeated = read(parsed(vexa_codegen::testing::read_file(models / "encoder_12_layers.json")));
  const auto unrolled = read(parsed(vexa_codegen::testing::read_file(models / "encoder_12_layers_unrolled.json")));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().pointer << ": " << repeated.error().message;
  ASSERT_TRUE(unrolled.has_value()) << unrolled.error().pointer << ": " << unrolled.error().message;
  // Unrolling the 12-iteration repeat must reproduce the written-out file's graph exactly, names
  // and numbering included.
  EXPECT_EQ(vexa_codegen::model::fold::unfold_repeats(repeated->graph), unrolled->graph);
  const auto folded = vexa_codegen::model::fold::fold_repeats(unrolled->graph);
  // Folding the written-out graph must find exactly one run of repeated layers, of 12 iterations.
  ASSERT_EQ(folded.runs.size(), 1u);
  EXPECT_EQ(folded.runs.front().count, 12u);
  // Only the operations are compared, so the folded graph must match the repeated model operation
  // for operation.
  EXPECT_EQ(folded.graph.operations(), repeated->graph.operations());
  // Both spellings must read with equal limits, so they plan under the same bounds.
  EXPECT_EQ(repeated->limits, unrolled->limits);
}

TEST(ReadRequest, RecordsTheSequencesAndTheBodysPlaces) {
  const auto request = read(parsed(two_layers));
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;
  // Places link value and operation numbers back to names and JSON pointers so a front end can
  // report on them.
  const request::Places& places = request->places;

  // Sequences have a numbering of their own, keyed from 0. Their names and pointers live in
  // separate maps from the values'.
  EXPECT_EQ(places.sequences, (std::map<std::uint32_t, std::string>{{0, "w"}}));
  EXPECT_EQ(places.sequence_places, (std::map<std::uint32_t, std::string>{{0, "/operations/0"}}));
  // The sequence takes neither an operation nor a value number.
  EXPECT_EQ(places.operations, (std::map<std::uint32_t, std::string>{{0, "/operations/1"}, {1, "/operations/2"}}));
  EXPECT_EQ(places.names.at(ValueId{5}), "y");
  // The result y is located at its entry in the repeat's "results" array, not at the repeat
  // itself.
  EXPECT_EQ(places.values.at(ValueId{5}), "/operations/1/results/0");
  EXPECT_EQ(places.names.at(ValueId{6}), "out");
  // One entry per value number, 0 to 6; body values are not included.
  EXPECT_EQ(places.values.size(), 7u);

  // The expected body places are keyed by the body's own numbering, restarting at 0: arguments 0
  // to 3, then operations 4 to 7.
  request::BodyPlaces body;
  body.name = "layers";
  body.names = {{ValueId{0}, "h"}, {ValueId{1}, "s"}, {ValueId{2}, "b"}, {ValueId{3}, "w_i"},
                {ValueId{4}, "n"}, {ValueId{5}, "p"}, {ValueId{6}, "a"}, {ValueId{7}, "h_next"}};
  body.values = {{ValueId{0}, "/operations/1/arguments/0"},  {ValueId{1}, "/operations/1/arguments/1"},
                 {ValueId{2}, "/operations/1/arguments/2"},  {ValueId{3}, "/operations/1/arguments/3"},
                 {ValueId{4}, "/operations/1/operations/0"}, {ValueId{5}, "/operations/1/operations/1"},
                 {ValueId{6}, "/operations/1/operations/2"}, {ValueId{7}, "/operations/1/operations/3"}};
  body.operations = {{0, "/operations/1/operations/0"},
                     {1, "/operations/1/operations/1"},
                     {2, "/operations/1/operations/2"},
                     {3, "/operations/1/operations/3"}};
  // Bodies are keyed by the operation number of their repeat, here 0.
  ASSERT_EQ(places.bodies.size(), 1u);
  EXPECT_EQ(places.bodies.at(0), body);
}

TEST(ReadRequest, ArgumentsAndTheResultAreNamedAfterOperandsAndRepeatByDefault) {
  // A body may reuse the names of the enclosing graph: its arguments take the
  // names of their operands, and a body value may be called like an outer one.
  request::Json document = parsed(two_layers);
  // A reference into the parsed tree, so the edits below change the document in place before it is
  // read.
  request::Json& repeat = document["operations"][1];
  // Without "arguments" and "results" the reader falls back on default names, which this test
  // checks.
  repeat.erase("arguments");
  repeat.erase("results");
  // The body reuses outer names. The layer norm is called "out", like the outer gelu, and the
  // arguments are read as x, scale, bias and w.
  repeat["operations"] = parsed(R"~([
    { "kind": "layer_norm", "name": "out", "x": "x", "scale": "scale", "bias": "bias" },
    { "kind": "gemm", "name": "p", "left": "out", "right": "w" },
    { "kind": "gelu", "name": "a", "x": "p" },
    { "kind": "add", "name": "h_next", "left": "x", "right": "a" }
  ])~");
  // The final gelu reads the repeat's result under the repeat's own name, the default when
  // "results" is left out.
  document["operations"][2]["x"] = "layers";
  const auto request = read(document);
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;
  // Names do not enter the graph, so the defaults give the same graph as the explicitly named
  // version.
  EXPECT_EQ(request->graph, two_layers_built());

  EXPECT_EQ(request->places.names.at(ValueId{5}), "layers");
  // A default-named result is located at the repeat itself, since no "results" entry exists to
  // point at.
  EXPECT_EQ(request->places.values.at(ValueId{5}), "/operations/1");
  const request::BodyPlaces& body = request->places.bodies.at(0);
  EXPECT_EQ(body.name, "layers");
  // Default argument names and places come from the operand entries. For example, argument 1 is
  // "scale" at /operations/1/invariant/0.
  const std::vector<std::pair<std::string, std::string>> arguments{{"x", "/operations/1/carried/0"},
                                                                   {"scale", "/operations/1/invariant/0"},
                                                                   {"bias", "/operations/1/invariant/1"},
                                                                   {"w", "/operations/1/iterated/0"}};
  // Body values 0 to 3 are the arguments, in carried, invariant, iterated order.
  for (std::uint32_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(body.names.at(ValueId{i}), arguments[i].first);
    EXPECT_EQ(body.values.at(ValueId{i}), arguments[i].second);
  }
  // Body value 4 keeps the name "out" although the outer gelu has it too; the two scopes do not
  // clash.
  EXPECT_EQ(body.names.at(ValueId{4}), "out");
}

TEST(ReadRequest, ARepeatInsideABodyIsReadIntoTheBodysPlaces) {
  // Each layer runs its activation three times as a repeat of its own.
  request::Json document = parsed(two_layers);
  // Replaces the gelu at body position 2 with a three-iteration repeat carrying p. "invariant" is
  // left out, and the read must still succeed.
  document["operations"][1]["operations"][2] = parsed(R"~({
    "kind": "repeat", "name": "a", "count": 3, "carried": ["p"], "iterated": [],
    "operations": [ { "kind": "gelu", "name": "g", "x": "p" } ], "yields": ["g"] })~");
  const auto request = read(document);
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;

  // The expected graph is built by hand in the reader's order, so that every value number lines
  // up.
  auto [expected, operands] = two_layer_inputs();
  ComputeGraph body = ok(expected.repeat_body(operands));
  const auto argument = [&](std::size_t i) { return body.inputs()[i].value; };
  // p is gemm(layer_norm(h, s, b), w_i), as in two_layers; n takes body value 4 and p value 5.
  const ValueId p = ok(body.gemm(ok(body.layer_norm(argument(0), argument(1), argument(2))), argument(3)));
  // The inner repeat carries p alone, with nothing invariant or iterated.
  const RepeatOperands inner_operands{{p}, {}, {}};
  ComputeGraph inner = ok(body.repeat_body(inner_operands));
  // The inner body yields gelu of its only argument, which has p's shape as a carried value
  // requires.
  EXPECT_TRUE(inner.set_outputs({ok(inner.gelu(inner.inputs()[0].value))}));
  // The inner repeat's single result takes the old gelu's place, so it is body value 6 and is
  // named "a" after the repeat.
  const ValueId a = ok(body.repeat(3, inner_operands, inner)).at(0);
  EXPECT_TRUE(body.set_outputs({ok(body.add(argument(0), a))}));
  // The outer repeat, with count 2, feeds the final gelu. This mirrors two_layers_built, with the
  // nested body in place of the flat one.
  EXPECT_TRUE(expected.set_outputs({ok(expected.gelu(ok(expected.repeat(2, operands, body)).at(0)))}));
  EXPECT_EQ(request->graph, expected) << graph::dump(request->graph);

  const request::BodyPlaces& outer = request->places.bodies.at(0);
  EXPECT_EQ(outer.names.at(ValueId{6}), "a");
  EXPECT_EQ(outer.values.at(ValueId{6}), "/operations/1/operations/2");
  // Body operation 2 is the inner repeat, located at the body entry it replaced.
  EXPECT_EQ(outer.operations.at(2), "/operations/1/operations/2");
  request::BodyPlaces inner_places;
  inner_places.name = "a";
  // The inner body numbers from 0 again: its argument takes the default name "p" from its operand,
  // and g is value 1.
  inner_places.names = {{ValueId{0}, "p"}, {ValueId{1}, "g"}};
  inner_places.values = {{ValueId{0}, "/operations/1/operations/2/carried/0"},
                         {ValueId{1}, "/operations/1/operations/2/operations/0"}};
  inner_places.operations = {{0, "/operations/1/operations/2/operations/0"}};
  // Nested bodies hang off their enclosing body, keyed by the body operation number of the inner
  // repeat (2).
  EXPECT_EQ(outer.bodies, (std::map<std::uint32_t, request::BodyPlaces>{{2, inner_places}}));
}

// The JSON example under the format document's repeat section must itself be a valid request.
TEST(ReadRequest, TheFormatDocumentsRepeatExampleReads) {
  const std::string doc = vexa_codegen::testing::read_file(VEXA_PLAN_FORMAT_DOC);
  const std::size_t section = doc.find("## Value sequences and repeats");
  ASSERT_NE(section, std::string::npos);
  // Takes the first json code fence after the section heading, so the example must come before any
  // other fence in that section.
  const std::size_t start = doc.find("```json\n", section);
  ASSERT_NE(start, std::string::npos);
  // 8 is the length of "```json\n". The search for the closing fence starts past the opening one,
  // and the substring below starts there too.
  const std::size_t end = doc.find("```\n", start + 8);
  ASSERT_NE(end, std::string::npos);
  const auto request = read(parsed(doc.substr(start + 8, end - start - 8)));
  ASSERT_TRUE(request.has_value()) << request.error().pointer << ": " << request.error().message;
  // The example must hold exactly one repeat body and two value sequences.
  EXPECT_EQ(request->places.bodies.size(), 1u);
  EXPECT_EQ(request->places.sequences.size(), 2u);
}

// One refused edit of two_layers. The error must carry exactly this pointer, and its message must
// contain this fragment.
struct BadRequest {
  std::string title;
  std::function<void(request::Json&)> edit;  // applied to `two_layers`
  std::string pointer;
  std::string fragment;
};

// Lets googletest print a case by its title instead of dumping the struct's bytes.
void PrintTo(const BadRequest& bad, std::ostream* out) { *out << bad.title; }

class ReadBadRequest : public ::testing::TestWithParam<BadRequest> {};

// The repeat of `two_layers` and the body operation `i` of it.
request::Json& repeat(request::Json& document) { return document["operations"][1]; }
// Body operation i of the repeat in two_layers; valid for i from 0 to 3 unless an edit changes the
// body.
request::Json& body(request::Json& document, std::size_t i) { return document["operations"][1]["operations"][i]; }

std::vector<BadRequest> bad_requests() {
  // Builds a one-iteration inner repeat carrying p, splicing the given "iterated" list in as JSON
  // text. Cases below put it in place of body operation 2.
  const auto inner_repeat = [](std::string_view iterated) {
    return parsed(R"~({ "kind": "repeat", "name": "a", "count": 1, "carried": ["p"], "iterated": )~" +
                  std::string(iterated) + R"~(, "operations": [ { "kind": "gelu", "name": "g", "x": "p" } ],
                      "yields": ["g"] })~");
  };
  // Grouped as the repeat's own fields, the body's operations and value sequences. Every edit
  // starts from an untouched two_layers.
  return {
      // The repeat's own fields.
      {"count 0", [](request::Json& d) { repeat(d)["count"] = 0u; }, "/operations/1/count", "repeat count must be nonzero"},
      {"count as text", [](request::Json& d) { repeat(d)["count"] = "2"; }, "/operations/1/count", "expected an integer"},
      {"sequence shorter than the count", [](request::Json& d) { repeat(d)["count"] = 3u; }, "/operations/1/iterated/0",
       "value sequence \"w\" has 2 entries for 3 iterations"},
      {"nothing carried", [](request::Json& d) { repeat(d)["carried"] = request::Json::array(); }, "/operations/1/carried",
       "a repeat must carry at least one value"},
      {"carried missing", [](request::Json& d) { repeat(d).erase("carried"); }, "/operations/1", "missing field \"carried\""},
      {"iterated missing", [](request::Json& d) { repeat(d).erase("iterated"); }, "/operations/1",
       "missing field \"iterated\""},
      {"unknown field", [](request::Json& d) { repeat(d)["counts"] = 2; }, "/operations/1/counts", "unknown field \"counts\""},
      {"unknown carried value", [](request::Json& d) { repeat(d)["carried"][0] = "z"; }, "/operations/1/carried/0",
       "unknown value \"z\""},
      {"sequence carried", [](request::Json& d) { repeat(d)["carried"][0] = "w"; }, "/operations/1/carried/0",
       "\"w\" is a value sequence, not a value"},
      {"sequence invariant", [](request::Json& d) { repeat(d)["invariant"][1] = "w"; }, "/operations/1/invariant/1",
       "\"w\" is a value sequence, not a value"},
      {"value iterated", [](request::Json& d) { repeat(d)["iterated"][0] = "l0.w"; }, "/operations/1/iterated/0",
       "\"l0.w\" is a value, not a value sequence"},
      {"unknown sequence", [](request::Json& d) { repeat(d)["iterated"][0] = "v"; }, "/operations/1/iterated/0",
       "unknown value sequence \"v\"; value sequences defined before this point: \"w\""},
      {"too few arguments", [](request::Json& d) { repeat(d)["arguments"].erase(3); }, "/operations/1/arguments",
       "a repeat over 1 carried value, 2 invariant values and 1 iterated sequence has 4 arguments, and "
       "\"arguments\" names 3"},
      {"argument named twice", [](request::Json& d) { repeat(d)["arguments"][1] = "h"; }, "/operations/1/arguments/1",
       "the name \"h\" is already given to the value defined at /operations/1/arguments/0"},
      {"empty argument name", [](request::Json& d) { repeat(d)["arguments"][0] = ""; }, "/operations/1/arguments/0",
       "a value name must not be empty"},
      {"default argument names clash",
       [](request::Json& d) {
         // Without "arguments" the arguments take their operands' names. Listing x as both carried
         // and invariant makes the second default clash.
         repeat(d).erase("arguments");
         repeat(d)["invariant"] = parsed(R"~(["x", "bias"])~");
       },
       "/operations/1/invariant/0", "already given to the value defined at /operations/1/carried/0; name the arguments"},
      {"wrong number of yields", [](request::Json& d) { repeat(d)["yields"].push_back("a"); }, "/operations/1/yields",
       "repeat body yielded 2 values for 1 carried values"},
      {"yield of another shape", [](request::Json& d) { repeat(d)["yields"][0] = "s"; }, "/operations/1/yields/0",
       "repeat yield 0 does not have the shape of carried value 0: \"s\" is [1, 1, 64] and the carried value \"x\" "
       "is [1, 16, 64]"},
      {"yield of the enclosing graph", [](request::Json& d) { repeat(d)["yields"][0] = "x"; }, "/operations/1/yields/0",
       "unknown value \"x\""},
      {"too many results", [](request::Json& d) { repeat(d)["results"].push_back("z"); }, "/operations/1/results",
       "a repeat that carries 1 value has 1 result, and \"results\" names 2"},
      {"results left out for two carried values",
       [](request::Json& d) {
         // A second carried value needs a fifth argument and a second yield of its shape ("s", as
         // scale is). The defaults only name the result of a single carried value, so a missing
         // "results" is refused at the repeat.
         repeat(d).erase("results");
         repeat(d)["carried"].push_back("scale");
         repeat(d)["arguments"] = parsed(R"~(["h", "c", "s", "b", "w_i"])~");
         repeat(d)["yields"].push_back("s");
       },
       "/operations/1", "missing field \"results\": a repeat that carries 2 values names its results"},
      {"result named like an input", [](request::Json& d) { repeat(d)["results"][0] = "x"; }, "/operations/1/results/0",
       "the name \"x\" is already given to the value defined at /inputs/0"},
      {"default result named like an input",
       [](request::Json& d) {
         // The default result takes the repeat's name. Renaming the repeat to "scale" clashes with
         // input 3, and the error points at the name field.
         repeat(d).erase("results");
         repeat(d)["name"] = "scale";
       },
       "/operations/1/name", "the name \"scale\" is already given to the value defined at /inputs/3"},
      {"result read outside by its body name", [](request::Json& d) { d["outputs"][0] = "h_next"; }, "/outputs/0",
       "unknown value \"h_next\""},
      // The body's operations, read like the top level's in a scope of their own.
      {"body reads the enclosing graph", [](request::Json& d) { body(d, 1)["right"] = "l0.w"; },
       "/operations/1/operations/1/right",
       "unknown value \"l0.w\"; values defined before this point: \"h\", \"s\", \"b\", \"w_i\", \"n\"; a repeat's "
       "body sees only its arguments"},
      {"body shapes", [](request::Json& d) { body(d, 1)["transpose_left"] = true; }, "/operations/1/operations/1",
       "operation has invalid shapes"},
      {"body name given twice", [](request::Json& d) { body(d, 2)["name"] = "n"; }, "/operations/1/operations/2/name",
       "the name \"n\" is already given to the value defined at /operations/1/operations/0"},
      {"body unknown kind", [](request::Json& d) { body(d, 0)["kind"] = "gemmm"; }, "/operations/1/operations/0/kind",
       "expected one of: gemm, gelu, layer_norm, add, view, slice, flash_attention, repeat"},
      {"input in a body",
       [](request::Json& d) { body(d, 0) = parsed(R"~({ "kind": "input", "name": "i", "shape": [1] })~"); },
       "/operations/1/operations/0/kind", "an entry of kind \"input\" cannot stand in a repeat's body"},
      {"sequence in a body",
       [](request::Json& d) { body(d, 1) = parsed(R"~({ "kind": "value_sequence", "name": "v", "entries": ["n"] })~"); },
       "/operations/1/operations/1/kind", "an entry of kind \"value_sequence\" cannot stand in a repeat's body"},
      {"body operations missing", [](request::Json& d) { repeat(d).erase("operations"); }, "/operations/1",
       "missing field \"operations\""},
      {"inner repeat iterates a sequence", [inner_repeat](request::Json& d) { body(d, 2) = inner_repeat(R"~(["w"])~"); },
       "/operations/1/operations/2/iterated/0", "a repeat inside a repeat's body cannot iterate a value sequence"},
      {"inner repeat's body", [inner_repeat](request::Json& d) {
         // The inner body may read only its own argument p, not the enclosing body's n.
         body(d, 2) = inner_repeat("[]");
         body(d, 2)["operations"][0]["x"] = "n";
       },
       "/operations/1/operations/2/operations/0/x", "unknown value \"n\"; values defined before this point: \"p\""},
      {"inner repeat's count", [inner_repeat](request::Json& d) {
         // A zero count is refused inside a body just as at the top level.
         body(d, 2) = inner_repeat("[]");
         body(d, 2)["count"] = 0u;
       },
       "/operations/1/operations/2/count", "repeat count must be nonzero"},
      // Value sequences.
      {"sequence entries of two shapes", [](request::Json& d) { d["operations"][0]["entries"][1] = "scale"; },
       "/operations/0/entries/1",
       "value sequence entry 1 has a different shape from its first entry: \"scale\" is [1, 1, 64] and \"l0.w\" is "
       "[64, 64]"},
      {"sequence of a sequence", [](request::Json& d) { d["operations"].insert(d["operations"].begin() + 1, parsed(R"~(
         { "kind": "value_sequence", "name": "v", "entries": ["w"] })~")); },
       "/operations/1/entries/0", "\"w\" is a value sequence, not a value"},
      {"sequence named like a value", [](request::Json& d) { d["operations"][0]["name"] = "x"; }, "/operations/0/name",
       "the name \"x\" is already given to the value defined at /inputs/0"},
      {"value named like a sequence", [](request::Json& d) { d["operations"][2]["name"] = "w"; }, "/operations/2/name",
       "the name \"w\" is already given to the value sequence defined at /operations/0"},
      {"sequence as an operand", [](request::Json& d) { d["operations"][2]["x"] = "w"; }, "/operations/2/x",
       "\"w\" is a value sequence, not a value"},
      {"sequence as an output", [](request::Json& d) { d["outputs"][0] = "w"; }, "/outputs/0",
       "\"w\" is a value sequence, not a value"},
      {"sequence with a fixed format",
       [](request::Json& d) { d["pipeline"]["input_formats"] = parsed(R"~({ "w": { "precision": "F16" } })~"); },
       "/pipeline/input_formats/w", "\"w\" is not a graph input"},
      {"sequence entries missing", [](request::Json& d) { d["operations"][0].erase("entries"); }, "/operations/0",
       "missing field \"entries\""},
  };
}

TEST_P(ReadBadRequest, IsRefusedAtItsPointer) {
  const BadRequest& bad = GetParam();
  // Each case parses a fresh copy, so one case's edits never reach another.
  request::Json document = parsed(two_layers);
  bad.edit(document);
  const auto request = read(document);
  // The streamed message is evaluated only when the assertion fails, that is when a value was
  // read, so dereferencing request there is sound.
  ASSERT_FALSE(request.has_value()) << bad.title << ": read " << graph::dump(request->graph);
  // The pointer must match exactly; the message need only contain the fragment.
  EXPECT_EQ(request.error().pointer, bad.pointer) << request.error().message;
  EXPECT_NE(request.error().message.find(bad.fragment), std::string::npos) << request.error().message;
}

// Names each instance after its title, so a failing case is reported by what it breaks.
INSTANTIATE_TEST_SUITE_P(SequencesAndRepeats, ReadBadRequest, ::testing::ValuesIn(bad_requests()),
                         [](const ::testing::TestParamInfo<BadRequest>& param) {
                           // Googletest takes only letters, digits and underscores in test names.
                           // Each other character becomes '_', so "count 0" gives "count_0", and
                           // titles must stay distinct after this mapping.
                           std::string name;
                           // The cast to unsigned char keeps isalnum defined for characters
                           // outside the ASCII range.
                           for (const char c : param.param.title) {
                             name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vexa_codegen::request
