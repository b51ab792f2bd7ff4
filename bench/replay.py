"""Replay of a 10-minute recording at full speed: nothing may be lost.

The recording is what a headset sends in 10 minutes (EEG packets of 200 ms,
IMU packets of 50 ms, one PPG report a second, in the order they would
arrive), cut into BLE-sized chunks of 244 bytes and handed to
VornaDevice.receive_data as fast as the SDK takes them, for one headset and
for several at once, with callbacks that count and check the sequence
numbers. Once with quick callbacks; then three times as long a recording
(more frames than a device's queues hold) with callbacks slower than the
feed, which must then wait for them instead of dropping (the SDK's debug
line about a waiting feeder is counted). Prints `name: value unit` lines; the
run fails if a record is missing, repeated or out of order, or if the SDK
counts or reports a loss.

    python3 bench/replay.py [minutes] [devices]
"""
import logging
import sys
import threading
import time

import vorna_sdk as v

MINUTES = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
DEVICES = int(sys.argv[2]) if len(sys.argv) > 2 else 4
CHUNK = 244


def recording(minutes):
    """The byte stream and the packets per kind of `minutes` of streaming."""
    ms = int(minutes * 60_000)
    events = [(t, 0, s, v.create_mock_eeg_data(s, 250)) for s, t in enumerate(range(0, ms, 200))]
    events += [(t, 1, s, v.create_mock_imu_data(s, 100)) for s, t in enumerate(range(0, ms, 50))]
    events += [(t, 2, s, v.create_mock_ppg_data(s, 0x0F)) for s, t in enumerate(range(0, ms, 1000))]
    events.sort(key=lambda e: (e[0], e[1]))
    counts = {"eeg": ms // 200 + (ms % 200 > 0), "imu": ms // 50 + (ms % 50 > 0), "ppg": ms // 1000 + (ms % 1000 > 0)}
    return b"".join(e[3] for e in events), counts


class Checker:
    """Counts each device's records per kind and checks that their sequence numbers follow on."""

    def __init__(self, expected, work=0):
        self.expected = expected
        self.work = work
        self.next = {}
        self.faults = []
        self.total = sum(expected.values())
        self.seen = 0
        self.done = threading.Event()
        self.devices = 0
        self.lock = threading.Lock()  # devices deliver on threads of their own

    def callback(self, kind):
        def on_record(device_id, record):
            key = (device_id, kind)
            want = self.next.get(key, 0)
            if record.seq_num != want and len(self.faults) < 5:
                self.faults.append(f"{device_id} {kind}: seq {record.seq_num}, expected {want}")
            self.next[key] = record.seq_num + 1
            for _ in range(self.work):  # a callback slower than the feed
                pass
            with self.lock:
                self.seen += 1
                if self.seen == self.total * self.devices:
                    self.done.set()
        return on_record


def replay(stream, expected, devices, work):
    checker = Checker(expected, work)
    checker.devices = devices
    v.set_eeg_data_callback(checker.callback("eeg"))
    v.set_imu_data_callback(checker.callback("imu"))
    v.set_ppg_data_callback(checker.callback("ppg"))
    ids = [f"replay-{time.monotonic_ns()}-{d}" for d in range(devices)]
    chunks = [stream[at:at + CHUNK] for at in range(0, len(stream), CHUNK)]

    def feed(device_id):
        for c in chunks:
            v.VornaDevice.receive_data(device_id, c)

    start = time.perf_counter()
    threads = [threading.Thread(target=feed, args=(i,)) for i in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    finished = checker.done.wait(600)
    seconds = time.perf_counter() - start
    for setter in (v.set_eeg_data_callback, v.set_imu_data_callback, v.set_ppg_data_callback):
        setter(None)
    lost = sum(v.get_eeg_loss_stats(i)["total_lost"] for i in ids)
    missing = checker.total * devices - checker.seen
    return seconds, missing, lost, checker.faults, finished


class LossLines(logging.Handler):
    """The SDK's warnings that a listener fell behind and dropped messages,
    and its debug lines that a feeder waited for room."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []
        self.waits = 0

    def emit(self, record):
        text = record.getMessage()
        if record.levelno >= logging.WARNING and "messages lost" in text:
            self.lines.append(text)
        elif "the feeder waits for room" in text:
            self.waits += 1


def main():
    sdk_log = logging.getLogger("vorna_sdk")
    sdk_log.setLevel(logging.WARNING)
    logging.getLogger("vorna_sdk.model.device").setLevel(logging.DEBUG)
    sdk_log.propagate = False
    losses = LossLines()
    sdk_log.addHandler(losses)
    recordings = {m: recording(m) for m in (MINUTES, 3 * MINUTES)}
    for minutes, (stream, expected) in recordings.items():
        print(f"# recording: {minutes:g} minutes, {sum(expected.values())} frames ({expected}), {len(stream)} bytes, "
              f"{CHUNK}-byte chunks")
    ok = True
    for devices in (1, DEVICES):
        for label, work, minutes in (("quick", 0, MINUTES), ("slow", 2000, 3 * MINUTES)):
            stream, expected = recordings[minutes]
            frames = sum(expected.values())
            seconds, missing, lost, faults, finished = replay(stream, expected, devices, work)
            name = f"replay_{devices}dev_{label}_callbacks"
            print(f"{name}_frames_per_s: {frames * devices / seconds:.0f} frames/s")
            print(f"{name}_speed: {minutes * 60 / seconds:.0f} x real time")
            print(f"{name}_missing: {missing} records")
            print(f"{name}_eeg_lost: {lost} packets")
            print(f"{name}_loss_warnings: {len(losses.lines)} lines")
            print(f"{name}_feeder_waits: {losses.waits} times")
            for f in faults + losses.lines[:3]:
                print(f"# {name}: {f}")
            ok = ok and finished and missing == 0 and lost == 0 and not faults and not losses.lines
            losses.lines.clear()
            losses.waits = 0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
