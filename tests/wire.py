"""The wire peer for tests: frames and the schema's Python classes, shared
with the simulated headset (tests/peers/framing.py)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "peers"))

from framing import PREFIX, build_frame, crc16, vorna_pb2  # noqa: E402

pb = vorna_pb2()
VornaReq = pb.VornaReq
VornaResp = pb.VornaResp

__all__ = ["PREFIX", "crc16", "frame", "unframe", "response", "pb", "VornaReq", "VornaResp"]


def frame(payload: bytes, src: int, dst: int) -> bytes:
    return build_frame(payload, src, dst)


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
