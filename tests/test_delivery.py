"""Delivery of callbacks: a slow callback holds back only its own headset,
records keep their order per headset, and a caller of receive_data is held
back rather than losing records when its callbacks fall behind."""
import asyncio
import os
import threading

import vorna_sdk as v

from test_callbacks import wait_until


def test_slow_callbacks_hold_back_neither_other_headsets_nor_commands(run):
    """As many headsets' callbacks as the runtime has workers (one per core)
    block until another headset's record has been delivered and a command has
    been answered: were callbacks run on the workers, neither could happen."""
    slow = [f"slow-{i}" for i in range(os.cpu_count() or 2)]
    other_seen, command_done = threading.Event(), threading.Event()
    blocked = []

    def on_event(device_id, timestamp, kind):
        if device_id in slow:
            blocked.append(device_id)
            # Bounded, so that a regression fails the test instead of hanging it.
            assert other_seen.wait(10) and command_done.wait(10)
        else:
            other_seen.set()

    v.set_device_event_callback(on_event)
    v.setup_mock_transport()
    try:
        for device_id in slow:
            v.VornaDevice.receive_data(device_id, v.create_mock_device_event(1, 1))
        wait_until(lambda: len(blocked) == len(slow))
        v.VornaDevice.receive_data("other", v.create_mock_device_event(1, 1))
        async def command():
            return await asyncio.wait_for(v.get_device_info("commanded"), 5)

        info = run(command())
        command_done.set()
        assert info is not None
        assert other_seen.wait(5)
    finally:
        other_seen.set()
        command_done.set()
        v.set_write_callback(lambda *a: None)
        v.set_device_event_callback(lambda *a: None)


def test_replay_at_full_speed_keeps_every_record_in_order():
    """A 10-minute recording (3072 EEG packets at 8 a second, IMU and PPG
    beside them) fed as fast as receive_data takes it, to two headsets at once."""
    seen = {}
    lock = threading.Lock()

    def recorder(kind):
        def record(device_id, data):
            with lock:
                seen.setdefault((device_id, kind), []).append(data.seq_num)
        return record

    v.set_eeg_data_callback(recorder("eeg"))
    v.set_imu_data_callback(recorder("imu"))
    v.set_ppg_data_callback(recorder("ppg"))
    n = 3072
    frames = []
    for seq in range(n):
        frames.append(v.create_mock_eeg_data(seq, 250))
        frames.append(v.create_mock_imu_data(seq, 100))
        if seq % 2 == 0:
            frames.append(v.create_mock_ppg_data(seq // 2, 0x0F))
    devices = ["replay-1", "replay-2"]

    def feed(device_id):
        for f in frames:
            v.VornaDevice.receive_data(device_id, f)

    threads = [threading.Thread(target=feed, args=(d,)) for d in devices]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        expected = {"eeg": list(range(n)), "imu": list(range(n)), "ppg": list(range(n // 2))}
        wait_until(lambda: all(len(seen.get((d, k), [])) >= len(expected[k]) for d in devices for k in expected),
                   timeout=60)
        for d in devices:
            for kind, seqs in expected.items():
                assert seen[(d, kind)] == seqs, (d, kind)
    finally:
        for setter in (v.set_eeg_data_callback, v.set_imu_data_callback, v.set_ppg_data_callback):
            setter(lambda *a: None)


def test_receive_data_waits_for_a_callback_that_fell_behind():
    """Far more records than the queues hold (about 17,400 device events),
    behind a callback that blocks until the feeder is well into them: every
    record arrives, in order. A feeder that was not held back would run on
    past the full queues and lose records."""
    device_id = "held-back"
    total, open_at = 40000, 17000
    gate, done, past = threading.Event(), threading.Event(), threading.Event()
    seen = []

    def on_event(dev, timestamp, kind):
        if dev != device_id:
            return
        if not seen:
            assert gate.wait(60)
        seen.append(timestamp)
        if len(seen) == total:
            done.set()

    frames = [v.create_mock_device_event(ts, 1) for ts in range(total)]

    def feed():
        for ts, f in enumerate(frames):
            if ts == open_at:
                past.set()
            v.VornaDevice.receive_data(device_id, f)

    v.set_device_event_callback(on_event)
    feeder = threading.Thread(target=feed)
    try:
        feeder.start()
        assert past.wait(60)
        gate.set()
        feeder.join()
        done.wait(60)
        assert seen == list(range(total))
    finally:
        gate.set()
        v.set_device_event_callback(lambda *a: None)
