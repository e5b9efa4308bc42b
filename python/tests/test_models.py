"""Sequences and repeats built from Python, the folding of unrolled layers, and
model planning: what the library gives, with its errors."""

import sys

import pytest

import vexa_codegen as vc
from conftest import SOURCE, small_problem

TILES, TOKENS, WIDTH = 8, 16, 32
F16_ROWS = vc.TensorFormat(vc.Precision.f16(), vc.Layout.row_sharded(TILES))


def layers(count, *, repeated, width=WIDTH):
    """`count` layers of a product with weights of the layer's own and a GELU over x, written out
    layer by layer or as one repeat iterating the weights: (graph, output)."""
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, width])
    weights = [g.input(f"w{i}", [width, width], parameter=True) for i in range(count)]
    if repeated:
        sequence = g.value_sequence("w", weights)
        body = g.repeat_body(carried=[x], iterated=[sequence])
        hidden, weight = body.inputs
        body.set_outputs([body.gelu(body.gemm(hidden, weight, name="product"), name="activated")])
        (y,) = g.repeat(count, body, carried=[x], iterated=[sequence])
    else:
        y = x
        for i, weight in enumerate(weights):
            y = g.gelu(g.gemm(y, weight, name=f"product{i}"), name=f"activated{i}")
    g.set_outputs([y])
    return g, y


def model_problem(count=3, width=WIDTH):
    """The repeated layers as a planning problem on 8 tiles: (graph, config, outputs, limits)."""
    g, y = layers(count, repeated=True, width=width)
    config = vc.PipelineConfig(TILES)
    config.automatic_inputs = {value: vc.Precision.f16() for value in g.inputs}
    return g, config, {y: F16_ROWS}, vc.SearchLimits.usual(2).replace(beam_width=4, max_expansions=256)


# --- Building ---------------------------------------------------------------

def test_a_repeat_is_its_layers_written_out():
    assert repr(vc.unfold_repeats(layers(3, repeated=True)[0])) == repr(layers(3, repeated=False)[0])


def test_a_repeat_reads_back_as_it_was_built():
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, WIDTH])
    scale = g.input("scale", [1, 1, WIDTH], parameter=True)
    weights = [g.input(f"w{i}", [WIDTH, WIDTH], parameter=True) for i in range(2)]
    number = g.value_sequence("w", weights)
    (sequence,) = g.sequences
    assert repr(sequence) == 'ValueSequence { name: "w", entries: [ValueId(2), ValueId(3)], id: ValueSequenceId(0) }'
    assert (sequence.id, sequence.name, sequence.entries) == (number, "w", [w.id for w in weights])

    body = g.repeat_body(carried=[x], invariant=[scale], iterated=[sequence])  # a sequence stands for its number
    assert body == g.repeat_body(carried=[x], invariant=[scale], iterated=[number])
    assert [(v.name, v.shape) for v in body.inputs] == [
        ("carried[0]", x.shape), ("invariant[0]", scale.shape), ("iterated[0]", weights[0].shape)]
    hidden, body_scale, weight = body.inputs
    body.set_outputs([body.add(body.gemm(hidden, weight), body_scale)])
    (y,) = g.repeat(2, body, carried=[x], invariant=[scale], iterated=[number])

    (operation,) = g.operations
    repeat = operation.repeat
    assert (operation.kind, operation.inputs, operation.results, y.operation) == (
        "Repeat", [x.id, scale.id], [y.id], operation.id)
    assert (repeat.count, repeat.carried_inputs, repeat.invariant_inputs, repeat.iterated_inputs) == (2, 1, 1, [number])
    region = repeat.body
    assert region.arguments == [v.id for v in body.inputs]
    assert region.yields == [v.id for v in body.outputs]
    assert region.operations == body.operations
    assert region.value_shapes == {v.id: v.shape for v in body.values}
    assert y.shape == x.shape


def test_a_body_has_values_of_its_own():
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, WIDTH])
    body = g.repeat_body(carried=[x])
    argument = body.inputs[0]
    assert argument.id == x.id and argument != x
    for call in (lambda: body.gelu(x), lambda: g.gelu(argument), lambda: g.repeat(1, body, carried=[argument]),
                 lambda: g.value_sequence("s", [argument])):
        with pytest.raises(ValueError, match="belongs to another graph"):
            call()


def repeat_of(count=3, iterated=None, yields=None):
    """A call that ends the repeat of the `refused` fixture, with its body yielding `yields(body)`."""
    def call(g, x, sequence, body):
        if yields is not None:
            body.set_outputs(yields(body))
        return g.repeat(count, body, carried=[x], iterated=[sequence] if iterated is None else iterated)
    return call


@pytest.mark.parametrize("call, message, dump", [
    (repeat_of(count=0), "repeat count must be nonzero", "EmptyRepeat"),
    (repeat_of(count=4), "value sequence ValueSequenceId(0) has 3 entries for 4 iterations",
     "ShortSequence { sequence: ValueSequenceId(0), available: 3, required: 4 }"),
    (repeat_of(yields=lambda body: []), "repeat body yielded 0 values for 1 carried values", "YieldArity"),
    (repeat_of(yields=lambda body: [body.inputs[1]]), "repeat yield 0 does not have the shape of carried value 0",
     "YieldShape"),
    (repeat_of(iterated=[5]), "value sequence ValueSequenceId(5) does not exist",
     "UnknownSequence(ValueSequenceId(5))"),
    (lambda g, x, sequence, body: g.repeat_body(carried=[x], iterated=[5]),
     "value sequence ValueSequenceId(5) does not exist", "UnknownSequence(ValueSequenceId(5))"),
    (lambda g, x, sequence, body: g.value_sequence("mixed", [g.inputs[1], x]),
     "value sequence entry 1 has a different shape from its first entry", "SequenceShape"),
    (lambda g, x, sequence, body: g.value_sequence("", [x]), "graph name must not be empty", "EmptyName"),
])
def test_refused_sequences_and_repeats_raise_graph_errors(call, message, dump):
    g = vc.Graph()
    x = g.input("x", [1, TOKENS, WIDTH])
    sequence = g.value_sequence("w", [g.input(f"w{i}", [WIDTH, WIDTH], parameter=True) for i in range(3)])
    body = g.repeat_body(carried=[x], iterated=[sequence])
    body.set_outputs([body.gemm(*body.inputs)])
    before = repr(g)
    with pytest.raises(vc.GraphError) as raised:
        call(g, x, sequence, body)
    assert str(raised.value) == message
    assert raised.value.dump.startswith(dump)
    assert repr(g) == before


@pytest.mark.parametrize("call", [
    lambda g, x, body: g.repeat(-1, body, carried=[x]),
    lambda g, x, body: g.repeat(1, "body", carried=[x]),
    lambda g, x, body: g.repeat(1, body, carried=[x], iterated=["w"]),
    lambda g, x, body: g.repeat_body(carried=[0]),
    lambda g, x, body: g.value_sequence("w", [0]),
])
def test_bad_repeat_arguments_raise_type_errors(call):
    g = vc.Graph()
    x = g.input("x", [4, 8])
    body = g.repeat_body(carried=[x])
    body.set_outputs(body.inputs)
    with pytest.raises(TypeError):
        call(g, x, body)


# --- Folding ----------------------------------------------------------------

def test_unrolled_layers_fold_into_a_repeat_and_unfold_exactly():
    unrolled, y = layers(3, repeated=False)
    folded = vc.fold_repeats(unrolled)
    (run,) = folded.runs
    assert (run.first_operation, run.block_length, run.count) == (0, 2, 3)
    (operation,) = folded.graph.operations
    (sequence,) = folded.graph.sequences
    assert (operation.id, operation.repeat.count, operation.repeat.iterated_inputs) == (run.repeat, 3, [sequence.id])
    assert sequence.entries == [w.id for w in unrolled.inputs[1:]]
    # The repeat's result stands for the last layer's, its body for the first layer.
    (result,) = folded.graph.outputs
    assert folded.origin[result.id] == y.id and result.name == "activated2"
    first_layer = [r for o in unrolled.operations[:2] for r in o.results]
    assert [run.body_origin[v] for o in operation.repeat.body.operations for v in o.results] == first_layer

    assert vc.unfold_repeats(folded.graph) == unrolled
    assert vc.fold_repeats(unrolled) == folded and hash(vc.fold_repeats(unrolled)) == hash(folded)


@pytest.mark.parametrize("graph", [small_problem()[0], layers(2, repeated=True)[0]],
                         ids=["no run", "already repeated"])
def test_a_graph_without_runs_folds_into_itself(graph):
    folded = vc.fold_repeats(graph)
    assert folded.runs == []
    assert folded.graph == graph
    assert folded.origin == {v.id: v.id for v in graph.values}


def test_the_encoder_example_is_its_blocks_written_out():
    sys.path.insert(0, str(SOURCE / "examples" / "python"))
    try:
        from encoder_block import PARAMETERS, TOKENS, WIDTH as BLOCK_WIDTH, block
        from encoder_model import encoder_model
    finally:
        sys.path.pop(0)
    g = vc.Graph()
    y = g.input("x", [1, TOKENS, BLOCK_WIDTH])
    weights = {name: [g.input(f"layer{i}.{name}", shape, parameter=True) for i in range(2)]
               for name, shape in PARAMETERS.items()}
    for i in range(2):
        y = block(g, y, {name: values[i] for name, values in weights.items()})
    g.set_outputs([y])
    assert vc.unfold_repeats(encoder_model(2)[0]) == g


# --- Planning ---------------------------------------------------------------

@pytest.fixture(scope="module")
def model_report():
    return vc.plan_model(*model_problem())


def test_the_model_total_sums_its_regions(model_report):
    def pair(cycles):
        return cycles.optimistic, cycles.conservative

    def total(pairs):
        return tuple(map(sum, zip(*pairs)))

    report = model_report
    assert pair(report.cycles) == total(pair(region.cycles) for region in report.regions)
    (region,) = [region for region in report.regions if region.kind == vc.RegionKind.Repeat]
    best = region.report.candidates[0].cycles
    conversions = [pair(conversion.path.cycles) for conversion in region.entry + region.exit]
    assert pair(region.cycles) == total(conversions + [pair(best)] * 3)
    assert region.count == 3
    chosen = region.trials[region.chosen]
    assert (chosen.iteration, chosen.model, chosen.failure) == (best, report.cycles, None)
    assert min(pair(trial.model) for trial in region.trials) == pair(report.cycles)
    # The carried value is converted into the loop from the format it arrives in, and out of it into the
    # output's, unless the loop carries it in that format.
    g = model_problem()[0]
    carried = chosen.formats[0]
    conversions = [] if carried == F16_ROWS else [(F16_ROWS, carried)]
    assert [(c.value, c.from_.format, c.to.format) for c in region.entry] == [
        (g.inputs[0].id, *formats) for formats in conversions]
    assert [(c.value, c.from_.format, c.to.format) for c in region.exit] == [
        (g.outputs[0].id, *reversed(formats)) for formats in conversions]


def test_a_repeat_region_is_its_body_searched(model_report):
    g = model_problem()[0]
    (region,) = model_report.regions
    assert region.operations == range(1)
    assert region.body.operations == g.operations[0].repeat.body.operations
    assert region.request.operations == range(2)
    assert region.report.graph == region.body
    # Its values keep the names the body was built with; its arguments are named after what they receive.
    assert [v.name for v in region.body.inputs] == ["x", "w"]
    table = region.report.plan_table()
    assert "product" in table and "activated" in table


def test_model_reports_do_not_depend_on_threads(model_report):
    assert vc.plan_model(*model_problem(), threads=1) == model_report


def test_a_graph_without_repeats_is_one_straight_region():
    problem = small_problem()
    report = vc.plan_model(*problem)
    (region,) = report.regions
    assert (region.kind, region.count, region.body, region.entry, region.exit) == (
        vc.RegionKind.Straight, 1, None, [], [])
    assert region.report == vc.plan(*problem)
    assert report.cycles == region.cycles == region.report.candidates[0].cycles


def no_carried_value():
    g, config, outputs, limits = model_problem()
    body = g.repeat_body(invariant=g.inputs[:1])
    body.set_outputs([])
    g.repeat(2, body, invariant=g.inputs[:1])
    return g, config, outputs, limits


def with_output(number):
    g, config, outputs, limits = model_problem()
    return g, config, {number: F16_ROWS}, limits


def with_limits(**changes):
    g, config, outputs, limits = model_problem()
    return g, config, outputs, limits.replace(**changes)


@pytest.mark.parametrize("problem, message, dump", [
    (lambda: model_problem(width=1024), "the model does not fit the tile memory: its inputs hold", "DoesNotFit {"),
    (no_carried_value, "repeat OperationId(1) carries no value; a repeat must carry at least one",
     "NoCarriedValue(OperationId(1))"),
    (lambda: with_output(99), "invalid model request: ", "InvalidRequest("),
    (lambda: with_limits(max_expansions=1), "body of repeat OperationId(0): no regional candidates", "RegionFailed {"),
], ids=["does not fit", "no carried value", "invalid request", "region failed"])
def test_models_that_cannot_be_planned_raise_model_errors(problem, message, dump):
    with pytest.raises(vc.ModelError) as raised:
        vc.plan_model(*problem())
    assert isinstance(raised.value, vc.VexaError)
    assert str(raised.value).startswith(message)
    assert raised.value.dump.startswith(dump)
