"""The SDK end to end over the simulated headset, beside a bleak client doing the same work.

    python3 bench/ble_sdk.py [--burst N] [--round-trips N]     # with vorna_sdk installed, or
    cmake --install build/<dir> --prefix build/site && PYTHONPATH=build/site python3 bench/ble_sdk.py

Each side gets a fresh private bus with the fake BlueZ (tests/peers) sending
514-byte notifications. Measured through the public Python surface:

- command round trip: `await get_device_info(...)` over the BLE send path
  (request framed, written as a GATT write command, answer notified,
  reassembled, matched to its waiter, returned to asyncio);
- notification throughput: EEG packets notified back to back, counted in the
  EEG callback (frames/s), and this process's CPU time per frame, the SDK's
  threads and the Python callback included.

The reference is bench/ble.py's bleak client (BlueZ backend on dbus-fast)
parsing the same frames in Python. Prints `name: value unit` lines for both
and their ratios (above 1: the SDK is better). Run it in a process of its own:
the BLE send path is used only while no write callback was ever set.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "bench"))

import ble as bleak_bench  # noqa: E402
import vorna_sdk as v  # noqa: E402
from ble import ADDRESS, PEER_OPTIONS, PRIMARY, print_comparison  # noqa: E402
from bus import FakeBluezProcess  # noqa: E402

HEADSET = "hci0/dev_" + ADDRESS.replace(":", "_")


async def find_and_connect() -> None:
    loop = asyncio.get_running_loop()
    found = asyncio.Event()
    v.set_device_discovered_callback(lambda r: r.id == HEADSET and loop.call_soon_threadsafe(found.set))
    await v.initialize_central_adapter()
    await v.start_scan_with_uuids([PRIMARY])
    await asyncio.wait_for(found.wait(), 10)
    await v.stop_scan()
    connected = asyncio.Event()
    v.set_connection_state_callback(
        lambda device_id, state: state is v.ConnectionState.Connected and loop.call_soon_threadsafe(connected.set))
    await v.connect_ble(HEADSET)
    await asyncio.wait_for(connected.wait(), 10)


async def measure(peer: FakeBluezProcess, round_trips: int, burst: int) -> dict[str, tuple[float, str]]:
    await find_and_connect()
    loop = asyncio.get_running_loop()

    micros = []
    for _ in range(round_trips):
        start = time.perf_counter()
        if await v.get_device_info(HEADSET) is None:
            raise SystemExit("get_device_info was not answered")
        micros.append((time.perf_counter() - start) * 1e6)

    marks: list[tuple[float, float]] = []
    done = asyncio.Event()

    def on_eeg(device_id, data) -> None:
        marks.append((time.perf_counter(), time.process_time()))
        if len(marks) == burst:
            loop.call_soon_threadsafe(done.set)

    v.set_eeg_data_callback(on_eeg)
    await loop.run_in_executor(None, peer.command, f"stream {ADDRESS} {burst}")
    try:
        await asyncio.wait_for(done.wait(), 120)
    except asyncio.TimeoutError:
        raise SystemExit(f"only {len(marks)} of {burst} EEG packets arrived") from None
    (t0, c0), (t1, c1) = marks[0], marks[-1]
    micros.sort()
    # The names of bench/ble.py's measures, so that the two line up.
    return {
        "ble_command_round_trip_median": (statistics.median(micros), "us"),
        "ble_command_round_trip_p99": (micros[len(micros) * 99 // 100], "us"),
        "ble_notification_throughput": ((burst - 1) / (t1 - t0), "frames/s"),
        "ble_client_cpu_per_frame": ((c1 - c0) * 1e6 / (burst - 1), "us"),
    }


def reference(round_trips: int, burst: int) -> dict[str, tuple[float, str]] | None:
    try:
        import bleak  # noqa: F401
    except ImportError:
        print("reference: bleak is not installed (pip install bleak); the SDK only")
        return None
    bleak_bench.ROUND_TRIPS = round_trips
    with FakeBluezProcess(*PEER_OPTIONS) as peer:
        return asyncio.run(bleak_bench.reference(peer, burst))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--burst", type=int, default=2000, help="EEG packets notified back to back")
    parser.add_argument("--round-trips", type=int, default=300)
    args = parser.parse_args()
    logging.getLogger("vorna_sdk").setLevel(logging.ERROR)  # the buses going away at the end warn

    with FakeBluezProcess(*PEER_OPTIONS) as peer:
        ours = asyncio.run(measure(peer, args.round_trips, args.burst))
    ref = reference(args.round_trips, args.burst)
    print_comparison(ours, ref, rename=lambda key: "sdk_" + key.removeprefix("ble_"))


if __name__ == "__main__":
    main()
