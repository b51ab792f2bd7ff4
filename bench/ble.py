"""BLE transport over the simulated headset: our client beside bleak.

    python3 bench/ble.py build/<dir>/bench/bench_ble

Runs the native benchmark (bench/ble.cpp) and the same measures with bleak, a
maintained Python BLE library (BlueZ backend on dbus-fast), each against its
own fresh private bus and fake BlueZ (tests/peers). Prints `name: value unit`
lines for both and the ratios (ours / reference, or reference / ours for
times, so above 1 means we are better).
"""

from __future__ import annotations

import asyncio
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "peers"))

from bus import FakeBluezProcess  # noqa: E402
from framing import MODULE_APP, MODULE_MCU, FrameReader, build_frame, vorna_pb2  # noqa: E402

ADDRESS = "AA:BB:CC:DD:EE:01"
PRIMARY = "4de5a20c-0001-ae20-bf63-0242ac130002"
WRITE = "4de5a20c-0002-ae20-bf63-0242ac130002"
NOTIFY = "4de5a20c-0003-ae20-bf63-0242ac130002"
ROUND_TRIPS = 300
PEER_OPTIONS = ("mtu=517",)  # 514-byte notifications, as with the SDK's write unit


def native(binary: str) -> dict[str, tuple[float, str]]:
    with FakeBluezProcess(*PEER_OPTIONS) as peer:
        process = subprocess.Popen([binary], stdout=subprocess.PIPE, text=True)
        results = {}
        for line in process.stdout:
            if line.startswith("ready"):
                peer.command(f"stream {ADDRESS} {line.split()[1]}")
            elif ":" in line:
                name, value = line.split(":", 1)
                number, unit = value.split()
                results[name] = (float(number), unit)
        if process.wait() != 0:
            raise SystemExit("bench_ble failed")
    return results


async def reference(peer: FakeBluezProcess, burst: int = 2000) -> dict[str, tuple[float, str]]:
    from bleak import BleakClient, BleakScanner

    pb = vorna_pb2()
    reader = FrameReader()
    answered: dict[int, asyncio.Event] = {}
    eeg_times: list[tuple[float, float]] = []
    done = asyncio.Event()

    def on_notify(_, data: bytearray) -> None:
        for _src, _dst, payload in reader.feed(bytes(data)):
            resp = pb.VornaResp()
            resp.ParseFromString(payload)
            if resp.sensor_data.HasField("eeg_data"):
                eeg_times.append((time.perf_counter(), time.process_time()))
                if len(eeg_times) == burst:
                    done.set()
            elif resp.msg_id in answered:
                answered[resp.msg_id].set()

    device = await BleakScanner.find_device_by_address(ADDRESS, timeout=10, service_uuids=[PRIMARY])
    async with BleakClient(device) as client:
        await client.start_notify(NOTIFY, on_notify)
        micros = []
        for msg_id in range(1, ROUND_TRIPS + 1):
            answered[msg_id] = asyncio.Event()
            request = pb.VornaReq(msg_id=msg_id, get_device_info=True)
            frame = build_frame(request.SerializeToString(), MODULE_APP, MODULE_MCU)
            start = time.perf_counter()
            await client.write_gatt_char(WRITE, frame, response=False)
            await answered[msg_id].wait()
            micros.append((time.perf_counter() - start) * 1e6)
        await asyncio.get_running_loop().run_in_executor(None, peer.command, f"stream {ADDRESS} {burst}")
        await asyncio.wait_for(done.wait(), 120)
    (t0, c0), (t1, c1) = eeg_times[0], eeg_times[-1]
    micros.sort()
    return {
        "ble_command_round_trip_median": (statistics.median(micros), "us"),
        "ble_command_round_trip_p99": (micros[len(micros) * 99 // 100], "us"),
        "ble_notification_throughput": ((burst - 1) / (t1 - t0), "frames/s"),
        "ble_client_cpu_per_frame": ((c1 - c0) * 1e6 / (burst - 1), "us"),
    }


def run_reference() -> dict[str, tuple[float, str]] | None:
    try:
        import bleak  # noqa: F401
    except ImportError:
        print("reference: bleak is not installed (pip install bleak); ours only")
        return None
    with FakeBluezProcess(*PEER_OPTIONS) as peer:
        return asyncio.run(reference(peer))


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    print_comparison(native(sys.argv[1]), run_reference())


def print_comparison(ours, ref, rename=lambda key: key) -> None:
    """Our figures, and beside each the reference's and the ratio (above 1: ours better)."""
    for key, (value, unit) in ours.items():
        name = rename(key)
        print(f"{name}: {value:.1f} {unit}")
        if ref and key in ref:
            theirs = ref[key][0]
            print(f"{name}_bleak: {theirs:.1f} {unit}")
            better = value / theirs if unit == "frames/s" else theirs / value
            print(f"{name}_ratio: {better:.2f} x")


if __name__ == "__main__":
    main()
