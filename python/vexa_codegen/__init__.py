"""Plan compute graphs for the VEXA21 accelerator from Python.

Build a `Graph`, fill a `PipelineConfig`, choose `SearchLimits` and call
`plan`; the `SearchReport` it returns lists the candidate programs best first.
`plan_request` plans a JSON request of the format `vexa-plan` reads, and
`onnx.load` imports the graph of an ONNX file.

    import vexa_codegen as vc

    g = vc.Graph()
    x = g.input("x", [1, 8, 128])
    w = g.input("w", [128, 128], parameter=True)
    y = g.gelu(g.gemm(x, w), name="y")
    g.set_outputs([y])
    config = vc.PipelineConfig(8)
    config.automatic_inputs = {x: vc.Precision.f16(), w: vc.Precision.f16()}
    report = vc.plan(g, config, {y: vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(8))},
                     vc.SearchLimits.usual(g.operation_count))
    print(report.summary())
"""

import os as _os
import sys as _sys

from ._core import *  # noqa: F401,F403  (the bound library)
from ._core import _read_request, onnx, plan

# The bound submodule, importable by its name (`import vexa_codegen.onnx`).
_sys.modules[__name__ + ".onnx"] = onnx

# pybind11 names the view classes of the bound dicts after their types
# ("KeysView[int]"); they are no names of this package.
for _name in [name for name in globals() if not name.isidentifier()]:
    del globals()[_name]
del _name


def _request_text(source):
    """The document of a request given as its JSON text or as a path."""
    if isinstance(source, _os.PathLike) or (isinstance(source, str) and not source.lstrip().startswith("{")):
        with open(source, encoding="utf-8") as file:
            return file.read()
    if isinstance(source, str):
        return source
    raise TypeError(f"a request is JSON text or a path, not {type(source).__name__}")


def read_request(source):
    """Reads a request (JSON text, or the path of a file holding it) as `vexa-plan` does.

    Returns a `Request` with its graph (values named as in the document), pipeline
    configuration, output formats and limits. Raises `RequestError` with the JSON
    pointer of the part that cannot be read, or `OSError` for a file that cannot be.
    """
    return _read_request(_request_text(source))


def plan_request(source, *, threads=None, observer=None, explain=False):
    """Plans a request (JSON text or a path), as `vexa-plan` would, and returns the `SearchReport`."""
    request = read_request(source)
    return plan(request.graph, request.config, request.outputs, request.limits,
                threads=threads, observer=observer, explain=explain)
