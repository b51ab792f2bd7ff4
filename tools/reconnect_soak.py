"""Drops the simulated headset's link in the middle of a packet again and
again while it streams, with connect_ble(..., reconnect=True), and checks that
every link's stream comes back whole.

    python3 tools/reconnect_soak.py [--drops 20] [--packets-per-link 6]

Runs a private bus with the fake BlueZ of tests/peers. Prints, per link, the
time from Connected to its first EEG packet, then a summary line; exits
non-zero when a record is duplicated, lost within a link, or corrupted, or a
stream took a second or more to come back. Run it in a process of its own:
the BLE send path is used only while no write callback was ever set.
"""
import argparse
import asyncio
import logging
import pathlib
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

import vorna_sdk as v  # noqa: E402
from bus import FakeBluezProcess  # noqa: E402

ADDRESS = "AA:BB:CC:DD:EE:01"
HEADSET = "hci0/dev_AA_BB_CC_DD_EE_01"


class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def __call__(self, *args):
        with self.lock:
            self.items.append((time.monotonic(), *args))

    def values(self):
        with self.lock:
            return list(self.items)


class Problems(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


async def until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError
        await asyncio.sleep(0.01)


async def soak(args):
    states, eeg = Log(), Log()
    v.set_connection_state_callback(states)
    v.set_eeg_data_callback(eeg)
    found = asyncio.Event()
    loop = asyncio.get_running_loop()
    v.set_device_discovered_callback(lambda r: r.id == HEADSET and loop.call_soon_threadsafe(found.set))
    await v.initialize_central_adapter()
    await v.start_scan_with_uuids([v.VORNA_SERVICE_UUID])
    await asyncio.wait_for(found.wait(), 10)
    await v.stop_scan()
    await v.connect_ble(HEADSET, reconnect=True)
    await v.set_eeg_config(HEADSET, True, 1)
    links = args.drops + 1
    await until(lambda: len(eeg.values()) >= args.packets_per_link * links, timeout=links * 5)
    await v.disconnect_ble(HEADSET)
    return states.values(), eeg.values()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--drops", type=int, default=20)
    parser.add_argument("--packets-per-link", type=int, default=6)
    args = parser.parse_args()
    problems = Problems()
    logging.getLogger("vorna_sdk").addHandler(problems)

    with FakeBluezProcess(f"disconnect_after={args.packets_per_link}"):
        states, eeg = asyncio.run(soak(args))

    connected = [t for t, _, s in states if s == v.ConnectionState.Connected]
    firsts = [t for t, _, r in eeg if r.seq_num == 0]
    delays = [f - c for c, f in zip(connected, firsts)]
    for i, d in enumerate(delays):
        print(f"link {i}: first EEG packet {1000 * d:.0f} ms after Connected")
    seqs = [r.seq_num for _, _, r in eeg]
    expected = list(range(args.packets_per_link)) * (args.drops + 1)
    whole = all(len(r.eeg_voltages) == 6 * 51 for _, _, r in eeg)
    print(f"links: {len(connected)}, drops: {len(connected) - 1}, records: {len(seqs)}, "
          f"worst resume: {1000 * max(delays[1:], default=0):.0f} ms, warnings: {len(problems.messages)}")
    ok = seqs[: len(expected)] == expected and whole and len(connected) >= args.drops + 1 and max(delays) < 1.0
    if not ok:
        print(f"FAILED: sequence numbers {seqs}, whole records {whole}", file=sys.stderr)
    for m in problems.messages[:10]:
        print(f"warning: {m}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
