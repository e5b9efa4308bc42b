"""ONNX models imported through the module: graphs named by their ONNX tensors,
planned as a graph built any other way, partitions, and the refusals."""

import importlib
import subprocess
import sys

import pytest

import vexa_codegen as vc
from conftest import SOURCE

DATA = SOURCE / "tests" / "onnx" / "data"
ENCODER = DATA / "encoder_2_layers.onnx"
# The encoder written by hand as a request, under the file's names.
ENCODER_REQUEST = DATA / "encoder_2_layers.json"
SHAPE_CHAIN = DATA / "attention_shape_chain.onnx"
CLASSIFIER = DATA / "embedding_classifier.onnx"


def test_the_submodule_is_importable_by_its_name():
    assert importlib.import_module("vexa_codegen.onnx") is vc.onnx


def test_an_imported_graph_is_its_hand_written_request_and_plans_as_it():
    g = vc.onnx.load(ENCODER)
    request = vc.read_request(ENCODER_REQUEST)
    assert g == request.graph
    names = [value.name for value in g.values]
    assert {"x", "/layers.0/ln1/LayerNormalization_output_0", "y"} <= set(names)
    assert names == [value.name for value in request.graph.values]

    config, limits = request.config, request.limits
    assert (config.tiles, limits.beam_width, limits.max_expansions) == (8, 4, 512)
    outputs = {g.value(value.name): output for value, output in request.outputs.items()}
    report = vc.plan(g, config, outputs, limits)
    planned = vc.plan_request(ENCODER_REQUEST)
    assert report == planned
    assert report.plan_table() == planned.plan_table()  # the steps read the same names


def test_the_example_plans_the_encoder_as_its_request():
    example = SOURCE / "examples" / "python" / "onnx_model.py"
    printed = subprocess.run([sys.executable, example], check=True, capture_output=True, text=True)  # its default
    assert printed.stdout == vc.plan_request(ENCODER_REQUEST).summary()


def test_a_model_records_the_import():
    model = vc.onnx.load_model(str(ENCODER))
    (region,) = model.regions
    assert region == vc.onnx.load(ENCODER)
    assert (model.host_nodes, model.precision, model.dims, model.opset) == ([], vc.Precision.f16(), {}, 17)
    # A region is one graph however often it is read: its values are its own.
    assert model.regions[0].value("y") == region.outputs[0]


def test_symbolic_dimensions_take_the_extents_given():
    dims = {"batch": 1, "seq": 16}
    g = vc.onnx.load(SHAPE_CHAIN, dims=dims)
    x = g.value("x")
    assert x.shape == (1, 16, 32)
    assert [value.shape for value in g.outputs] == [x.shape]
    assert vc.onnx.load_model(SHAPE_CHAIN, dims=dims).dims == dims


@pytest.mark.parametrize("precision, expected", [
    ("f16", vc.Precision.f16()),
    ("f8", vc.Precision.f8f143()),
    ("f32", vc.Precision.f32()),
    (vc.Precision.f8f143(-4), vc.Precision.f8f143(-4)),
])
def test_the_precision_asked_for_is_recorded(precision, expected):
    assert vc.onnx.load_model(ENCODER, precision=precision).precision == expected
    assert vc.onnx.load(ENCODER, precision=precision, partition=True).precision == expected


def test_a_partition_leaves_the_unmapped_nodes_to_the_host():
    model = vc.onnx.load(CLASSIFIER, partition=True)
    assert isinstance(model, vc.onnx.ImportedModel)
    (region,) = model.regions
    gather, softmax = model.host_nodes
    assert [(node.name, node.op_type) for node in model.host_nodes] == [("/embed/Gather", "Gather"),
                                                                          ("/Softmax", "Softmax")]
    assert all(node.reason for node in model.host_nodes)
    # The values that cross between the host and the region keep one name.
    assert set(gather.outputs) <= {value.name for value in region.inputs}
    assert set(softmax.inputs) <= {value.name for value in region.outputs}


@pytest.mark.parametrize("path, options, fragments", [
    (SHAPE_CHAIN, {}, ['"x"', '"batch"', "give its extent"]),
    (SHAPE_CHAIN, {"dims": {"batch": 1}}, ['"seq"']),
    (DATA / "gemm_alpha.onnx", {}, ['"/fc/Gemm" (Gemm)', "alpha is 0.5"]),
    (CLASSIFIER, {}, ['"/embed/Gather" (Gather)', '"/Softmax" (Softmax)']),
    (DATA / "not_onnx.onnx", {}, ["not an ONNX model"]),
    (DATA / "missing.onnx", {}, ["cannot read", "missing.onnx"]),
])
def test_a_refused_model_raises_the_importers_message(path, options, fragments):
    for load in (vc.onnx.load, vc.onnx.load_model):
        with pytest.raises(vc.onnx.OnnxImportError) as raised:
            load(path, **options)
        assert isinstance(raised.value, vc.VexaError)
        for fragment in fragments:
            assert fragment in str(raised.value)


@pytest.mark.parametrize("arguments, error", [
    ({"dims": {"batch": -1, "seq": 16}}, ValueError),
    ({"dims": {"batch": 0, "seq": 16}}, ValueError),
    ({"dims": {"batch": 2**32, "seq": 16}}, ValueError),
    ({"dims": {"batch": 2**64, "seq": 16}}, ValueError),
    ({"dims": {"batch": 1.0, "seq": 16}}, TypeError),
    ({"dims": {"batch": True, "seq": 16}}, TypeError),
    ({"dims": {1: 1, "seq": 16}}, TypeError),
    ({"dims": [("batch", 1), ("seq", 16)]}, TypeError),
    ({"precision": "f64"}, ValueError),
    ({"precision": 16}, TypeError),
    ({"partition": "yes"}, TypeError),
])
def test_bad_arguments_raise_before_the_import(arguments, error):
    with pytest.raises(error):
        vc.onnx.load(SHAPE_CHAIN, **arguments)


def test_the_largest_extent_is_taken():
    try:
        vc.onnx.load(SHAPE_CHAIN, dims={"batch": 2**32 - 1, "seq": 16})
    except vc.onnx.OnnxImportError:
        pass  # the importer may find the shapes it makes too large; the argument itself is taken
