"""The streaming mock headset: switched on by the ordinary configuration
commands, it sends packets at the headset's rates through the receive path.

Rates are measured against the host clock over many packets; every wait ends
on an event (a packet count reached), never on a fixed sleep.
"""
import asyncio
import threading
import time

import numpy as np
import pytest

import vorna_sdk as v

EEG_PERIOD = 50 / 256  # seconds of headset time per 50-sample EEG packet
PPG_25HZ = 4  # the PPG report rate of 25 reports a second, as set_ppg_config takes it


class Packets:
    """Records (arrival time, device id, record) per stream; SDK threads call it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {"eeg": [], "imu": [], "ppg": [], "event": [], "battery": []}
        v.set_eeg_data_callback(self.on("eeg"))
        v.set_imu_data_callback(self.on("imu"))
        v.set_ppg_data_callback(self.on("ppg"))
        v.set_device_event_callback(lambda device, timestamp, kind: self.add("event", device, (timestamp, kind)))
        v.set_battery_level_callback(self.on("battery"))

    def on(self, kind):
        return lambda device, record: self.add(kind, device, record)

    def add(self, kind, device, record):
        with self.lock:
            self.seen[kind].append((time.monotonic(), device, record))

    def of(self, kind, device=None):
        with self.lock:
            return [(t, r) for t, d, r in self.seen[kind] if device is None or d == device]


async def until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.005)


def assert_paced(arrivals, period):
    """Packets one period apart on the host clock, on average over the run."""
    assert len(arrivals) >= 10
    elapsed = arrivals[-1][0] - arrivals[0][0]
    assert elapsed == pytest.approx((len(arrivals) - 1) * period, rel=0.1)


def assert_timed_at(records, samples, rate, within, settled_s=10.0):
    """Sample times that increase and, once the clock has settled, lie on one
    line (no fit restarted, no step) at `rate`; returns the rate they show."""
    index = np.concatenate([np.arange(samples) + r.seq_num * samples for r in records])
    times = np.concatenate([np.asarray(r.sample_times()) for r in records])
    assert (np.diff(times) > 0).all()
    settled = index >= settled_s * rate
    index, times = index[settled], times[settled] - times[settled][0]
    slope, offset = np.polyfit(index, times, 1)
    assert np.abs(times - (offset + slope * index)).max() < within
    assert 1 / slope == pytest.approx(rate, rel=1e-3)
    return 1 / slope


async def switch_on(device, eeg=True, imu=True, ppg=True):
    if eeg:
        assert await v.set_eeg_config(device, True, 2) is True
    if imu:
        assert await v.set_imu_config(device, True, True, 100) is True
    if ppg:
        assert await v.set_ppg_config(device, 0x0F, PPG_25HZ) is True


@pytest.fixture
def headsets():
    """Starts mock headsets; stops every one it started."""
    started = []

    def start(ids, **options):
        v.start_mock_headset(ids, **options)
        started.extend([ids] if isinstance(ids, str) else ids)

    yield start
    v.stop_mock_headset(started)


@pytest.mark.parametrize("speed, packets", [(1.0, 11), (20.0, 120)])
def test_streams_at_the_headset_rates(run, headsets, speed, packets):
    dev = f"mock-rate-{speed}"
    seen = Packets()

    async def body():
        headsets(dev, speed=speed)
        await switch_on(dev)
        await until(lambda: len(seen.of("eeg", dev)) >= packets)
        v.stop_mock_headset(dev)

    run(body())
    eeg = seen.of("eeg", dev)[:packets]
    records = [r for _, r in eeg]
    assert [r.seq_num for r in records] == list(range(packets))
    assert [r.timestamp_ms for r in records] == [int(s * EEG_PERIOD * 1000) for s in range(packets)]
    assert all(len(r.eeg_voltages) == 6 * 50 and r.sample_rate_hz == 256 and r.filter == 2 for r in records)
    assert_paced(eeg, EEG_PERIOD / speed)
    if speed > 1:  # the host times run at the headset's pace, not the wall clock's
        assert_timed_at(records, 50, 256, within=0.003)
        assert records[-1].host_time - records[0].host_time == pytest.approx((packets - 1) * EEG_PERIOD, rel=0.01)

    # IMU: 5 samples per 50 ms; PPG: one 25 Hz raw sample per report, timestamps 40 ms apart.
    imu, ppg = seen.of("imu", dev), seen.of("ppg", dev)
    assert [r.seq_num for _, r in imu] == list(range(len(imu)))
    assert all(len(r.acc_samples) == 5 and len(r.gyro_samples) == 5 for _, r in imu)
    assert_paced(imu, 0.05 / speed)
    assert [r.timestamp_ms for _, r in ppg] == [40 * s for s in range(len(ppg))]
    assert all([len(c) for c in r.get_raw_channels()] == [1, 1, 1, 1] for _, r in ppg)
    assert_paced(ppg, 0.04 / speed)
    # On start: the power-on event (type 1) at headset time 0 and a full battery.
    assert [r for _, r in seen.of("battery", dev)][:1] == [100]
    assert [r for _, r in seen.of("event", dev)][:1] == [(0, 1)]


def test_sensors_follow_the_configuration_commands(run, headsets):
    dev = "mock-config"
    seen = Packets()

    async def body():
        headsets(dev, speed=20)
        assert await v.get_device_info(dev) == {"serial_number": "SN123456789"}  # answered as by the responder
        await switch_on(dev, imu=False, ppg=False)
        await until(lambda: len(seen.of("eeg", dev)) >= 5)
        assert await v.set_eeg_config(dev, False, None) is True
        stopped_at = len(seen.of("eeg", dev))
        await switch_on(dev, eeg=False, ppg=False)  # IMU on: its packets show time passing
        await until(lambda: len(seen.of("imu", dev)) >= 40)
        assert len(seen.of("eeg", dev)) <= stopped_at + 1  # at most one already under way
        await switch_on(dev, imu=False, ppg=False)
        await until(lambda: len(seen.of("eeg", dev)) >= stopped_at + 3)
        return stopped_at

    stopped_at = run(body())
    # Switched on again, a stream starts over from sequence number 0, after
    # at most the one packet under way at the stop. (The stream goes on until
    # the headset stops: read from the stop, not from the end.)
    after_stop = [r.seq_num for _, r in seen.of("eeg", dev)][stopped_at:]
    restart = after_stop.index(0)
    assert restart <= 1 and after_stop[restart:restart + 3] == [0, 1, 2]
    assert seen.of("ppg", dev) == []


def test_loss_and_drift(run, headsets):
    lossy, fast, steady = "mock-lossy", "mock-fast", "mock-steady"
    seen = Packets()

    async def body():
        headsets(lossy, speed=40, loss=0.2, seed=7)
        headsets(fast, speed=40, drift_ppm=50000)  # a headset clock 5 % fast
        headsets(steady, speed=40)
        for dev in (lossy, fast, steady):
            await switch_on(dev, imu=False, ppg=False)
        await until(lambda: len(seen.of("eeg", steady)) >= 300)
        assert v.stop_mock_headset([lossy, fast, steady]) is True

    run(body())
    seqs = [r.seq_num for _, r in seen.of("eeg", lossy)]
    assert seqs == sorted(set(seqs))
    missing = seqs[-1] + 1 - len(seqs)
    assert missing / (seqs[-1] + 1) == pytest.approx(0.2, abs=0.07)
    # Over the same host time the fast clock sends 5 % more packets.
    ratio = len(seen.of("eeg", fast)) / len(seen.of("eeg", steady))
    assert ratio == pytest.approx(1.05, abs=0.02)


def test_headset_counts_match_the_gaps(run, headsets):
    dev = "mock-counts"
    seen = Packets()

    async def body():
        headsets(dev, speed=40, loss=0.3, seed=3)
        await switch_on(dev, imu=False, ppg=False)
        await until(lambda: len(seen.of("eeg", dev)) >= 50)
        assert await v.set_eeg_config(dev, False, None) is True
        counts = v.mock_headset_counts(dev)
        # Nothing is in flight once the command's answer came back after the stream stopped.
        await until(lambda: len(seen.of("eeg", dev)) == counts["sent"])
        return counts

    counts = run(body())
    seqs = [r.seq_num for _, r in seen.of("eeg", dev)]
    # The headset's own tally of the packets it dropped is exactly the gaps the receiver sees.
    emitted = set(range(counts["sent"] + counts["lost"]))
    assert len(seqs) == len(set(seqs)) and set(seqs) <= emitted
    assert len(emitted - set(seqs)) == counts["lost"] > 0


def test_four_headsets_stream_side_by_side(run, headsets):
    ids = [f"mock-four-{i}" for i in range(4)]
    seen = Packets()

    async def body():
        headsets(ids, speed=10)
        for dev in ids:
            await switch_on(dev)
        await until(lambda: all(len(seen.of("eeg", d)) >= 40 for d in ids))

    run(body())
    for dev in ids:
        seqs = [r.seq_num for _, r in seen.of("eeg", dev)]
        assert seqs == list(range(len(seqs)))
        assert [r.seq_num for _, r in seen.of("imu", dev)] == list(range(len(seen.of("imu", dev))))
        assert_paced(seen.of("eeg", dev), EEG_PERIOD / 10)  # none slowed down by the others


@pytest.mark.long
def test_four_headsets_for_a_minute_in_real_time(run, headsets):
    """The long one: four headsets stream EEG, IMU and PPG for 60 s of real
    time with 5 % loss, and every stream of every one is checked for its
    sample count, its loss and its host times."""
    ids = [f"mock-minute-{i}" for i in range(4)]
    loss = 0.05
    # stream: (samples per packet, sample rate, packets in 60 s)
    streams = {"eeg": (50, 256, 307), "imu": (5, 100, 1200), "ppg": (1, 25, 1500)}
    seen = Packets()

    def done(dev):
        return all(any(r.seq_num >= packets - 1 for _, r in seen.of(kind, dev)[-3:])
                   for kind, (_, _, packets) in streams.items())

    async def body():
        headsets(ids, loss=loss, seed=11)
        for dev in ids:
            await switch_on(dev)
        await until(lambda: all(done(dev) for dev in ids), timeout=90)
        # With EEG off, the statistics settle once they have counted every record delivered.
        for dev in ids:
            assert await v.set_eeg_config(dev, False, None) is True
        await until(lambda: all(v.get_eeg_loss_stats(d)["total_received"] == len(seen.of("eeg", d)) for d in ids))
        return {dev: v.get_eeg_loss_stats(dev) for dev in ids}

    eeg_loss = run(body(), timeout=120)
    rates = {kind: [] for kind in streams}
    for dev in ids:
        for kind, (n, rate, packets) in streams.items():
            where = f"{dev} {kind}"
            arrivals = [r for _, r in seen.of(kind, dev) if r.seq_num < packets]
            seqs = [r.seq_num for r in arrivals]
            # Count and loss: the gaps in the sequence are the packets lost, near the configured share.
            assert seqs == sorted(set(seqs)), where
            lost = packets - len(arrivals)
            assert lost / packets == pytest.approx(loss, abs=4 * (loss * (1 - loss) / packets) ** 0.5), where
            if kind == "eeg":
                every = [r.seq_num for _, r in seen.of(kind, dev)]
                assert eeg_loss[dev]["total_lost"] == every[-1] + 1 - len(every), where
            times = [np.asarray(r.sample_times()) for r in arrivals]
            assert all(len(t) == n for t in times), where
            rates[kind].append(assert_timed_at(arrivals, n, rate, within=0.003))
            # The last sample of a packet was taken as it was sent: a few ms before it arrived, never after.
            # A first packet sent late (a loaded host) starts the fit late; the times then close in on it
            # by at most a tenth of a packet each, so the early packets may sit up to the restart
            # tolerance (50 ms) after their arrival, and none may once 20 packets have passed.
            behind = np.array([r.host_time - t[-1] for r, t in zip(arrivals, times)])
            assert behind.min() > -0.05 and behind[20:].min() > -0.001, (where, behind[:20].min(), behind[20:].min())
            assert np.median(behind) < 0.005, (where, np.median(behind))
    # One host clock: the headsets, none of them drifting, are timed at the same rates.
    for kind, measured in rates.items():
        assert max(measured) / min(measured) - 1 < 50e-6, (kind, measured)


@pytest.mark.parametrize("call, error, text", [
    (lambda: v.start_mock_headset("d", speed=0), ValueError, "speed must be above 0"),
    (lambda: v.start_mock_headset("d", speed=float("nan")), ValueError, "speed must be above 0"),
    (lambda: v.start_mock_headset("d", loss=1.0), ValueError, "loss must be in"),
    (lambda: v.start_mock_headset("d", drift_ppm=1e6), ValueError, "drift_ppm must be within"),
    (lambda: v.start_mock_headset("d", 2.0), TypeError, "1 positional argument"),
    (lambda: v.start_mock_headset(5), TypeError, "device_id"),
    (lambda: v.start_mock_headset(["a", 5]), TypeError, "device_id"),
    (lambda: v.start_mock_headset("d", seed=-1), OverflowError, "seed"),
], ids=["zero speed", "nan speed", "certain loss", "huge drift", "positional option", "not an id",
        "not a list of ids", "negative seed"])
def test_bad_arguments_raise(call, error, text):
    with pytest.raises(error, match=text):
        call()
    assert v.mock_headset_counts("d") is None  # nothing was started


def test_stop_reports_whether_a_headset_ran(headsets):
    headsets("mock-stop")
    assert v.stop_mock_headset("mock-stop") is True
    assert v.stop_mock_headset("mock-stop") is False
