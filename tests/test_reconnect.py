"""Reconnection over BLE against the simulated headset, whose link drops in
the middle of a packet. Each scenario runs in a fresh interpreter, since the
BLE send path only runs while no write callback was ever set.
"""
import asyncio
import logging
import os
import subprocess
import sys
import time

import numpy as np

import vorna_sdk as v
from test_ble import (ADDRESS, HEADSET, TESTS, Calls, Connected, Connecting, Disconnected, Disconnecting,
                      call, capture_logs, discover, stats, until)
from bus import FakeBluezProcess

PACKET_S = 0.2  # the simulated headset sends an EEG packet of 51 samples every 0.2 s


def in_fresh_process(scenario):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", f"import test_reconnect; test_reconnect.{scenario.__name__}()"],
                            env=env, capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stdout + result.stderr


class Timed(Calls):
    """Calls with the host time of each."""

    def __call__(self, *args):
        super().__call__(time.monotonic(), *args)


def test_streams_resume_after_links_dropped_mid_packet():
    in_fresh_process(scenario_streams_resume_after_links_dropped_mid_packet)


def scenario_streams_resume_after_links_dropped_mid_packet():
    logs = capture_logs()
    states, eeg = Timed(), Timed()
    drops = 3
    per_link = 6  # the headset drops the link in the middle of its 7th packet

    async def body(peer):
        v.set_connection_state_callback(states)
        v.set_eeg_data_callback(eeg)
        await discover(HEADSET)
        await v.connect_ble(HEADSET, reconnect=True)
        assert await v.set_eeg_config(HEADSET, True, 3) is True
        await until(lambda: len(eeg) == per_link * (drops + 1), timeout=30)
        await v.disconnect_ble(HEADSET)
        await until(lambda: states.values()[-1][1:] == (HEADSET, Disconnected))
        return stats(peer)

    with FakeBluezProcess(f"disconnect_after={per_link}") as peer:
        call(v.initialize_central_adapter)
        peer_stats = asyncio.run(body(peer))

    seen = [s for _, _, s in states.values()]
    assert seen == [Connecting, Connected] + [Disconnected, Connecting, Connected] * drops + [
        Disconnecting, Disconnected], seen
    # Every link delivers its packets once, whole, in order: no duplicate, no cut frame joined to the next link's.
    assert [r.seq_num for _, _, r in eeg.values()] == list(range(per_link)) * (drops + 1)
    assert all(len(r.eeg_voltages) == 6 * 51 for _, _, r in eeg.values())
    assert not [r.getMessage() for r in logs.records if r.levelno >= logging.WARNING and "CRC" in r.getMessage()]
    # The application's configuration went back to the headset on every reconnection
    # (the simulated headset starts afresh on each link: the last one heard only that),
    assert peer_stats["requests"] == ["sensor_config"]
    assert sum(m == f"Restored EEG configuration of {HEADSET}" for m in logs.messages(logging.INFO)) == drops
    # and the stream came back within a second of each link.
    connected_at = [t for t, _, s in states.values() if s == Connected]
    first_packet_at = [t for t, _, r in eeg.values() if r.seq_num == 0]
    delays = [p - c for c, p in zip(connected_at[1:], first_packet_at[1:])]
    assert len(delays) == drops and all(d < 1.0 for d in delays), delays

    # Each gap counts in the loss statistics as the packets its host time would
    # have held, so received and lost together span the whole run.
    records = [r for _, _, r in eeg.values()]
    loss = v.get_eeg_loss_stats(HEADSET)
    spanned = (records[-1].host_time - records[0].host_time) / PACKET_S + 1
    assert loss["total_received"] == len(records)
    assert abs(loss["total_received"] + loss["total_lost"] - spanned) <= 2, (loss, spanned)
    # Sample times only increase, and each gap shows as one step as long as
    # the link was away: from the last sample before it (timed at most a
    # packet before its arrival, more when that packet came late) to the
    # first after it (timed from its arrival).
    steps = np.diff(np.concatenate([np.asarray(r.sample_times()) for r in records]))
    assert (steps > 0).all()
    arrivals_apart = [b.host_time - a.host_time for a, b in zip(records, records[1:]) if b.seq_num == 0]
    gaps = steps[steps > 0.1]
    assert len(gaps) == drops
    for gap, apart in zip(gaps, arrivals_apart):
        assert apart - PACKET_S - 0.01 < gap < apart + 0.03, (gap, apart)


def test_reconnection_backs_off_until_disconnect():
    in_fresh_process(scenario_reconnection_backs_off_until_disconnect)


def scenario_reconnection_backs_off_until_disconnect():
    logs = capture_logs()
    states = Calls()

    def attempts():
        return [r.created for r in logs.records if r.getMessage().startswith(f"Reconnecting to {HEADSET} (attempt")]

    def failures():
        return sum(m.startswith("Failed to connect to peripheral: ") for m in logs.messages(logging.ERROR))

    async def body(peer):
        v.set_connection_state_callback(states)
        await discover(HEADSET)
        await v.connect_ble(HEADSET, reconnect=True)
        peer.command("set disconnect_during_discovery 1")  # every attempt fails
        peer.command(f"disconnect {ADDRESS}")
        await until(lambda: failures() == 2)
        peer.command("set disconnect_during_discovery 0")
        await until(lambda: len(attempts()) == 3 and states.values()[-1] == (HEADSET, Connected))
        peer.command(f"disconnect {ADDRESS}")
        await until(lambda: len(attempts()) == 4 and states.values()[-1] == (HEADSET, Connected))
        # A disconnect asked for ends reconnection, also while it waits.
        peer.command("set disconnect_during_discovery 1")
        peer.command(f"disconnect {ADDRESS}")
        await until(lambda: failures() == 3)
        await v.disconnect_ble(HEADSET)
        # The waiting loop wakes, sees the wish withdrawn and ends without a sixth attempt.
        await until(lambda: f"Reconnection to {HEADSET} ended" in logs.messages(logging.DEBUG))
        return attempts()

    with FakeBluezProcess() as peer:
        call(v.initialize_central_adapter)
        times = asyncio.run(body(peer))
    assert len(times) == 5
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Waits of 0.5 s, 1 s and 2 s; after the success, 0.5 s again (not measured: the drop time is the peer's).
    assert 0.95 < gaps[0] < 1.4 and 1.95 < gaps[1] < 2.5, gaps
    assert "Link to " + HEADSET + " lost; reconnecting" in logs.messages(logging.INFO)
