// The ONNX importer on the fixtures of tests/onnx/data/ (written by
// make_fixtures.py there in the node forms exporters write): what each
// pattern becomes, the near misses it refuses with their reasons, broken
// files, symbolic dimensions, partitions, and models whose constants were
// changed so that a pattern no longer computes what it would stand for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vexa_codegen/onnx/import.hpp"

namespace {

namespace fs = std::filesystem;
namespace graph = vexa_codegen::graph;
namespace onnx = vexa_codegen::onnx;
using ::testing::HasSubstr;

// The fixture folder, given to the build as the VEXA_ONNX_DATA macro; every fixture path below is
// this folder joined with a file name.
const fs::path data = VEXA_ONNX_DATA;

// Cuts graph::dump's text of a kind at its first '(' so that only the kind's name is left, e.g. a
// dump starting "Gemm(" gives "Gemm"; a dump with no '(' makes find return npos and substr keeps
// the whole text.
std::string kind_name(const graph::OperationKind& kind) {
  const std::string text = graph::dump(kind);
  return text.substr(0, text.find('('));
}

// The kinds of a graph's operations, in order, separated by spaces.
std::string kinds(const graph::ComputeGraph& g) {
  std::string text;
  for (const graph::Operation& operation : g.operations()) {
    // A blank goes only before the second and later names, so a Gemm followed by an Add gives
    // "Gemm Add" with no leading or trailing blank, and a graph without operations gives "".
    text += (text.empty() ? "" : " ") + kind_name(operation.kind);
  }
  return text;
}

// Returns the first operation in graph order whose kind name equals `kind`, or nullptr when there
// is none; a later operation of the same kind cannot be reached through this helper.
const graph::Operation* find_kind(const graph::ComputeGraph& g, const std::string& kind) {
  for (const graph::Operation& operation : g.operations()) {
    if (kind_name(operation.kind) == kind) {
      return &operation;
    }
  }
  return nullptr;
}

std::vector<std::byte> bytes_of(const fs::path& path) {
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty stream and so
  // an empty vector rather than an error.
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::vector<char> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The chars are reinterpreted as std::byte because the importer's byte entry point and `changed`
  // both work on std::byte.
  const auto* begin = reinterpret_cast<const std::byte*>(content.data());
  return {begin, begin + content.size()};
}

// The fixture `file` with `change` applied to its model.
std::vector<std::byte> changed(const std::string& file, const std::function<void(::onnx::ModelProto&)>& change) {
  // Round trip through protobuf: parse the fixture, let `change` edit the parsed model, then
  // serialise it again; parse or serialise failures are recorded with EXPECT, not ASSERT, so the
  // caller still gets bytes back and the import under test reports its own failure.
  const auto original = bytes_of(data / file);
  ::onnx::ModelProto model;
  // The byte count is narrowed to int because ParseFromArray takes an int length.
  EXPECT_TRUE(model.ParseFromArray(original.data(), static_cast<int>(original.size())));
  change(model);
  std::string serialised;
  EXPECT_TRUE(model.SerializeToString(&serialised));
  const auto* begin = reinterpret_cast<const std::byte*>(serialised.data());
  return {begin, begin + serialised.size()};
}

// The node of `model` named `name`.
::onnx::NodeProto& node_named(::onnx::ModelProto& model, const std::string& name) {
  for (auto& node : *model.mutable_graph()->mutable_node()) {
    if (node.name() == name) {
      return node;
    }
  }
  // With no matching node the test is marked failed but carries on with the graph's first node, so
  // the caller still gets a reference to edit while the recorded failure marks the run.
  ADD_FAILURE() << "no node " << name;
  return *model.mutable_graph()->mutable_node(0);
}

// Sets the one value of the Constant node `name`, a 0-d float.
void set_scalar(::onnx::ModelProto& model, const std::string& name, float value) {
  // Takes the node's first attribute as the tensor, so the Constant's value attribute has to come
  // first in the fixture.
  auto& tensor = *node_named(model, name).mutable_attribute(0)->mutable_t();
  // Both storage forms are cleared so that only the new float is left, whichever form the fixture
  // wrote its value in.
  tensor.clear_raw_data();
  tensor.clear_float_data();
  tensor.add_float_data(value);
}

// Options with partitioning on; as the partition tests show, the importer then hands unmapped
// nodes to the host and returns the mapped regions instead of refusing the model.
onnx::ImportOptions partitioned() {
  onnx::ImportOptions options;
  options.partition = true;
  return options;
}

// One case of MapsEachPattern: the fixture, the values for its symbolic dimensions, and the
// space-separated operation kinds that the single mapped region must hold.
struct Mapped {
  std::string file;
  std::map<std::string, std::uint32_t, std::less<>> dims;
  std::string kinds;
};

class MapsEachPattern : public ::testing::TestWithParam<Mapped> {};

TEST_P(MapsEachPattern, IntoTheOperationsItStandsFor) {
  const Mapped& expected = GetParam();
  // The designated initialiser sets only the dimensions and leaves every other import option at
  // its default, so partitioning is off.
  const auto model = onnx::import_file(data / expected.file, {.dims = expected.dims});
  ASSERT_TRUE(model) << onnx::message(model.error());
  // Exactly one region and no host nodes means the whole model was mapped.
  ASSERT_EQ(model->regions.size(), 1u);
  EXPECT_TRUE(model->host_nodes.empty());
  const onnx::ImportedGraph& region = model->regions.front();
  EXPECT_EQ(kinds(region.graph), expected.kinds);
  // Every value carries a name of its own, every operation the nodes it came from.
  std::set<std::string> names;
  for (const graph::ValueId value : region.graph.values()) {
    ASSERT_TRUE(region.names.contains(value)) << graph::dump(value);
    // insert returns false in .second for a name already seen, so two values sharing a name fail
    // here.
    EXPECT_TRUE(names.insert(region.names.at(value)).second) << region.names.at(value);
  }
  for (const graph::Operation& operation : region.graph.operations()) {
    // ASSERT first, so a missing entry stops the test before at() would throw.
    ASSERT_TRUE(region.nodes.contains(operation.id));
    EXPECT_FALSE(region.nodes.at(operation.id).empty());
  }
  // Every fixture of this suite has one graph output, and its mapped value must keep the model's
  // name "y".
  ASSERT_EQ(region.graph.outputs().size(), 1u);
  EXPECT_EQ(region.names.at(region.graph.outputs().front()), "y");
}

// Each attention fixture maps to the same kinds: three Gemm with bias Add before the attention,
// three views, the fused attention, one view after it, and a last Gemm with bias Add.
const std::string attention_block = "Gemm Add Gemm Add Gemm Add View View View FlashAttention View Gemm Add";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MapsEachPattern,
    ::testing::Values(Mapped{"matmul_bias.onnx", {}, "Gemm Add"}, Mapped{"matmul_bias_first.onnx", {}, "Gemm Add"},
                      Mapped{"gemm.onnx", {}, "Gemm Add"}, Mapped{"gemm_trans_a.onnx", {}, "Gemm Add"},
                      Mapped{"layernorm.onnx", {}, "LayerNorm"}, Mapped{"layernorm_decomposed.onnx", {}, "LayerNorm"},
                      Mapped{"gelu_erf.onnx", {}, "Gelu"}, Mapped{"gelu_tanh.onnx", {}, "Gelu"},
                      Mapped{"gelu_op20.onnx", {}, "Gelu"}, Mapped{"residual.onnx", {}, "Gemm Add Add"},
                      Mapped{"attention.onnx", {}, attention_block},
                      Mapped{"attention_scale_on_q.onnx", {}, attention_block},
                      Mapped{"attention_causal_where.onnx", {}, attention_block},
                      Mapped{"attention_causal_add.onnx", {}, attention_block},
                      Mapped{"attention_scale_other.onnx", {}, attention_block},
                      Mapped{"attention_shape_chain.onnx", {{"batch", 1}, {"seq", 16}}, attention_block},
                      Mapped{"attention_packed_split.onnx",
                             {},
                             "Gemm Add Slice Slice Slice View View View FlashAttention View Gemm Add"},
                      Mapped{"attention_packed_slice.onnx",
                             {},
                             "Gemm Add Slice Slice Slice View View View FlashAttention View Gemm Add"},
                      Mapped{"mha_packed.onnx", {}, "Gemm Add Slice Slice Slice Add Add"},
                      Mapped{"views.onnx", {}, "View Gelu"}),
    [](const auto& param_info) {
      // The test name is the file stem up to the first '.', with underscores removed because gtest
      // accepts only alphanumeric parameter names, e.g. "matmul_bias_first.onnx" gives
      // "matmulbiasfirst"; stems must stay distinct after that.
      std::string name = param_info.param.file.substr(0, param_info.param.file.find('.'));
      std::erase(name, '_');
      return name;
    });

// The payloads the patterns read from the model's constants and shapes.
TEST(OnnxImport, ReadsScaleMaskSlicesAndViewsFromTheModel) {
  // Imports a fixture with default options and returns the options of its first FlashAttention
  // operation.
  const auto options_of = [](const std::string& file) {
    const auto model = onnx::import_file(data / file, {});
    EXPECT_TRUE(model) << onnx::message(model.error());
    const auto* attention = find_kind(model->regions.front().graph, "FlashAttention");
    return attention->kind.get_if<graph::OperationKind::FlashAttention>()->options;
  };
  // The scale expected wherever the model's constant equals one over the square root of the query
  // width.
  const auto inverse_sqrt = graph::AttentionScale::inverse_sqrt_query_width();
  EXPECT_EQ(options_of("attention.onnx"), (graph::AttentionOptions{false, inverse_sqrt}));
  EXPECT_EQ(options_of("attention_scale_on_q.onnx"), (graph::AttentionOptions{false, inverse_sqrt}));
  // The causal mask built with Where and the one built with Add must both come out as causal =
  // true with the usual scale.
  EXPECT_EQ(options_of("attention_causal_where.onnx"), (graph::AttentionOptions{true, inverse_sqrt}));
  EXPECT_EQ(options_of("attention_causal_add.onnx"), (graph::AttentionOptions{true, inverse_sqrt}));
  // This fixture's scale does not follow the square-root rule, so it is kept as the fixed factor
  // 0.125.
  EXPECT_EQ(options_of("attention_scale_other.onnx"),
            (graph::AttentionOptions{false, graph::AttentionScale::fixed(0.125f)}));

  // Collects the axis slice of every Slice operation, in graph order.
  const auto slices = [](const std::string& file) {
    const auto model = onnx::import_file(data / file, {});
    EXPECT_TRUE(model) << onnx::message(model.error());
    std::vector<graph::AxisSlice> found;
    for (const graph::Operation& operation : model->regions.front().graph.operations()) {
      if (const auto* slice = operation.kind.get_if<graph::OperationKind::Slice>()) {
        found.push_back(slice->slice);
      }
    }
    return found;
  };
  // Three equal parts of one axis; the same three are expected whether the packed projection is
  // divided by a Split node, by Slice nodes, or as in the mha fixture.
  const std::vector<graph::AxisSlice> thirds{{2, 0, 32}, {2, 32, 32}, {2, 64, 32}};
  EXPECT_EQ(slices("attention_packed_split.onnx"), thirds);
  EXPECT_EQ(slices("attention_packed_slice.onnx"), thirds);
  EXPECT_EQ(slices("mha_packed.onnx"), thirds);

  const auto views = onnx::import_file(data / "views.onnx", {});
  ASSERT_TRUE(views);
  const graph::ComputeGraph& viewed = views->regions.front().graph;
  // [1, 16, 32] reshaped to [2, 8, 32]: a factor 2 from axis 1 to axis 0.
  EXPECT_EQ(viewed.operations().front().kind,
            graph::OperationKind::view(graph::view::AxisFactorView{1, 0, 2, false}));
  // The view must read the graph's first input directly, with no operation in between.
  EXPECT_EQ(viewed.operations().front().inputs, std::vector{viewed.inputs().front().value});
}

// A model of one Transpose of x [1, 16, 32] by `perm`.
std::vector<std::byte> transpose_model(const std::vector<std::int64_t>& perm) {
  ::onnx::ModelProto model;
  // A minimal model built in memory: IR version 8 and the default-domain opset 17, which lies
  // inside the supported range 13 to 20.
  model.set_ir_version(8);
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(17);
  auto& g = *model.mutable_graph();
  g.set_name("transpose");
  const std::vector<std::int64_t> x{1, 16, 32};
  // y's dimensions are x's permuted by perm, e.g. perm {1, 0, 2} turns [1, 16, 32] into [16, 1,
  // 32]; each perm entry is used directly as an index into x.
  std::vector<std::int64_t> y;
  for (const std::int64_t axis : perm) {
    y.push_back(x[static_cast<std::size_t>(axis)]);
  }
  // Names a value and gives it float elements and the fixed dimensions `dims`, so the importer
  // needs no symbolic dimensions for this model.
  const auto declare = [](::onnx::ValueInfoProto& info, const std::string& name, const std::vector<std::int64_t>& dims) {
    info.set_name(name);
    auto& tensor = *info.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(::onnx::TensorProto::FLOAT);
    for (const std::int64_t dim : dims) {
      tensor.mutable_shape()->add_dim()->set_dim_value(dim);
    }
  };
  declare(*g.add_input(), "x", x);
  declare(*g.add_output(), "y", y);
  auto& node = *g.add_node();
  // The node name is what a refusal quotes, as in "\"/Transpose\" (Transpose)".
  node.set_name("/Transpose");
  node.set_op_type("Transpose");
  node.add_input("x");
  node.add_output("y");
  auto& attribute = *node.add_attribute();
  attribute.set_name("perm");
  // perm is written as an INTS attribute, the form a Transpose node carries it in.
  attribute.set_type(::onnx::AttributeProto::INTS);
  for (const std::int64_t axis : perm) {
    attribute.add_ints(axis);
  }
  std::string serialised;
  EXPECT_TRUE(model.SerializeToString(&serialised));
  const auto* begin = reinterpret_cast<const std::byte*>(serialised.data());
  return {begin, begin + serialised.size()};
}

TEST(OnnxImport, ATransposeOfUnitAxesIsAViewAndAnyOtherIsNot) {
  // [1, 16, 32] to [16, 1, 32]: the elements keep their order.
  const auto regrouped = onnx::import_bytes(transpose_model({1, 0, 2}), {});
  ASSERT_TRUE(regrouped) << onnx::message(regrouped.error());
  // Moving the size-16 axis in front of the unit axis keeps the element order, so it becomes the
  // same view form as a reshape: a factor 16 moved from axis 1 to axis 0.
  EXPECT_EQ(regrouped->regions.front().graph.operations().front().kind,
            graph::OperationKind::view(graph::view::AxisFactorView{1, 0, 16, false}));
  // [1, 16, 32] to [1, 32, 16] moves the elements.
  const auto moved = onnx::import_bytes(transpose_model({0, 2, 1}), {});
  // Partitioning is off, so a Transpose that has no mapping makes the whole import fail, and the
  // message names the node.
  ASSERT_FALSE(moved);
  EXPECT_THAT(onnx::message(moved.error()), HasSubstr("\"/Transpose\" (Transpose)"));
}

TEST(OnnxImport, PlansAWeightStoredTransposedAsItsTranspose) {
  const auto model = onnx::import_file(data / "gemm.onnx", {});
  ASSERT_TRUE(model) << onnx::message(model.error());
  const onnx::ImportedGraph& region = model->regions.front();
  // The weight is the graph's second input, after the activation.
  const graph::GraphInput& weight = region.graph.inputs()[1];
  // The stored [64, 32] weight gets a ".T" name and is planned in its transposed shape, so the
  // Gemm needs no transpose flags.
  EXPECT_EQ(weight.name, "fc.weight.T");
  EXPECT_TRUE(weight.is_parameter);
  EXPECT_EQ(weight.shape.dimensions, (std::vector<std::uint32_t>{32, 64}));  // stored [64, 32]
  EXPECT_EQ(region.graph.operations().front().kind, graph::OperationKind::gemm());

  // An activation stays transposed: only constants are rewritten.
  const auto activation = onnx::import_file(data / "gemm_trans_a.onnx", {});
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->regions.front().graph.operations().front().kind,
            graph::OperationKind::gemm({.transpose_left = true, .transpose_right = false}));
}

TEST(OnnxImport, SetsSymbolicDimensionsAndRecordsTheImport) {
  const auto model = onnx::import_file(data / "attention_shape_chain.onnx",
                                       {.dims = {{"batch", 2}, {"seq", 8}, {"heads", 2}}, .precision = vexa_codegen::mid::layout::Precision::f32()});
  ASSERT_TRUE(model) << onnx::message(model.error());
  const graph::ComputeGraph& g = model->regions.front().graph;
  // x is declared [batch, seq, 32], so batch 2 and seq 8 give [2, 8, 32].
  EXPECT_EQ(g.inputs().front().shape.dimensions, (std::vector<std::uint32_t>{2, 8, 32}));
  const auto* attention = find_kind(g, "FlashAttention");
  ASSERT_NE(attention, nullptr);
  // The attention works on [4, 8, 16]: the same 512 elements as [2, 8, 32], with the width 32 cut
  // into pieces of 16 that are folded into the leading axis.
  EXPECT_EQ(g.value_shapes().at(attention->results.front()).dimensions, (std::vector<std::uint32_t>{4, 8, 16}));
  // The precision given in the options is carried through to the result, and the model's opset is
  // recorded as 17.
  EXPECT_EQ(model->precision, vexa_codegen::mid::layout::Precision::f32());
  EXPECT_EQ(model->opset, 17);
  // A dimension the model does not have is left alone, and not recorded.
  EXPECT_EQ(model->dims, (std::map<std::string, std::uint32_t, std::less<>>{{"batch", 2}, {"seq", 8}}));
}

// One case of RefusesWithAReason: the fixture, its dimension values, and the pieces of text that
// the error message must contain.
struct Refused {
  std::string file;
  std::map<std::string, std::uint32_t, std::less<>> dims;
  std::vector<std::string> says;
};

class RefusesWithAReason : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusesWithAReason, NamingWhatIsWrong) {
  const Refused& expected = GetParam();
  const auto model = onnx::import_file(data / expected.file, {.dims = expected.dims});
  // On an unexpected success the failure message shows what was imported.
  ASSERT_FALSE(model) << onnx::dump(*model);
  const std::string text = onnx::message(model.error());
  // Each expected piece must appear somewhere in the message; their order is not checked.
  for (const std::string& part : expected.says) {
    EXPECT_THAT(text, HasSubstr(part));
  }
}

// The cases cover an unreadable file, an unsupported opset, missing external data, a symbolic
// dimension left unset (batch first, then seq once batch is given), a missing file, and near
// misses whose message names each unmapped node with its input shapes and the reason; the cases
// are named by index because several of them share a file.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusesWithAReason,
    ::testing::Values(
        Refused{"not_onnx.onnx", {}, {"not an ONNX model"}},
        Refused{"opset_11.onnx", {}, {"opset 11 is not supported; supported are 13 to 20"}},
        Refused{"external_data.onnx", {}, {"\"fc.weight\"", "\"missing_weights.bin\"", "is missing"}},
        Refused{"attention_shape_chain.onnx", {}, {"input \"x\" has the symbolic dimension \"batch\" (axis 0)"}},
        Refused{"attention_shape_chain.onnx", {{"batch", 1}}, {"\"seq\" (axis 1)"}},
        Refused{"missing.onnx", {}, {"cannot read", "missing.onnx"}},
        // Near misses: left unmapped, every such node listed with the reason.
        Refused{"gemm_alpha.onnx", {}, {"\"/fc/Gemm\" (Gemm)", "alpha is 0.5"}},
        Refused{"layernorm_wrong_axis.onnx",
                {},
                {"\"/ln/ReduceMean\" (ReduceMean)", "\"/ln/ReduceMean_1\" (ReduceMean)", "reduces over axes [1]"}},
        Refused{"attention_softmax_axis.onnx", {}, {"\"/attn/Softmax\" (Softmax)", "softmax is over axis 2"}},
        Refused{"reshape_rank.onnx", {}, {"\"/Reshape\" (Reshape), inputs [1, 16, 32], [2]", "to [16, 32]"}},
        Refused{"embedding_classifier.onnx",
                {},
                {"2 nodes have no mapping", "\"/embed/Gather\" (Gather), inputs [50, 32], [1, 16]", "embedding lookup",
                 "\"/Softmax\" (Softmax)", "Mapped are:"}}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(OnnxImport, RefusesTruncatedFiles) {
  const auto whole = bytes_of(data / "encoder_2_layers.onnx");
  // The cut lengths are empty, 7 bytes, half, and one byte short of the whole file; each must be
  // refused rather than read as some smaller model.
  for (const std::size_t length : {std::size_t{0}, std::size_t{7}, whole.size() / 2, whole.size() - 1}) {
    // first(length) is a view onto the leading bytes, so the same buffer serves every length.
    const auto model = onnx::import_bytes(std::span(whole).first(length), {});
    EXPECT_FALSE(model) << "cut at " << length;
  }
}

TEST(OnnxImport, PartitionLeavesUnmappedNodesToTheHost) {
  const auto model = onnx::import_file(data / "embedding_classifier.onnx", partitioned());
  ASSERT_TRUE(model) << onnx::message(model.error());
  ASSERT_EQ(model->regions.size(), 1u);
  const onnx::ImportedGraph& region = model->regions.front();
  // The Gather and the final Softmax go to the host, and everything between them forms the one
  // region.
  EXPECT_EQ(kinds(region.graph), "LayerNorm Gemm Add Gelu Gemm Add");
  // The region reads the lookup's result and hands the logits to the softmax.
  EXPECT_EQ(region.graph.inputs().front().name, "/embed/Gather_output_0");
  EXPECT_FALSE(region.graph.inputs().front().is_parameter);
  ASSERT_EQ(region.graph.outputs().size(), 1u);
  EXPECT_EQ(region.names.at(region.graph.outputs().front()), "/classifier/Add_output_0");
  // Host nodes keep model order, and their output and input names are what join them to the
  // region.
  ASSERT_EQ(model->host_nodes.size(), 2u);
  EXPECT_EQ(model->host_nodes[0].name, "/embed/Gather");
  EXPECT_EQ(model->host_nodes[0].outputs, std::vector<std::string>{"/embed/Gather_output_0"});
  EXPECT_EQ(model->host_nodes[1].name, "/Softmax");
  EXPECT_EQ(model->host_nodes[1].inputs, std::vector<std::string>{"/classifier/Add_output_0"});
}

TEST(OnnxImport, PartitionCutsRegionsAtEveryHostNodeBetweenThem) {
  // The softmax over the wrong axis leaves the attention's middle to the
  // host: the projections before it, each product between host nodes and
  // the output projection after it become regions of their own, in order.
  const auto model = onnx::import_file(data / "attention_softmax_axis.onnx", partitioned());
  ASSERT_TRUE(model) << onnx::message(model.error());
  std::vector<std::string> region_kinds;
  for (const onnx::ImportedGraph& region : model->regions) {
    region_kinds.push_back(kinds(region.graph));
  }
  // Four regions in model order: the three projections, the two lone products between the host
  // nodes, and the output projection with its bias.
  EXPECT_EQ(region_kinds, (std::vector<std::string>{"Gemm Add Gemm Add Gemm Add", "Gemm", "Gemm", "Gemm Add"}));
  // The second region starts from a value that the host computes, named after the Transpose that
  // produced it.
  EXPECT_EQ(model->regions[1].graph.inputs().front().name, "/attn/Transpose_output_0");
}

// Constants changed so that a pattern no longer computes what it would stand
// for: the nodes are left unmapped (or, for the scale, mapped with the scale
// the model now has), never mapped as before.
TEST(OnnxImport, ChangedConstantsAreNeverMappedAsBefore) {
  const auto refused = [](const std::vector<std::byte>& bytes) {
    const auto model = onnx::import_bytes(bytes, {});
    // A successful import gives an empty string, so HasSubstr fails visibly instead of the test
    // passing silently.
    return model ? std::string() : onnx::message(model.error());
  };
  // A GELU whose factor is 0.6 instead of 0.5.
  EXPECT_THAT(refused(changed("gelu_erf.onnx", [](auto& model) { set_scalar(model, "/act/Constant_2", 0.6f); })),
              HasSubstr("no mapping"));
  // A causal mask with one entry above the diagonal let through.
  EXPECT_THAT(refused(changed("attention_causal_where.onnx",
                              [](::onnx::ModelProto& model) {
                                for (auto& tensor : *model.mutable_graph()->mutable_initializer()) {
                                  if (tensor.name() == "attn.causal_mask") {
                                    // at() throws when raw_data is shorter than two bytes, so the
                                    // mask must be stored as raw data.
                                    tensor.mutable_raw_data()->at(1) = 1;  // row 0, column 1
                                  }
                                }
                              })),
              HasSubstr("its mask is not a causal constant"));
  // A head merge that does not move the heads back beside the width.
  EXPECT_THAT(refused(changed("attention.onnx",
                              [](::onnx::ModelProto& model) {
                                // The first attribute is taken to be perm; the identity order
                                // leaves the heads where they are instead of beside the width.
                                auto& perm = *node_named(model, "/attn/Transpose_3").mutable_attribute(0);
                                perm.clear_ints();
                                for (const int axis : {0, 1, 2, 3}) {
                                  perm.add_ints(axis);
                                }
                              })),
              HasSubstr("no mapping"));
  // A score scale of 1/3 is kept as it is, not taken for 1/sqrt(16).
  const auto rescaled = onnx::import_bytes(
      changed("attention.onnx", [](auto& model) { set_scalar(model, "/attn/Constant_3", 3.0f); }), {});
  // Changing the constant to 3 must still import, now with the fixed scale 1/3.
  ASSERT_TRUE(rescaled) << onnx::message(rescaled.error());
  const auto* attention = find_kind(rescaled->regions.front().graph, "FlashAttention");
  ASSERT_NE(attention, nullptr);
  EXPECT_EQ(attention->kind.get_if<graph::OperationKind::FlashAttention>()->options.scale,
            graph::AttentionScale::fixed(1.0f / 3.0f));
}

TEST(OnnxImport, RefusesExternalDataOutsideTheModelsFolder) {
  // One location climbs out of the model's folder with "..", the other is an absolute path; both
  // must be refused.
  for (const std::string location : {"../weights.bin", "/etc/passwd"}) {
    const auto bytes = changed("external_data.onnx", [&](::onnx::ModelProto& model) {
      for (auto& tensor : *model.mutable_graph()->mutable_initializer()) {
        // Every external_data entry keyed "location", in every initializer, is rewritten to the
        // same path.
        for (auto& entry : *tensor.mutable_external_data()) {
          if (entry.key() == "location") {
            entry.set_value(location);
          }
        }
      }
    });
    // The third argument is the folder that external data locations are resolved against, here the
    // fixture folder.
    const auto model = onnx::import_bytes(bytes, {}, data);
    ASSERT_FALSE(model);
    EXPECT_THAT(onnx::message(model.error()), HasSubstr("is not a path below the model's folder")) << location;
  }
}

}  // namespace
