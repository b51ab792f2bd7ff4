"""The calling conventions shared by every module function."""

import pytest

import vorna_sdk as v


@pytest.mark.parametrize("call,exc,text", [
    (lambda: v.sync_time(), TypeError, "sync_time() missing 1 required positional argument: 'device_id'"),
    (lambda: v.set_anc_setting("dev", 1), TypeError,
     "set_anc_setting() missing 1 required positional argument: 'level'"),
    (lambda: v.set_imu_config("dev"), TypeError,
     "set_imu_config() missing 3 required positional arguments: 'acc_enabled', 'gyro_enabled', and 'sample_rate'"),
    (lambda: v.get_device_name("a", "b"), TypeError, "get_device_name() takes 1 positional arguments but 2 were given"),
    (lambda: v.get_device_name(device="a"), TypeError, "get_device_name() got an unexpected keyword argument 'device'"),
    (lambda: v.get_device_name("a", device_id="a"), TypeError,
     "get_device_name() got multiple values for argument 'device_id'"),
    (lambda: v.get_device_name(1), TypeError, "argument 'device_id': 'int' object is not an instance of 'str'"),
    (lambda: v.set_eq_setting("dev", -1), OverflowError,
     "argument 'mode': out of range integral type conversion attempted"),
    (lambda: v.set_eq_setting("dev", 2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: v.set_wear_detection("dev", 2**31), OverflowError, "out of range integral type conversion attempted"),
    (lambda: v.set_wear_detection("dev", v.WearDetectionMode.PauseOnly), TypeError, "argument 'mode'"),
    (lambda: v.find_headset("dev", 1, 0), TypeError, "argument 'left_ring': 'int' object is not an instance of 'bool'"),
    (lambda: v.VornaDevice.receive_data("dev", "abc"), TypeError, "argument 'data'"),
    (lambda: v.VornaDevice.receive_data("dev", [1, 256]), OverflowError, "argument 'data'"),
    (lambda: v.set_key_setting("dev", 1, None), TypeError,
     "argument 'left_ear': 'int' object is not an instance of 'KeyConfig'"),
    (lambda: v.create_mock_device_event(1, 2**31), OverflowError, "argument 'event_type'"),
    (lambda: v.create_mock_ppg_data_with_vitals(1, 72, 98, 45, 1), TypeError, "argument 'skin_contact'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_first_failing_argument_wins():
    with pytest.raises(TypeError, match="argument 'device_id'"):
        v.set_eq_setting(1, -1)


def test_awaitable_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        v.sync_time("dev")


def test_arguments_accepted(run):
    async def main():
        v.set_write_callback(lambda device_id, data: None)
        pending = [
            v.set_anc_setting("dev", 1, None),
            v.set_wear_detection("dev", v.WearDetectionMode.PauseOnly.int_value),
            v.sync_time(device_id="dev"),
            v.set_key_setting("dev", v.KeyConfig(), None),
        ]
        for p in pending:
            p.cancel()
        v.VornaDevice.receive_data("dev", [1, 2, 3])
        v.VornaDevice.receive_data("dev", bytearray(b"\x01"))
    run(main())


def test_text_signatures():
    assert v.sync_time.__text_signature__ == "(device_id)"
    assert v.sync_time.__doc__.strip() == "Synchronize time with device"
    assert v.set_imu_data_callback.__doc__.strip() == "Set IMU data callback"
