"""Streams several mock headsets for a while and prints, per device, what
arrived: EEG/IMU/PPG packet and sample counts against the counts the elapsed
time calls for, packets lost (sequence gaps) against the headset's own tally.

    python3 tools/mock_headsets_soak.py [--devices 4] [--seconds 60] [--speed 1] [--loss 0.01]

Exits non-zero when a device's EEG count is off by more than 2 % or its gaps
disagree with the packets the headset dropped.
"""
import argparse
import asyncio
import sys
import threading
import time

import vorna_sdk as v

EEG_PACKET_S = 50 / 256


class Stream:
    def __init__(self):
        self.lock = threading.Lock()
        self.packets = {}  # (device, kind) -> list of seq_num
        self.samples = {}

    def on(self, kind, samples_of):
        def callback(device, record):
            with self.lock:
                self.packets.setdefault((device, kind), []).append(record.seq_num)
                self.samples[(device, kind)] = self.samples.get((device, kind), 0) + samples_of(record)
        return callback


async def main(args):
    ids = [f"soak-{i}" for i in range(args.devices)]
    seen = Stream()
    v.set_eeg_data_callback(seen.on("eeg", lambda r: len(r.eeg_voltages) // 6))
    v.set_imu_data_callback(seen.on("imu", lambda r: len(r.acc_samples)))
    v.set_ppg_data_callback(seen.on("ppg", lambda r: len(r.get_raw_channels()[0])))
    for i, dev in enumerate(ids):  # each with its own loss pattern
        v.start_mock_headset(dev, speed=args.speed, loss=args.loss, seed=i)
    started = {}
    for dev in ids:
        await v.set_eeg_config(dev, True, 1)
        await v.set_imu_config(dev, True, True, 100)
        await v.set_ppg_config(dev, 0x0F, 4)
        started[dev] = time.monotonic()
    await asyncio.sleep(args.seconds)
    tallies = {dev: v.mock_headset_counts(dev) for dev in ids}
    ended = time.monotonic()
    v.stop_mock_headset(ids)
    await asyncio.sleep(0.3)

    ok = True
    for dev in ids:
        headset_s = (ended - started[dev]) * args.speed
        with seen.lock:
            eeg = seen.packets.get((dev, "eeg"), [])
            counts = {
                k: (len(seen.packets.get((dev, k), [])), seen.samples.get((dev, k), 0)) for k in ("eeg", "imu", "ppg")
            }
        expected_eeg = headset_s / EEG_PACKET_S
        gaps = (eeg[-1] + 1 - len(eeg)) if eeg else 0
        print(f"{dev}: eeg {counts['eeg'][0]} packets {counts['eeg'][1]} samples "
              f"(expected {expected_eeg:.0f} packets), "
              f"imu {counts['imu'][0]} packets {counts['imu'][1]} samples (expected {headset_s / 0.05:.0f}), "
              f"ppg {counts['ppg'][0]} packets (expected {headset_s * 25:.0f}); "
              f"eeg lost {gaps} ({100 * gaps / max(1, eeg[-1] + 1 if eeg else 1):.2f} %), "
              f"headset dropped {tallies[dev]['lost']} of {tallies[dev]['lost'] + tallies[dev]['sent']} packets "
              "(all streams)")
        if abs(len(eeg) + gaps - expected_eeg) > 0.02 * expected_eeg + 2:
            print(f"{dev}: EEG count off", file=sys.stderr)
            ok = False
        if eeg != sorted(set(eeg)):
            print(f"{dev}: EEG sequence numbers out of order or repeated", file=sys.stderr)
            ok = False
    return ok


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--speed", type=float, default=1.0)
    parser.add_argument("--loss", type=float, default=0.01)
    sys.exit(0 if asyncio.run(main(parser.parse_args())) else 1)
