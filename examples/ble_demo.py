"""The SDK over BLE against the simulated headset: a fake BlueZ on a private
D-Bus (tests/peers) with one headset that answers commands and streams EEG.

Scans, sets the headset up (connect, time sync, device info), runs commands
over GATT, streams EEG into the callback and the algorithm engine, and
disconnects. Nothing here touches the machine's own Bluetooth.
"""
import asyncio
import logging
import pathlib
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "peers"))

from bus import FakeBluezProcess  # noqa: E402

import vorna_sdk as v  # noqa: E402


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.events = []

    def __call__(self, *args):
        with self.lock:
            self.events.append(args)


async def over_ble(seconds: float = 6.0):
    print("== over BLE (simulated headset on a private D-Bus) ==")
    found, eeg, battery, scores = Counter(), Counter(), Counter(), Counter()
    v.set_adapter_state_callback(lambda state: print(f"adapter: {state}"))
    v.set_connection_state_callback(lambda device_id, state: print(f"{device_id}: {state}"))
    v.set_device_discovered_callback(found)
    v.set_eeg_data_callback(eeg)
    v.set_battery_level_callback(battery)
    v.set_attention_callback(scores)

    await v.initialize_central_adapter()
    await v.start_scan_with_uuids([v.VORNA_SERVICE_UUID])
    while not found.events:
        await asyncio.sleep(0.05)
    await v.stop_scan()
    headset = found.events[0][0]
    print(f"found: {headset!r}")

    await v.setup_device(headset.id)
    print(f"name: {v.get_device_name(headset.id)!r}")
    print(f"get_runtime_info: {await v.get_runtime_info(headset.id)}")
    print(f"get_sensor_config: {await v.get_sensor_config(headset.id)}")

    v.algo_initialize()
    print(f"set_eeg_config: {await v.set_eeg_config(headset.id, True, v.EegFt.EegFilter50hz.int_value)}")
    await asyncio.sleep(seconds)
    await v.set_eeg_config(headset.id, False, None)
    with eeg.lock:
        print(f"EEG packets received: {len(eeg.events)}, last: {eeg.events[-1][1] if eeg.events else None}")
    print(f"battery notifications: {battery.events[-3:]}")
    print(f"attention scores: {[round(s, 1) for _, s in scores.events]}")
    print(f"loss statistics: {v.get_eeg_loss_stats(headset.id)}")
    await v.disconnect_ble(headset.id)
    await asyncio.sleep(0.3)


def main():
    # The fake's shutdown at the end is reported as a lost bus: keep the output to errors.
    logging.basicConfig(level=logging.ERROR, format="%(levelname)s %(name)s: %(message)s")
    with FakeBluezProcess("battery_interval=1.0"):
        asyncio.run(over_ble())


if __name__ == "__main__":
    main()
