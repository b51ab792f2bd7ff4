"""What every embedded model file must be: the facts the engine and the predictors rely on.

Shared by the generator's checks and by tests/test_models_files.py (no TensorFlow needed).
"""

import collections

import tflite_reader

ALLOWED_OPERATORS = {
    "CONV_2D", "CONCATENATION", "MAX_POOL_2D", "AVERAGE_POOL_2D", "ADD", "MUL", "MEAN",
    "FULLY_CONNECTED", "LOGISTIC", "TANH", "RESHAPE", "DEQUANTIZE",
}

Facts = collections.namedtuple(
    "Facts", "file reference_size signature_input outputs tensors operators parameters weight_type metadata")

MODELS = {
    "attention": Facts("sdk/models/attention.tflite", 74088, "input_1", 1, 103, 47, 13393, "FLOAT32",
                       {"min_runtime_version", "CONVERSION_METADATA"}),
    "meditation": Facts("sdk/models/meditation.tflite", 69528, "input_1", 2, 103, 47, 13410, "FLOAT32",
                        {"min_runtime_version"}),
    "stress": Facts("sdk/models/stress.tflite", 71892, "input_3", 1, 148, 95, 13120, "FLOAT16",
                    {"min_runtime_version", "CONVERSION_METADATA", "reduced_precision_support"}),
}

# Our files differ in size from the reference sizes only through tensor names and
# metadata; a larger gap means the structure changed.
SIZE_TOLERANCE = 0.4
WINDOW_SHAPE = [1, 1, 1200, 1]


def problems(name, data):
    """Every way `data` departs from the contract of model `name` (empty list when it conforms)."""
    facts = MODELS[name]
    found = []

    def expect(what, actual, wanted):
        if actual != wanted:
            found.append(f"{name}: {what} is {actual!r}, expected {wanted!r}")

    expect("identifier", bytes(data[4:8]), b"TFL3")
    try:
        model = tflite_reader.read(data)
    except (ValueError, IndexError, UnicodeDecodeError) as error:
        return found + [f"{name}: unreadable ({error})"]
    expect("schema version", model["version"], 3)
    expect("description", model["description"], "MLIR Converted.")
    expect("subgraph count", model["subgraph_count"], 1)
    expect("subgraph name", model["subgraph_name"], "main")
    expect("tensor count", len(model["tensors"]), facts.tensors)
    expect("operator count", len(model["operators"]), facts.operators)
    expect("parameter count", tflite_reader.weight_count(model), facts.parameters)
    expect("metadata", set(model["metadata"]), facts.metadata)
    ops = {op["op"] for op in model["operators"]}
    expect("operators outside the engine's set", sorted(ops - ALLOWED_OPERATORS), [])
    expect("DEQUANTIZE present", "DEQUANTIZE" in ops, facts.weight_type == "FLOAT16")
    weight_types = {t["type"] for t in model["tensors"] if t["data"] and t["type"] != "INT32"}
    expect("weight storage", weight_types, {facts.weight_type})

    expect("input count", len(model["inputs"]), 1)
    expect("output count", len(model["outputs"]), 1)
    if len(model["inputs"]) == 1 and len(model["outputs"]) == 1:
        inp = model["tensors"][model["inputs"][0]]
        out = model["tensors"][model["outputs"][0]]
        expect("input name", inp["name"], f"serving_default_{facts.signature_input}:0")
        expect("input type", inp["type"], "FLOAT32")
        expect("input shape", inp["shape"], WINDOW_SHAPE)
        expect("input signature shape", inp["shape_signature"], [-1] + WINDOW_SHAPE[1:])
        expect("output name", out["name"], "StatefulPartitionedCall:0")
        expect("output type", out["type"], "FLOAT32")
        expect("output shape", out["shape"], [1, facts.outputs])
        expect("output signature shape", out["shape_signature"], [-1, facts.outputs])
        expect("signatures", model["signatures"], [{
            "key": "serving_default",
            "inputs": {facts.signature_input: model["inputs"][0]},
            "outputs": {"prediction": model["outputs"][0]},
        }])
    deviation = abs(len(data) - facts.reference_size) / facts.reference_size
    if deviation > SIZE_TOLERANCE:
        found.append(f"{name}: size {len(data)} bytes is {deviation:.0%} away from {facts.reference_size}")
    return found
