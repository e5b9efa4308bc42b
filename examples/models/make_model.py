#!/usr/bin/env python3
"""Writes an n-layer model request for vexa-plan from the request of one block.

The block's graph input that its operations carry from layer to layer (by
default `x`) is the model's input; every other input is a parameter of the
layer, declared once per layer with the layer's prefix (`l0.wq`, `l1.wq`, ...)
before any operation. Layer i reads layer i-1's output, the last layer's
output is the model's output, and `max_operations` is the block's times n.

  examples/models/make_model.py BLOCK.json LAYERS --form repeat    # one repeat over sequences of the parameters
  examples/models/make_model.py BLOCK.json LAYERS --form unrolled  # the layers written out one after the other
"""
import argparse
import json
import sys


def output_name(entry):
    return entry if isinstance(entry, str) else entry["value"]


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def layout(value, indent=""):
    """JSON with one member a line, and each entry of a list of objects on a
    line of its own (a repeat's body laid out the same way, one level in)."""
    inner = indent + "  "
    if isinstance(value, dict):
        if value.get("kind") == "repeat" or not indent:
            members = [f"{inner}{json.dumps(key)}: {layout(item, inner)}" for key, item in value.items()]
            return "{\n" + ",\n".join(members) + "\n" + indent + "}"
        return compact(value)
    if isinstance(value, list) and any(isinstance(item, dict) for item in value):
        return "[\n" + ",\n".join(inner + layout(item, inner) for item in value) + "\n" + indent + "]"
    return compact(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("block", help="the request of one block")
    parser.add_argument("layers", type=int, help="how many layers")
    parser.add_argument("--form", choices=["repeat", "unrolled"], required=True)
    parser.add_argument("--carried", default="x", help="the input carried from layer to layer")
    parser.add_argument("--output", default="-", help="where to write the request (default: standard output)")
    arguments = parser.parse_args()
    if arguments.layers < 1:
        parser.error("a model has at least one layer")

    with open(arguments.block, encoding="utf-8") as file:
        block = json.load(file)
    inputs = block.get("inputs", [])
    operations = block["operations"]
    if any(operation["kind"] == "input" for operation in operations):
        parser.error("the block declares inputs among its operations; list them under 'inputs'")
    carried = next((entry for entry in inputs if entry["name"] == arguments.carried), None)
    if carried is None:
        parser.error(f"the block has no input called {arguments.carried!r}")
    if len(block["outputs"]) != 1:
        parser.error("the block must have exactly one output, the value carried to the next layer")
    block_output = output_name(block["outputs"][0])
    parameters = [entry for entry in inputs if entry["name"] != arguments.carried]
    layers = arguments.layers

    model = {
        "description": f"{layers} layers of the block of {arguments.block}, written "
        + ("as one repeat" if arguments.form == "repeat" else "out layer by layer")
        + (f" ({block['description']})" if "description" in block else ""),
        "inputs": [carried]
        + [dict(entry, name=f"l{layer}.{entry['name']}") for layer in range(layers) for entry in parameters],
    }
    if arguments.form == "unrolled":
        renamed_operations = []
        previous = arguments.carried
        for layer in range(layers):
            names = {entry["name"]: f"l{layer}.{entry['name']}" for entry in parameters}
            names.update({operation["name"]: f"l{layer}.{operation['name']}" for operation in operations})
            names[arguments.carried] = previous
            for operation in operations:
                renamed = {}
                for key, value in operation.items():
                    renamed[key] = names.get(value, value) if isinstance(value, str) and key != "kind" else value
                renamed_operations.append(renamed)
            previous = names[block_output]
        model["operations"] = renamed_operations
        model["outputs"] = [previous]
    else:
        sequences = [
            {"kind": "value_sequence", "name": entry["name"], "entries": [f"l{layer}.{entry['name']}" for layer in range(layers)]}
            for entry in parameters
        ]
        repeat = {
            "kind": "repeat",
            "name": "layers",
            "count": layers,
            "carried": [arguments.carried],
            "iterated": [entry["name"] for entry in parameters],
            "operations": operations,
            "yields": [block_output],
            "results": ["y"],
        }
        model["operations"] = sequences + [repeat]
        model["outputs"] = ["y"]
    if "pipeline" in block:
        pipeline = dict(block["pipeline"])
        for keyed in ("input_formats", "automatic_inputs", "gemm_constraints"):
            if pipeline.get(keyed):
                parser.error(f"the block's pipeline names values or operations ({keyed}); write the model by hand")
        model["pipeline"] = pipeline
    limits = dict(block.get("limits", {}))
    limits["max_operations"] = limits.get("max_operations", len(operations)) * layers
    model["limits"] = limits

    text = layout(model) + "\n"
    if arguments.output == "-":
        sys.stdout.write(text)
    else:
        with open(arguments.output, "w", encoding="utf-8") as file:
            file.write(text)


if __name__ == "__main__":
    main()
