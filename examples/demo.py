"""A tour of vorna_sdk against the mock headset: no hardware needed.

Installs the mock transport, runs a handful of commands, switches on the
sensors of a streaming mock headset (EEG, IMU and PPG at their rates, with a
little packet loss), shows what the callbacks and the algorithm engine
deliver, and updates the firmware of the mock headset. With --ble it runs over BLE against the simulated headset
instead (a fake BlueZ on a private D-Bus).
"""
import asyncio
import logging
import sys
import threading

import vorna_sdk as v
from dfu_demo import firmware_update

DEVICE = "hci0/dev_AA_BB_CC_DD_EE_FF"
PPG_25HZ = 4  # the PPG report rate of 25 reports a second, as set_ppg_config takes it


class Tally:
    """Counts what the callbacks deliver (they run on SDK threads)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.last = {}

    def __call__(self, kind):
        def callback(*args):
            with self.lock:
                self.counts[kind] = self.counts.get(kind, 0) + 1
                self.last[kind] = args[-1] if len(args) == 2 else args[1:]
        return callback


async def run_commands():
    print("== commands (mock headset) ==")
    v.setup_mock_transport()
    v.set_device_name(DEVICE, "KV7R-3A5F8")
    print(f"short name        : {v.get_device_short_name(DEVICE)}")
    print(f"sync_time         : {await v.sync_time(DEVICE)}")
    print(f"get_device_info   : {await v.get_device_info(DEVICE)}")
    print(f"get_runtime_info  : {await v.get_runtime_info(DEVICE)}")
    print(f"set_eeg_config    : {await v.set_eeg_config(DEVICE, True, v.EegFt.EegFilter50hz.int_value)}")
    print(f"get_sensor_config : {await v.get_sensor_config(DEVICE)}")
    print(f"set_anc_setting   : {await v.set_anc_setting(DEVICE, v.AncMode.On.int_value, None)}")
    print(f"get_product_id    : {await v.get_product_id(DEVICE)}  (the mock answers without a product id)")


async def stream(seconds: float = 10.0, speed: float = 2.0):
    print(f"== streaming mock headset: {seconds:.0f} s of headset time at {speed}x (EEG, IMU, PPG, events, scores) ==")
    v.algo_initialize()
    tally = Tally()
    v.set_attention_callback(tally("attention"))
    v.set_meditation_callback(tally("meditation"))
    v.set_stress_callback(tally("stress"))
    v.set_emotion_callback(tally("emotion"))
    v.set_eeg_data_callback(tally("eeg"))
    v.set_imu_data_callback(tally("imu"))
    v.set_ppg_data_callback(tally("ppg"))
    v.set_device_event_callback(tally("event"))
    v.set_battery_level_callback(tally("battery"))
    v.reset_eeg_loss_stats(DEVICE)
    # 5 % of the packets are lost on the way; the loss statistics count the EEG ones.
    v.start_mock_headset(DEVICE, speed=speed, loss=0.05, seed=1)
    await v.set_eeg_config(DEVICE, True, v.EegFt.EegFilter50hz.int_value)
    await v.set_imu_config(DEVICE, True, True, 100)
    await v.set_ppg_config(DEVICE, 0x0F, PPG_25HZ)
    await asyncio.sleep(seconds / speed)
    v.stop_mock_headset(DEVICE)
    await asyncio.sleep(0.2)
    with tally.lock:
        for kind in ("eeg", "imu", "ppg", "event", "battery", "attention", "meditation", "stress", "emotion"):
            print(f"{kind:10}: {tally.counts.get(kind, 0):4} callbacks, last: {tally.last.get(kind)!r}")
    print(f"loss statistics: {v.get_eeg_loss_stats(DEVICE)}")


async def main():
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    print(f"vorna_sdk {v.__version__}, service {v.VORNA_SERVICE_UUID}")
    await run_commands()
    await stream()
    await firmware_update()  # last: it replaces the mock responder with the update handler


if __name__ == "__main__":
    if "--ble" in sys.argv[1:]:
        from ble_demo import main as over_simulated_ble
        over_simulated_ble()
    else:
        asyncio.run(main())
