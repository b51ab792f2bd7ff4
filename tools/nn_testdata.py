#!/usr/bin/env python3
"""Builds the test models of our TFLite engine and their reference outputs.

Each case is a small TensorFlow function (one operator with one set of
options, or a few operators together) converted with tf.lite.TFLiteConverter.
TensorFlow's reference interpreter (the BUILTIN_REF op resolver) runs it on
fixed-seed inputs; the default (optimised) interpreter must agree with it.
Writes, under tests/data/nn/:

    <case>.tflite        the converted model
    <case>.inputs.f32    the inputs, float32 little-endian, one after another
    <case>.outputs.f32   the reference outputs, likewise
    cases.txt            one line per case (the native tests read it)

and a few deliberately unsupported files the engine must refuse.

Needs TensorFlow (any 2.x with tf.lite); run it with a Python that has it:
    python3 tools/nn_testdata.py [--out DIR]
Nothing in the build needs TensorFlow: the outputs are committed.
"""

import argparse
import os
import sys
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import flatbuffers  # noqa: E402
from tensorflow.lite.python import schema_py_generated as schema  # noqa: E402

SAMPLES = 3
SUPPORTED = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEQUANTIZE", "FULLY_CONNECTED",
    "LOGISTIC", "MAX_POOL_2D", "MEAN", "MUL", "RESHAPE", "TANH",
}


class Case:
    def __init__(self, name, shape, fn, ops=None, scale=1.0, float16=False, any_batch=False):
        self.name, self.shape, self.fn = name, shape, fn
        self.any_batch = any_batch  # convert with an unknown batch, as Keras models are
        self.ops = ops            # expected operator list, in order; None: any supported ops
        self.scale = scale        # spread of the inputs
        self.float16 = float16    # store weights as float16 behind DEQUANTIZE


def weights(rng, *shape, scale=0.5):
    return tf.constant((rng.standard_normal(shape) * scale).astype(np.float32))


def convert(case):
    spec = tf.TensorSpec([None] + case.shape[1:] if case.any_batch else case.shape, tf.float32)
    concrete = tf.function(case.fn, input_signature=[spec]).get_concrete_function()
    converter = tf.lite.TFLiteConverter.from_concrete_functions([concrete])
    if case.float16:
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.target_spec.supported_types = [tf.float16]
    return converter.convert()


def interpreter(model, reference):
    kind = tf.lite.experimental.OpResolverType
    resolver = kind.BUILTIN_REF if reference else kind.AUTO
    it = tf.lite.Interpreter(model_content=model, experimental_op_resolver_type=resolver)
    it.allocate_tensors()
    return it


def run(it, x):
    it.set_tensor(it.get_input_details()[0]["index"], x)
    it.invoke()
    return it.get_tensor(it.get_output_details()[0]["index"]).copy()


def inputs_for(case, rng):
    shape = case.shape
    xs = [rng.standard_normal(shape) * case.scale for _ in range(SAMPLES - 1)]
    # One sample spread evenly over a wide range, to reach saturation and clamps.
    n = int(np.prod(shape))
    xs.append(rng.permutation(np.linspace(-3 * case.scale, 3 * case.scale, n)).reshape(shape))
    return [x.astype(np.float32) for x in xs]


def build_cases(rng):
    w = lambda *s, scale=0.5: weights(rng, *s, scale=scale)  # noqa: E731
    nn = tf.nn
    cases = []

    def add(name, shape, fn, ops=None, **kw):
        cases.append(Case(name, shape, fn, ops, **kw))

    # CONV_2D: padding, even and odd kernels, strides, dilations, groups,
    # activations, with and without bias.
    f1 = w(1, 3, 3, 8)
    b1 = w(8)
    add("conv_same_k3", [1, 1, 40, 3], lambda x: nn.conv2d(x, f1, 1, "SAME") + b1, ["CONV_2D"])
    f2 = w(1, 4, 2, 6)
    b2 = w(6)
    add("conv_same_k4_relu", [1, 1, 30, 2], lambda x: nn.relu(nn.conv2d(x, f2, 1, "SAME") + b2), ["CONV_2D"])
    f3 = w(3, 3, 3, 5)
    b3 = w(5)
    add("conv_valid_s2_relu6", [1, 7, 9, 3], lambda x: nn.relu6(nn.conv2d(x, f3, 2, "VALID") + b3),
        ["CONV_2D"], scale=2.0)
    f4 = w(3, 2, 4, 4)
    b4 = w(4)
    add("conv_same_s23_relu_n1", [1, 8, 10, 4],
        lambda x: tf.clip_by_value(nn.conv2d(x, f4, [1, 2, 3, 1], "SAME") + b4, -1.0, 1.0), ["CONV_2D"])
    f5 = w(1, 3, 4, 8)
    add("conv_same_dilated_no_bias", [1, 3, 40, 4], lambda x: nn.conv2d(x, f5, 1, "SAME", dilations=[1, 2]),
        ["CONV_2D"])
    f6 = w(2, 3, 2, 3)
    b6 = w(3)
    add("conv_valid_dilated", [1, 9, 11, 2], lambda x: nn.conv2d(x, f6, 1, "VALID", dilations=[2, 3]) + b6,
        ["CONV_2D"])
    f7 = w(1, 3, 2, 8)
    b7 = w(8)
    add("conv_grouped", [1, 2, 20, 4], lambda x: nn.conv2d(x, f7, 1, "SAME") + b7, ["CONV_2D"])
    f8 = w(1, 7, 1, 8)
    b8 = w(8)
    add("conv_time_k7", [1, 1, 120, 1], lambda x: nn.conv2d(x, f8, 1, "SAME") + b8, ["CONV_2D"], scale=20.0)

    # Pools: VALID and SAME, 1-D and 2-D windows, strides, fused activations.
    add("max_pool_valid_k5s4_relu", [1, 1, 299, 6], lambda x: nn.relu(nn.max_pool2d(x, [1, 5], [1, 4], "VALID")),
        ["MAX_POOL_2D"])
    add("max_pool_same_k3s1", [1, 1, 74, 5], lambda x: nn.max_pool2d(x, [1, 3], [1, 1], "SAME"), ["MAX_POOL_2D"])
    add("max_pool_same_2d_relu6", [1, 7, 9, 4], lambda x: nn.relu6(nn.max_pool2d(x, [3, 2], [2, 2], "SAME")),
        ["MAX_POOL_2D"], scale=4.0)
    add("avg_pool_valid_k18", [1, 1, 18, 16], lambda x: nn.avg_pool2d(x, [1, 18], [1, 18], "VALID"),
        ["AVERAGE_POOL_2D"])
    add("avg_pool_same_k2s2", [1, 1, 75, 4], lambda x: nn.avg_pool2d(x, [1, 2], [1, 2], "SAME"),
        ["AVERAGE_POOL_2D"])
    add("avg_pool_same_2d_relu", [1, 7, 8, 3], lambda x: nn.relu(nn.avg_pool2d(x, [3, 3], [2, 2], "SAME")),
        ["AVERAGE_POOL_2D"])

    # CONCATENATION along channels (the front end), along width, negative axis.
    fa, fb = w(1, 4, 1, 4), w(1, 5, 1, 4)
    ba, bb = w(4), w(4)
    add("concat_channels", [1, 1, 50, 1],
        lambda x: tf.concat([nn.conv2d(x, fa, 1, "SAME") + ba, nn.conv2d(x, fb, 1, "SAME") + bb], axis=3),
        ["CONV_2D", "CONV_2D", "CONCATENATION"])
    add("concat_width_negative_axis", [1, 2, 5, 3], lambda x: tf.concat([x, nn.tanh(x), nn.sigmoid(x)], axis=-2),
        ["TANH", "LOGISTIC", "CONCATENATION"])

    # ADD and MUL: constants, broadcasting between computed tensors, ranks
    # that differ, fused activations.
    c3 = w(3)
    add("add_constant_relu", [1, 2, 5, 3], lambda x: nn.relu(x + c3), ["ADD"])
    add("add_broadcast_computed_relu6", [1, 4, 5, 3],
        lambda x: nn.relu6(x + tf.reduce_mean(x, axis=[1, 2], keepdims=True)), ["MEAN", "ADD"], scale=3.0)
    add("add_same_shape", [1, 3, 4, 2], lambda x: x + nn.tanh(x), ["TANH", "ADD"])
    c51 = w(5, 1)
    add("add_rank_broadcast_relu_n1", [2, 4, 5, 3], lambda x: tf.clip_by_value(x + c51, -1.0, 1.0), ["ADD"])
    wg = w(8, 8)
    add("mul_channel_gate", [1, 1, 18, 8],
        lambda x: x * tf.reshape(nn.sigmoid(tf.matmul(tf.reduce_mean(x, axis=[1, 2]), wg)), [1, 1, 1, 8]),
        ["MEAN", "FULLY_CONNECTED", "LOGISTIC", "MUL"])
    c31 = w(3, 1)
    add("mul_rank3_broadcast_relu", [2, 3, 4], lambda x: nn.relu(x * c31), ["MUL"])
    add("mul_computed_same_shape", [1, 6, 4], lambda x: x * nn.sigmoid(x), ["LOGISTIC", "MUL"])

    # MEAN: axes, keep_dims, negative and non-adjacent axes.
    add("mean_hw_keepdims", [1, 3, 18, 6], lambda x: tf.reduce_mean(x, axis=[1, 2], keepdims=True), ["MEAN"])
    add("mean_hw", [1, 1, 18, 64], lambda x: tf.reduce_mean(x, axis=[1, 2]), ["MEAN"])
    add("mean_last_axis", [2, 3, 5], lambda x: tf.reduce_mean(x, axis=-1), ["MEAN"])
    add("mean_axes_0_2_keepdims", [2, 3, 4, 5], lambda x: tf.reduce_mean(x, axis=[0, 2], keepdims=True), ["MEAN"])

    # FULLY_CONNECTED: activations, no bias, batches, keep_num_dims.
    w64, bb64 = w(64, 16, scale=0.2), w(16)
    add("fc_relu", [1, 64], lambda x: nn.relu(tf.matmul(x, w64) + bb64), ["FULLY_CONNECTED"])
    w16 = w(16, 2)
    add("fc_no_bias", [1, 16], lambda x: tf.matmul(x, w16), ["FULLY_CONNECTED"])
    w10, b10 = w(10, 4), w(4)
    add("fc_batch_tanh", [3, 10], lambda x: nn.tanh(tf.matmul(x, w10) + b10), ["FULLY_CONNECTED", "TANH"])
    w8, b8b = w(8, 4), w(4)
    add("fc_keep_num_dims", [1, 5, 8], lambda x: tf.matmul(x, w8) + b8b, ["FULLY_CONNECTED"])

    # LOGISTIC and TANH over a wide range (saturation), RESHAPE with -1.
    add("logistic_wide", [1, 200], nn.sigmoid, ["LOGISTIC"], scale=10.0)
    add("tanh_wide", [1, 200], nn.tanh, ["TANH"], scale=6.0)
    add("reshape_flatten", [1, 1, 1, 16], lambda x: nn.tanh(tf.reshape(x, [-1, 16])), ["RESHAPE", "TANH"])

    # Float16 weights: constant DEQUANTIZE in front of the weights.
    fh, bh = w(1, 3, 2, 8), w(8)
    wh, bwh = w(8, 3), w(3)
    add("f16_conv_fc", [1, 1, 12, 2],
        lambda x: tf.matmul(tf.reduce_mean(nn.relu(nn.conv2d(x, fh, 1, "SAME") + bh), axis=[1, 2]), wh) + bwh,
        None, float16=True)

    # A small network shaped like the embedded ones, in float32 and float16.
    cases.append(Case("mini_net_f32", [1, 1, 120, 1], mini_net(rng), None, scale=20.0, any_batch=True))
    cases.append(Case("mini_net_f16", [1, 1, 120, 1], mini_net(rng), None, scale=20.0, float16=True, any_batch=True))
    return cases


def mini_net(rng):
    """Front end, one inception block with residual, affine, squeeze-and-
    excitation and the gated dense head, at a tenth of the real size."""
    w = lambda *s, scale=0.3: weights(rng, *s, scale=scale)  # noqa: E731
    nn = tf.nn
    front = [(w(1, k, 1, 4), w(4)) for k in (4, 5, 3, 7)]
    p_a, p_b, p_c, p_d = (w(1, 1, 16, 4), w(4)), (w(1, 1, 16, 4), w(4)), (w(1, 1, 16, 4), w(4)), (w(1, 1, 16, 4), w(4))
    p_b3, p_c3, p_c33 = (w(1, 3, 4, 4), w(4)), (w(1, 3, 4, 4), w(4)), (w(1, 3, 4, 4), w(4))
    scale, shift = w(16), w(16)
    se1, se2 = (w(16, 4), w(4)), (w(4, 16), w(16))
    head = (w(1, 1, 16, 8), w(8))
    d1, d2, d3, d4 = (w(8, 8), w(8)), (w(8, 8), w(8)), (w(8, 8), w(8)), (w(8, 2), w(2))

    def conv(x, p, padding="SAME"):
        return nn.conv2d(x, p[0], 1, padding) + p[1]

    def dense(x, p):
        return tf.matmul(x, p[0]) + p[1]

    def net(x):
        x = tf.concat([conv(x, p) for p in front], axis=3)                       # [1,1,120,16]
        x = nn.relu(nn.max_pool2d(x, [1, 5], [1, 4], "VALID"))                   # [1,1,29,16]
        a = conv(x, p_a)
        b = conv(conv(x, p_b), p_b3)
        c = conv(conv(conv(x, p_c), p_c3), p_c33)
        d = conv(nn.max_pool2d(x, [1, 3], [1, 1], "SAME"), p_d)
        x = tf.concat([a, b, c, d], axis=3) + x
        x = nn.relu(nn.max_pool2d(x, [1, 5], [1, 4], "VALID"))                   # [1,1,7,16]
        x = x * scale + shift
        s = tf.reduce_mean(x, axis=[1, 2])
        s = nn.sigmoid(dense(nn.relu(dense(s, se1)), se2))
        x = x * tf.reshape(s, [-1, 1, 1, 16])
        x = nn.avg_pool2d(conv(x, head, "VALID"), [1, 7], [1, 7], "VALID")       # [1,1,1,8]
        x = tf.reshape(x, [-1, 8])
        h = nn.tanh(dense(x, d1))
        g = nn.sigmoid(dense(nn.tanh(dense(h, d2)), d3))
        return dense(h * g, d4)

    return net


def op_names(model):
    return [op["op_name"] for op in interpreter(model, True)._get_ops_details()]


def write_case(out, case, rng):
    model = convert(case)
    ops = op_names(model)
    if case.ops is not None and sorted(ops) != sorted(case.ops):
        sys.exit(f"{case.name}: converter produced {ops}, expected {case.ops}")
    if not set(ops) <= SUPPORTED:
        sys.exit(f"{case.name}: unsupported operators {sorted(set(ops) - SUPPORTED)}")
    if case.float16 and "DEQUANTIZE" not in ops:
        sys.exit(f"{case.name}: no DEQUANTIZE in a float16 model")

    reference, optimised = interpreter(model, True), interpreter(model, False)
    xs = inputs_for(case, rng)
    ys = [run(reference, x) for x in xs]
    worst = 0.0
    for x, y in zip(xs, ys):
        other = run(optimised, x)
        worst = max(worst, float(np.max(np.abs(other - y) / (np.abs(y) + 1e-3))))
    if worst > 1e-3:
        sys.exit(f"{case.name}: reference and optimised interpreters differ by {worst:.2e} (relative)")

    (out / f"{case.name}.tflite").write_bytes(model)
    np.concatenate([x.ravel() for x in xs]).astype("<f4").tofile(out / f"{case.name}.inputs.f32")
    np.concatenate([y.ravel() for y in ys]).astype("<f4").tofile(out / f"{case.name}.outputs.f32")
    print(f"{case.name:32s} {len(model):6d} B  {','.join(ops)}")
    return f"{case.name} run {SAMPLES} {','.join(ops)}"


# --- files the engine must refuse -------------------------------------------------

def rewrite(model, edit):
    m = schema.ModelT.InitFromPackedBuf(bytearray(model), 0)
    edit(m)
    builder = flatbuffers.Builder(len(model) + 1024)
    builder.Finish(m.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output())


def refused_cases(out, rng):
    lines = []

    def emit(name, model, error):
        (out / f"{name}.tflite").write_bytes(model)
        lines.append(f"{name} error {error}")
        print(f"{name:32s} {len(model):6d} B  refused: {error}")

    softmax = convert(Case("softmax", [1, 10], tf.nn.softmax))
    assert op_names(softmax) == ["SOFTMAX"]
    emit("refused_softmax", softmax, "unsupported operator SOFTMAX")

    base = convert(Case("base", [1, 8], lambda x: tf.nn.tanh(x) * tf.nn.sigmoid(x)))

    def int8_input(m):
        m.subgraphs[0].tensors[m.subgraphs[0].inputs[0]].type = schema.TensorType.INT8
    emit("refused_int8_tensor", rewrite(base, int8_input), "unsupported tensor type INT8")

    # Codes above 127 live only in the int32 field; the byte holds 127.
    def gelu_code(m):
        m.operatorCodes[0].deprecatedBuiltinCode = 127
        m.operatorCodes[0].builtinCode = schema.BuiltinOperator.GELU
    emit("refused_extended_code", rewrite(base, gelu_code), "unsupported operator GELU")

    def tanh_activation(m):
        for op in m.subgraphs[0].operators:
            if op.builtinOptionsType == schema.BuiltinOptions.MulOptions:
                op.builtinOptions.fusedActivationFunction = schema.ActivationFunctionType.TANH
    emit("refused_fused_tanh", rewrite(base, tanh_activation), "unsupported fused activation TANH")

    # A file from before the int32 code field: only the byte is set. It must
    # run exactly like the original.
    def legacy_codes(m):
        for code in m.operatorCodes:
            code.deprecatedBuiltinCode = code.builtinCode
            code.builtinCode = 0
    legacy = rewrite(base, legacy_codes)
    case = Case("legacy_opcodes", [1, 8], None)
    xs = inputs_for(case, rng)
    ys = [run(interpreter(base, True), x) for x in xs]
    (out / "legacy_opcodes.tflite").write_bytes(legacy)
    np.concatenate([x.ravel() for x in xs]).astype("<f4").tofile(out / "legacy_opcodes.inputs.f32")
    np.concatenate([y.ravel() for y in ys]).astype("<f4").tofile(out / "legacy_opcodes.outputs.f32")
    lines.append(f"legacy_opcodes run {SAMPLES} {','.join(op_names(base))}")
    print(f"{'legacy_opcodes':32s} {len(legacy):6d} B  byte-only operator codes")
    return lines


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=root / "tests" / "data" / "nn")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    for stale in args.out.glob("*.tflite"):
        stale.unlink()
    for stale in args.out.glob("*.f32"):
        stale.unlink()

    tf.random.set_seed(0)
    rng = np.random.default_rng(20240611)
    lines = [write_case(args.out, case, rng) for case in build_cases(rng)]
    lines += refused_cases(args.out, rng)
    header = [
        "# Made by tools/nn_testdata.py with TensorFlow " + tf.__version__ + "; do not edit.",
        "# <case> run <samples> <TFLite operators in execution order>",
        "# <case> error <text the engine's load error must contain>",
    ]
    (args.out / "cases.txt").write_text("\n".join(header + lines) + "\n")


if __name__ == "__main__":
    main()
