"""What the tests of the module share: the demonstration problem built by calls,
and the planned report of it, which several tests compare against."""

import os
import pathlib

import pytest

import vexa_codegen as vc

SOURCE = pathlib.Path(os.environ.get("VEXA_CODEGEN_SOURCE", pathlib.Path(__file__).resolve().parents[2]))


def demonstration():
    """The demonstration problem of examples/demonstration.cpp, built through the module:
    (graph, config, outputs, limits)."""
    g = vc.Graph()
    x = g.input("x", [1, 8, 128])
    scale = g.input("scale", [1, 1, 128], parameter=True)
    bias = g.input("bias", [1, 1, 128], parameter=True)
    normalised = g.layer_norm(x, scale, bias, name="normalised")
    w0 = g.input("w0", [128, 128], parameter=True)
    w1 = g.input("w1", [128, 128], parameter=True)
    first = g.gemm(normalised, w0, name="first")
    second = g.gemm(normalised, w1, name="second")
    g.set_outputs([first, second])

    config = vc.PipelineConfig(64)
    for value in g.inputs:
        config = config.with_automatic_input(value, vc.Precision.f16())
    # Every matrix-product plan of the catalogue gives way to the 8-bit family.
    config.operator_candidates = [c for c in config.operator_candidates if c.operator != "Gemm"]
    config.operator_candidates.append(
        vc.OperatorCandidate.gemm_family(vc.Precision.f8f143(-4), 64, vc.AccumulationPrecision.F16))

    output = vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(64))
    return g, config, {first: output, second: output}, vc.SearchLimits.usual(8)


@pytest.fixture(scope="session")
def demonstration_report():
    return vc.plan(*demonstration())


def small_problem(tiles=8):
    """A product feeding a GELU on a few tiles, quick to plan: (graph, config, outputs, limits)."""
    g = vc.Graph()
    x = g.input("x", [1, 16, 64])
    w = g.input("w", [64, 64], parameter=True)
    y = g.gelu(g.gemm(x, w, name="product"), name="activated")
    g.set_outputs([y])
    config = vc.PipelineConfig(tiles)
    config.automatic_inputs = {x: vc.Precision.f16(), w: vc.Precision.f16()}
    outputs = {y: vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(tiles))}
    return g, config, outputs, vc.SearchLimits.usual(g.operation_count)
