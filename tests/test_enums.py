import pytest

import vorna_sdk as v

ENUMS = {
    "EegFt": [("None", 0), ("EegFilter50hz", 1), ("EegFilter60hz", 2), ("EegFilterBandpass", 4)],
    "ImuSr": [("ImuSampleRate25hz", 25), ("ImuSampleRate50hz", 50), ("ImuSampleRate100hz", 100),
              ("ImuSampleRate200hz", 200), ("ImuSampleRate400hz", 400), ("ImuSampleRate800hz", 800)],
    "AncMode": [("Off", 0), ("On", 1), ("Transparency", 2)],
    "AncLevel": [("None", 0), ("Deep", 10), ("Medium", 11), ("Light", 12)],
    "KeyAction": [("None", 0), ("PlayPause", 1), ("NextTrack", 2), ("PrevTrack", 3), ("VolumeUp", 4),
                  ("VolumeDown", 5), ("VoiceAssistant", 6), ("AncToggle", 7)],
    "VolumeKeyAction": [("None", 0), ("NextTrack", 4), ("PrevTrack", 5)],
    "WearDetectionMode": [("Off", 0), ("PauseResume", 1), ("PauseOnly", 2)],
    "ConnectionState": [("Connecting", 0), ("Connected", 1), ("Disconnecting", 2), ("Disconnected", 3)],
    "MsgType": [("Vorna", 2), ("Quorel", 15)],
}


@pytest.mark.parametrize("cls_name", ENUMS)
def test_members_values_and_text(cls_name):
    cls = getattr(v, cls_name)
    for name, value in ENUMS[cls_name]:
        member = getattr(cls, name)
        assert member.int_value == value and int(member) == value
        assert repr(member) == str(member) == f"{cls_name}.{name}"
        assert getattr(cls, name) is member  # shared object
        assert cls(value) == member and cls(value) is not member


@pytest.mark.parametrize("cls_name,value,expected", [
    ("EegFt", 3, "None"), ("EegFt", 5, "None"), ("EegFt", 260, "EegFilterBandpass"),
    ("ImuSr", 0, "ImuSampleRate25hz"), ("ImuSr", 24, "ImuSampleRate25hz"), ("ImuSr", 100, "ImuSampleRate100hz"),
    ("ImuSr", 65586, "ImuSampleRate50hz"),
    ("AncMode", 7, "Off"), ("AncLevel", 13, "None"), ("AncLevel", 266, "Deep"),
    ("KeyAction", 8, "None"), ("KeyAction", 2**32 + 3, "PrevTrack"), ("KeyAction", -1, "None"),
    ("VolumeKeyAction", 260, "NextTrack"), ("WearDetectionMode", 3, "Off"),
    ("ConnectionState", 4, "Connecting"), ("MsgType", 0, "Vorna"), ("MsgType", 2, "Vorna"), ("MsgType", 15, "Quorel"),
])
def test_construction_fallbacks(cls_name, value, expected):
    cls = getattr(v, cls_name)
    assert repr(cls(value)) == f"{cls_name}.{expected}"
    assert cls(value=value) == getattr(cls, expected)


def test_comparison_hash_and_index():
    assert v.KeyAction.PrevTrack == 3
    assert not (v.KeyAction.PrevTrack == v.KeyAction.NextTrack)
    assert v.KeyAction.PrevTrack != 300 and not (v.KeyAction.PrevTrack == 300)
    assert v.KeyAction.PrevTrack != -3
    assert v.ImuSr.ImuSampleRate800hz == 800
    assert v.AncMode.On != v.WearDetectionMode.PauseResume  # different enumerations never compare equal
    with pytest.raises(TypeError):
        v.KeyAction.PrevTrack < 4  # noqa: B015 - the comparison itself must raise
    with pytest.raises(TypeError):
        {v.AncMode.On: 1}  # noqa: B018 - hashing the member must raise
    with pytest.raises(TypeError):
        hash(v.EegFt.EegFilter50hz)
    with pytest.raises(TypeError):
        [10, 20, 30][v.AncMode.On]
    assert int(v.KeyAction.VoiceAssistant) == 6


@pytest.mark.parametrize("bad", ["1", 1.0, None, v.AncMode.On])
def test_construction_needs_an_integer(bad):
    with pytest.raises(TypeError):
        v.AncMode(bad)
    with pytest.raises(TypeError):
        v.AncMode()
