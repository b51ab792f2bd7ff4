"""The scoring network shared by the three embedded models, built layer by layer.

Layout is batch x height x time x channels (NHWC, height 1), so every layer maps
onto one TFLite builtin without reshapes: 1 x k convolutions along time, max and
average pools along time, a squeeze-and-excitation gate and a gated dense head.
"""

import dataclasses

import numpy as np
import tensorflow as tf

WINDOW = 1200

# Training feeds the window divided by this, so activations start near unit scale;
# the factor is folded into the front-end kernels at export, so the exported
# models take raw microvolts and contain no scaling op.
INPUT_SCALE = 50.0

FRONT_END = ((4, 16), (5, 16), (3, 16), (7, 16))  # (kernel, filters), concatenated in this order
CHANNELS = 64
SE_HIDDEN = 16
HEAD_WIDTH = 16
FINAL_LENGTH = 18


@dataclasses.dataclass(frozen=True)
class Kind:
    """What differs between the three models."""

    name: str
    outputs: int
    conv_head: bool            # conv 1/16 before the average pool
    output_bias: bool
    signature_input: str
    float16: bool              # weights stored as float16, widened by DEQUANTIZE
    conversion_metadata: bool  # the converter's CONVERSION_METADATA entry


KINDS = {
    "attention": Kind("attention", 1, conv_head=True, output_bias=True, signature_input="input_1",
                      float16=False, conversion_metadata=True),
    "meditation": Kind("meditation", 2, conv_head=True, output_bias=True, signature_input="input_1",
                       float16=False, conversion_metadata=False),
    "stress": Kind("stress", 1, conv_head=False, output_bias=False, signature_input="input_3",
                   float16=True, conversion_metadata=True),
}


def _conv_shapes(prefix, k, cin, cout):
    return [(f"{prefix}/kernel", (1, k, cin, cout)), (f"{prefix}/bias", (cout,))]


def _dense_shapes(prefix, cin, cout, bias=True):
    shapes = [(f"{prefix}/kernel", (cin, cout))]
    if bias:
        shapes.append((f"{prefix}/bias", (cout,)))
    return shapes


def _block_shapes(prefix):
    c = CHANNELS
    return (_conv_shapes(f"{prefix}/a_conv1", 1, c, 8)
            + _conv_shapes(f"{prefix}/b_conv1", 1, c, 8) + _conv_shapes(f"{prefix}/b_conv3", 3, 8, 16)
            + _conv_shapes(f"{prefix}/c_conv1", 1, c, 8) + _conv_shapes(f"{prefix}/c_conv3", 3, 8, 16)
            + _conv_shapes(f"{prefix}/c_conv3b", 3, 16, 32)
            + _conv_shapes(f"{prefix}/d_conv1", 1, c, 8))


def weight_shapes(kind):
    """Ordered (name, shape) of every trainable weight of a model."""
    shapes = []
    for k, n in FRONT_END:
        shapes += _conv_shapes(f"front/conv{k}", k, 1, n)
    shapes += _block_shapes("block1") + _block_shapes("block2")
    shapes += [("affine/scale", (CHANNELS,)), ("affine/shift", (CHANNELS,))]
    shapes += _dense_shapes("se/squeeze", CHANNELS, SE_HIDDEN) + _dense_shapes("se/excite", SE_HIDDEN, CHANNELS)
    if kind.conv_head:
        shapes += _conv_shapes("head/conv1", 1, CHANNELS, HEAD_WIDTH)
        head_in = HEAD_WIDTH
    else:
        head_in = CHANNELS
    shapes += _dense_shapes("gate/h", head_in, HEAD_WIDTH) + _dense_shapes("gate/t", HEAD_WIDTH, HEAD_WIDTH)
    shapes += _dense_shapes("gate/g", HEAD_WIDTH, HEAD_WIDTH)
    shapes += _dense_shapes("output", HEAD_WIDTH, kind.outputs, bias=kind.output_bias)
    return shapes


FRONT_END_KERNELS = [f"front/conv{k}/kernel" for k, _ in FRONT_END]

# Held at zero in training: with no bias in the trunk, every feature it gives is
# positively homogeneous in the input (convolutions, ReLU, max pools and residual sums
# all are): a window g times louder gives the same features g times larger.
ZERO_BIASES = frozenset(name for name, _ in weight_shapes(KINDS["stress"])
                        if name.startswith(("front/", "block1/", "block2/")) and name.endswith("/bias"))

# Set by gain_normaliser() and held fixed in training.
NORMALISER = frozenset({"affine/scale", "affine/shift", "se/squeeze/kernel", "se/squeeze/bias",
                        "se/excite/kernel", "se/excite/bias"})
NORMALISED_FLOOR = 20.0  # lowest level (after the affine scale) the gate divides out


def gain_normaliser(low, high):
    """Affine and squeeze-and-excitation weights that divide the trunk's features by their mean.

    With the affine scale a = NORMALISED_FLOOR / low, the mean feature level m of a window
    becomes u = a m, and the excite layer's output approximates -log(u) by a piecewise
    linear function of u (one ReLU per knot, knots spaced geometrically from
    NORMALISED_FLOOR to high / low times that). The logistic gate of -log(u) is
    1 / (1 + u), so every feature comes out as a x / (1 + a m), close to x / m: the same
    for a window at 0.5 uV and at 2000 uV. Below `low` the division fades out (a flat
    window stays at zero), above `high` the gate stops falling.
    """
    knots = NORMALISED_FLOOR * np.geomspace(1.0, high / low, SE_HIDDEN + 1)
    values = -np.log(knots)
    slopes = np.diff(values) / np.diff(knots)  # negative, rising towards zero
    # -log(u) ~ values[-1] + sum_j c_j relu(knots[j] - u) over knots[1:], c_j the change
    # of slope at knot j; below knots[1] the first segment's slope continues.
    change = np.append(np.diff(slopes), -slopes[-1])
    # Each unit's factor is split evenly between its squeeze and excite weights
    # (relu(s (k - u)) * c / s): every weight stays well inside float16's range.
    split = np.sqrt(change * CHANNELS)
    return {
        "affine/scale": np.full(CHANNELS, NORMALISED_FLOOR / low, np.float32),
        "affine/shift": np.zeros(CHANNELS, np.float32),
        "se/squeeze/kernel": np.tile(-split / CHANNELS, (CHANNELS, 1)).astype(np.float32),
        "se/squeeze/bias": (split * knots[1:]).astype(np.float32),
        "se/excite/kernel": np.repeat((change / split)[:, None], CHANNELS, axis=1).astype(np.float32),
        "se/excite/bias": np.full(CHANNELS, values[-1], np.float32),
    }


def parameter_count(kind):
    return int(sum(np.prod(shape) for _, shape in weight_shapes(kind)))


def initial_weights(kind, rng):
    """He-uniform kernels (Glorot for the tanh/logistic layers), zero biases, identity affine."""
    weights = {}
    for name, shape in weight_shapes(kind):
        if name == "affine/scale":
            value = np.ones(shape)
        elif name.endswith("/bias") or name == "affine/shift":
            value = np.zeros(shape)
        else:
            fan_in = int(np.prod(shape[:-1]))
            fan_out = int(shape[-1]) * (int(np.prod(shape[:-2])) if len(shape) == 4 else 1)
            if name.startswith(("gate/", "output", "se/excite")):
                limit = np.sqrt(6.0 / (fan_in + fan_out))
            else:
                limit = np.sqrt(6.0 / fan_in)
            value = rng.uniform(-limit, limit, size=shape)
        weights[name] = value.astype(np.float32)
    return weights


def _scope(name):
    # A trailing slash makes the scope absolute: converted tensors get these names.
    return tf.name_scope(name + "/")


def _conv(w, x, prefix, padding="SAME"):
    with _scope(prefix):
        y = tf.nn.conv2d(x, w[f"{prefix}/kernel"], strides=1, padding=padding)
        return tf.nn.bias_add(y, w[f"{prefix}/bias"])


def _pool_relu(x, prefix):
    # The converter fuses the ReLU into MAX_POOL_2D's activation.
    with _scope(f"{prefix}/pool"):
        return tf.nn.relu(tf.nn.max_pool2d(x, ksize=(1, 5), strides=(1, 4), padding="VALID"))


def _inception(w, x, prefix):
    a = _conv(w, x, f"{prefix}/a_conv1")
    b = _conv(w, _conv(w, x, f"{prefix}/b_conv1"), f"{prefix}/b_conv3")
    c = _conv(w, _conv(w, _conv(w, x, f"{prefix}/c_conv1"), f"{prefix}/c_conv3"), f"{prefix}/c_conv3b")
    with _scope(f"{prefix}/d_pool"):
        d = tf.nn.max_pool2d(x, ksize=(1, 3), strides=1, padding="SAME")
    d = _conv(w, d, f"{prefix}/d_conv1")
    with _scope(f"{prefix}/residual"):
        x = tf.concat([a, b, c, d], axis=3) + x
    return _pool_relu(x, prefix)


def _dense(w, x, prefix):
    with _scope(prefix):
        y = tf.matmul(x, w[f"{prefix}/kernel"])
        bias = w.get(f"{prefix}/bias")
        return y if bias is None else y + bias


def features(w, x):
    """The convolutional trunk: x [batch, 1, 1200, 1] -> [batch, 1, 18, 64], all >= 0."""
    branches = [_conv(w, x, f"front/conv{k}") for k, _ in FRONT_END]
    with _scope("front/concat"):
        x = tf.concat(branches, axis=3)
    x = _pool_relu(x, "front")
    x = _inception(w, x, "block1")
    return _inception(w, x, "block2")


def forward(w, kind, x):
    """x: [batch, 1, 1200, 1] -> [batch, outputs]. `w` maps weight names to tensors."""
    x = features(w, x)
    with _scope("affine"):
        x = x * w["affine/scale"] + w["affine/shift"]

    with _scope("se/mean"):
        squeezed = tf.reduce_mean(x, axis=[1, 2])
    gate = tf.nn.relu(_dense(w, squeezed, "se/squeeze"))
    gate = _dense(w, gate, "se/excite")
    with _scope("se/gate"):
        x = x * tf.reshape(tf.sigmoid(gate), (-1, 1, 1, CHANNELS))

    if kind.conv_head:
        x = _conv(w, x, "head/conv1", padding="VALID")
    with _scope("head/pool"):
        x = tf.nn.avg_pool2d(x, ksize=(1, FINAL_LENGTH), strides=(1, FINAL_LENGTH), padding="VALID")
        v = tf.reshape(x, (-1, HEAD_WIDTH if kind.conv_head else CHANNELS))

    h = tf.tanh(_dense(w, v, "gate/h"))
    t = tf.tanh(_dense(w, h, "gate/t"))
    g = tf.sigmoid(_dense(w, t, "gate/g"))
    with _scope("gate/product"):
        z = h * g
    return _dense(w, z, "output")


def _zero_sum_in_float16(kernel):
    """A front-end kernel whose taps are float16 values that still sum to exactly zero.

    Rounding each tap to float16 on its own leaves a sum of about 1e-3 of a tap, enough
    to let a 5000 uV offset through; instead each filter's taps go on one power-of-two
    grid that float16 holds exactly, and the last tap takes minus the sum of the others.
    """
    out = np.array(kernel, np.float64)
    for f in range(out.shape[-1]):
        taps = out[0, :, 0, f]
        exponent = np.floor(np.log2(np.max(np.abs(taps))))
        while True:
            step = 2.0 ** max(exponent - 10, -24)  # float16: 11 significant bits, steps of 2^-24 at least
            q = np.round(taps / step) * step
            q[-1] = -q[:-1].sum()
            if np.max(np.abs(q)) < 2.0 ** (exponent + 1):
                break
            exponent += 1
        out[0, :, 0, f] = q
    assert np.all(out.astype(np.float16).astype(np.float64) == out)
    return out.astype(np.float32)


def export_weights(weights, float16=False):
    """Training weights -> weights taking raw microvolts (the input scale folded into the front end)."""
    out = dict(weights)
    for name in FRONT_END_KERNELS:
        out[name] = (weights[name] / INPUT_SCALE).astype(np.float32)
        if float16:
            out[name] = _zero_sum_in_float16(out[name])
    # The converter merges equal constant tensors and drops the addition of zeros: a
    # distinct, negligible value for each zero bias (multiples of float16's smallest
    # step, 6e-8) keeps every one its own tensor, so the file keeps its layout.
    for i, name in enumerate(sorted(ZERO_BIASES | {"affine/shift"})):
        out[name] = np.full_like(weights[name], (i + 1) * 2.0 ** -24)
    return out
