"""Device commands end to end: request bytes on the write callback, answers
injected through VornaDevice.receive_data, results as Python values."""
import asyncio
import gc
import os
import threading
import time

import pytest

import vorna_sdk as v
from wire import VornaReq, VornaResp, frame, unframe


class Headset:
    """A write callback that records each request and answers with `answer(req)` (a VornaResp or None)."""

    def __init__(self, answer=None):
        self.requests = []
        self.answer = answer
        self.loop = asyncio.get_running_loop()

    def __call__(self, device_id, data):
        src, dst, payload = unframe(data)
        assert (src, dst) == (0, 1)
        req = VornaReq.FromString(payload)
        self.requests.append((device_id, req))
        resp = self.answer(req) if self.answer else None
        if resp is not None:
            resp.msg_id = req.msg_id
            v.VornaDevice.receive_data(device_id, frame(resp.SerializeToString(), 1, 0))


def answer_with(**fields):
    def make(req):
        resp = VornaResp()
        for name, value in fields.items():
            if isinstance(value, dict):
                getattr(resp, name).SetInParent()
                for k, x in value.items():
                    sub = getattr(getattr(resp, name), k)
                    if isinstance(x, dict):
                        sub.SetInParent()
                        for kk, xx in x.items():
                            setattr(sub, kk, xx)
                    else:
                        setattr(getattr(resp, name), k, x)
            elif isinstance(value, list):
                for item in value:
                    getattr(resp, name).add(**item)
            else:
                setattr(resp, name, value)
        return resp
    return make


RECORDS = [
    (v.get_device_info, answer_with(device_info={"serial_number": "SN1"}), {"serial_number": "SN1"}),
    (v.get_runtime_info, answer_with(runtime_info={"boot_time": 2**40, "uptime_ms": 5}),
     {"boot_time": 2**40, "uptime_ms": 5}),
    (v.get_software_version, answer_with(software_version={"version": b"\x01\xff"}), {"version": b"\x01\xff"}),
    (v.get_product_id, answer_with(product_id={"product_id": 0}), 0),
    (v.get_product_id, answer_with(), None),
    (v.get_color_id, answer_with(color_id={"color_id": b"\x80"}), b"\x80"),
    (v.get_headset_status,
     answer_with(headset_status={"battery": 80, "anc_mode": 1, "anc_level": 10, "eq_mode": 2, "game_mode": True,
                                 "hires_audio": False, "prompt_language": 0, "ring": True}),
     {"battery": 80, "anc_mode": 1, "anc_level": 10, "eq_mode": 2, "game_mode": True, "hires_audio": False,
      "prompt_language": 0}),
    (v.get_connected_devices,
     answer_with(connected_device={"total_count": 2, "index": 1, "device_name": "Phone", "mac_address": b"\xaa\xbb"}),
     {"total_count": 2, "index": 1, "device_name": "Phone", "mac_address": b"\xaa\xbb"}),
    (v.get_last_event, answer_with(device_event={"timestamp": 9, "type": 3}), {"timestamp": 9, "type": 3}),
    (v.get_event_history, answer_with(event_history=[{"timestamp": 1, "type": 1}, {"timestamp": 2, "type": 7}]),
     [{"timestamp": 1, "type": 1}, {"timestamp": 2, "type": 7}]),
    (v.get_event_history, answer_with(), []),
    (v.get_sensor_config,
     answer_with(sensor_config={"imu_config": {"acc_subscription": True, "gyro_subscription": False,
                                               "sample_rate": 100}}),
     {"imu_config": {"acc_subscription": True, "gyro_subscription": False, "sample_rate": 100}}),
]


@pytest.mark.parametrize("command,answer,expected", RECORDS)
def test_record_results(run, command, answer, expected):
    async def main():
        v.set_write_callback(Headset(answer))
        result = await command("dev-rec")
        assert result == expected
        if isinstance(expected, dict):
            assert list(result) == list(expected)  # key order
    run(main())


ACKS = [
    (lambda d: v.sync_time(d), "sync_timestamp_ms"),
    (lambda d: v.set_eeg_config(d, True, None), "sensor_config"),
    (lambda d: v.set_imu_config(d, True, False, None), "sensor_config"),
    (lambda d: v.set_ppg_config(d, 15, 1), "sensor_config"),
    (lambda d: v.set_eq_setting(d, 3), "eq_setting"),
    (lambda d: v.set_key_setting(d, None, v.KeyConfig(1)), "key_setting"),
    (lambda d: v.set_prompt_language(d, 2), "prompt_language"),
    (lambda d: v.factory_reset(d), "factory_reset"),
    (lambda d: v.set_spatial_audio(d, False), "spatial_audio"),
    (lambda d: v.set_wear_detection(d, 2), "wear_detection"),
    (lambda d: v.set_volume_up_long_press(d, 4), "vol_up_long_press"),
    (lambda d: v.set_volume_down_long_press(d, 0), "vol_down_long_press"),
    (lambda d: v.set_anc_setting(d, 1, None), "anc_setting"),
    (lambda d: v.set_dual_connect(d, True), None),
    (lambda d: v.set_game_mode(d, True), "game_mode"),
    (lambda d: v.set_hires_audio(d, False), "hires_audio"),
    (lambda d: v.find_headset(d, True, False), "find_headset"),
    (lambda d: v.set_debug_enabled(d, True), "debug_enabled"),
]


def test_acknowledgements_and_request_fields(run):
    async def main():
        headset = Headset(answer_with(error=4))  # Busy still counts as an answer
        v.set_write_callback(headset)
        for call, _field in ACKS:
            assert await call("dev-ack") is True
        fields = [[f.name for f, _ in req.ListFields() if f.name != "msg_id"] for _, req in headset.requests]
        assert fields == [[f] if f else [] for _, f in ACKS]
        reqs = [req for _, req in headset.requests]
        assert abs(reqs[0].sync_timestamp_ms - time.time() * 1000) < 5000
        assert reqs[1].sensor_config.eeg_config.sample_rate == 256 and reqs[1].sensor_config.eeg_config.eeg_subscription
        assert reqs[2].sensor_config.imu_config.sample_rate == 0  # no rate given
        assert reqs[3].sensor_config.ppg_config.ppg_rate == 0 and reqs[3].sensor_config.ppg_config.ppg_mode == 15
        assert not reqs[5].key_setting.HasField("config")  # only right_ear given
        assert reqs[8].spatial_audio.enabled is False
        assert reqs[11].vol_down_long_press.action == 0
        assert reqs[16].find_headset.ring is True
        ids = [req.msg_id for req in reqs]
        assert ids == sorted(ids) and len(set(ids)) == len(ids)
    run(main())


@pytest.mark.parametrize("call,argument,value", [
    (lambda d: v.set_anc_setting(d, 99, -5), "mode", 99),
    (lambda d: v.set_anc_setting(d, 1, -5), "level", -5),
    (lambda d: v.set_anc_setting(d, 1, 13), "level", 13),
    (lambda d: v.set_imu_config(d, True, True, 123), "sample_rate", 123),
    (lambda d: v.set_ppg_config(d, 2**32 - 1, -1), "report_rate", -1),
    (lambda d: v.set_ppg_config(d, 0, 5), "report_rate", 5),
    (lambda d: v.set_wear_detection(d, 77), "mode", 77),
    (lambda d: v.set_volume_up_long_press(d, 1), "action", 1),
    (lambda d: v.set_volume_down_long_press(d, 260), "action", 260),
])
def test_values_the_request_cannot_carry_are_refused(run, call, argument, value):
    async def main():
        headset = Headset(answer_with())
        v.set_write_callback(headset)
        with pytest.raises(ValueError) as info:
            call("dev-refused")
        assert str(info.value).startswith(f"argument '{argument}': {value} is not ")
        assert headset.requests == []
    run(main())


def test_values_at_the_edges_are_sent(run):
    async def main():
        headset = Headset(answer_with())
        v.set_write_callback(headset)
        assert await v.set_anc_setting("dev-edges", 2, 12) is True
        assert await v.set_imu_config("dev-edges", False, True, 800) is True
        assert await v.set_ppg_config("dev-edges", 2**32 - 1, 4) is True
        assert await v.set_wear_detection("dev-edges", 0) is True
        anc, imu, ppg, wear = [req for _, req in headset.requests]
        assert (anc.anc_setting.mode, anc.anc_setting.level) == (2, 12)
        assert imu.sensor_config.imu_config.sample_rate == 800
        assert (ppg.sensor_config.ppg_config.ppg_mode, ppg.sensor_config.ppg_config.ppg_rate) == (2**32 - 1, 4)
        assert wear.HasField("wear_detection") and wear.wear_detection.mode == 0
    run(main())


WARN = 30


@pytest.mark.parametrize("call,warned", [
    (lambda d: v.set_key_setting(d, v.KeyConfig(1, 2, 3, 4), v.KeyConfig(4, 3, 2, 1)), "right_ear"),
    (lambda d: v.set_key_setting(d, None, v.KeyConfig(1)), "right_ear"),
    (lambda d: v.set_key_setting(d, v.KeyConfig(1, 2), v.KeyConfig(1, 2)), None),
    (lambda d: v.set_key_setting(d, v.KeyConfig(1), None), None),
    (lambda d: v.find_headset(d, False, True), "right_ring"),
    (lambda d: v.find_headset(d, True, False), "right_ring"),
    (lambda d: v.find_headset(d, True, True), None),
    (lambda d: v.set_dual_connect(d, True), "enabled"),
    (lambda d: v.set_dual_connect(d, False), "enabled"),
])
def test_arguments_without_a_request_field_warn(run, logs, call, warned):
    """The request has one key configuration and one ring flag (the left ones) and
    no field for dual connect: what it cannot say is sent anyway, with a warning."""
    async def main():
        v.set_write_callback(Headset(answer_with()))
        assert await call("dev-unsent") is True
    run(main())
    warnings = [m for m in logs.messages(WARN) if "is not sent" in m]
    if warned is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and f"{warned}" in warnings[0]


def test_unanswered_commands_time_out(run, logs):
    async def main():
        v.set_write_callback(lambda device_id, data: None)
        start = time.monotonic()
        results = await asyncio.gather(v.sync_time("dev-silent"), v.get_device_info("dev-silent"),
                                       v.get_event_history("dev-silent"))
        elapsed = time.monotonic() - start
        assert results == [False, None, None]
        assert 1.9 < elapsed < 3.5
    run(main())
    warnings = [m for m in logs.messages(30) if m.startswith("⏰ send_and_wait timeout: device_id=dev-silent")]
    assert len(warnings) == 3 and all(m.endswith("timeout=2000ms") for m in warnings)


def test_out_of_order_answers(run):
    async def main():
        held = []
        # (commands of earlier tests may still reach the callback: keep only ours)
        v.set_write_callback(lambda device_id, data: device_id == "dev-ooo" and held.append(
            VornaReq.FromString(unframe(data)[2])))
        first = asyncio.ensure_future(v.get_device_info("dev-ooo"))
        second = asyncio.ensure_future(v.get_device_info("dev-ooo"))
        while len(held) < 2:
            await asyncio.sleep(0.005)
        # the two writes may come in either order: answer by id, the later one first
        held.sort(key=lambda req: req.msg_id)
        for req, serial in reversed(list(zip(held, ["A", "B"]))):
            resp = VornaResp(msg_id=req.msg_id)
            resp.device_info.serial_number = serial
            v.VornaDevice.receive_data("dev-ooo", frame(resp.SerializeToString(), 1, 0))
        assert await first == {"serial_number": "A"}
        assert await second == {"serial_number": "B"}
    run(main())


def test_cancelled_command_leaves_the_sdk_working(run):
    async def main():
        v.set_write_callback(lambda device_id, data: None)
        task = asyncio.ensure_future(v.get_device_info("dev-cancel"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        v.setup_mock_transport()
        assert await v.get_device_info("dev-cancel") == {"serial_number": "SN123456789"}
    run(main())


def test_answers_at_once_resolve_or_respect_cancellation(run):
    """Commands answered within their write: many at once each get their own
    answer, and a future cancelled before its answer is delivered stays
    cancelled without the loop reporting an error."""
    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _, context: errors.append(context))
        v.setup_mock_transport(response_delay_ms=0)
        answers = await asyncio.gather(*(v.get_device_info(f"dev-fast-{i % 3}") for i in range(60)))
        assert answers == [{"serial_number": "SN123456789"}] * 60
        cancelled = [v.get_device_info("dev-fast-cancel") for _ in range(30)]
        for future in cancelled:
            future.cancel()
        # Their answers reach the loop after the cancellation, mostly while
        # this command runs; each must then leave its future alone.
        assert await v.get_runtime_info("dev-fast-cancel") == {"boot_time": 1767775445, "uptime_ms": 3600000}
        for _ in range(3):
            await asyncio.sleep(0)
        assert all(future.cancelled() for future in cancelled)
        assert errors == []
    run(main())


# ---- the loop that hears the answer ------------------------------------------------

class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, as some third-party loops."""

    def add_reader(self, *args):
        raise NotImplementedError


@pytest.mark.parametrize("new_loop", [asyncio.new_event_loop, LoopWithoutReaders], ids=["selector", "no_readers"])
def test_each_kind_of_loop_gets_answers_and_cancels(new_loop):
    async def main():
        v.setup_mock_transport(response_delay_ms=0)
        assert await v.get_device_info("dev-loop-kind") == {"serial_number": "SN123456789"}
        v.setup_mock_transport()  # answered later, by a runtime task
        assert await v.get_device_info("dev-loop-kind") == {"serial_number": "SN123456789"}
        v.set_write_callback(lambda device_id, data: None)
        unanswered = asyncio.ensure_future(v.get_device_info("dev-loop-kind"))
        await asyncio.sleep(0)
        unanswered.cancel()
        with pytest.raises(asyncio.CancelledError):
            await unanswered

    loop = new_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 30))
    finally:
        loop.close()


def test_loops_in_two_threads_get_their_own_answers():
    """Each thread's loop hears only its own commands, however their answers interleave."""
    v.setup_mock_transport(response_delay_ms=0)
    results, errors = {}, []

    def commands(name):
        async def main():
            return await asyncio.gather(*(
                v.get_device_info(f"dev-{name}") if i % 2 else v.get_runtime_info(f"dev-{name}")
                for i in range(300)))
        try:
            results[name] = asyncio.run(asyncio.wait_for(main(), 30))
        except BaseException as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=commands, args=(name,)) for name in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    info, runtime = {"serial_number": "SN123456789"}, {"boot_time": 1767775445, "uptime_ms": 3600000}
    assert results == {name: [info if i % 2 else runtime for i in range(300)] for name in ("a", "b")}


async def device_info(device_id):
    return await v.get_device_info(device_id)


def test_finished_loops_leave_no_descriptors(run):
    v.setup_mock_transport(response_delay_ms=0)
    run(device_info("dev-fds"))
    gc.collect()
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        assert run(device_info("dev-fds")) == {"serial_number": "SN123456789"}
    gc.collect()
    assert len(os.listdir("/proc/self/fd")) <= before


def test_answer_for_a_closed_loop_leaves_later_commands_working(run):
    written, wrote = [], threading.Event()

    def write(device_id, data):
        written.append(data)
        wrote.set()

    v.set_write_callback(write)

    async def start():
        return v.get_device_info("dev-closed-loop")

    loop = asyncio.new_event_loop()
    orphan = loop.run_until_complete(start())
    loop.close()
    assert wrote.wait(10)
    # The answer comes back after its loop closed.
    v.VornaDevice.receive_data("dev-closed-loop", v.generate_mock_response(written[0]))
    del orphan, loop
    gc.collect()
    v.setup_mock_transport(response_delay_ms=0)
    assert run(device_info("dev-closed-loop")) == {"serial_number": "SN123456789"}
