"""BLE through the public surface, against the simulated headset: a private
dbus-daemon with the fake BlueZ of tests/peers on it, reached through the SDK's
own libdbus client.

Each test starts its own bus (about half a second), so misbehaviour switches
and discovered devices never leak between tests. Scenarios that need callback
slots nobody has touched (the BLE send path only runs while no write callback
was ever set; the adapter-state slot cannot be emptied) run in a fresh
interpreter.
"""
import asyncio
import json
import logging
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import vorna_sdk as v

TESTS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS / "peers"))

from bus import FakeBluezProcess  # noqa: E402

PRIMARY = v.VORNA_SERVICE_UUID
ADDRESS = "AA:BB:CC:DD:EE:01"
HEADSET = "hci0/dev_AA_BB_CC_DD_EE_01"  # "Vorna H1", RSSI -48, primary service
NAMELESS = "hci0/dev_AA_BB_CC_DD_EE_02"  # primary service, no name, no RSSI
OTHER = "hci0/dev_11_22_33_44_55_66"  # a heart-rate tag
UNKNOWN = "hci0/dev_00_00_00_00_00_00"

Connecting, Connected = v.ConnectionState.Connecting, v.ConnectionState.Connected
Disconnecting, Disconnected = v.ConnectionState.Disconnecting, v.ConnectionState.Disconnected


# --- helpers -------------------------------------------------------------------------------


class Calls:
    """A callback that records its arguments; SDK threads call it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._calls = []

    def __call__(self, *args):
        with self._lock:
            self._calls.append(args)

    def __len__(self):
        return len(self.values())

    def values(self):
        with self._lock:
            return list(self._calls)


async def until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.01)


def call(function, *args):
    """Awaits an SDK function on a loop of its own (its awaitable needs a running loop)."""
    async def go():
        return await function(*args)
    return asyncio.run(go())


def stats(peer):
    return json.loads(peer.command(f"stats {ADDRESS}"))


def has(logs, text, level=None, logger=None):
    return any(m.startswith(text) for m in logs.messages(level, logger))


async def discover(*ids, uuids=(PRIMARY,)):
    """Scans until every id was reported; returns the ScanResults by id."""
    found = {}
    v.set_device_discovered_callback(lambda result: found.setdefault(result.id, result))
    await v.start_scan_with_uuids(list(uuids))
    await until(lambda: all(i in found for i in ids))
    await v.stop_scan()
    return found


async def connect_headset(states):
    v.set_connection_state_callback(states)
    await discover(HEADSET)
    await v.connect_ble(HEADSET)
    assert states.values()[-1] == (HEADSET, Connected)


@pytest.fixture(scope="module", autouse=True)
def sdk_debug_logging():
    # The logging bridge caches each logger's levels at first use: make that first use see DEBUG.
    logger = logging.getLogger("vorna_sdk")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    yield
    logger.setLevel(old)


@pytest.fixture
def bluez():
    """start(*options) runs a private bus with the fake BlueZ (options of
    fake_bluez.Options) and initialises the SDK's adapter on it."""
    peers = []

    def start(*options, initialize=True):
        peer = FakeBluezProcess(*options).__enter__()
        peers.append(peer)
        if initialize:
            call(v.initialize_central_adapter)
        return peer

    yield start
    if v.is_scanning():
        call(v.stop_scan)
    for peer in reversed(peers):
        peer.__exit__()


# --- arguments and the adapter ----------------------------------------------------------------


@pytest.mark.parametrize("make_call, argument", [
    (lambda: v.start_scan_with_uuids(PRIMARY), "service_uuids"),  # a bare str is no list of str
    (lambda: v.ble_write_value(HEADSET, "abc", True), "data"),
    (lambda: v.ble_write_value(HEADSET, b"", 1), "with_response"),
    (lambda: v.connect_ble(None), "device_id"),
])
def test_argument_errors_are_raised_at_call_time(make_call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        make_call()  # no event loop needed: nothing was started


def test_initialisation_failures_raise_runtime_error(bluez):
    bluez("adapters=0", initialize=False)
    with pytest.raises(RuntimeError, match=r"^No Bluetooth adapters found\.$"):
        call(v.initialize_central_adapter)

    with FakeBluezProcess(bluez=False):
        with pytest.raises(RuntimeError, match="^BlueZ is not available on the system bus"):
            call(v.initialize_central_adapter)

    saved = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/vorna-test/socket"
    try:
        with pytest.raises(RuntimeError, match="^Failed to connect to the system bus"):
            call(v.initialize_central_adapter)
    finally:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = saved


# --- scanning ---------------------------------------------------------------------------------


@pytest.mark.parametrize("uuids, logged, other_seen", [
    ([PRIMARY.upper()], f'["{PRIMARY}"]', False),
    ([], "[]", True),
    (["not-a-uuid"], "[]", True),  # dropped: an unfiltered scan
], ids=["upper-case filter", "no filter", "unparsable"])
def test_scan_reports_scan_results(bluez, run, logs, uuids, logged, other_seen):
    bluez()

    async def body():
        found = {}
        v.set_device_discovered_callback(lambda result: found.setdefault(result.id, result))
        await v.start_scan_with_uuids(uuids)
        assert v.is_scanning()
        await until(lambda: {HEADSET, NAMELESS} <= found.keys() and (OTHER in found or not other_seen))
        await asyncio.sleep(0.1)  # the fake announces everything at once
        await v.stop_scan()
        assert not v.is_scanning()
        return found

    found = run(body())
    assert (OTHER in found) == other_seen
    headset, nameless = found[HEADSET], found[NAMELESS]
    assert (headset.name, headset.service_uuids) == ("Vorna H1", [PRIMARY])
    assert -50 <= headset.rssi <= -48
    assert (nameless.name, nameless.rssi, nameless.service_uuids) == ("N/A", 0, [PRIMARY])
    assert f"start_scan_with_uuids: {logged}" in logs.messages(logging.INFO, "vorna_sdk.ble.lib")


def test_second_scan_is_refused_until_the_first_is_stopped(bluez, run):
    bluez()

    async def body():
        await v.start_scan_with_uuids([])
        with pytest.raises(RuntimeError, match=r"^Scan already running\.$"):
            await v.start_scan_with_uuids([PRIMARY])
        assert v.is_scanning()
        await v.stop_scan()
        await v.start_scan_with_uuids([PRIMARY])
        await v.stop_scan()
        assert await v.stop_scan() is None  # not scanning: nothing to stop
        assert not v.is_scanning()

    run(body())


def test_stop_scan_forgets_the_discovered_callback(bluez, run, logs):
    bluez()
    seen = Calls()

    async def body():
        v.set_device_discovered_callback(seen)
        await v.stop_scan()  # not scanning, and still forgets it
        await v.start_scan_with_uuids([])
        # The headset is found (its advertisement is logged right after its discovery) ...
        await until(lambda: has(logs, f"ManufacturerDataAdvertisement: {HEADSET}, {{65535: [1, 2]}}"))
        await v.stop_scan()

    run(body())
    assert seen.values() == []  # ... but nobody is told


def test_every_scan_reports_a_headset_bluez_knows_already(bluez, run):
    bluez()

    async def body():
        # The second time BlueZ only moves the known headset's RSSI: no new object.
        for _ in range(3):
            await discover(HEADSET)

    run(body())


def test_scan_with_bluez_gone_raises_and_a_later_scan_works(bluez, run, logs):
    peer = bluez()

    async def body():
        peer.command("stop")
        gone = r"^Adapter1\.SetDiscoveryFilter: org\.freedesktop\.DBus\.Error\.ServiceUnknown"
        with pytest.raises(RuntimeError, match=gone):
            await v.start_scan_with_uuids([PRIMARY])
        assert not v.is_scanning()

        peer.command("start")
        await until(lambda: any(m.startswith("BlueZ is on the system bus as ")
                                for m in logs.messages(logging.INFO, "vorna_sdk.ble.lib")))
        await discover(HEADSET)

        peer.command("power hci0 off")
        with pytest.raises(RuntimeError, match=r"org\.bluez\.Error\.NotReady"):
            await v.start_scan_with_uuids([])
        assert not v.is_scanning()

    run(body())


# --- connections ------------------------------------------------------------------------------


@pytest.mark.parametrize("options", [(), ("split=1",)], ids=["whole", "split at odd boundaries"])
def test_connect_forwards_notifications_to_the_callbacks(bluez, run, logs, options):
    peer = bluez(*options)
    states, eeg, battery = Calls(), Calls(), Calls()
    v.set_eeg_data_callback(eeg)
    v.set_battery_level_callback(battery)

    async def body():
        await connect_headset(states)
        assert states.values() == [(HEADSET, Connecting), (HEADSET, Connected)]
        assert states.values()[1][1] is Connected
        assert v.get_device_name(HEADSET) == "Vorna H1"

        peer.command(f"stream {ADDRESS} 5")
        await until(lambda: len(eeg) == 5)
        # Connecting again while connected must not feed the parser every chunk twice.
        await v.connect_ble(HEADSET)
        assert states.values()[-2:] == [(HEADSET, Connecting), (HEADSET, Connected)]
        peer.command(f"stream {ADDRESS} 3")
        await until(lambda: len(eeg) == 8)

        assert battery.values() == []  # the read at connect is only logged
        for level in ("75", "empty", "74"):
            peer.command(f"battery {ADDRESS} {level}")
        await until(lambda: len(battery) == 2)

    run(body())
    assert [d.seq_num for _, d in eeg.values()] == [0, 1, 2, 3, 4, 0, 1, 2]
    assert {i for i, _ in eeg.values()} == {HEADSET}
    assert len(eeg.values()[0][1].eeg_voltages) == 6 * 51
    assert battery.values() == [(HEADSET, 75), (HEADSET, 74)]
    lib = logs.messages(logger="vorna_sdk.ble.lib")
    assert "Read battery level: 87" in lib
    assert any(m.startswith("BLE Device info: ") and '"SN123456789"' in m for m in lib)
    assert f"Successfully connected to peripheral: {HEADSET}" in lib
    assert f"run_connection_state_callback: {HEADSET}, Connected" in logs.messages(logger="vorna_sdk.ble.core")


@pytest.mark.parametrize("options, device, error", [
    (("no_notify_char=1",), HEADSET, "Notify characteristic not found"),
    (("disconnect_during_discovery=1",), HEADSET, "disconnected while resolving services"),
    ((), UNKNOWN, f"Peripheral not found: {UNKNOWN}"),
], ids=["no notify characteristic", "link lost during discovery", "unknown device"])
def test_failed_connection_reports_disconnected(bluez, run, logs, options, device, error):
    peer = bluez(*options)
    states = Calls()

    async def body():
        v.set_connection_state_callback(states)
        await discover(HEADSET)
        await v.connect_ble(device)

    run(body())
    assert states.values()[:2] == [(device, Connecting), (device, Disconnected)]
    assert (device, Connected) not in states.values()
    failures = [m for m in logs.messages(logging.ERROR) if m.startswith("Failed to connect to peripheral: ")]
    assert len(failures) == 1 and error in failures[0], failures
    assert stats(peer)["connected"] is False  # a link that came up is taken down again


def test_disconnect_reports_disconnecting_then_the_adapters_event(bluez, run, logs):
    peer = bluez()
    states = Calls()

    async def body():
        await connect_headset(states)
        await v.disconnect_ble(HEADSET)
        await until(lambda: states.values()[-1] == (HEADSET, Disconnected))
        assert states.values()[2:] == [(HEADSET, Disconnecting), (HEADSET, Disconnected)]

        # A link dropped by the headset: only the adapter's event.
        await v.connect_ble(HEADSET)
        peer.command(f"disconnect {ADDRESS}")
        await until(lambda: states.values()[-1] == (HEADSET, Disconnected))
        assert states.values()[4:] == [(HEADSET, Connecting), (HEADSET, Connected), (HEADSET, Disconnected)]

    run(body())
    lib = logs.messages(logger="vorna_sdk.ble.lib")
    assert f"Successfully disconnected from peripheral: {HEADSET}" in lib
    assert lib.count(f"DeviceDisconnected: {HEADSET}") == 2


# --- writes -----------------------------------------------------------------------------------


def test_writes_go_out_in_chunks_of_at_most_514_bytes(bluez, run, logs):
    peer = bluez()

    async def body():
        await connect_headset(Calls())
        await v.ble_write_value(HEADSET, bytes(1200), False)
        await v.ble_write_value(HEADSET, bytes(514), True)
        await v.ble_write_value(HEADSET, b"", False)
        await v.ble_write_value(HEADSET, [1, 0xAB], False)

    run(body())
    expected = [["command", 514], ["command", 514], ["command", 172], ["request", 514], ["command", 2]]
    assert stats(peer)["writes"] == expected
    lib = logs.messages(logging.DEBUG, "vorna_sdk.ble.lib")
    assert f"write_value, peripheral_id: {HEADSET}, data: [01, ab]" in lib
    assert f"write_value, peripheral_id: {HEADSET}, data: [{', '.join(['00'] * 64)}] ... (+1136 bytes)" in lib
    assert lib.count("write_value done.") == 4


@pytest.mark.parametrize("flags, request_ok", [("write", True), ("write-without-response", False)])
def test_with_response_selects_the_characteristic_with_that_write_type(bluez, run, logs, flags, request_ok):
    peer = bluez(f"write_flags={flags}")

    async def body():
        await connect_headset(Calls())
        await v.ble_write_value(HEADSET, b"\x01", True)
        await v.ble_write_value(HEADSET, b"\x02\x03", False)

    run(body())
    assert stats(peer)["writes"] == ([["request", 1]] if request_ok else [["command", 2]])
    assert logs.messages(logging.ERROR) == [
        f"Write value process failed: Write characteristic not found for peripheral: {HEADSET}"]


@pytest.mark.parametrize("option", ["fail_writes=1", "disconnect_on_write=1"])
def test_write_failures_are_logged(bluez, run, logs, option):
    bluez(option)
    states = Calls()

    async def body():
        await connect_headset(states)
        assert await v.ble_write_value(HEADSET, bytes(1200), False) is None
        if option == "disconnect_on_write=1":
            await until(lambda: states.values()[-1] == (HEADSET, Disconnected))

    run(body())
    failures = [m for m in logs.messages(logging.ERROR) if m.startswith("Write value process failed: ")]
    assert len(failures) == 1 and "org.bluez.Error.Failed" in failures[0], failures


# --- BlueZ or the bus going away ------------------------------------------------------------


@pytest.mark.parametrize("event", ["restart", "kill-bus"], ids=["BlueZ restarts", "the bus goes away"])
def test_losing_bluez_reports_the_link_as_lost(bluez, run, logs, event):
    peer = bluez()
    states = Calls()

    async def body():
        await connect_headset(states)
        peer.command(event)
        await until(lambda: states.values()[-1] == (HEADSET, Disconnected))
        if event == "restart":  # BlueZ is back with nothing known: scan and connect anew
            await discover(HEADSET)
            await v.connect_ble(HEADSET)
            assert states.values()[-1] == (HEADSET, Connected)
            return
        await until(lambda: "central.events stopped." in logs.messages(logging.INFO, "vorna_sdk.ble.lib"))
        started = time.monotonic()
        await v.connect_ble(HEADSET)
        await v.ble_write_value(HEADSET, b"\x01", False)
        assert time.monotonic() - started < 1  # failures, not waits
        assert states.values()[-2:] == [(HEADSET, Connecting), (HEADSET, Disconnected)]
        with pytest.raises(RuntimeError):
            await v.initialize_central_adapter()

    run(body())


# --- hostile input ---------------------------------------------------------------------------

INVALID_IDS = ["", "hci0/", "hci0//dev_AA", "hci0/dev AA", "hci0/dev_AA\x00x", "../hci0", "hci0/dev-ä",
               "/org/bluez/hci0", "hci0/dev_AA/"]


def test_invalid_device_ids_are_refused_as_failed_look_ups(bluez, run, logs):
    bluez()
    states = Calls()
    v.set_connection_state_callback(states)

    async def body():
        for device_id in INVALID_IDS:
            await v.connect_ble(device_id)
            await v.disconnect_ble(device_id)
            await v.ble_write_value(device_id, b"\x01", False)

    run(body())
    errors = logs.messages(logging.ERROR)
    for prefix in ("Failed to connect to peripheral: Peripheral not found",
                   "Failed to disconnect from peripheral: Peripheral not found",
                   "Write value process failed: Peripheral not found"):
        assert sum(m.startswith(prefix) for m in errors) == len(INVALID_IDS), prefix
    assert states.values() == [(i, s) for i in INVALID_IDS for s in (Connecting, Disconnected, Disconnecting)]


# --- in a fresh interpreter -------------------------------------------------------------------


def in_fresh_process(scenario):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", f"import test_ble; test_ble.{scenario.__name__}()"],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def capture_logs():
    from conftest import Records

    handler = Records()
    logger = logging.getLogger("vorna_sdk")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    return handler


def test_without_adapter_and_adapter_state_events():
    in_fresh_process(scenario_without_adapter_and_adapter_state_events)


def scenario_without_adapter_and_adapter_state_events():
    logs = capture_logs()
    states = Calls()
    v.set_connection_state_callback(states)

    async def before_initialisation():
        with pytest.raises(RuntimeError, match=r"^No central adapter available\.$"):
            await v.start_scan_with_uuids([PRIMARY])
        assert not v.is_scanning()
        await v.connect_ble(HEADSET)
        await v.disconnect_ble(HEADSET)
        await v.ble_write_value(HEADSET, b"\x01", True)
        await v.stop_scan()
        assert await v.get_device_info(HEADSET) is None  # the send path finds no adapter either

    asyncio.run(before_initialisation())
    assert states.values() == []
    errors = logs.messages(logging.ERROR)
    assert errors.count("No central adapter available.") == 5
    assert "Failed to send command: No central adapter available." in errors

    with FakeBluezProcess() as peer:
        call(v.initialize_central_adapter)
        # Said at error level once; at every later change at debug level.
        for state in ("off", "on", "off"):
            peer.command(f"power hci0 {state}")
        not_set = "Adapter state callback is not set"
        asyncio.run(until(lambda: logs.messages(logging.DEBUG, "vorna_sdk.ble.core").count(not_set) == 2))
        assert logs.messages(logging.INFO, "vorna_sdk.ble.lib")[-1] == "Central StateUpdate: PoweredOff"
        assert "run_adapter_state_callback: PoweredOn" in logs.messages(logging.INFO, "vorna_sdk.ble.core")
        adapter_states = Calls()
        v.set_adapter_state_callback(adapter_states)
        peer.command("power hci0 on")
        asyncio.run(until(lambda: adapter_states.values() == [("PoweredOn",)]))
        assert logs.messages(logging.ERROR, "vorna_sdk.ble.core") == [not_set]


def test_commands_and_setup_over_ble():
    in_fresh_process(scenario_commands_and_setup_over_ble)


def scenario_commands_and_setup_over_ble():
    logs = capture_logs()
    states, eeg = Calls(), Calls()
    v.set_eeg_data_callback(eeg)

    async def commands(peer):
        await connect_headset(states)
        assert await v.get_device_info(HEADSET) == {"serial_number": "SN123456789"}
        assert await v.sync_time(HEADSET) is True
        assert await v.set_eeg_config(HEADSET, True, None) is True  # the headset starts streaming
        await until(lambda: len(eeg) >= 2)
        assert await v.set_eeg_config(HEADSET, False, None) is True
        assert stats(peer)["requests"] == ["get_device_info", "sync_timestamp_ms", "sensor_config", "sensor_config"]
        assert {kind for kind, _ in stats(peer)["writes"]} == {"command"}

        await v.disconnect_ble(HEADSET)
        await until(lambda: states.values()[-1] == (HEADSET, Disconnected))
        del logs.records[:]
        assert await v.setup_device(HEADSET) is None
        assert states.values()[-2:] == [(HEADSET, Connecting), (HEADSET, Connected)]
        assert setup_lines(logs) == [
            (logging.INFO, f"Connecting to device: {HEADSET}"), (logging.INFO, "Syncing time..."),
            (logging.INFO, "✓ Time sync successful"), (logging.INFO, "Querying device info..."),
            (logging.INFO, "✓ Device info: SN=SN123456789"), (logging.INFO, f"Device setup completed for {HEADSET}")]

        # Nothing to connect to: both exchanges fail at their write, at once.
        del logs.records[:]
        started = time.monotonic()
        assert await v.setup_device(UNKNOWN) is None
        assert time.monotonic() - started < 1.5
        assert states.values()[-2:] == [(UNKNOWN, Connecting), (UNKNOWN, Disconnected)]
        assert setup_lines(logs) == [
            (logging.INFO, f"Connecting to device: {UNKNOWN}"), (logging.INFO, "Syncing time..."),
            (logging.WARNING, "⚠ Time sync failed (non-fatal)"), (logging.INFO, "Querying device info..."),
            (logging.WARNING, "⚠ Failed to get device info (non-fatal)"),
            (logging.INFO, f"Device setup completed for {UNKNOWN}")]

    with FakeBluezProcess() as peer:
        call(v.initialize_central_adapter)
        asyncio.run(commands(peer))


def setup_lines(logs):
    """The workflow's own lines: info and warnings of the device module, without the registry's."""
    return [(r.levelno, r.getMessage()) for r in logs.records
            if r.name == "vorna_sdk.model.device" and r.levelno in (logging.INFO, logging.WARNING)
            and not r.getMessage().startswith("Created new device state")]
