"""Imports a model from an ONNX file, plans it on 8 tiles and prints the plan summary.

The model is examples/models/encoder_2_layers.onnx (two encoder layers) unless
another file is given. Every value of the imported graph is named after the
ONNX tensor it stands for, so that a plan is read in the model's own names;
every input and weight is planned in the precision of the import, and every
output leaves row-sharded.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/onnx_model.py [MODEL.onnx]
"""

import pathlib
import sys

import vexa_codegen as vc

TILES = 8
ENCODER = pathlib.Path(__file__).resolve().parents[1] / "models" / "encoder_2_layers.onnx"


def main(path=ENCODER):
    model = vc.onnx.load_model(path)
    (g,) = model.regions
    config = vc.PipelineConfig(TILES)
    config.automatic_inputs = {value: model.precision for value in g.inputs}
    outputs = {value: vc.TensorFormat(model.precision, vc.Layout.row_sharded(TILES)) for value in g.outputs}
    limits = vc.SearchLimits.usual(g.operation_count).replace(beam_width=4, max_expansions=512)
    print(vc.plan(g, config, outputs, limits).summary(), end="")


if __name__ == "__main__":
    main(*sys.argv[1:])
