"""Training loop: Adam on mean squared error against the mapped index targets."""

import math
import time

import numpy as np
import tensorflow as tf

import network


class _Adam:
    """Adam (Kingma and Ba, 2015) with the usual constants."""

    def __init__(self, variables, beta1=0.9, beta2=0.999, eps=1e-7):
        self.variables = variables
        self.m = [tf.Variable(tf.zeros_like(v), trainable=False) for v in variables]
        self.v = [tf.Variable(tf.zeros_like(v), trainable=False) for v in variables]
        self.t = tf.Variable(0.0, trainable=False)
        self.beta1, self.beta2, self.eps = beta1, beta2, eps

    def apply(self, grads, lr):
        self.t.assign_add(1.0)
        scale = lr * tf.sqrt(1.0 - self.beta2 ** self.t) / (1.0 - self.beta1 ** self.t)
        for var, g, m, v in zip(self.variables, grads, self.m, self.v):
            m.assign(self.beta1 * m + (1.0 - self.beta1) * g)
            v.assign(self.beta2 * v + (1.0 - self.beta2) * tf.square(g))
            var.assign_sub(scale * m / (tf.sqrt(v) + self.eps))


# Electrode offsets and linear trends added on the fly: the index detrends every Welch
# segment, so neither changes any target.
OFFSET_UV = 5000.0
TREND_UV = 300.0  # change over the whole window


def _augment(rng, x):
    """Polarity, gain, offset and linear trend: none changes any band-power ratio."""
    n = x.shape[0]
    gain = np.exp(rng.uniform(np.log(0.7), np.log(1.4), size=(n, 1))) * rng.choice([-1.0, 1.0], size=(n, 1))
    offset = rng.uniform(-OFFSET_UV, OFFSET_UV, size=(n, 1)) * (rng.random((n, 1)) < 0.7)
    ramp = np.linspace(-0.5, 0.5, x.shape[1])
    trend = rng.uniform(-TREND_UV, TREND_UV, size=(n, 1)) * (rng.random((n, 1)) < 0.5) * ramp
    return (x * gain + offset + trend).astype(np.float32)


def _as_input(x):
    return tf.constant((x / network.INPUT_SCALE).reshape(-1, 1, network.WINDOW, 1), tf.float32)


def predict(weights, kind, x, batch=512):
    """Outputs for raw windows x (float[n, 1200]) with weights in training units."""
    w = {k: tf.constant(v) for k, v in weights.items()}
    fn = tf.function(lambda inp: network.forward(w, kind, inp))
    return np.concatenate([fn(_as_input(x[i:i + batch])).numpy() for i in range(0, len(x), batch)])


def _zero_dc(kernels):
    """Keeps every front-end kernel blind to a constant offset, at the window's edges too.

    A SAME convolution pads (k - 1) // 2 zeros before the window; a kernel whose leading
    taps are zero never reads that padding, and with the rest summing to zero an offset
    cancels at every position. The padding after the window is harmless: the front
    pool (5, stride 4, VALID) never reads the last three positions.
    """
    for k in kernels:
        lead = (int(k.shape[1]) - 1) // 2
        taps = k[:, lead:]
        taps = taps - tf.reduce_mean(taps, axis=1, keepdims=True)
        k.assign(tf.concat([tf.zeros_like(k[:, :lead]), taps], axis=1))


def _normaliser_for(weights, x, log, margin=10.0):
    """The gain normaliser for the trunk's mean feature level over windows x, with a margin
    of `margin` on either side for what training does to the trunk's gain."""
    trunk = {k: tf.constant(v) for k, v in weights.items()}
    means = np.concatenate([tf.reduce_mean(network.features(trunk, _as_input(x[i:i + 256])), axis=[1, 2, 3]).numpy()
                            for i in range(0, len(x), 256)])
    low, high = np.percentile(means[means > 0], [0.5, 99.5])
    log(f"  gain normaliser: mean feature level {low:.3g} to {high:.3g} (0.5 and 99.5 %),"
        f" normalised from {low / margin:.3g} to {high * margin:.3g}")
    return network.gain_normaliser(low / margin, high * margin)


def train(kind, x, y, seed, epochs, batch=128, peak_lr=2e-3, log=print):
    """Returns trained weights (numpy, training units: input divided by INPUT_SCALE)."""
    rng = np.random.default_rng(seed)
    tf.random.set_seed(seed)
    initial = network.initial_weights(kind, rng)
    sample = _augment(rng, x[rng.choice(len(x), min(len(x), 2048), replace=False)])
    initial.update(_normaliser_for(initial, sample, log))
    w = {k: tf.Variable(v) for k, v in initial.items()}
    fixed = network.ZERO_BIASES | network.NORMALISER
    variables = [v for k, v in w.items() if k not in fixed]
    front = [w[name] for name in network.FRONT_END_KERNELS]
    steps_per_epoch = len(x) // batch
    total = steps_per_epoch * epochs
    warmup = max(1, total // 50)

    def lr_at(step):
        if step < warmup:
            return peak_lr * (step + 1) / warmup
        return peak_lr * (0.01 + 0.99 * 0.5 * (1 + math.cos(math.pi * (step - warmup) / (total - warmup))))

    lr = tf.Variable(peak_lr, trainable=False)
    opt = _Adam(variables)

    @tf.function
    def step(xb, yb):
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean(tf.square(network.forward(w, kind, xb) - yb))
        grads, _ = tf.clip_by_global_norm(tape.gradient(loss, variables), 1.0)
        opt.apply(grads, lr)
        _zero_dc(front)  # no DC offset enters, not even at the edges
        return loss

    _zero_dc(front)
    y = y.astype(np.float32)
    n = 0
    for epoch in range(epochs):
        started = time.time()
        order = rng.permutation(len(x))
        losses = []
        for i in range(steps_per_epoch):
            idx = order[i * batch:(i + 1) * batch]
            lr.assign(lr_at(n))
            losses.append(float(step(_as_input(_augment(rng, x[idx])), tf.constant(y[idx]))))
            n += 1
        log(f"  {kind.name} epoch {epoch + 1}/{epochs}: loss {np.mean(losses):.5f} ({time.time() - started:.0f} s)")
    return {k: v.numpy() for k, v in w.items()}
