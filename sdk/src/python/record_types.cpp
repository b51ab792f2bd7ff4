#include "python/record_types.hpp"

#include "python/bind/args.hpp"
#include "python/bind/value_type.hpp"

#include <fmt/format.h>

namespace vorna::py {
namespace {

using model::ChannelStatus;
using model::EEGData;
using model::IMUData;
using model::IMUSample;
using model::PPGData;
using model::ScanResult;
using model::BLEDeviceInfo;
using model::KeyConfig;

PyTypeObject* g_channel_status;
PyTypeObject* g_eeg_data;
PyTypeObject* g_imu_data;
PyTypeObject* g_imu_sample;
PyTypeObject* g_ppg_data;
PyTypeObject* g_scan_result;
PyTypeObject* g_ble_device_info;
PyTypeObject* g_key_config;

PyObject* u32(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* str(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* bytes(const std::string& s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* unicode(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F make) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = make(items[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* new_imu_sample(const IMUSample& s) { return wrap_value(g_imu_sample, s); }

// Builds a value type with no constructor.
PyTypeObject* value_type(const char* name, const char* doc, size_t basicsize, destructor dealloc, PyGetSetDef* getset,
                         reprfunc repr, PyMethodDef* methods = nullptr) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_getset, getset},
    };
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
    if (methods) slots.push_back({Py_tp_methods, methods});
    slots.push_back({0, nullptr});
    PyType_Spec spec = {name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots.data()};
    return make_type(&spec);
}

// ---- ChannelStatus ----------------------------------------------------------------
PyGetSetDef g_channel_status_getset[] = {
    getter<ChannelStatus, [](const ChannelStatus& c) { return PyBool_FromLong(c.leadoff); }>("leadoff", "电极是否脱落"),
    getter<ChannelStatus, [](const ChannelStatus& c) { return PyFloat_FromDouble(c.impedance); }>("impedance",
                                                                                                  "电极阻抗（欧姆）"),
    {},
};

// ---- EEGData --------------------------------------------------------------------
PyGetSetDef g_eeg_getset[] = {
    getter<EEGData, [](const EEGData& d) { return u32(d.seq_num); }>("seq_num", "数据包序号"),
    getter<EEGData, [](const EEGData& d) { return u32(d.timestamp_ms); }>("timestamp_ms", "设备启动以来的时间戳（毫秒）"),
    getter<EEGData, [](const EEGData& d) { return u32(d.sample_rate_hz); }>("sample_rate_hz", "采样率（Hz）"),
    getter<EEGData, [](const EEGData& d) {
        return list_of(d.channel_status, [](const ChannelStatus& c) { return wrap_value(g_channel_status, c); });
    }>("channel_status", "各通道状态（通道 0 在前）"),
    getter<EEGData, [](const EEGData& d) { return u32(d.filter); }>("filter", "滤波器位掩码"),
    getter<EEGData, [](const EEGData& d) {
        return list_of(d.eeg_voltages, [](float v) { return PyFloat_FromDouble(v); });
    }>("eeg_voltages", "EEG 电压（微伏），按采样点交错排列"),
    {},
};

PyObject* eeg_repr(PyObject* self) {
    const auto& d = value_of<EEGData>(self);
    return unicode(fmt::format("EEGData(seq_num={}, timestamp_ms={}, sample_rate_hz={}, filter={}, num_voltages={})",
                               d.seq_num, d.timestamp_ms, d.sample_rate_hz, d.filter, d.eeg_voltages.size()));
}

// ---- IMUData / IMUSample ----------------------------------------------------------
PyGetSetDef g_imu_getset[] = {
    getter<IMUData, [](const IMUData& d) { return u32(d.seq_num); }>("seq_num", "数据包序号"),
    getter<IMUData, [](const IMUData& d) { return u32(d.sample_rate); }>("sample_rate", "采样率（Hz）"),
    getter<IMUData, [](const IMUData& d) { return bytes(d.acc_data); }>("acc_data", "加速度计原始字节"),
    getter<IMUData, [](const IMUData& d) { return bytes(d.gyro_data); }>("gyro_data", "陀螺仪原始字节"),
    getter<IMUData, [](const IMUData& d) { return PyFloat_FromDouble(d.acc_scale); }>("acc_scale",
                                                                                    "加速度计比例（mg/计数）"),
    getter<IMUData, [](const IMUData& d) { return PyFloat_FromDouble(d.gyro_scale); }>("gyro_scale",
                                                                                     "陀螺仪比例（dps/计数）"),
    getter<IMUData, [](const IMUData& d) { return list_of(model::acc_samples(d), new_imu_sample); }>(
        "acc_samples", "加速度计样本（按比例换算）"),
    getter<IMUData, [](const IMUData& d) { return list_of(model::gyro_samples(d), new_imu_sample); }>(
        "gyro_samples", "陀螺仪样本（按比例换算）"),
    {},
};

PyObject* imu_repr(PyObject* self) {
    const auto& d = value_of<IMUData>(self);
    return unicode(fmt::format("IMUData(seq_num={}, sample_rate={}, acc_samples={}, gyro_samples={})", d.seq_num,
                               d.sample_rate, d.acc_data.size() / 6, d.gyro_data.size() / 6));
}

PyGetSetDef g_imu_sample_getset[] = {
    getter<IMUSample, [](const IMUSample& s) { return PyFloat_FromDouble(s.x); }>("x", "X 轴"),
    getter<IMUSample, [](const IMUSample& s) { return PyFloat_FromDouble(s.y); }>("y", "Y 轴"),
    getter<IMUSample, [](const IMUSample& s) { return PyFloat_FromDouble(s.z); }>("z", "Z 轴"),
    {},
};

PyObject* imu_sample_repr(PyObject* self) {
    const auto& s = value_of<IMUSample>(self);
    return unicode(fmt::format("IMUSample(x={:.2f}, y={:.2f}, z={:.2f})", s.x, s.y, s.z));
}

// ---- PPGData ----------------------------------------------------------------------
PyGetSetDef g_ppg_getset[] = {
    getter<PPGData, [](const PPGData& d) { return u32(d.seq_num); }>("seq_num", "Data sequence number"),
    getter<PPGData, [](const PPGData& d) { return u32(d.timestamp_ms); }>(
        "timestamp_ms", "Timestamp in milliseconds since device boot"),
    getter<PPGData, [](const PPGData& d) { return u32(d.heart_rate); }>("heart_rate",
                                                                      "Heart rate in BPM (beats per minute)"),
    getter<PPGData, [](const PPGData& d) { return u32(d.hr_confidence); }>("hr_confidence",
                                                                         "Heart rate confidence (0-100%)"),
    getter<PPGData, [](const PPGData& d) { return u32(d.hrv); }>("hrv",
                                                               "Heart rate variability in milliseconds (RMSSD)"),
    getter<PPGData, [](const PPGData& d) { return u32(d.hrv_confidence); }>("hrv_confidence", "HRV confidence (0-100%)"),
    getter<PPGData, [](const PPGData& d) { return u32(d.spo2); }>("spo2", "Blood oxygen saturation (SpO2) percentage"),
    getter<PPGData, [](const PPGData& d) { return u32(d.spo2_confidence); }>("spo2_confidence",
                                                                           "SpO2 confidence (0-100%)"),
    getter<PPGData, [](const PPGData& d) { return PyBool_FromLong(d.skin_contact); }>("skin_contact",
                                                                                    "Skin contact status"),
    getter<PPGData, [](const PPGData& d) {
        return list_of(d.raw_data, [](int32_t v) { return PyLong_FromLong(v); });
    }>("raw_data", "Raw PPG data from optical sensors"),
    getter<PPGData, [](const PPGData& d) { return u32(d.mode); }>("mode", "PPG mode flags (bitmask)"),
    getter<PPGData, [](const PPGData& d) { return u32(d.report_rate); }>("report_rate", "Report rate"),
    {},
};

PyObject* ppg_valid(bool ok) { return PyBool_FromLong(ok); }

PyObject* ppg_has_valid_hr(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    return ppg_valid(d.heart_rate != 0 && d.hr_confidence > 50);
}
PyObject* ppg_has_valid_spo2(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    return ppg_valid(d.spo2 != 0 && d.spo2_confidence > 50);
}
PyObject* ppg_has_valid_hrv(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    return ppg_valid(d.hrv != 0 && d.hrv_confidence > 50);
}
PyObject* ppg_get_raw_channels(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    std::vector<int32_t> channels[4];
    for (size_t i = 0; i < d.raw_data.size(); ++i) channels[i % 4].push_back(d.raw_data[i]);
    PyObject* tuple = PyTuple_New(4);
    if (tuple == nullptr) return nullptr;
    for (int c = 0; c < 4; ++c) {
        PyObject* list = list_of(channels[c], [](int32_t v) { return PyLong_FromLong(v); });
        if (list == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, c, list);
    }
    return tuple;
}

PyMethodDef g_ppg_methods[] = {
    {"has_valid_hr", ppg_has_valid_hr, METH_NOARGS, "has_valid_hr($self)\n--\n\nCheck if heart rate data is valid"},
    {"has_valid_spo2", ppg_has_valid_spo2, METH_NOARGS, "has_valid_spo2($self)\n--\n\nCheck if SpO2 data is valid"},
    {"has_valid_hrv", ppg_has_valid_hrv, METH_NOARGS, "has_valid_hrv($self)\n--\n\nCheck if HRV data is valid"},
    {"get_raw_channels", ppg_get_raw_channels, METH_NOARGS,
     "get_raw_channels($self)\n--\n\nGet raw data as 4-channel arrays (Green1, Green2, IR, Red)"},
    {},
};

PyObject* ppg_repr(PyObject* self) {
    const auto& d = value_of<PPGData>(self);
    return unicode(fmt::format("PPGData(seq={}, hr={} bpm ({}%), hrv={} ms ({}%), spo2={}% ({}%), contact={})",
                               d.seq_num, d.heart_rate, d.hr_confidence, d.hrv, d.hrv_confidence, d.spo2,
                               d.spo2_confidence, d.skin_contact ? "true" : "false"));
}

// ---- ScanResult / BLEDeviceInfo ---------------------------------------------------
PyGetSetDef g_scan_getset[] = {
    getter<ScanResult, [](const ScanResult& s) { return str(s.id); }>("id", "Device id of the peripheral"),
    getter<ScanResult, [](const ScanResult& s) { return str(s.name); }>("name", "Advertised local name, or \"N/A\""),
    getter<ScanResult, [](const ScanResult& s) { return PyLong_FromLong(s.rssi); }>("rssi",
                                                                                  "Signal strength (0 when unknown)"),
    getter<ScanResult, [](const ScanResult& s) { return list_of(s.service_uuids, str); }>(
        "service_uuids", "Service UUIDs advertised by the device (used for automatic device type detection)"),
    {},
};

PyObject* scan_repr(PyObject* self) {
    const auto& s = value_of<ScanResult>(self);
    return unicode(fmt::format("ScanResult(id='{}', name='{}', rssi={}, services={})", s.id, s.name, s.rssi,
                               s.service_uuids.size()));
}

PyGetSetDef g_ble_info_getset[] = {
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return str(i.manufacturer); }>("manufacturer"),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return str(i.model); }>("model"),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return str(i.serial); }>("serial"),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return str(i.hardware); }>("hardware"),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return str(i.firmware); }>("firmware"),
    {},
};

PyObject* ble_info_repr(PyObject* self) {
    const auto& i = value_of<BLEDeviceInfo>(self);
    return unicode(fmt::format("BLEDeviceInfo(manufacturer='{}', model='{}', serial='{}', hardware='{}', firmware='{}')",
                               i.manufacturer, i.model, i.serial, i.hardware, i.firmware));
}

// ---- KeyConfig --------------------------------------------------------------------
const Signature kKeyConfigSig{"KeyConfig", {"single_tap", "double_tap", "triple_tap", "long_press"}};

PyObject* key_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    KeyConfig k;
    if (!parse_tuple_args(kKeyConfigSig, 0, args, kwargs, k.single_tap, k.double_tap, k.triple_tap, k.long_press))
        return nullptr;
    return wrap_value(type, k);
}

template <uint32_t KeyConfig::*Field>
PyObject* key_get(PyObject* self, void*) {
    return u32(value_of<KeyConfig>(self).*Field);
}

template <uint32_t KeyConfig::*Field>
int key_set(PyObject* self, PyObject* value, void* closure) {
    const char* name = static_cast<const char*>(closure);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", name);
        return -1;
    }
    uint32_t v = 0;
    ConversionError err;
    if (!convert(value, v, err)) {
        PyErr_SetString(err.type, err.message.c_str());
        return -1;
    }
    value_of<KeyConfig>(self).*Field = v;
    return 0;
}

PyGetSetDef g_key_getset[] = {
    {"single_tap", key_get<&KeyConfig::single_tap>, key_set<&KeyConfig::single_tap>, "单击动作",
     const_cast<char*>("single_tap")},
    {"double_tap", key_get<&KeyConfig::double_tap>, key_set<&KeyConfig::double_tap>, "双击动作",
     const_cast<char*>("double_tap")},
    {"triple_tap", key_get<&KeyConfig::triple_tap>, key_set<&KeyConfig::triple_tap>, "三击动作",
     const_cast<char*>("triple_tap")},
    {"long_press", key_get<&KeyConfig::long_press>, key_set<&KeyConfig::long_press>, "长按动作",
     const_cast<char*>("long_press")},
    {},
};

PyObject* key_repr(PyObject* self) {
    const auto& k = value_of<KeyConfig>(self);
    return unicode(fmt::format("KeyConfig(single_tap={}, double_tap={}, triple_tap={}, long_press={})", k.single_tap,
                               k.double_tap, k.triple_tap, k.long_press));
}

PyTypeObject* make_key_config_type() {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(key_config_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<KeyConfig>)},
        {Py_tp_getset, g_key_getset},
        {Py_tp_repr, reinterpret_cast<void*>(key_repr)},
        {Py_tp_doc, const_cast<char*>("KeyConfig(single_tap=0, double_tap=0, triple_tap=0, long_press=0)\n--\n\n"
                                      "按键配置结构体")},
        {0, nullptr},
    };
    PyType_Spec spec = {"vorna_sdk.KeyConfig", sizeof(ValueObject<KeyConfig>), 0, Py_TPFLAGS_DEFAULT, slots};
    return make_type(&spec);
}

bool add_type(ModuleBuilder& module, const char* name, PyTypeObject* type) {
    if (type == nullptr) return false;
    Py_INCREF(type);  // kept for the life of the process
    return module.add(name, reinterpret_cast<PyObject*>(type));
}

}  // namespace

bool add_record_classes(ModuleBuilder& module) {
    g_key_config = make_key_config_type();
    if (!add_type(module, "KeyConfig", g_key_config)) return false;
    g_ble_device_info = value_type("vorna_sdk.BLEDeviceInfo", nullptr, sizeof(ValueObject<BLEDeviceInfo>),
                                   dealloc_value<BLEDeviceInfo>, g_ble_info_getset, ble_info_repr);
    if (!add_type(module, "BLEDeviceInfo", g_ble_device_info)) return false;
    g_scan_result = value_type("vorna_sdk.ScanResult", nullptr, sizeof(ValueObject<ScanResult>),
                               dealloc_value<ScanResult>, g_scan_getset, scan_repr);
    if (!add_type(module, "ScanResult", g_scan_result)) return false;
    g_channel_status = value_type("vorna_sdk.ChannelStatus", nullptr, sizeof(ValueObject<ChannelStatus>),
                                  dealloc_value<ChannelStatus>, g_channel_status_getset, nullptr);
    if (g_channel_status == nullptr) return false;
    g_eeg_data = value_type("vorna_sdk.EEGData", nullptr, sizeof(ValueObject<EEGData>), dealloc_value<EEGData>,
                            g_eeg_getset, eeg_repr);
    if (!add_type(module, "EEGData", g_eeg_data)) return false;
    g_imu_data = value_type("vorna_sdk.IMUData", nullptr, sizeof(ValueObject<IMUData>), dealloc_value<IMUData>,
                            g_imu_getset, imu_repr);
    if (!add_type(module, "IMUData", g_imu_data)) return false;
    g_imu_sample = value_type("vorna_sdk.IMUSample", nullptr, sizeof(ValueObject<IMUSample>),
                              dealloc_value<IMUSample>, g_imu_sample_getset, imu_sample_repr);
    if (!add_type(module, "IMUSample", g_imu_sample)) return false;
    g_ppg_data = value_type("vorna_sdk.PPGData", nullptr, sizeof(ValueObject<PPGData>), dealloc_value<PPGData>,
                            g_ppg_getset, ppg_repr, g_ppg_methods);
    return add_type(module, "PPGData", g_ppg_data);
}

PyObject* new_eeg_data(model::EEGData data) { return wrap_value(g_eeg_data, std::move(data)); }
PyObject* new_imu_data(model::IMUData data) { return wrap_value(g_imu_data, std::move(data)); }
PyObject* new_ppg_data(model::PPGData data) { return wrap_value(g_ppg_data, std::move(data)); }
PyObject* new_scan_result(model::ScanResult data) { return wrap_value(g_scan_result, std::move(data)); }

std::optional<model::KeyConfig> key_config_of(PyObject* o) {
    if (g_key_config == nullptr || !PyObject_TypeCheck(o, g_key_config)) return std::nullopt;
    return value_of<KeyConfig>(o);
}

PyTypeObject* key_config_type() { return g_key_config; }

}  // namespace vorna::py

namespace vorna::py {
bool convert(PyObject* o, model::KeyConfig& out, ConversionError& err) {
    auto config = key_config_of(o);
    if (!config) {
        err = not_an_instance(o, "KeyConfig");
        return false;
    }
    out = *config;
    return true;
}
}  // namespace vorna::py
