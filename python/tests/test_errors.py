"""Bad input raises the module's exceptions, with the library's messages, and
never brings the interpreter down."""

import pytest

import vexa_codegen as vc
from conftest import small_problem


def mismatched_product():
    g = vc.Graph()
    g.gemm(g.input("a", [4, 8]), g.input("b", [16, 4]))


def layout_that_does_not_fit():
    vc.Layout.row_sharded(8).padded_shape([128])  # a vector has no rows


def output_on_too_many_tiles():
    g, config, outputs, limits = small_problem(tiles=8)
    vc.plan(g, config, {value: vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(16))
                        for value in outputs}, limits)


def misspelt_request():
    vc.read_request('{"operations": [{"kind": "gemmm", "name": "y"}], "outputs": ["y"], "pipeline": {"tiles": 8}}')


@pytest.mark.parametrize("call, error, message, dump", [
    (mismatched_product, vc.GraphError, "operation has invalid shapes: GEMM inner dimensions do not match",
     'InvalidShape("GEMM inner dimensions do not match")'),
    (layout_that_does_not_fit, vc.LayoutError, "AxisOutOfRange { axis: Trailing(2), rank: 1 }", "AxisOutOfRange"),
    (output_on_too_many_tiles, vc.SearchError, "invalid optimistic search request: invalid output format",
     'InvalidRequest("invalid output format")'),
    (misspelt_request, vc.RequestError, "at /operations/0/kind: unknown operation kind", "unknown operation kind"),
])
def test_failures_raise_their_exception(call, error, message, dump):
    with pytest.raises(error) as raised:
        call()
    assert isinstance(raised.value, vc.VexaError)
    assert str(raised.value).startswith(message)
    assert raised.value.dump.startswith(dump)


def test_a_refused_call_leaves_the_graph_unchanged():
    g = vc.Graph()
    x = g.input("x", [4, 8])
    before = repr(g)
    with pytest.raises(vc.GraphError):
        g.view(x, 0, 1, 3)
    assert repr(g) == before


def test_values_of_another_graph_are_refused():
    g, config, outputs, limits = small_problem()
    other = vc.Graph()
    stranger = other.input("x", [1, 16, 64])  # the same number as g's first input
    for call in (lambda: g.gelu(stranger), lambda: g.set_outputs([stranger]),
                 lambda: vc.plan(g, config, {stranger: next(iter(outputs.values()))}, limits),
                 lambda: vc.plan_model(g, config, {stranger: next(iter(outputs.values()))}, limits)):
        with pytest.raises(ValueError, match="belongs to another graph"):
            call()


@pytest.mark.parametrize("call", [
    lambda g, x: g.input("y", [4, -1]),
    lambda g, x: g.input("y", [2**32]),
    lambda g, x: g.input("y", "not a shape"),
    lambda g, x: g.gelu("x"),
    lambda g, x: g.slice(x, -1, 0, 1),
    lambda g, x: vc.Precision.f8f143(128),
    lambda g, x: vc.Layout.row_sharded(65536),
    lambda g, x: vc.Layout.row_sharded(),
    lambda g, x: vc.Layout.row_sharded(8, 8),
    lambda g, x: vc.Layout.row_sharded(8, tiles=8),
    lambda g, x: vc.Layout.row_sharded(tile=8),
    lambda g, x: vc.Layout.row_sharded(-1),
    lambda g, x: vc.Layout.block_major_matrix_storage(64, 16, 2, 2, 2, "Vexa21Standard"),
    lambda g, x: vc.PipelineConfig(-1),
    lambda g, x: vc.SearchLimits(beam_width=-1),
    lambda g, x: vc.plan(g, vc.PipelineConfig(8), {x: "F16"}, vc.SearchLimits.usual(1)),
    lambda g, x: vc.plan(g, vc.PipelineConfig(8), {"x": vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(8))},
                         vc.SearchLimits.usual(1)),
])
def test_bad_arguments_raise_type_errors(call):
    g = vc.Graph()
    x = g.input("x", [4, 8])
    with pytest.raises(TypeError):
        call(g, x)
