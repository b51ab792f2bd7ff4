"""Builds, trains, converts and checks the three embedded scoring models.

    python tools/models/generate.py            # everything: 20-30 minutes on two busy CPU cores
    python tools/models/generate.py --check    # verify the committed files and golden vectors only
    python tools/models/generate.py --from-committed   # golden vectors and figures, no training

Writes sdk/models/{attention,meditation,stress}.tflite and tests/data/models/<model>.json,
and prints the held-out agreement table of docs/model-card.md. All randomness comes
from the fixed seeds below.
"""

import argparse
import json
import os
import pathlib
import sys
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
warnings.filterwarnings("ignore", message=".*tf.lite.Interpreter is deprecated.*")

import tensorflow as tf  # noqa: E402

import contract  # noqa: E402
import eeg_synth  # noqa: E402
import export  # noqa: E402
import golden  # noqa: E402
import indices  # noqa: E402
import network  # noqa: E402
import train  # noqa: E402

TRAIN_SEED = 1
HELD_OUT_SEED = 2
GOLDEN_SEED = 3
MODEL_SEEDS = {"attention": 11, "meditation": 12, "stress": 13}
OUTPUT_NAMES = {"attention": ["attention"], "meditation": ["relaxation", "awareness"], "stress": ["stress"]}
GOLDEN_RANDOM_WINDOWS = 6
EVAL_BATCH = 200


def log(text):
    print(text, flush=True)


def tflite_outputs(model_bytes, x):
    """The converted model's outputs for windows x (float[n, 1200]), batch by batch."""
    it = tf.lite.Interpreter(model_content=model_bytes)
    inp = it.get_input_details()[0]["index"]
    out = it.get_output_details()[0]["index"]
    results = []
    for i in range(0, len(x), EVAL_BATCH):
        part = x[i:i + EVAL_BATCH].reshape(-1, 1, eeg_synth.WINDOW, 1).astype(np.float32)
        it.resize_tensor_input(inp, part.shape)
        it.allocate_tensors()
        it.set_tensor(inp, part)
        it.invoke()
        results.append(it.get_tensor(out).copy())
    return np.concatenate(results)


def agreement(outputs, target, rates):
    """Pearson r and mean absolute error of the clamped outputs against the mapped index."""
    rows = []
    clamped = np.clip(outputs, 0.0, 1.0)
    selections = [("all", np.ones(len(rates), bool))] + [(f"{fs} Hz", rates == fs) for fs in eeg_synth.SAMPLE_RATES]
    for label, sel in selections:
        rows.append((label, float(np.corrcoef(clamped[sel], target[sel])[0, 1]),
                     float(np.mean(np.abs(clamped[sel] - target[sel])))))
    return rows


def held_out_set(count):
    x, rates = eeg_synth.dataset(HELD_OUT_SEED, count)
    return x, rates, indices.targets_by_rate(x, rates)


def write_golden(name, model_bytes):
    facts = contract.MODELS[name]
    doc, worst = golden.build(name, facts.file, model_bytes, golden.structured_windows(GOLDEN_SEED),
                              golden.random_windows(GOLDEN_SEED), GOLDEN_RANDOM_WINDOWS, log=log)
    path = ROOT / "tests/data/models" / f"{name}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(golden.dumps(doc))
    log(f"  wrote {path.relative_to(ROOT)}: {len(doc['cases'])} cases;"
        f" optimised vs reference kernels: max |diff| {worst:.2e}")


def evaluate(name, model_bytes, held_out, table):
    x, rates, targets = held_out
    outputs = tflite_outputs(model_bytes, x)
    for j, label in enumerate(OUTPUT_NAMES[name]):
        for subset, r, mae in agreement(outputs[:, j], targets[name][:, j], rates):
            table.append((name, label, subset, r, mae))
            log(f"  {label} ({subset}): r = {r:.3f}, MAE = {mae:.3f}")
    return outputs


def print_table(table, held_out_windows):
    log(f"\nHeld-out agreement ({held_out_windows} windows, seed {HELD_OUT_SEED})\n")
    log("| model | output | windows | Pearson r | MAE |")
    log("|---|---|---|---|---|")
    for name, label, subset, r, mae in table:
        log(f"| {name} | {label} | {subset} | {r:.3f} | {mae:.3f} |")


def build_all(names, train_windows, held_out_windows, epochs):
    started = time.time()
    log(f"synthetic data: {train_windows} training windows (seed {TRAIN_SEED}),"
        f" {held_out_windows} held-out windows (seed {HELD_OUT_SEED})")
    x, rates = eeg_synth.dataset(TRAIN_SEED, train_windows)
    y = indices.targets_by_rate(x, rates)
    held_out = held_out_set(held_out_windows)

    table = []
    for name in names:
        kind = network.KINDS[name]
        log(f"{name}: training ({network.parameter_count(kind)} parameters, seed {MODEL_SEEDS[name]})")
        weights = train.train(kind, x, y[name], MODEL_SEEDS[name], epochs, log=log)
        model_bytes = export.to_tflite(kind, network.export_weights(weights, kind.float16))
        found = contract.problems(name, model_bytes)
        if found:
            raise SystemExit("\n".join(found))
        outputs = evaluate(name, model_bytes, held_out, table)
        float_outputs = train.predict(weights, kind, held_out[0][:256])
        log(f"  converted model vs training graph: max |diff| {np.max(np.abs(outputs[:256] - float_outputs)):.2e}")
        path = ROOT / contract.MODELS[name].file
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(model_bytes)
        log(f"  wrote {contract.MODELS[name].file} ({len(model_bytes)} bytes)")
        write_golden(name, model_bytes)
    print_table(table, held_out_windows)
    log(f"total time {time.time() - started:.0f} s")


def rebuild_from_committed(names, held_out_windows):
    """Golden vectors and agreement table for the committed model files, without training."""
    held_out = held_out_set(held_out_windows)
    table = []
    for name in names:
        model_bytes = (ROOT / contract.MODELS[name].file).read_bytes()
        log(f"{name}: {contract.MODELS[name].file} ({len(model_bytes)} bytes)")
        evaluate(name, model_bytes, held_out, table)
        write_golden(name, model_bytes)
    print_table(table, held_out_windows)


def check_committed():
    """Contract of every committed file, and its golden outputs against the interpreter now."""
    failures = []
    for name, facts in contract.MODELS.items():
        data = (ROOT / facts.file).read_bytes()
        failures += contract.problems(name, data)
        doc = json.loads((ROOT / "tests/data/models" / f"{name}.json").read_text())
        ref = golden.interpreter(data, reference_kernels=True)
        for case in doc["cases"]:
            out = golden.run(ref, case["input"])
            if not np.array_equal(out, np.asarray(case["output"], np.float32)):
                failures.append(f"{name}/{case['name']}: interpreter gives {out.tolist()}, file says {case['output']}")
        log(f"{name}: {len(data)} bytes, {len(doc['cases'])} golden cases checked")
    if failures:
        raise SystemExit("\n".join(failures))
    log("all models conform")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="only verify the committed files")
    parser.add_argument("--from-committed", action="store_true",
                        help="rewrite the golden vectors and the agreement table for the committed models, no training")
    parser.add_argument("--models", default="attention,meditation,stress", help="comma-separated subset")
    parser.add_argument("--train-windows", type=int, default=32000)
    parser.add_argument("--held-out-windows", type=int, default=4000)
    parser.add_argument("--epochs", type=int, default=8)
    args = parser.parse_args()

    # Two threads and deterministic kernels: the same seeds give the same weights on the same machine.
    tf.config.threading.set_intra_op_parallelism_threads(2)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    tf.config.experimental.enable_op_determinism()
    if args.check:
        check_committed()
        return
    names = [n for n in args.models.split(",") if n]
    unknown = set(names) - set(network.KINDS)
    if unknown:
        parser.error(f"unknown models: {', '.join(sorted(unknown))}")
    if args.from_committed:
        rebuild_from_committed(names, args.held_out_windows)
    else:
        build_all(names, args.train_windows, args.held_out_windows, args.epochs)


if __name__ == "__main__":
    main()
