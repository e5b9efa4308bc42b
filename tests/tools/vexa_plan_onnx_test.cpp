// End-to-end tests of vexa-plan on ONNX models (the fixtures of
// tests/onnx/data/): each mappable fixture is planned under the names of the
// file, the two-layer encoder plans exactly as its hand-written request, a
// model with host nodes is refused naming them or partitioned around them,
// the imported request can be written out and planned again, and the options
// of a model are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using vexa_codegen::testing::lines_of;
using vexa_codegen::testing::Outcome;
using vexa_codegen::testing::read_file;
using vexa_codegen::testing::write_file;

const fs::path data = VEXA_ONNX_DATA;

// The output after the import's first line and the blank line after it: what
// a request written by hand prints.
std::string after_import_line(const std::string& out) {
  // The import's first line ends at the first blank line, so "Imported m.onnx (opset 17)
  // ...\n\nPlan ..." gives "Plan ...". Without a blank line the result is empty, so a comparison
  // with a hand-written request's output fails instead of throwing.
  const auto end = out.find("\n\n");
  return end == std::string::npos ? std::string() : out.substr(end + 2);
}

// Each test gets its own scratch directory, which lives as long as the fixture and is handed to
// every run of the program.
class VexaPlanOnnx : public ::testing::Test {
 protected:
  Outcome plan(const std::vector<std::string>& arguments) {
    // The program path is fixed when the test is built, and the scratch directory goes with every
    // run.
    return vexa_codegen::testing::run_program(scratch(), VEXA_PLAN_PROGRAM, arguments);
  }

  // A settings file with the limits of the hand-written encoder request.
  std::string settings() {
    // The file is written again at the same path on each call with the same content, so a test may
    // call this more than once.
    const fs::path path = scratch() / "settings.json";
    // These limits must match those of encoder_2_layers.json, or the imported plan and the
    // hand-written one would differ; the emitted request is checked for beam_width 4.
    write_file(path, R"({ "pipeline": { "tiles": 8 }, "limits": { "beam_width": 4, "max_expansions": 512 } })");
    return path.string();
  }

  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

 private:
  vexa_codegen::testing::ScratchDirectory scratch_{"vexa_plan_onnx_test"};
};

// One fixture: a file under the data directory, arguments appended after "--tiles 8", and a name
// the plan must show.
struct Planned {
  std::string file;
  std::vector<std::string> extra;
  std::string name;  ///< a value name from the file that the plan table shows
};

class PlansEachFixture : public VexaPlanOnnx, public ::testing::WithParamInterface<Planned> {};

TEST_P(PlansEachFixture, UnderTheNamesOfTheFile) {
  const Planned& fixture = GetParam();
  // Every fixture needs a tile count, since a model planned without --tiles is refused (see the
  // misuse cases).
  std::vector<std::string> arguments{(data / fixture.file).string(), "--tiles", "8"};
  arguments.insert(arguments.end(), fixture.extra.begin(), fixture.extra.end());
  const Outcome outcome = plan(arguments);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = lines_of(outcome.out);
  ASSERT_FALSE(lines.empty());
  // The first line names the model by the very path it was given, so the path is built the same
  // way here.
  EXPECT_THAT(lines[0], HasSubstr("Imported " + (data / fixture.file).string() + " (opset "));
  // F16 is the precision whenever --precision is not given.
  EXPECT_THAT(lines[0], HasSubstr("in precision F16"));
  EXPECT_THAT(outcome.out, HasSubstr("Best candidate (0)"));
  // The spaces around the name make it match a whole cell of the table, not the start of a longer
  // name.
  EXPECT_THAT(outcome.out, HasSubstr(" " + fixture.name + " "));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PlansEachFixture,
    ::testing::Values(Planned{"matmul_bias.onnx", {}, "/fc/MatMul_output_0"}, Planned{"gemm.onnx", {}, "fc.weight.T"},
                      Planned{"layernorm_decomposed.onnx", {}, "ln.weight"}, Planned{"gelu_tanh.onnx", {}, "y"},
                      Planned{"gelu_op20.onnx", {}, "y"}, Planned{"residual.onnx", {}, "/fc/Add_output_0"},
                      Planned{"attention.onnx", {}, "/attn/MatMul_1_output_0"},
                      Planned{"attention_shape_chain.onnx",
                              {"--dim", "batch=1", "--dim", "seq=16"},
                              "/attn/Reshape_3_output_0"},
                      Planned{"attention_packed_split.onnx", {}, "/attn/Split_output_1"},
                      Planned{"mha_packed.onnx", {}, "/attn/Gather_2_output_0"},
                      Planned{"views.onnx", {}, "/Reshape_output_0"}),
    [](const auto& param_info) {
      // The test name is the file name up to its first dot with underscores removed, e.g.
      // "attention_shape_chain.onnx" gives "attentionshapechain", so the file names must stay
      // unique up to that dot.
      std::string name = param_info.param.file.substr(0, param_info.param.file.find('.'));
      std::erase(name, '_');
      return name;
    });

TEST_F(VexaPlanOnnx, TheEncoderPlansExactlyAsItsHandWrittenRequest) {
  const std::string model = (data / "encoder_2_layers.onnx").string();
  // The settings file goes as a second positional argument after the model and gives the tile
  // count and limits.
  const Outcome imported = plan({model, settings()});
  const Outcome written = plan({(data / "encoder_2_layers.json").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_EQ(written.status, 0) << written.err;
  // The importer's output must equal the request's output byte for byte once its own first line is
  // cut off.
  EXPECT_EQ(after_import_line(imported.out), written.out);
  // The two layers were folded into one repeat, as for the request.
  EXPECT_THAT(written.out, HasSubstr("repeat × 2"));

  // The same with --json: the region's report is the request's report.
  const Outcome imported_json = plan({model, settings(), "--json"});
  const Outcome written_json = plan({(data / "encoder_2_layers.json").string(), "--json"});
  ASSERT_EQ(imported_json.status, 0) << imported_json.err;
  const Json report = Json::parse(imported_json.out);
  // The import report wraps the plan in a list of regions; with no host nodes the first region is
  // the whole report of the hand-written request.
  EXPECT_EQ(report.at("regions").at(0), Json::parse(written_json.out));
  EXPECT_EQ(report.at("import").at("precision"), "F16");
  EXPECT_EQ(report.at("import").at("opset"), 17);
  EXPECT_TRUE(report.at("import").at("host_nodes").empty());
}

TEST_F(VexaPlanOnnx, AnEmittedRequestPlansAsTheModel) {
  const std::string request = (scratch() / "imported.json").string();
  // With --emit-request the request built from the model is written to that path, and the plan is
  // still printed.
  const Outcome imported = plan({(data / "encoder_2_layers.onnx").string(), settings(), "--emit-request", request});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const Json document = Json::parse(read_file(request));
  EXPECT_EQ(document.at("inputs").at(0).at("name"), "x");
  // Limits from the settings file are carried into the emitted request.
  EXPECT_EQ(document.at("limits").at("beam_width"), 4);
  const Outcome replanned = plan({request});
  ASSERT_EQ(replanned.status, 0) << replanned.err;
  // Planning the emitted file again must print the same as planning the model, less its import
  // line.
  EXPECT_EQ(after_import_line(imported.out), replanned.out);
}

TEST_F(VexaPlanOnnx, HostNodesAreRefusedByNameOrPartitionedAround) {
  const std::string model = (data / "embedding_classifier.onnx").string();
  // Without --partition, a model with host nodes is refused with status 2. Every such node is
  // named on standard error, and nothing is written to standard output.
  const Outcome refused = plan({model, "--tiles", "8"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("node \"/embed/Gather\" (Gather)"));
  EXPECT_THAT(refused.err, HasSubstr("node \"/Softmax\" (Softmax)"));
  EXPECT_EQ(refused.out, "");

  const Outcome partitioned = plan({model, "--tiles", "8", "--partition"});
  ASSERT_EQ(partitioned.status, 0) << partitioned.err;
  const auto lines = lines_of(partitioned.out);
  // A heading and then one line per host node, two here.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("partitioned into 1 region around 2 nodes left to the host:"));
  EXPECT_EQ(lines[1],
            "  /embed/Gather (Gather): reads embed.weight, input_ids, writes /embed/Gather_output_0; an embedding "
            "lookup (a Gather of indices known only at run time) runs on the host");
  EXPECT_THAT(lines[2], HasSubstr("/Softmax (Softmax): reads /classifier/Add_output_0, writes probs"));
  // A value computed between the two host nodes appears in the plan, so the region between them
  // was planned.
  EXPECT_THAT(partitioned.out, HasSubstr("/classifier/MatMul_output_0"));

  const Outcome json = plan({model, "--tiles", "8", "--partition", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json report = Json::parse(json.out);
  // Host nodes are listed in the order of the heading, Gather first, so index 1 is the Softmax
  // that writes probs.
  ASSERT_EQ(report.at("import").at("host_nodes").size(), 2u);
  EXPECT_EQ(report.at("import").at("host_nodes").at(1).at("outputs"), Json::array({"probs"}));
  EXPECT_EQ(report.at("regions").size(), 1u);
}

TEST_F(VexaPlanOnnx, SeveralRegionsArePlannedInOrderEachWithItsOwnFiles) {
  const std::string request = (scratch() / "part.json").string();
  // With several regions the emitted path serves as a stem: part.json gives part.region1.json to
  // part.region4.json, and part.json itself is not written.
  const Outcome outcome = plan({(data / "attention_softmax_axis.onnx").string(), "--tiles", "8", "--partition",
                                "--emit-request", request});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("partitioned into 4 regions around 10 nodes left to the host:"));
  EXPECT_THAT(outcome.out, HasSubstr("Region 1 of 4: reads x; writes /attn/q/Add_output_0, /attn/k/Add_output_0, "
                                     "/attn/v/Add_output_0"));
  EXPECT_THAT(outcome.out, HasSubstr("Region 4 of 4: reads /attn/Reshape_3_output_0; writes y"));
  for (const std::string number : {"1", "2", "3", "4"}) {
    EXPECT_TRUE(fs::exists(scratch() / ("part.region" + number + ".json"))) << number;
  }
  EXPECT_FALSE(fs::exists(request));
}

TEST_F(VexaPlanOnnx, PrecisionIsWrittenForEveryInput) {
  const std::string request = (scratch() / "f8.json").string();
  const Outcome outcome = plan({(data / "matmul_bias.onnx").string(), "--tiles", "8", "--precision", "f8",
                                "--emit-request", request});
  // An F8 precision is shown with its scale exponent, here 0.
  EXPECT_THAT(outcome.out, HasSubstr("in precision F8F143 { scale_exponent: 0 }"));
  const Json document = Json::parse(read_file(request));
  const Json& automatic = document.at("pipeline").at("automatic_inputs");
  // Every input of matmul_bias gets an entry, three in all, each with the chosen precision.
  EXPECT_EQ(automatic.size(), 3u);
  EXPECT_EQ(automatic.at("fc.weight"), "F8F143 { scale_exponent: 0 }");
}

// One refused command line and a piece of the message it must give on standard error.
struct Misuse {
  std::vector<std::string> arguments;
  std::string says;
};

class RefusesMisuse : public VexaPlanOnnx, public ::testing::WithParamInterface<Misuse> {};

TEST_P(RefusesMisuse, WithStatusTwo) {
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    // Relative model names are looked up among the fixtures. "-" and absolute paths are left as
    // given.
    if (argument.ends_with(".onnx") && !argument.starts_with("/")) {
      argument = (data / argument).string();
    }
  }
  const Outcome outcome = plan(arguments);
  // Every misuse ends with status 2, the same status as a model refused for its host nodes.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_THAT(outcome.err, HasSubstr(GetParam().says));
}

// The cases are named case0 to case8 by their position, since their messages cannot serve as test
// names.
INSTANTIATE_TEST_SUITE_P(
    Options, RefusesMisuse,
    ::testing::Values(
        Misuse{{"matmul_bias.onnx"}, "no tile count: give --tiles N"},
        Misuse{{"matmul_bias.onnx", "--tiles", "0"}, "--tiles takes a whole number from 1 to 65535"},
        Misuse{{"matmul_bias.onnx", "--tiles", "8", "--precision", "bf16"}, "--precision takes f16, f8 or f32"},
        Misuse{{"matmul_bias.onnx", "--tiles", "8", "--dim", "seq"}, "--dim takes NAME=EXTENT"},
        Misuse{{"matmul_bias.onnx", "--tiles", "8", "--dim", "seq=1", "--dim", "seq=2"}, "gives seq twice"},
        Misuse{{"attention_shape_chain.onnx", "--tiles", "8", "--dim", "batch=1"},
               "input \"x\" has the symbolic dimension \"seq\" (axis 1); give its extent"},
        Misuse{{"-", "--tiles", "8"}, "--tiles applies to an ONNX model"},
        Misuse{{"not_onnx.onnx", "--tiles", "8"}, "not an ONNX model"},
        Misuse{{"gemm_alpha.onnx", "--tiles", "8"}, "alpha is 0.5"}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

}  // namespace
