import pytest

import vorna_sdk as v

CLASS_ORDER = ["ConnectionState", "MsgType", "ImuSr", "EegFt", "WearDetectionMode", "AncMode", "AncLevel",
               "VolumeKeyAction", "KeyAction", "KeyConfig", "BLEDeviceInfo", "ScanResult", "EEGData", "IMUData",
               "IMUSample", "PPGData", "VornaDevice"]


def test_module_attributes_and_order():
    assert v.__version__ == "0.1.5"
    assert v.VORNA_SERVICE_UUID == "4de5a20c-0001-ae20-bf63-0242ac130002"
    assert v.__doc__ == "Python module definition"
    assert v.__all__[:2] == ["__version__", "VORNA_SERVICE_UUID"]
    assert v.__all__[2:2 + len(CLASS_ORDER)] == CLASS_ORDER
    assert not hasattr(v, "ChannelStatus")


@pytest.mark.parametrize("name", ["ScanResult", "BLEDeviceInfo", "EEGData", "IMUData", "IMUSample", "PPGData"])
def test_value_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(v, name)()


def test_key_config():
    k = v.KeyConfig()
    assert (k.single_tap, k.double_tap, k.triple_tap, k.long_press) == (0, 0, 0, 0)
    assert v.KeyConfig(long_press=6).long_press == 6
    k = v.KeyConfig(1, 2, 3, 4)
    assert repr(k) == "KeyConfig(single_tap=1, double_tap=2, triple_tap=3, long_press=4)"
    k.single_tap = 4294967295
    assert k.single_tap == 4294967295
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        k.single_tap = -1
    with pytest.raises(TypeError):
        k.double_tap = "1"
    with pytest.raises((AttributeError, TypeError)):
        del k.triple_tap
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        v.KeyConfig(x=1)
    with pytest.raises(OverflowError):
        v.KeyConfig(-1)
    assert v.KeyConfig.__doc__.endswith("按键配置结构体")


def test_vorna_device():
    d = v.VornaDevice()
    assert d.receive_data is v.VornaDevice.receive_data or callable(d.receive_data)
    assert "Receive and parse device data" in v.VornaDevice.receive_data.__doc__
    with pytest.raises(TypeError):
        v.VornaDevice(1)
