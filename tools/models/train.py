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


def _augment(rng, x):
    """Polarity and gain changes leave every band-power ratio unchanged."""
    n = x.shape[0]
    gain = np.exp(rng.uniform(np.log(0.5), np.log(2.0), size=(n, 1))) * rng.choice([-1.0, 1.0], size=(n, 1))
    return (x * gain).astype(np.float32)


def _as_input(x):
    return tf.constant((x / network.INPUT_SCALE).reshape(-1, 1, network.WINDOW, 1), tf.float32)


def predict(weights, kind, x, batch=512):
    """Outputs for raw windows x (float[n, 1200]) with weights in training units."""
    w = {k: tf.constant(v) for k, v in weights.items()}
    fn = tf.function(lambda inp: network.forward(w, kind, inp))
    return np.concatenate([fn(_as_input(x[i:i + batch])).numpy() for i in range(0, len(x), batch)])


def _zero_dc(kernels):
    for k in kernels:
        k.assign(k - tf.reduce_mean(k, axis=1, keepdims=True))


def train(kind, x, y, seed, epochs, batch=128, peak_lr=2e-3, log=print):
    """Returns trained weights (numpy, training units: input divided by INPUT_SCALE)."""
    rng = np.random.default_rng(seed)
    tf.random.set_seed(seed)
    w = {k: tf.Variable(v) for k, v in network.initial_weights(kind, rng).items()}
    variables = list(w.values())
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
        _zero_dc(front)  # front-end kernels stay zero-sum: no DC offset enters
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
