"""Frames of the headset protocol, and the Python classes of its schema.

A frame is a 12-byte header ("ZVKQ", header version 2, project id 0x20,
payload version 1, payload length u16 LE, source, destination, reserved), the
Protocol Buffers payload, and a CRC-16/MODBUS of everything before it, low byte
first. The app is module 0, the headset (MCU) module 1.
"""

from __future__ import annotations

import importlib
import pathlib
import subprocess
import sys
import tempfile

PREFIX = b"ZVKQ\x02\x20\x01"
HEADER_LEN = 12
CRC_LEN = 2
MODULE_APP = 0
MODULE_MCU = 1
MAX_FRAME = 10240

REPO = pathlib.Path(__file__).resolve().parents[2]


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def build_frame(payload: bytes, src: int = MODULE_MCU, dst: int = MODULE_APP) -> bytes:
    head = PREFIX + len(payload).to_bytes(2, "little") + bytes([src, dst, 0])
    body = head + payload
    return body + crc16(body).to_bytes(2, "little")


class FrameReader:
    """Cuts frames out of a byte stream that arrives in arbitrary pieces.

    Bytes before a header prefix, frames with a bad CRC and impossible lengths
    are skipped; the buffer never grows past one maximal frame plus a chunk.
    """

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.skipped = 0

    def feed(self, data: bytes) -> list[tuple[int, int, bytes]]:
        self.buffer += data
        frames = []
        while True:
            start = self.buffer.find(PREFIX)
            if start < 0:
                keep = len(PREFIX) - 1  # a prefix may be cut between two pieces
                self.skipped += max(0, len(self.buffer) - keep)
                del self.buffer[: max(0, len(self.buffer) - keep)]
                return frames
            if start:
                self.skipped += start
                del self.buffer[:start]
            if len(self.buffer) < HEADER_LEN:
                return frames
            length = int.from_bytes(self.buffer[7:9], "little")
            total = HEADER_LEN + length + CRC_LEN
            if total > MAX_FRAME:
                del self.buffer[:1]
                continue
            if len(self.buffer) < total:
                return frames
            frame = bytes(self.buffer[:total])
            if crc16(frame[:-CRC_LEN]) != int.from_bytes(frame[-CRC_LEN:], "little"):
                del self.buffer[:1]
                continue
            del self.buffer[:total]
            frames.append((frame[9], frame[10], frame[HEADER_LEN:-CRC_LEN]))


_pb = None


def vorna_pb2():
    """The schema's Python classes, generated from proto/vorna.proto once per process."""
    global _pb
    if _pb is None:
        out = tempfile.mkdtemp(prefix="vorna-proto-")
        subprocess.run(
            ["protoc", f"--python_out={out}", f"-I{REPO / 'proto'}", str(REPO / "proto" / "vorna.proto")],
            check=True,
        )
        sys.path.insert(0, out)
        _pb = importlib.import_module("vorna_pb2")
    return _pb
