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


def encoder_block():
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, WIDTH])

    def vector(name, width=WIDTH):
        return g.input(name, [1, 1, width], parameter=True)

    def weights(name, rows=WIDTH, columns=WIDTH):
        return g.input(name, [rows, columns], parameter=True)

    ln1_scale, ln1_bias = vector("ln1_scale"), vector("ln1_bias")
    wq, wk, wv, wo = (weights(name) for name in ("wq", "wk", "wv", "wo"))
    ln2_scale, ln2_bias = vector("ln2_scale"), vector("ln2_bias")
    w_up, b_up, w_down = weights("w_up", WIDTH, HIDDEN), vector("b_up", HIDDEN), weights("w_down", HIDDEN, WIDTH)

    ln1 = g.layer_norm(x, ln1_scale, ln1_bias, name="ln1")
    q, k, v = (g.gemm(ln1, w, name=name) for w, name in ((wq, "q"), (wk, "k"), (wv, "v")))
    # Split the hidden axis into heads, which become the leading (batch) axis.
    q_heads, k_heads, v_heads = (g.view(t, 2, 0, HEADS, name=f"{t.name}_heads") for t in (q, k, v))
    attended = g.flash_attention(q_heads, k_heads, v_heads, name="attended")
    merged = g.view(attended, 2, 0, HEADS, reversed=True, name="merged")
    residual1 = g.add(x, g.gemm(merged, wo, name="projected"), name="residual1")
    ln2 = g.layer_norm(residual1, ln2_scale, ln2_bias, name="ln2")
    up = g.add(g.gemm(ln2, w_up, name="up"), b_up, name="up_biased")
    down = g.gemm(g.gelu(up, name="activated"), w_down, name="down")
    out = g.add(residual1, down, name="out")
    g.set_outputs([out])
    return g, out


def main():
    g, out = encoder_block()
    config = vc.PipelineConfig(TILES)
    config.automatic_inputs = {value: vc.Precision.f16() for value in g.inputs}
    outputs = {out: vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(TILES))}
    limits = vc.SearchLimits.usual(g.operation_count).replace(beam_width=4, max_expansions=512)
    report = vc.plan(g, config, outputs, limits)
    print(report.plan_table(), end="")


if __name__ == "__main__":
    main()
