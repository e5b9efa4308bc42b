#!/usr/bin/python3
"""Writes the small ONNX models that the importer's tests read.

Run with Debian's interpreter (it has python3-onnx 1.12):

    /usr/bin/python3 tests/onnx/data/make_fixtures.py

The models are written next to this script. Running it again rewrites the
same bytes: every model draws its weights from a generator seeded from a
fixed number and the model's file name.

The graphs are written the way torch.onnx.export writes them: node names are
module scopes followed by the operator ("/layers.0/attn/MatMul", a second one
in the same scope "/layers.0/attn/MatMul_1"), a node's output is its name
followed by "_output_0", scalar and shape constants are Constant nodes, and
initializers are not graph inputs (IR version 8).
"""

import collections
import os
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20240611
IR_VERSION = 8

BATCH, SEQ, WIDTH, HEADS, HEAD_WIDTH, MLP = 1, 16, 32, 2, 16, 64
CLASSES = 16  # classifier outputs: a multiple of the tile counts the tests plan on
X_SHAPE = [BATCH, SEQ, WIDTH]
SQRT2 = 1.4142135381698608
SQRT_2_OVER_PI = 0.7978845834732056


class Builder:
    """Collects the nodes and initializers of one graph."""

    def __init__(self, file_name):
        self.rng = np.random.default_rng([SEED, zlib.crc32(file_name.encode())])
        self.nodes = []
        self.initializers = []
        self.uses = collections.Counter()

    def node(self, op, scope, inputs, outputs=1, **attributes):
        """Adds a node named "<scope>/<op>[_n]"; returns its output name(s)."""
        base = f"{scope}/{op}"
        count = self.uses[base]
        self.uses[base] += 1
        name = base if count == 0 else f"{base}_{count}"
        names = [f"{name}_output_{i}" for i in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, names, name=name, **attributes))
        return names[0] if outputs == 1 else names

    def constant(self, scope, value, dtype=np.float32):
        """A Constant node: a 0-d tensor for a scalar, 1-d for a list."""
        tensor = numpy_helper.from_array(np.array(value, dtype=dtype))
        return self.node("Constant", scope, [], value=tensor)

    def int64(self, scope, value):
        return self.constant(scope, value, np.int64)

    def tensor(self, name, array):
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def weight(self, name, shape):
        return self.tensor(name, (0.1 * self.rng.standard_normal(shape)).astype(np.float32))

    def rename(self, old, new):
        """Renames a tensor everywhere (torch names graph outputs so)."""
        for node in self.nodes:
            for field in (node.input, node.output):
                for i, name in enumerate(field):
                    if name == old:
                        field[i] = new
        return new


def value(name, shape, elem_type=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem_type, shape)


def save(b, file_name, inputs, outputs, opset=17, check=True):
    """Builds the model from the builder and writes it next to this script."""
    graph = helper.make_graph(b.nodes, "main_graph", inputs, outputs, initializer=b.initializers)
    model = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", opset)],
        ir_version=IR_VERSION,
        producer_name="make_fixtures.py",
    )
    if check:
        onnx.checker.check_model(model, full_check=True)
    onnx.save(model, os.path.join(HERE, file_name))
    return model


def single(file_name, body, in_shape=None, out_shape=None, opset=17, check=True):
    """A model with one float input x and one output y: y = body(builder, x)."""
    b = Builder(file_name)
    in_shape = in_shape or X_SHAPE
    b.rename(body(b, "x"), "y")
    save(b, file_name, [value("x", in_shape)], [value("y", out_shape or in_shape)], opset, check)


# ---------------------------------------------------------------------------
# Patterns


def module_name(scope):
    """The module path of a node scope: "/layers.0/attn" is "layers.0.attn"."""
    return scope.strip("/").replace("/", ".")


def linear(b, scope, x, n_in, n_out, bias=True, bias_first=False, prefix=None):
    """nn.Linear on a 3-d input: MatMul by [in, out], then Add of the bias."""
    prefix = prefix if prefix is not None else module_name(scope)
    w = b.weight(f"{prefix}.weight", [n_in, n_out])
    y = b.node("MatMul", scope, [x, w])
    if not bias:
        return y
    bias_name = b.weight(f"{prefix}.bias", [n_out])
    return b.node("Add", scope, [bias_name, y] if bias_first else [y, bias_name])


def gemm(b, scope, x, w_shape, **attributes):
    prefix = module_name(scope)
    w = b.weight(f"{prefix}.weight", w_shape)
    c = b.weight(f"{prefix}.bias", [w_shape[0] if attributes.get("transB") else w_shape[1]])
    return b.node("Gemm", scope, [x, w, c], **attributes)


def layer_norm(b, scope, x, width=WIDTH):
    prefix = module_name(scope)
    scale = b.weight(f"{prefix}.weight", [width])
    bias = b.weight(f"{prefix}.bias", [width])
    return b.node("LayerNormalization", scope, [x, scale, bias], axis=-1, epsilon=1e-5)


def layer_norm_decomposed(b, scope, x, axes=(-1,), width=WIDTH):
    """LayerNorm as torch writes it below opset 17."""
    prefix = module_name(scope)
    mean = b.node("ReduceMean", scope, [x], axes=list(axes), keepdims=1)
    centred = b.node("Sub", scope, [x, mean])
    squared = b.node("Pow", scope, [centred, b.constant(scope, 2.0)])
    variance = b.node("ReduceMean", scope, [squared], axes=list(axes), keepdims=1)
    shifted = b.node("Add", scope, [variance, b.constant(scope, 1e-5)])
    deviation = b.node("Sqrt", scope, [shifted])
    normalised = b.node("Div", scope, [centred, deviation])
    scaled = b.node("Mul", scope, [normalised, b.weight(f"{prefix}.weight", [width])])
    return b.node("Add", scope, [scaled, b.weight(f"{prefix}.bias", [width])])


def gelu_erf(b, scope, x):
    erf = b.node("Erf", scope, [b.node("Div", scope, [x, b.constant(scope, SQRT2)])])
    shifted = b.node("Add", scope, [erf, b.constant(scope, 1.0)])
    product = b.node("Mul", scope, [x, shifted])
    return b.node("Mul", scope, [product, b.constant(scope, 0.5)])


def gelu_tanh(b, scope, x):
    half = b.node("Mul", scope, [x, b.constant(scope, 0.5)])
    cube = b.node("Pow", scope, [x, b.constant(scope, 3.0)])
    cube_term = b.node("Mul", scope, [cube, b.constant(scope, 0.044715)])
    inner = b.node("Add", scope, [x, cube_term])
    scaled = b.node("Mul", scope, [inner, b.constant(scope, SQRT_2_OVER_PI)])
    shifted = b.node("Add", scope, [b.node("Tanh", scope, [scaled]), b.constant(scope, 1.0)])
    return b.node("Mul", scope, [half, shifted])


def dynamic_shape(b, scope, t, tail):
    """Concat(batch, seq, *tail) with batch and seq read from Shape(t)."""
    shape = b.node("Shape", scope, [t])
    dims = []
    for axis in (0, 1):
        dim = b.node("Gather", scope, [shape, b.int64(scope, axis)], axis=0)
        dims.append(b.node("Unsqueeze", scope, [dim, b.int64(scope, [0])]))
    return b.node("Concat", scope, dims + [b.int64(scope, [n]) for n in tail], axis=0)


def shape_of(b, scope, t, tail, dynamic):
    if dynamic:
        return dynamic_shape(b, scope, t, tail)
    return b.int64(scope, [BATCH, SEQ] + tail)


def split_heads(b, scope, t, perm=(0, 2, 1, 3), dynamic=False):
    shape = shape_of(b, scope, t, [HEADS, HEAD_WIDTH], dynamic)
    return b.node("Transpose", scope, [b.node("Reshape", scope, [t, shape])], perm=list(perm))


def merge_heads(b, scope, t, dynamic=False):
    merged = b.node("Transpose", scope, [t], perm=[0, 2, 1, 3])
    return b.node("Reshape", scope, [merged, shape_of(b, scope, merged, [WIDTH], dynamic)])


def projections(b, scope, x, packing):
    """q, k and v of x: three Linear layers, or one packed product cut in three."""
    if packing is None:
        return [linear(b, f"{scope}/{name}", x, WIDTH, WIDTH) for name in "qkv"]
    packed = linear(b, f"{scope}/qkv", x, WIDTH, 3 * WIDTH)
    if packing == "split":
        sizes = b.int64(scope, [WIDTH] * 3)
        return b.node("Split", scope, [packed, sizes], outputs=3, axis=-1)
    parts = []
    for i in range(3):
        bounds = [b.int64(scope, [i * WIDTH]), b.int64(scope, [(i + 1) * WIDTH]), b.int64(scope, [-1])]
        if i == 1:
            bounds.append(b.int64(scope, [1]))
        parts.append(b.node("Slice", scope, [packed] + bounds))
    return parts


def causal_mask(b, name, where):
    lower = np.tril(np.ones((SEQ, SEQ), dtype=bool))
    if where:
        return b.tensor(name, lower)
    return b.tensor(name, np.where(lower, 0.0, -np.inf).astype(np.float32).reshape(1, 1, SEQ, SEQ))


def attention(
    b,
    scope,
    x,
    prefix=None,
    packing=None,
    mask=None,
    scale=4.0,
    scale_on_q=False,
    softmax_axis=-1,
    dynamic=False,
):
    """One head-split attention block with its output projection.

    mask: None, "where" (bool mask, Where(mask, scores, -inf)) or "add"
    (float mask of 0 and -inf added to the scores).
    """
    prefix = prefix if prefix is not None else module_name(scope)
    q, k, v = projections(b, scope, x, packing)
    q_heads = split_heads(b, scope, q, dynamic=dynamic)
    if scale_on_q:
        k_heads = b.node("Transpose", scope, [split_heads(b, scope, k)], perm=[0, 1, 3, 2])
    else:
        k_heads = split_heads(b, scope, k, perm=(0, 2, 3, 1), dynamic=dynamic)
    v_heads = split_heads(b, scope, v, dynamic=dynamic)
    if scale_on_q:
        q_heads = b.node("Mul", scope, [q_heads, b.constant(scope, 1.0 / HEAD_WIDTH**0.5)])
    scores = b.node("MatMul", scope, [q_heads, k_heads])
    if not scale_on_q:
        scores = b.node("Div", scope, [scores, b.constant(scope, scale)])
    if mask == "where":
        negative = b.constant(scope, -np.inf)
        scores = b.node("Where", scope, [causal_mask(b, f"{prefix}.causal_mask", True), scores, negative])
    elif mask == "add":
        scores = b.node("Add", scope, [scores, causal_mask(b, f"{prefix}.causal_mask", False)])
    probabilities = b.node("Softmax", scope, [scores], axis=softmax_axis)
    attended = b.node("MatMul", scope, [probabilities, v_heads])
    merged = merge_heads(b, scope, attended, dynamic)
    return linear(b, f"{scope}/out", merged, WIDTH, WIDTH)


def encoder_layer(b, i, h, mask=None, gelu=gelu_erf):
    """A pre-norm transformer layer: attention and MLP, each with a residual."""
    scope = f"/layers.{i}"
    projected = attention(b, f"{scope}/attn", layer_norm(b, f"{scope}/ln1", h), mask=mask)
    residual = b.node("Add", scope, [h, projected])
    up = linear(b, f"{scope}/mlp/up", layer_norm(b, f"{scope}/ln2", residual), WIDTH, MLP)
    down = linear(b, f"{scope}/mlp/down", gelu(b, f"{scope}/mlp/act", up), MLP, WIDTH, bias=False)
    return b.node("Add", scope, [residual, down])


# ---------------------------------------------------------------------------
# Files


def linear_files():
    for name, opset, first in (
        ("matmul_bias.onnx", 17, False),
        ("matmul_bias_first.onnx", 17, True),
        ("opset_11.onnx", 11, False),
    ):
        single(
            name,
            lambda b, x: linear(b, "/fc", x, WIDTH, MLP, bias_first=first),
            out_shape=[1, SEQ, MLP],
            opset=opset,
        )
    single(
        "residual.onnx",
        lambda b, x: b.node("Add", "", [x, linear(b, "/fc", x, WIDTH, WIDTH)]),
    )
    single(
        "reshape_rank.onnx",
        lambda b, x: linear(b, "/fc", b.node("Reshape", "", [x, b.int64("", [SEQ, WIDTH])]), WIDTH, MLP),
        out_shape=[SEQ, MLP],
    )


def gemm_files():
    out = [SEQ, MLP]
    common = dict(in_shape=[SEQ, WIDTH], out_shape=out)
    single("gemm.onnx", lambda b, x: gemm(b, "/fc", x, [MLP, WIDTH], alpha=1.0, beta=1.0, transB=1), **common)
    single("gemm_alpha.onnx", lambda b, x: gemm(b, "/fc", x, [MLP, WIDTH], alpha=0.5, beta=1.0, transB=1), **common)
    single(
        "gemm_trans_a.onnx",
        lambda b, x: gemm(b, "/fc", x, [WIDTH, MLP], alpha=1.0, beta=1.0, transA=1, transB=0),
        in_shape=[WIDTH, SEQ],
        out_shape=out,
    )


def norm_and_activation_files():
    single("layernorm.onnx", lambda b, x: layer_norm(b, "/ln", x))
    single("layernorm_decomposed.onnx", lambda b, x: layer_norm_decomposed(b, "/ln", x), opset=13)
    single("layernorm_wrong_axis.onnx", lambda b, x: layer_norm_decomposed(b, "/ln", x, axes=(1,)), opset=13)
    single("gelu_erf.onnx", lambda b, x: gelu_erf(b, "/act", x))
    single("gelu_tanh.onnx", lambda b, x: gelu_tanh(b, "/act", x))
    # Gelu is an operator from opset 20 on, which onnx 1.12 does not know:
    # no check; its only tensors, x and y, have their types written out.
    single("gelu_op20.onnx", lambda b, x: b.node("Gelu", "/act", [x], approximate="none"), opset=20, check=False)

    def views(b, x):
        t = b.node("Identity", "", [x])
        t = b.node("Dropout", "/dropout", [t])
        t = b.node("Cast", "", [t], to=TensorProto.FLOAT16)
        t = b.node("Cast", "", [t], to=TensorProto.FLOAT)
        t = b.node("Reshape", "", [t, b.int64("", [2, SEQ // 2, WIDTH])])
        return gelu_erf(b, "/act", t)

    single("views.onnx", views, out_shape=[2, SEQ // 2, WIDTH], opset=13)


def attention_files():
    for name, options in (
        ("attention.onnx", {}),
        ("attention_scale_on_q.onnx", dict(scale_on_q=True)),
        ("attention_causal_where.onnx", dict(mask="where")),
        ("attention_causal_add.onnx", dict(mask="add")),
        ("attention_softmax_axis.onnx", dict(softmax_axis=2)),
        ("attention_scale_other.onnx", dict(scale=8.0)),
        ("attention_packed_split.onnx", dict(packing="split")),
        ("attention_packed_slice.onnx", dict(packing="slice")),
    ):
        single(name, lambda b, x: attention(b, "/attn", x, **options))
    dynamic = ["batch", "seq", WIDTH]
    single(
        "attention_shape_chain.onnx",
        lambda b, x: attention(b, "/attn", x, dynamic=True),
        in_shape=dynamic,
        out_shape=dynamic,
    )

    def mha_packed(b, x):
        scope = "/attn"
        packed = linear(b, scope, x, WIDTH, 3 * WIDTH, prefix="attn.in_proj")
        t = b.node("Reshape", scope, [packed, b.int64(scope, [SEQ, BATCH, 3, WIDTH])])
        t = b.node("Unsqueeze", scope, [t, b.int64(scope, [0])])
        t = b.node("Transpose", scope, [t], perm=[3, 1, 2, 0, 4])
        t = b.node("Squeeze", scope, [t, b.int64(scope, [3])])
        q, k, v = (b.node("Gather", scope, [t, b.int64(scope, i)], axis=0) for i in range(3))
        return b.node("Add", scope, [b.node("Add", scope, [q, k]), v])

    seq_first = [SEQ, BATCH, WIDTH]
    single("mha_packed.onnx", mha_packed, in_shape=seq_first, out_shape=seq_first)


def model_files():
    def encoder(b, x):
        for i in range(2):
            x = encoder_layer(b, i, x)
        return x

    single("encoder_2_layers.onnx", encoder)
    single("decoder_causal.onnx", lambda b, x: encoder_layer(b, 0, x, mask="where", gelu=gelu_tanh))

    b = Builder("embedding_classifier.onnx")
    table = b.weight("embed.weight", [50, WIDTH])
    t = b.node("Gather", "/embed", [table, "input_ids"], axis=0)
    t = gelu_erf(b, "/act", linear(b, "/dense", layer_norm(b, "/norm", t), WIDTH, WIDTH))
    t = linear(b, "/classifier", t, WIDTH, CLASSES)
    b.rename(b.node("Softmax", "", [t], axis=-1), "probs")
    save(
        b,
        "embedding_classifier.onnx",
        [value("input_ids", [BATCH, SEQ], TensorProto.INT64)],
        [value("probs", [BATCH, SEQ, CLASSES])],
    )


def bad_files():
    with open(os.path.join(HERE, "not_onnx.onnx"), "wb") as f:
        f.write(b"this is not an ONNX file\n")

    # The weight lives in a file that is not there.
    b = Builder("external_data.onnx")
    y = b.rename(linear(b, "/fc", "x", WIDTH, MLP), "y")
    weight = b.initializers[0]
    length = len(weight.raw_data)
    weight.ClearField("raw_data")
    weight.data_location = TensorProto.EXTERNAL
    for key, text in (("location", "missing_weights.bin"), ("offset", "0"), ("length", str(length))):
        entry = weight.external_data.add()
        entry.key, entry.value = key, text
    save(b, "external_data.onnx", [value("x", X_SHAPE)], [value(y, [1, SEQ, MLP])], check=False)


def main():
    linear_files()
    gemm_files()
    norm_and_activation_files()
    attention_files()
    model_files()
    bad_files()


if __name__ == "__main__":
    main()
