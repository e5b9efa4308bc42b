"""Builds a 12-layer transformer encoder as one repeat, plans it on 8 tiles and
prints the model's total and, per region, how often it runs and what it costs.

Each layer is the block of encoder_block.py with weights of its own: the
layers' weights are declared once per layer and grouped by parameter into
value sequences, which the repeat iterates, so that the block is written, and
searched, once. `plan_model` plans the body once per choice of formats for the
carried hidden state and counts it per layer.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/encoder_model.py
"""

import vexa_codegen as vc
from encoder_block import PARAMETERS, TILES, TOKENS, WIDTH, block, planning

LAYERS = 12


def encoder_model(layers=LAYERS):
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, WIDTH])
    weights = {name: [g.input(f"layer{i}.{name}", shape, parameter=True) for i in range(layers)]
               for name, shape in PARAMETERS.items()}
    sequences = [g.value_sequence(name, values) for name, values in weights.items()]

    # The body's arguments: the carried hidden state, then one entry of each sequence.
    body = g.repeat_body(carried=[x], iterated=sequences)
    hidden, *parameters = body.inputs
    body.set_outputs([block(body, hidden, dict(zip(PARAMETERS, parameters)))])

    (out,) = g.repeat(layers, body, carried=[x], iterated=sequences)
    g.set_outputs([out])
    return g, out


def main():
    g, out = encoder_model()
    (repeat,) = g.operations  # the one region, searched on the body
    report = vc.plan_model(g, *planning(g, out, len(repeat.repeat.body.operations)))

    print(f"{LAYERS}-layer encoder on {TILES} tiles: {report.cycles.optimistic} cycles "
          f"({report.cycles.conservative} conservative)")
    for number, region in enumerate(report.regions):
        searched = region.report.candidates[0].cycles.optimistic
        conversions = sum(c.path.cycles.optimistic for c in region.entry + region.exit)
        print(f"  region {number}, {region.kind.name.lower()}: {region.count} × {searched} cycles"
              f" + {conversions} cycles of conversions = {region.cycles.optimistic} cycles")


if __name__ == "__main__":
    main()
