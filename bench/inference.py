"""One model run on our inference engine beside TensorFlow Lite's own
interpreter, same files, same window, in one run on this machine.

    python bench/inference.py [path/to/bench_nn]

Our figures come from the native bench_nn program (build with
-DVORNA_BUILD_BENCH=ON), which also names the vector instructions its
kernels use (VORNA_CPU_BASELINE=1 forces the portable ones); the reference needs TensorFlow in the running
Python (the bench says so when it is absent). Outputs are equal by the
golden-vector tests; this only times.

On a shared machine the load changes from second to second, so the two
engines take turns: ROUNDS rounds of ours then the reference, and each
figure is the median of its rounds' medians.
"""
import glob
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODELS = ["attention", "meditation", "stress"]
RUNS = 2000  # per round, for the reference (bench_nn times its own 2000)
ROUNDS = 5


def window(n=1200):
    """bench_nn's window: a 10 Hz, 40 uV sine with a little broadband noise (float32, same LCG)."""
    x = np.empty(n, dtype=np.float32)
    state = 12345
    for i in range(n):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        noise = np.float32(state >> 8) / np.float32(16777216.0) - np.float32(0.5)
        x[i] = np.float32(40.0) * np.sin(np.float32(2.0 * 3.14159265) * np.float32(10.0) * np.float32(i)
                                         / np.float32(250.0), dtype=np.float32) + np.float32(10.0) * noise
    return x


def model_path(model):
    return ROOT / "sdk" / "models" / f"{model}.tflite"


def ours(bench_nn):
    paths = [str(model_path(m)) for m in MODELS]
    out = subprocess.run([bench_nn, *paths], capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        name, _, rest = line.partition(": ")
        figures[name] = rest
    return figures


def reference_interpreter(model):
    try:
        import tensorflow as tf
    except ImportError:
        return None
    interpreter = tf.lite.Interpreter(model_path=str(model_path(model)), num_threads=1)
    interpreter.allocate_tensors()
    return interpreter


def reference(interpreter, x):
    inp = interpreter.get_input_details()[0]["index"]
    data = x.reshape(1, 1, 1200, 1)
    for _ in range(RUNS // 20):  # warm-up
        interpreter.set_tensor(inp, data)
        interpreter.invoke()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        interpreter.set_tensor(inp, data)
        interpreter.invoke()
        times.append(time.perf_counter() - start)
    times.sort()
    return statistics.median(times) * 1e6, times[int(0.99 * (len(times) - 1))] * 1e6


def main():
    candidates = sys.argv[1:] or sorted(glob.glob(str(ROOT / "build" / "*" / "bench" / "bench_nn")))
    if not candidates:
        sys.exit("bench_nn not found: configure with -DVORNA_BUILD_BENCH=ON and build it, or pass its path")
    x = window()
    interpreters = {model: reference_interpreter(model) for model in MODELS}
    ours_rounds = {model: [] for model in MODELS}
    ref_rounds = {model: [] for model in MODELS}
    for _ in range(ROUNDS):
        figures = ours(candidates[0])
        for model in MODELS:
            ours_rounds[model].append((float(figures[f"nn_{model}_run_median"].split()[0]),
                                       float(figures[f"nn_{model}_run_p99"].split()[0])))
            if interpreters[model] is not None:
                ref_rounds[model].append(reference(interpreters[model], x))
    print(f"ours_simd_level: {figures['nn_simd_level']}")
    print(f"rounds: {ROUNDS}")
    for model in MODELS:
        median = statistics.median(m for m, _ in ours_rounds[model])
        p99 = statistics.median(p for _, p in ours_rounds[model])
        print(f"{model}_ours_median: {median:.1f} us")
        print(f"{model}_ours_p99: {p99:.1f} us")
        if interpreters[model] is None:
            print(f"{model}_tflite: TensorFlow is not installed in this Python; no reference figures")
            continue
        ref_median = statistics.median(m for m, _ in ref_rounds[model])
        ref_p99 = statistics.median(p for _, p in ref_rounds[model])
        print(f"{model}_tflite_median: {ref_median:.1f} us")
        print(f"{model}_tflite_p99: {ref_p99:.1f} us")
        print(f"{model}_ratio_median: {median / ref_median:.2f} (ours / reference; goal <= 0.5)")
        worst = max(m / r for (m, _), (r, _) in zip(ours_rounds[model], ref_rounds[model]))
        print(f"{model}_ratio_worst_round: {worst:.2f}")


if __name__ == "__main__":
    main()
