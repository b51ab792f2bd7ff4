"""The wire peer for tests: frames and Python protobuf classes generated from
proto/vorna.proto at import time."""
import importlib
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
_out = pathlib.Path(tempfile.mkdtemp(prefix="vorna-pb2-"))
subprocess.run(["protoc", f"--python_out={_out}", "-I", str(ROOT / "proto"), str(ROOT / "proto" / "vorna.proto")],
               check=True)
sys.path.insert(0, str(_out))
pb = importlib.import_module("vorna_pb2")
VornaReq = pb.VornaReq
VornaResp = pb.VornaResp

PREFIX = b"ZVKQ\x02\x20\x01"


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload: bytes, src: int, dst: int) -> bytes:
    body = PREFIX + len(payload).to_bytes(2, "little") + bytes([src, dst, 0]) + payload
    return body + crc16(body).to_bytes(2, "little")


def unframe(data: bytes):
    """(source, destination, payload) of one complete frame, checking the prefix and CRC."""
    data = bytes(data)
    assert data[:7] == PREFIX, data[:7]
    n = int.from_bytes(data[7:9], "little")
    assert len(data) == n + 14
    assert int.from_bytes(data[-2:], "little") == crc16(data[:-2])
    return data[9], data[10], data[12:12 + n]


def response(msg_id=0, **kwargs) -> bytes:
    """A framed VornaResp from the app's point of view (source 1, destination 0)."""
    return frame(VornaResp(msg_id=msg_id, **kwargs).SerializeToString(), 1, 0)
