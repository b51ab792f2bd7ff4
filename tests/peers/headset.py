"""The headset's side of the protocol, without any transport.

Written bytes go in through `on_write`; complete answer and sensor frames go
out through the `send` callable given at construction. Requests are answered
like the firmware does (msg_id copied, error 0, the part asked for); sensor
configuration requests start and stop the EEG, IMU and PPG streams. Firmware
update requests are played like the firmware's OTA handler: it asks for each
next offset and checks size, MD5 and SHA-256 of the image after the last chunk.
"""

from __future__ import annotations

import asyncio
import hashlib
import math
import struct
import time
from typing import Callable

from framing import MODULE_APP, MODULE_MCU, FrameReader, build_frame, vorna_pb2

SERIAL = "SN123456789"
BOOT_TIME = 1767775445
UPTIME_MS = 3600000

OTA_START, OTA_REBOOT = 1, 2
DOWNLOADING, DOWNLOAD_FINISHED, REBOOTED, ABORT = 1, 2, 4, 5


class Headset:
    def __init__(self, send: Callable[[bytes], None], serial: str = SERIAL,
                 corrupt_ota: Callable[[], bool] = lambda: False) -> None:
        self.pb = vorna_pb2()
        self.send = send
        self.serial = serial
        self.reader = FrameReader()
        self.requests: list[str] = []  # the first field set in each request, for tests
        self.streams: dict[str, asyncio.Task] = {}
        self.sent_packets = 0
        self.corrupt_ota = corrupt_ota  # asked at each update's first chunk: store one byte flipped
        self.ota = {"state": 0, "file_size": 0, "received": 0, "checks": []}  # "checks": one verdict per image
        self.ota_digests = ("", "")
        self.image = bytearray()

    # --- requests -------------------------------------------------------------------

    def on_write(self, data: bytes) -> None:
        for src, dst, payload in self.reader.feed(data):
            if src == MODULE_MCU or dst != MODULE_MCU:
                continue
            req = self.pb.VornaReq()
            try:
                req.ParseFromString(payload)
            except Exception:  # undecodable payload: the firmware ignores it
                continue
            resp = self.answer(req)
            self.send(build_frame(resp.SerializeToString(), MODULE_MCU, MODULE_APP))

    def answer(self, req) -> object:
        pb = self.pb
        fields = [f.name for f, _ in req.ListFields() if f.name != "msg_id"]
        self.requests.append(fields[0] if fields else "empty")
        resp = pb.VornaResp(msg_id=req.msg_id, error=0)
        if req.get_device_info:
            resp.device_info.serial_number = self.serial
        elif req.sync_timestamp_ms:
            pass
        elif req.get_runtime_info:
            resp.runtime_info.boot_time = BOOT_TIME
            resp.runtime_info.uptime_ms = UPTIME_MS
        elif req.get_sensor_config:
            resp.sensor_config.eeg_config.eeg_subscription = "eeg" in self.streams
            resp.sensor_config.eeg_config.sample_rate = 256
            resp.sensor_config.eeg_config.filter = 1
            resp.sensor_config.imu_config.acc_subscription = "imu" in self.streams
            resp.sensor_config.imu_config.gyro_subscription = "imu" in self.streams
            resp.sensor_config.imu_config.sample_rate = 100
        elif req.HasField("sensor_config"):
            resp.sensor_config.CopyFrom(req.sensor_config)
            self.configure(req.sensor_config)
        elif req.get_software_version:
            resp.software_version.version = b"1.2.3"
        elif req.get_product_id:
            resp.product_id.product_id = 0x2001
        elif req.get_color_id:
            resp.color_id.color_id = b"\x01"
        elif req.get_headset_status:
            s = resp.headset_status
            s.battery, s.anc_mode, s.anc_level, s.eq_mode, s.prompt_language = 80, 1, 10, 2, 1
        elif req.get_connected_devices:
            c = resp.connected_device
            c.total_count, c.index, c.device_name, c.mac_address = 1, 0, "Host", bytes(6)
        elif req.get_last_event:
            resp.device_event.timestamp, resp.device_event.type = 1000, 1
        elif req.get_event_history:
            for ts, kind in ((1000, 1), (2000, 2)):
                resp.event_history.add(timestamp=ts, type=kind)
        elif req.HasField("ota_req"):
            state, offset = self.firmware_update(req.ota_req)
            resp.ota_resp.state, resp.ota_resp.offset = state, offset
        return resp

    # --- firmware update ----------------------------------------------------------------

    def firmware_update(self, ota) -> tuple[int, int]:
        """One OTA request -> the (state, offset) answer."""
        status = self.ota
        if ota.cmd == OTA_START:
            status.update(state=DOWNLOADING, file_size=ota.file_size, received=0)
            self.ota_digests = (ota.file_md5, ota.file_sha256)
            self.image = bytearray()
        elif ota.cmd == OTA_REBOOT:
            status["state"] = REBOOTED
        elif ota.HasField("ota_data"):
            chunk = ota.ota_data
            if chunk.offset != len(self.image) or len(self.image) + len(chunk.data) > status["file_size"]:
                status["state"] = ABORT  # a gap, or more than announced: never buffered
            else:
                first = not self.image
                self.image += chunk.data
                if first and chunk.data and self.corrupt_ota():
                    self.image[0] ^= 0xFF
                status["received"] = len(self.image)
                if chunk.finished or len(self.image) >= status["file_size"]:
                    verdict = self.verify()
                    status["checks"].append(verdict)
                    status["state"] = DOWNLOAD_FINISHED if verdict == "ok" else ABORT
        return status["state"], len(self.image)

    def verify(self) -> str:
        md5, sha256 = self.ota_digests
        if len(self.image) != self.ota["file_size"]:
            return "size mismatch"
        if hashlib.md5(self.image).hexdigest() != md5:  # lowercase, compared exactly
            return "md5 mismatch"
        if hashlib.sha256(self.image).hexdigest() != sha256:
            return "sha256 mismatch"
        return "ok"

    # --- sensor streams ---------------------------------------------------------------

    def configure(self, config) -> None:
        if config.HasField("eeg_config"):
            rate = config.eeg_config.sample_rate or 256
            self.set_stream("eeg", config.eeg_config.eeg_subscription, 0.2, lambda n: self.eeg(n, rate))
        if config.HasField("imu_config"):
            imu = config.imu_config
            rate = imu.sample_rate if imu.sample_rate > 1 else 100
            self.set_stream("imu", imu.acc_subscription or imu.gyro_subscription, 0.05, lambda n: self.imu(n, rate))
        if config.HasField("ppg_config"):
            on = config.ppg_config.ppg_rate not in (0, 1)
            self.set_stream("ppg", on, 1.0, lambda n: self.ppg(n, config.ppg_config.ppg_mode))

    def set_stream(self, name: str, on: bool, period: float, make: Callable[[int], object]) -> None:
        old = self.streams.pop(name, None)
        if old:
            old.cancel()
        if on:
            self.streams[name] = asyncio.get_running_loop().create_task(self.run_stream(period, make))

    async def run_stream(self, period: float, make: Callable[[int], object]) -> None:
        seq = 0
        start = time.monotonic()
        while True:
            self.packet(make(seq))
            seq += 1
            await asyncio.sleep(max(0.0, start + seq * period - time.monotonic()))

    def packet(self, resp) -> None:
        self.sent_packets += 1
        self.send(build_frame(resp.SerializeToString(), MODULE_MCU, MODULE_APP))

    def stop(self) -> None:
        for task in self.streams.values():
            task.cancel()
        self.streams.clear()

    def eeg(self, seq: int, rate: int = 256):
        resp = self.pb.VornaResp()
        eeg = resp.sensor_data.eeg_data
        n = rate // 5
        eeg.seq_num, eeg.timestamp_ms, eeg.sample_rate_hz, eeg.filter = seq, seq * 200, 256, 1
        for k in range(6):
            eeg.channel_status.add(leadoff=False, impedance=5000.0 + 1000 * k)
        for j in range(n):
            t = (seq * n + j) / rate
            eeg.eeg_voltages.extend(150.0 * math.sin(2 * math.pi * (8 + 2 * k) * t + 0.3 * k) for k in range(6))
        return resp

    def imu(self, seq: int, rate: int):
        resp = self.pb.VornaResp()
        imu = resp.sensor_data.imu_data
        n = max(rate // 20, 1)
        imu.seq_num, imu.timestamp_ms, imu.sample_rate, imu.acc_scale, imu.gyro_scale = seq, seq * 50, rate, 1.0, 1.0
        for i in range(n):
            s, c = math.sin(2 * math.pi * i / n), math.cos(2 * math.pi * i / n)
            imu.acc_data += struct.pack("<hhh", int(s * 100), int(c * 100), int(s * 50) + 16384)
            imu.gyro_data += struct.pack("<hhh", int(s * 50), int(c * 50), int(s * 30))
        return resp

    def ppg(self, seq: int, mode: int):
        resp = self.pb.VornaResp()
        ppg = resp.sensor_data.ppg_data
        ppg.seq_num, ppg.timestamp_ms, ppg.report_rate, ppg.mode = seq, seq * 1000, 4, mode
        report = ppg.report
        report.contact = 1
        for i in range(25):
            t = (seq * 25 + i) * 0.1
            report.raw.add(green1=50000 + int(math.sin(1.2 * t) * 10000), green2=48000, ir=30000, red=25000)
        report.hr.hr, report.hr.confidence = 720, 95
        report.hrv.rr_intervals.append(45)
        report.hrv.confidence = 90
        report.spo2.spo2, report.spo2.confidence = 98, 92
        return resp
