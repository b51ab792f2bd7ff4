"""CRC-16/MODBUS of an 805-byte frame: our kernels beside crcmod.

    python3 bench/crc.py build/<dir>/bench/bench_crc

Runs the native benchmark (bench/crc.cpp: byte-wise table, slice-by-16,
carry-less multiply where the CPU has it, and crc16() as dispatched), then
times crcmod's C extension (`pip install crcmod`), the fastest CRC a Python
program has at hand, on frames of the same size. Prints `name: value unit`
lines for both and the ratio of crcmod's time to ours (above 1: ours faster).
The crcmod figure includes its call from Python, as a Python reader pays it.
Times are CPU time of the measuring thread, so other load does not count.
"""

from __future__ import annotations

import os
import random
import subprocess
import sys
import time

FRAME = 805
FRAMES = 64
MIN_SECONDS = 0.3
REPEATS = 5


def native(binary: str) -> list[tuple[str, str, str]]:
    """The native benchmark's lines as (name, value, unit)."""
    out = subprocess.run([binary], check=True, stdout=subprocess.PIPE, text=True).stdout
    lines = []
    for line in out.splitlines():
        name, _, rest = line.partition(": ")
        value, _, unit = rest.partition(" ")
        lines.append((name, value, unit))
    return lines


def crcmod_ns_per_frame() -> float:
    import crcmod.predefined

    try:
        import crcmod._crcfunext  # noqa: F401
    except ImportError as err:
        raise SystemExit("crcmod has no C extension here; its pure-Python path is no fair reference") from err
    crc = crcmod.predefined.mkCrcFun("modbus")
    assert crc(b"123456789") == 0x4B37
    rng = random.Random(FRAME)
    frames = [rng.randbytes(FRAME) for _ in range(FRAMES)]

    def run() -> float:
        done, start = 0, time.thread_time()
        while True:
            for f in frames:
                crc(f)
            done += FRAMES
            seconds = time.thread_time() - start
            if seconds >= MIN_SECONDS:
                return seconds * 1e9 / done

    run()
    return min(run() for _ in range(REPEATS))


def main() -> None:
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        raise SystemExit(__doc__)
    ours = native(sys.argv[1])
    reference = crcmod_ns_per_frame()
    for name, value, unit in ours:
        print(f"{name}: {value} {unit}".rstrip())
    print(f"crc16_crcmod: {reference:.1f} ns/frame")
    print(f"crc16_crcmod_throughput: {FRAME / reference:.2f} GB/s")
    for name, value, unit in ours:
        if unit == "ns/frame":
            print(f"{name}_vs_crcmod: {reference / float(value):.1f} x")


if __name__ == "__main__":
    main()
