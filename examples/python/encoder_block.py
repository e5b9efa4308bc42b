"""Builds a transformer encoder block, plans it on 8 tiles and prints the plan.

The block is that of examples/graphs/encoder_block.json (16 tokens, hidden
width 64, two heads of width 32): layer norm, query/key/value products,
head-split views, flash attention, head-merge view, output product, residual
add, layer norm, MLP with bias and GELU, residual add.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/encoder_block.py
"""

import vexa_codegen as vc

TILES = 8
TOKENS, WIDTH, HEADS, HIDDEN = 16, 64, 2, 128


# The block's parameters in the order they are declared, with their shapes.
PARAMETERS = {
    "ln1_scale": [1, 1, WIDTH], "ln1_bias": [1, 1, WIDTH],
    "wq": [WIDTH, WIDTH], "wk": [WIDTH, WIDTH], "wv": [WIDTH, WIDTH], "wo": [WIDTH, WIDTH],
    "ln2_scale": [1, 1, WIDTH], "ln2_bias": [1, 1, WIDTH],
    "w_up": [WIDTH, HIDDEN], "b_up": [1, 1, HIDDEN], "w_down": [HIDDEN, WIDTH],
}


def block(g, x, p):
    """Appends the block's operations over `x` to `g`, with the parameters `p` (values of `g`
    by the names of PARAMETERS), and returns the block's output."""
    ln1 = g.layer_norm(x, p["ln1_scale"], p["ln1_bias"], name="ln1")
    q, k, v = (g.gemm(ln1, p[w], name=name) for w, name in (("wq", "q"), ("wk", "k"), ("wv", "v")))
    # Split the hidden axis into heads, which become the leading (batch) axis.
    q_heads, k_heads, v_heads = (g.view(t, 2, 0, HEADS, name=f"{t.name}_heads") for t in (q, k, v))
    attended = g.flash_attention(q_heads, k_heads, v_heads, name="attended")
    merged = g.view(attended, 2, 0, HEADS, reversed=True, name="merged")
    residual1 = g.add(x, g.gemm(merged, p["wo"], name="projected"), name="residual1")
    ln2 = g.layer_norm(residual1, p["ln2_scale"], p["ln2_bias"], name="ln2")
    up = g.add(g.gemm(ln2, p["w_up"], name="up"), p["b_up"], name="up_biased")
    down = g.gemm(g.gelu(up, name="activated"), p["w_down"], name="down")
    return g.add(residual1, down, name="out")


def encoder_block():
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, WIDTH])
    out = block(g, x, {name: g.input(name, shape, parameter=True) for name, shape in PARAMETERS.items()})
    g.set_outputs([out])
    return g, out


def planning(g, out, operations):
    """What the block is planned with, on graph `g` with output `out`: (config, outputs, limits). Every
    input is F16 in the layout the search chooses, `out` leaves row-sharded, and each search holds at
    most `operations` operations."""
    config = vc.PipelineConfig(TILES)
    config.automatic_inputs = {value: vc.Precision.f16() for value in g.inputs}
    outputs = {out: vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(TILES))}
    return config, outputs, vc.SearchLimits.usual(operations).replace(beam_width=4, max_expansions=512)


def main():
    g, out = encoder_block()
    report = vc.plan(g, *planning(g, out, g.operation_count))
    print(report.plan_table(), end="")


if __name__ == "__main__":
    main()
