"""Callback slots: failures are logged and swallowed, replacement, and
setters that run against (or inside) running callbacks."""
import asyncio
import sys
import threading
import time

import pytest

import vorna_sdk as v


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def test_raising_and_uncallable_callbacks_are_logged(logs):
    seen = []

    def bad(device_id, data):
        seen.append(data.seq_num)
        raise ValueError("x")

    v.set_eeg_data_callback(bad)
    v.VornaDevice.receive_data("dev-cb-err", v.create_mock_eeg_data(1, 250))
    v.VornaDevice.receive_data("dev-cb-err", v.create_mock_eeg_data(2, 250))
    wait_until(lambda: len(seen) == 2)
    wait_until(lambda: len([m for m in logs.messages(40) if m.startswith("Error calling eeg_data_callback")]) == 2)
    assert "Error calling eeg_data_callback: ValueError: x" in logs.messages(40)

    v.set_device_event_callback(lambda device_id, event_type: None)  # two parameters: three are passed
    v.VornaDevice.receive_data("dev-cb-err", v.create_mock_device_event(1, 1))
    wait_until(lambda: any(m.startswith("Error calling device_event_callback: TypeError:") for m in logs.messages(40)))
    v.set_eeg_data_callback(lambda *a: None)
    v.set_device_event_callback(lambda *a: None)


def test_replacing_a_callback_releases_the_old_one():
    first_calls, second_calls = [], []

    def first(device_id, data):
        first_calls.append(data)

    v.set_eeg_data_callback(first)
    before = sys.getrefcount(first)
    v.set_eeg_data_callback(lambda d, data: second_calls.append(data))
    assert sys.getrefcount(first) == before - 1
    v.VornaDevice.receive_data("dev-cb-replace", v.create_mock_eeg_data(1, 250))
    wait_until(lambda: second_calls)
    assert first_calls == []
    v.set_eeg_data_callback(lambda *a: None)


def test_setters_never_deadlock_against_running_callbacks():
    """Callbacks replace their own slot and others while another thread keeps
    setting them and frames keep arriving."""
    stop = threading.Event()
    count = [0]

    def self_replacing(device_id, data):
        count[0] += 1
        v.set_eeg_data_callback(self_replacing)
        v.set_device_event_callback(lambda *a: None)

    def setter_thread():
        while not stop.is_set():
            v.set_eeg_data_callback(self_replacing)
            v.set_imu_data_callback(lambda *a: None)

    v.set_eeg_data_callback(self_replacing)
    t = threading.Thread(target=setter_thread)
    t.start()
    try:
        for seq in range(200):
            v.VornaDevice.receive_data("dev-cb-race", v.create_mock_eeg_data(seq, 250))
        wait_until(lambda: count[0] >= 200, timeout=20)
    finally:
        stop.set()
        t.join(10)
    assert not t.is_alive()
    v.set_eeg_data_callback(lambda *a: None)


def test_write_callback_gets_whole_frames(run):
    frames = []

    async def main():
        v.set_write_callback(lambda device_id, data: frames.append((device_id, data)))
        assert await v.set_game_mode("dev-cb-write", True) is False  # nobody answers
    run(main())
    (device_id, data), = frames
    assert device_id == "dev-cb-write" and isinstance(data, bytes) and data[:4] == b"ZVKQ"


SETTERS = [v.set_adapter_state_callback, v.set_device_discovered_callback, v.set_connection_state_callback,
           v.set_battery_level_callback, v.set_eeg_data_callback, v.set_imu_data_callback, v.set_ppg_data_callback,
           v.set_device_event_callback, v.set_write_callback, v.set_attention_callback, v.set_meditation_callback,
           v.set_emotion_callback, v.set_stress_callback]


@pytest.mark.parametrize("setter", SETTERS, ids=lambda s: s.__name__)
@pytest.mark.parametrize("value,type_name", [(1.5, "float"), (b"f", "bytes"), (42, "int"), ("print", "str")])
def test_setters_refuse_what_cannot_be_called(setter, value, type_name):
    with pytest.raises(TypeError) as info:
        setter(value)
    assert str(info.value) == f"argument 'callback': '{type_name}' object is not callable"


def test_none_clears_a_slot(logs):
    """A cleared slot is skipped silently; events keep their order per device, so
    the device event sent after the EEG frame marks that the frame was handled."""
    eeg, events = [], []
    v.set_eeg_data_callback(lambda device_id, data: eeg.append(data.seq_num))
    v.set_device_event_callback(lambda device_id, timestamp, event_type: events.append(timestamp))
    v.set_eeg_data_callback(None)
    v.VornaDevice.receive_data("dev-cb-none", v.create_mock_eeg_data(1, 250))
    v.VornaDevice.receive_data("dev-cb-none", v.create_mock_device_event(7, 1))
    wait_until(lambda: events == [7])
    assert eeg == []
    assert not [m for m in logs.messages(40) if m.startswith("Error calling")]
    v.set_device_event_callback(None)


def test_write_callback_none_falls_back_to_ble(run, logs):
    frames = []

    async def main():
        v.set_write_callback(lambda device_id, data: frames.append(data))
        v.set_write_callback(None)
        started = time.monotonic()
        assert await v.set_game_mode("dev-cb-write-none", True) is False  # no headset behind BLE
        return time.monotonic() - started
    assert run(main()) < 1.0
    assert frames == []
    assert not [m for m in logs.messages(40) if m.startswith("Error calling write_callback")]
    assert any(m.startswith("Failed to send command: ") for m in logs.messages(40))


def test_raising_write_callback_fails_the_command_at_once(run, logs):
    def broken(device_id, data):
        raise OSError("link down")

    async def main():
        v.set_write_callback(broken)
        started = time.monotonic()
        results = await asyncio.gather(v.set_game_mode("dev-cb-write-err", True), v.get_device_info("dev-cb-write-err"))
        return results, time.monotonic() - started
    try:
        results, elapsed = run(main())
    finally:
        v.set_write_callback(None)
    assert results == [False, None] and elapsed < 1.0
    assert logs.messages(40).count("Failed to send command: OSError: link down") == 2
    assert logs.messages(40).count("Error calling write_callback: OSError: link down") == 2
    assert not [m for m in logs.messages(30) if m.startswith("⏰ send_and_wait timeout: device_id=dev-cb-write-err")]
