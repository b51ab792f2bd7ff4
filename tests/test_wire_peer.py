"""Frames built by the native side decode with Python protobuf classes
generated from the same .proto, and the reverse.

Python builds frames (header and CRC of its own), the native frame_tool feeds
them through the stream parser and writes back, for every decoded message,
the frame it builds from it. Equal bytes on both sides prove that the two
encoders agree field for field.
"""
import os
import random
import struct
import subprocess
from pathlib import Path

import pytest

import wire

ROOT = Path(__file__).resolve().parent.parent
PREFIX = wire.PREFIX


@pytest.fixture(scope="module")
def pb():
    return wire.pb


@pytest.fixture(scope="module")
def frame_tool():
    path = Path(os.environ.get("VORNA_FRAME_TOOL", ROOT / "build" / "native" / "tests" / "native" / "frame_tool"))
    if not path.exists():
        pytest.skip(f"{path} is not built (build the native tests or set VORNA_FRAME_TOOL)")
    return path


crc16 = wire.crc16
build_frame = wire.frame


def frame_of(message) -> bytes:
    is_request = type(message).__name__ == "VornaReq"
    return build_frame(message.SerializeToString(), 0 if is_request else 1, 1 if is_request else 0)


def run_tool(frame_tool, frames):
    proc = subprocess.run([str(frame_tool)], input="".join(f.hex() + "\n" for f in frames),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return [tuple(line.split("\t", 1)) for line in proc.stdout.splitlines()], proc.stderr


# ---- random messages over the descriptors -----------------------------------

def random_text(rng):
    alphabet = "az09 \"\\\n\té€😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))


def random_float(rng):
    while True:
        (value,) = struct.unpack("<f", rng.randbytes(4))
        if value == value:  # not NaN: NaN never compares equal
            return value


def random_scalar(rng, field):
    fd = field
    t = fd.type
    if t == fd.TYPE_BOOL:
        return rng.random() < 0.5
    if t == fd.TYPE_UINT32:
        return rng.choice([0, 1, 127, 128, 300, 2**32 - 1, rng.randrange(2**32)])
    if t == fd.TYPE_UINT64:
        return rng.choice([1, 2**63, 2**64 - 1, 1700000000000, rng.randrange(2**64)])
    if t == fd.TYPE_INT32:
        return rng.choice([-1, -(2**31), 2**31 - 1, rng.randrange(-(2**31), 2**31)])
    if t == fd.TYPE_FLOAT:
        return random_float(rng)
    if t == fd.TYPE_STRING:
        return random_text(rng)
    if t == fd.TYPE_BYTES:
        return rng.randbytes(rng.randrange(20))
    if t == fd.TYPE_ENUM:
        members = [v.number for v in fd.enum_type.values]
        return rng.choice(members + [3, 9, 255, -7])  # open enums keep any value
    raise AssertionError(f"unexpected field type {t} of {fd.full_name}")


def fill(rng, message, depth=0):
    for fd in message.DESCRIPTOR.fields:
        if rng.random() < 0.5:
            continue
        repeated = fd.label == fd.LABEL_REPEATED
        if fd.type == fd.TYPE_MESSAGE:
            if depth > 4:
                continue
            if repeated:
                for _ in range(rng.randrange(4)):
                    fill(rng, getattr(message, fd.name).add(), depth + 1)
            else:
                sub = getattr(message, fd.name)
                sub.SetInParent()  # present even when every field stays at its default
                fill(rng, sub, depth + 1)
        elif repeated:
            getattr(message, fd.name).extend(random_scalar(rng, fd) for _ in range(rng.randrange(8)))
        else:
            setattr(message, fd.name, random_scalar(rng, fd))


def test_random_messages_cross_both_encoders(pb, frame_tool):
    rng = random.Random(20240601)
    messages = []
    for i in range(300):
        message = pb.VornaReq() if i % 2 == 0 else pb.VornaResp()
        fill(rng, message)
        messages.append(message)
    frames = [frame_of(m) for m in messages]

    out, stderr = run_tool(frame_tool, frames)
    assert stderr == ""
    assert len(out) == len(messages)
    for message, sent, (native_hex, _) in zip(messages, frames, out):
        native = bytes.fromhex(native_hex)
        assert native == sent, f"native frame differs for {message}"
        decoded = type(message)()
        decoded.ParseFromString(native[12:-2])
        assert decoded == message


def test_byte_examples_hold_in_python(pb):
    req = pb.VornaReq(msg_id=12)
    req.anc_setting.mode = pb.AncSettingMode.ANC_ON
    req.anc_setting.level = pb.AncSettingLevel.LEVEL_DEEP
    assert req.SerializeToString().hex() == "080cba01040801100a"
    assert pb.VornaReq(msg_id=1, get_last_event=True).SerializeToString().hex() == "0801880601"
    resp = pb.VornaResp()
    resp.sensor_data.eeg_data.channel_status.add(leadoff=True)
    assert resp.SerializeToString().hex() == "32060a0422020801"
    assert build_frame(b"", 0, 1).hex() == "5a564b51022001000000010081ab"
    assert build_frame(b"\x08\x01", 0, 1).hex() == "5a564b5102200102000001000801c42f"
    assert crc16(b"123456789") == 0x4B37


def test_native_text_form_of_a_python_message(pb, frame_tool):
    resp = pb.VornaResp(msg_id=7, error=12)
    resp.device_event.timestamp = 5
    resp.device_event.type = pb.DeviceEventType.PowerOn
    resp.headset_event.type = 3
    (_, text), = run_tool(frame_tool, [frame_of(resp)])[0]
    assert text.startswith("VornaResp(VornaResp { msg_id: 7, error: 12, device_info: None,")
    assert "device_event: Some(DeviceEvent { timestamp: 5, r#type: PowerOn })" in text
    assert "headset_event: Some(HeadsetEvent { r#type: 3, battery: 0," in text


def test_both_sides_reject_invalid_utf8(pb, frame_tool):
    bad_payload = bytes.fromhex("1a030a01ff")  # device_info.serial_number = b"\xff"
    with pytest.raises(Exception):  # noqa: B017 - the protobuf runtime decides the error type
        pb.VornaResp().ParseFromString(bad_payload)
    good = pb.VornaResp(msg_id=2)
    out, stderr = run_tool(frame_tool, [build_frame(bad_payload, 1, 0), frame_of(good)])
    assert [bytes.fromhex(h) for h, _ in out] == [frame_of(good)]
    assert ("Decoding error for type proto::vorna::VornaResp: "
            "VornaResp.device_info.serial_number: invalid UTF-8 in a string field") in stderr
