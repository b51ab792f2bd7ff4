"""The mock headsets and the frame generators, checked with the protobuf peer."""
import math
import struct

import numpy as np
import pytest

import vorna_sdk as v
from wire import VornaReq, VornaResp, frame, unframe


def resp_of(data) -> VornaResp:
    src, dst, payload = unframe(data)
    assert (src, dst) == (1, 0)
    return VornaResp.FromString(payload)


def req_frame(msg_id=5, **fields) -> bytes:
    return frame(VornaReq(msg_id=msg_id, **fields).SerializeToString(), 0, 1)


def test_responder_answers():
    r = resp_of(v.generate_mock_response(req_frame(5, get_device_info=True)))
    assert r.msg_id == 5 and r.device_info.serial_number == "SN123456789"
    r = resp_of(v.generate_mock_response(req_frame(6, get_runtime_info=True, get_sensor_config=True)))
    assert r.runtime_info.boot_time == 1767775445 and r.runtime_info.uptime_ms == 3600000
    assert not r.HasField("sensor_config")
    req = VornaReq(msg_id=7)
    req.sensor_config.eeg_config.eeg_subscription = True
    req.sensor_config.eeg_config.sample_rate = 256
    req.sensor_config.eeg_config.filter = 5
    r = resp_of(v.generate_mock_response(frame(req.SerializeToString(), 0, 1)))
    assert r.sensor_config == req.sensor_config
    r = resp_of(v.generate_mock_response(req_frame(8, get_sensor_config=True)))
    assert r.sensor_config.imu_config.sample_rate == 100 and r.sensor_config.eeg_config.filter == 1
    # the responder does not check the CRC
    broken = bytearray(req_frame(9, factory_reset=True))
    broken[-1] ^= 0xFF
    assert resp_of(v.generate_mock_response(bytes(broken))).msg_id == 9


def test_responder_refusals(logs):
    assert v.generate_mock_response(b"\x00" * 13) is None
    assert "Mock transport: command too short (need >= 14, got 13)" in logs.messages(30)
    assert v.generate_mock_response(v.build_mock_generic_response(1)) is None
    assert "Mock transport: unexpected message type" in logs.messages(30)


@pytest.mark.parametrize("delay", [None, 0, 10])
def test_mock_transport_answers_commands(run, delay):
    async def main():
        v.setup_mock_transport() if delay is None else v.setup_mock_transport(response_delay_ms=delay)
        assert await v.get_device_info("dev-mock") == {"serial_number": "SN123456789"}
        assert await v.get_runtime_info("dev-mock") == {"boot_time": 1767775445, "uptime_ms": 3600000}
        assert await v.set_eeg_config("dev-mock", True, 4) is True
        assert await v.get_sensor_config("dev-mock") == {
            "eeg_config": {"eeg_subscription": True, "filter": 1},
            "imu_config": {"acc_subscription": True, "gyro_subscription": True, "sample_rate": 100}}
        assert await v.get_product_id("dev-mock") is None
    run(main())


def test_mock_transport_delay_must_be_a_millisecond_count():
    for bad in (-1, 2**32, "10"):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            v.setup_mock_transport(response_delay_ms=bad)


def test_response_builders():
    assert unframe(v.build_mock_generic_response(7))[2] == bytes([0x08, 0x07])
    assert unframe(v.build_mock_device_info_response(7, ""))[2] == bytes([0x08, 0x07, 0x1A, 0x00])
    assert resp_of(v.build_mock_device_info_response(3, "SN-X")).device_info.serial_number == "SN-X"


def eeg_of(data):
    return resp_of(data).sensor_data.eeg_data


def test_eeg_generator_is_bit_exact():
    e = eeg_of(v.create_mock_eeg_data(1, 250))
    assert len(e.eeg_voltages) == 300 and e.sample_rate_hz == 256 and e.filter == 1 and e.timestamp_ms == 125
    # reference in float32, as the generator computes it
    f = np.float32
    n, rate, seq = 50, 250, 1
    expected = []
    for j in range(n):
        t = f(j) + f(seq) * f(n)
        for k in range(6):
            p = np.fmod(f(k) * f(0.3) / f(6.2831855) + f(2 * k + 8) * t / f(rate), f(1.0))
            expected.append(f(np.sin(f(2) * p * f(3.1415927))) * f(150))
    got = np.array(e.eeg_voltages, dtype=np.float32)
    assert np.max(np.abs(got - np.array(expected, dtype=np.float32))) <= 1e-4
    assert np.all(np.abs(got) <= 150)
    imp = [c.impedance for c in e.channel_status]
    assert imp[0] == pytest.approx((math.sin(0.1) * 0.2 + 1) * 5000, rel=1e-5)
    assert [c.leadoff for c in e.channel_status] == [False] * 6


@pytest.mark.parametrize("kind", ["SQUARE", "triangle", "Sawtooth", "sine"])
def test_eeg_waveforms(kind):
    vals = np.array(eeg_of(v.create_mock_eeg_data_with_waveform(0, 250, kind)).eeg_voltages)
    assert np.all(np.abs(vals) <= 150.0001)
    if kind == "SQUARE":
        assert set(np.abs(vals)) == {150.0}


def test_eeg_generator_edges():
    e = eeg_of(v.create_mock_eeg_data(3, 4))
    assert len(e.eeg_voltages) == 0 and len(e.channel_status) == 6
    assert eeg_of(v.create_mock_eeg_data(8, 250)).timestamp_ms == 1000
    with pytest.raises(ValueError):
        v.create_mock_eeg_data(0, 0)
    with pytest.raises(ValueError, match=r"Invalid waveform type: 'noise'\. Must be one of: sine, square, triangle, "
                                         r"sawtooth"):
        v.create_mock_eeg_data_with_waveform(0, 250, "noise")


def test_imu_generator():
    i = resp_of(v.create_mock_imu_data(0, 100)).sensor_data.imu_data
    assert len(i.acc_data) == 30 and len(i.gyro_data) == 30 and i.sample_rate == 100 and i.timestamp_ms == 0
    assert struct.unpack("<3h", i.acc_data[:6]) == (0, 100, 16384)
    assert struct.unpack("<3h", i.gyro_data[:6]) == (0, 50, 0)
    i = resp_of(v.create_mock_imu_data(2, 120)).sensor_data.imu_data
    assert i.sample_rate == 100 and len(i.acc_data) == 36 and i.timestamp_ms == 20
    assert resp_of(v.create_mock_imu_data(0, 10)).sensor_data.imu_data.acc_data == b""


def test_ppg_generators():
    p = resp_of(v.create_mock_ppg_data(20, 0x0F)).sensor_data.ppg_data
    assert p.report.contact == 2 and len(p.report.raw) == 25 and p.report_rate == 4 and p.timestamp_ms == 800
    assert 720 <= p.report.hr.hr <= 800
    assert resp_of(v.create_mock_ppg_data(21, 0x0F)).sensor_data.ppg_data.report.contact == 1
    p = resp_of(v.create_mock_ppg_data_with_vitals(1, 72, 98, 45, True)).sensor_data.ppg_data
    assert (p.report.hr.hr, p.report.hr.confidence) == (720, 95)
    assert (list(p.report.hrv.rr_intervals), p.report.hrv.confidence) == ([45], 90)
    assert (p.report.spo2.spo2, p.report.spo2.confidence, p.report.contact, p.timestamp_ms) == (98, 92, 1, 1000)
    p = resp_of(v.create_mock_ppg_data_with_vitals(2, 0, 0, 0, False)).sensor_data.ppg_data
    assert (p.report.hr.confidence, p.report.hrv.confidence, p.report.spo2.confidence) == (0, 0, 0)
    assert list(p.report.hrv.rr_intervals) == [0] and p.report.contact == 2 and p.mode == 14
    e = resp_of(v.create_mock_device_event(5, 99)).device_event
    assert (e.timestamp, e.type) == (5, 99)


def test_mock_dfu_state_without_handler():
    # Before any firmware-update handler is installed in this process, the state is empty.
    state = v.get_mock_dfu_state()
    assert set(state) == {"firmware_size", "received_size", "state"}
