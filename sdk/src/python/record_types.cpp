/*
 * Builds the Python classes that carry the headset's records (EEG, IMU and PPG packets, scan
 * results, device information and key configuration) over their model structs. Each class comes
 * from make_value_type with a getter table, in which every read builds a new Python object. EEG,
 * IMU and PPG also get buffer slots so numpy.asarray can see their samples, plus methods that turn
 * the headset's clock fit into per-sample host times. add_record_classes runs while the module
 * executes and stores each class in ModuleState. The new_* factories and convert later find those
 * classes through module_state(), so they fail once the module is torn down. Dropped IMUData
 * objects are pooled in a small stack and reused by new_imu_data.
 */
#include "python/record_types.hpp"

#include "python/bind/args.hpp"
#include "python/bind/buffer.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/value_type.hpp"
#include "python/module_state.hpp"
#include "python/sample_array.hpp"
#include "proto/sample_storage.hpp"

#include <fmt/format.h>

namespace vorna::py {
namespace {

using model::BLEDeviceInfo;
using model::ChannelStatus;
using model::EEGData;
using model::HostTimes;
using model::IMUData;
using model::IMUSample;
using model::KeyConfig;
using model::PPGData;
using model::ScanResult;

// Plain functions around the to_py overloads, so list_of can take them as element converters
// without naming an overload set.
PyObject* float_of(float v) { return to_py(v); }
PyObject* int_of(int32_t v) { return to_py(v); }
PyObject* str_of(const std::string& s) { return to_py(s); }

// ---- host times, channels and arrays, alike on the three sensor records -------------
constexpr const char* kHostTimeDoc =
    "Host time when the packet's last byte arrived, in seconds on the clock of time.time().";
// Shared by EEGData and IMUData; PPGData has its own text because its reports spread samples over
// the interval since the previous report.
constexpr const char* kSampleTimesDoc =
    "sample_times($self)\n--\n\n"
    "Host time of each sample (seconds, time.time() clock) as a SampleArray of floats, one per row of "
    "numpy.asarray(record). The times come from a running fit of the headset's clock to the packets' arrivals: "
    "the link's jitter is removed, clock drift followed, and lost packets leave a gap of their length; the fit "
    "starts again when the headset's clock or sequence restarts. NaN when the stream gives no sample rate.";

// Time k is first_sample plus k sample intervals. For example, first_sample 100.0 and an interval
// of 0.00390625 (256 Hz) give sample 2 at 100.0078125. If either term is NaN, every time is NaN.
// The length follows model::sample_count, so it matches the rows of the exported buffer.
template <class T>
PyObject* sample_times(PyObject* self, PyObject*) {
    const T& d = value_of<T>(self);
    const HostTimes& t = d.host_times;
    std::vector<double> times(model::sample_count(d));
    for (size_t k = 0; k < times.size(); ++k) times[k] = t.first_sample + double(k) * t.sample_interval;
    return new_sample_array(std::move(times));
}

// Builds a tuple of str, one per item. If a conversion fails, it returns null with the error from
// to_py, and Ref drops the partly filled tuple. PyTuple_SET_ITEM takes over each item's reference,
// so nothing is released by hand.
PyObject* str_tuple(const std::vector<std::string>& items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = to_py(items[i]);
        if (item == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// Widens size_t to uint64_t so the to_py overload chosen is the same on every platform.
PyObject* size_of(size_t n) { return to_py(uint64_t{n}); }

// ---- ChannelStatus ----------------------------------------------------------------
PyGetSetDef g_channel_status_getset[] = {
    getter<ChannelStatus, [](const ChannelStatus& c) { return to_py(c.leadoff); }>(
        "leadoff", "True when the electrode has lost contact with the skin.\n\n电极是否脱落"),
    getter<ChannelStatus, [](const ChannelStatus& c) { return to_py(c.impedance); }>(
        "impedance",
        "Electrode impedance in ohms (typically a few thousand to a few tens of thousands).\n\n"
        "电极阻抗（欧姆）"),
    {},
};

// ---- EEGData --------------------------------------------------------------------
PyGetSetDef g_eeg_getset[] = {
    getter<EEGData, [](const EEGData& d) { return to_py(d.seq_num); }>(
        "seq_num", "Packet sequence number; one more per packet, wrapping from 4294967295 to 0.\n\n数据包序号"),
    getter<EEGData, [](const EEGData& d) { return to_py(d.timestamp_ms); }>(
        "timestamp_ms", "Milliseconds since the headset booted.\n\n设备启动以来的时间戳（毫秒）"),
    getter<EEGData, [](const EEGData& d) { return to_py(d.sample_rate_hz); }>(
        "sample_rate_hz", "Sampling rate in Hz (256 by default).\n\n采样率（Hz）"),
    getter<EEGData,
           [](const EEGData& d) {
               // Each status becomes its own ChannelStatus through the class kept in the module
               // state, so the read raises the internal error once the module has been torn down.
               return list_of(d.channel_status,
                              [](const ChannelStatus& c) { return new_instance(&ModuleState::channel_status, c); });
           }>(
        "channel_status",
        "A new list of ChannelStatus, channel 0 first; empty when the packet carries none (the headset sends them "
        "on connection, on a change and now and then).\n\n各通道状态（通道 0 在前）"),
    getter<EEGData, [](const EEGData& d) { return to_py(d.filter); }>(
        "filter",
        "Filter bit mask: 0x01 50 Hz notch, 0x02 60 Hz notch, 0x04 2-45 Hz band-pass (see EegFt).\n\n"
        "滤波器位掩码"),
    getter<EEGData, [](const EEGData& d) { return list_of(d.eeg_voltages, float_of); }>(
        "eeg_voltages",
        "A new list of voltages in microvolts, interleaved by sample: value i * channels + c is sample i of "
        "channel c (six channels on the headset).\n\nEEG 电压（微伏），按采样点交错排列"),
    getter<EEGData, [](const EEGData& d) { return to_py(d.host_times.arrival); }>("host_time", kHostTimeDoc),
    getter<EEGData, [](const EEGData& d) { return size_of(model::eeg_channel_count(d)); }>(
        "channel_count",
        "Number of channels, the columns of numpy.asarray(eeg): the number of channel statuses when the packet "
        "carries them, else 6 when the voltages divide by 6, else 1."),
    getter<EEGData,
           [](const EEGData& d) {
               // Labels are 1-based while channels are 0-based: a six-channel packet gives "ch1"
               // to "ch6", where "ch1" is channel 0.
               std::vector<std::string> labels;
               for (size_t c = 1; c <= model::eeg_channel_count(d); ++c) labels.push_back(fmt::format("ch{}", c));
               return str_tuple(labels);
           }>("channel_labels", "Tuple of channel names, one per column: \"ch1\", \"ch2\", ..."),
    getter<EEGData,
           [](const EEGData& d) {
               // One unit per column, so the tuple's length tracks eeg_channel_count just as the
               // labels do.
               return str_tuple(std::vector<std::string>(model::eeg_channel_count(d), "microvolts"));
           }>("units", "Tuple of units, one per column: \"microvolts\"."),
    {},
};

// Null-terminated, as CPython requires; the empty entry ends the table.
PyMethodDef g_eeg_methods[] = {
    {"sample_times", sample_times<EEGData>, METH_NOARGS, kSampleTimesDoc},
    {},
};

// The voltages' storage goes back to the decoder for a later packet.
void eeg_dealloc(PyObject* self) {
    // The vector is moved out before dealloc_value runs, so its buffer goes back to the pool
    // instead of being freed by the record's destructor.
    proto::sample_storage::give_back(std::move(value_of<EEGData>(self).eeg_voltages));
    dealloc_value<EEGData>(self);
}

// numpy.asarray(eeg): samples x channels, float32 microvolts, read in place.
int eeg_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    // Exports the voltage vector itself as a grid of sample_count(d) rows by eeg_channel_count(d)
    // columns. The shape therefore depends on the same channel rule the channel_count getter
    // reports.
    const auto& d = value_of<EEGData>(self);
    return export_array(self, view, flags, d.eeg_voltages, static_cast<Py_ssize_t>(model::sample_count(d)),
                        static_cast<Py_ssize_t>(model::eeg_channel_count(d)));
}

// num_voltages counts every interleaved value, not samples. A packet of 8 samples on 6 channels
// shows 48.
PyObject* eeg_repr(PyObject* self) {
    const auto& d = value_of<EEGData>(self);
    return to_py(fmt::format("EEGData(seq_num={}, timestamp_ms={}, sample_rate_hz={}, filter={}, num_voltages={})",
                             d.seq_num, d.timestamp_ms, d.sample_rate_hz, d.filter, d.eeg_voltages.size()));
}

// ---- IMUData / IMUSample ----------------------------------------------------------
PyObject* new_imu_sample(const IMUSample& s) { return new_instance(&ModuleState::imu_sample, s); }

// The raw byte fields and the scaled samples come from the same packet. acc_samples, gyro_samples,
// accelerometer and gyroscope are recomputed from the bytes and scales on each read.
PyGetSetDef g_imu_getset[] = {
    getter<IMUData, [](const IMUData& d) { return to_py(d.seq_num); }>("seq_num",
                                                                       "Packet sequence number.\n\n数据包序号"),
    getter<IMUData, [](const IMUData& d) { return to_py(d.sample_rate); }>(
        "sample_rate",
        "Sampling rate in Hz (25 to 800); 0 when not given, 1 when the sensors are off.\n\n采样率（Hz）"),
    getter<IMUData, [](const IMUData& d) { return to_py_bytes(d.acc_data); }>(
        "acc_data",
        "Raw accelerometer samples: x, y, z as signed 16-bit little-endian counts, 6 bytes a sample.\n\n"
        "加速度计原始字节"),
    getter<IMUData, [](const IMUData& d) { return to_py_bytes(d.gyro_data); }>(
        "gyro_data", "Raw gyroscope samples, laid out as acc_data.\n\n陀螺仪原始字节"),
    getter<IMUData, [](const IMUData& d) { return to_py(d.acc_scale); }>(
        "acc_scale", "Accelerometer scale in milli-g per count.\n\n加速度计比例（mg/计数）"),
    getter<IMUData, [](const IMUData& d) { return to_py(d.gyro_scale); }>(
        "gyro_scale", "Gyroscope scale in degrees per second per count.\n\n陀螺仪比例（dps/计数）"),
    getter<IMUData, [](const IMUData& d) { return list_of(model::acc_samples(d), new_imu_sample); }>(
        "acc_samples",
        "A new list of IMUSample in milli-g, computed from acc_data and acc_scale; a trailing partial "
        "sample is left out.\n\n加速度计样本（按比例换算）"),
    getter<IMUData, [](const IMUData& d) { return list_of(model::gyro_samples(d), new_imu_sample); }>(
        "gyro_samples",
        "A new list of IMUSample in degrees per second, computed from gyro_data and gyro_scale.\n\n"
        "陀螺仪样本（按比例换算）"),
    getter<IMUData, [](const IMUData& d) { return new_sample_array(model::acc_rows(d), 3); }>(
        "accelerometer",
        "The accelerometer samples in milli-g as a SampleArray of float32, samples x 3 (x, y, z); "
        "numpy.asarray reads it."),
    getter<IMUData, [](const IMUData& d) { return new_sample_array(model::gyro_rows(d), 3); }>(
        "gyroscope",
        "The gyroscope samples in degrees per second as a SampleArray of float32, samples x 3 "
        "(x, y, z)."),
    getter<IMUData, [](const IMUData&) { return size_of(6); }>("channel_count",
                                                               "Number of columns of numpy.asarray(imu): 6."),
    getter<IMUData,
           [](const IMUData&) { return str_tuple({"acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z"}); }>(
        "channel_labels",
        "Tuple of column names: \"acc_x\", \"acc_y\", \"acc_z\", \"gyro_x\", \"gyro_y\", "
        "\"gyro_z\"."),
    getter<IMUData,
           [](const IMUData&) {
               // Three accelerometer units, then three gyroscope units, in the same column order
               // as channel_labels and the exported buffer.
               return str_tuple(
                   {"milli-g", "milli-g", "milli-g", "degrees/second", "degrees/second", "degrees/second"});
           }>("units", "Tuple of units, one per column: \"milli-g\" three times, then \"degrees/second\" three times."),
    getter<IMUData, [](const IMUData& d) { return to_py(d.host_times.arrival); }>("host_time", kHostTimeDoc),
    {},
};

// Same clock-fit method as EEGData, instantiated for IMUData.
PyMethodDef g_imu_methods[] = {
    {"sample_times", sample_times<IMUData>, METH_NOARGS, kSampleTimesDoc},
    {},
};

// The objects of dropped IMU records, kept for the next ones: a stream builds
// and drops one per packet, on its lane's thread. Used with the interpreter
// lock held; a few are enough, as records are mostly dropped as soon as made.
constexpr int kKeptImuObjects = 16;
// A stack of raw objects whose IMUData has already been destroyed. Only slots below
// g_kept_imu_count hold objects, and new_imu_data pops from the top.
PyObject* g_kept_imu[kKeptImuObjects];
int g_kept_imu_count = 0;

// The samples' storage goes back to the decoder for a later packet, and the
// object to the ones kept.
void imu_dealloc(PyObject* self) {
    // Both sample vectors go back to the decoder first, whether the object is then freed or kept.
    auto& d = value_of<IMUData>(self);
    proto::sample_storage::give_back(std::move(d.acc_data));
    proto::sample_storage::give_back(std::move(d.gyro_data));
    // With the stack full, the object takes the normal dealloc path, which destroys the value and
    // frees the memory.
    if (g_kept_imu_count == kKeptImuObjects) {
        dealloc_value<IMUData>(self);
        return;
    }
    PyTypeObject* type = Py_TYPE(self);
    // The value is destroyed by hand and the memory is kept. new_imu_data must rebuild an IMUData
    // in place before the object is used again.
    d.~IMUData();
    g_kept_imu[g_kept_imu_count++] = self;
    // Drops the reference to the heap type that the instance held. PyObject_Init takes a new one
    // when new_imu_data reuses the object.
    Py_DECREF(type);
}

// numpy.asarray(imu): samples x 6 float32, the accelerometer's x, y, z (milli-g)
// then the gyroscope's (degrees per second); a sensor with fewer samples than
// the other shows NaN in its columns of the rows it lacks.
int imu_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    // The rows come from model::imu_rows, which lays out accelerometer then gyroscope columns. It
    // gives NaN where one sensor has fewer samples, so the row count is sample_count(d) with 6
    // columns fixed.
    const auto& d = value_of<IMUData>(self);
    return export_array(self, view, flags, model::imu_rows(d), static_cast<Py_ssize_t>(model::sample_count(d)), 6);
}

PyObject* imu_repr(PyObject* self) {
    // Sample counts are whole 6-byte samples: 20 bytes of accelerometer data show as 3, with the
    // last 2 bytes left out.
    const auto& d = value_of<IMUData>(self);
    return to_py(fmt::format("IMUData(seq_num={}, sample_rate={}, acc_samples={}, gyro_samples={})", d.seq_num,
                             d.sample_rate, d.acc_data.size() / 6, d.gyro_data.size() / 6));
}

// IMUSample has no unit of its own; the list it came from decides whether x, y and z are milli-g
// or degrees per second.
PyGetSetDef g_imu_sample_getset[] = {
    getter<IMUSample, [](const IMUSample& s) { return to_py(s.x); }>(
        "x", "X axis, in milli-g (accelerometer) or degrees per second (gyroscope).\n\nX 轴"),
    getter<IMUSample, [](const IMUSample& s) { return to_py(s.y); }>("y", "Y axis, in the unit of x.\n\nY 轴"),
    getter<IMUSample, [](const IMUSample& s) { return to_py(s.z); }>("z", "Z axis, in the unit of x.\n\nZ 轴"),
    {},
};

// Values are rounded to two decimals in the repr only; the getters return the full float.
PyObject* imu_sample_repr(PyObject* self) {
    const auto& s = value_of<IMUSample>(self);
    return to_py(fmt::format("IMUSample(x={:.2f}, y={:.2f}, z={:.2f})", s.x, s.y, s.z));
}

// ---- PPGData ----------------------------------------------------------------------
PyGetSetDef g_ppg_getset[] = {
    getter<PPGData, [](const PPGData& d) { return to_py(d.seq_num); }>("seq_num", "Data sequence number"),
    getter<PPGData, [](const PPGData& d) { return to_py(d.timestamp_ms); }>(
        "timestamp_ms", "Timestamp in milliseconds since device boot"),
    getter<PPGData, [](const PPGData& d) { return to_py(d.heart_rate); }>(
        "heart_rate", "Heart rate in BPM (beats per minute)\n\n0 when not measured."),
    getter<PPGData, [](const PPGData& d) { return to_py(d.hr_confidence); }>("hr_confidence",
                                                                             "Heart rate confidence (0-100%)"),
    getter<PPGData, [](const PPGData& d) { return to_py(d.hrv); }>(
        "hrv", "Heart rate variability in milliseconds (RMSSD)\n\n0 when not measured."),
    getter<PPGData, [](const PPGData& d) { return to_py(d.hrv_confidence); }>("hrv_confidence",
                                                                              "HRV confidence (0-100%)"),
    getter<PPGData, [](const PPGData& d) { return to_py(d.spo2); }>(
        "spo2", "Blood oxygen saturation (SpO2) percentage\n\n0 when not measured."),
    getter<PPGData, [](const PPGData& d) { return to_py(d.spo2_confidence); }>("spo2_confidence",
                                                                               "SpO2 confidence (0-100%)"),
    getter<PPGData, [](const PPGData& d) { return to_py(d.skin_contact); }>("skin_contact", "Skin contact status"),
    getter<PPGData, [](const PPGData& d) { return list_of(d.raw_data, int_of); }>(
        "raw_data",
        "Raw PPG data from optical sensors\n\n"
        "A new list of counts, four a sample (Green1, Green2, IR, Red), oldest sample first; "
        "get_raw_channels() splits it."),
    getter<PPGData, [](const PPGData& d) { return to_py(d.mode); }>(
        "mode", "PPG mode flags (bitmask)\n\n0x01 raw data, 0x02 heart rate, 0x04 HRV, 0x08 SpO2."),
    getter<PPGData, [](const PPGData& d) { return to_py(d.report_rate); }>(
        "report_rate", "Report rate\n\nThe headset's rate code: 1 off, 2 1 Hz, 3 5 Hz, 4 25 Hz."),
    getter<PPGData, [](const PPGData& d) { return to_py(d.host_times.arrival); }>("host_time", kHostTimeDoc),
    getter<PPGData, [](const PPGData&) { return size_of(4); }>("channel_count",
                                                               "Number of columns of numpy.asarray(ppg): 4."),
    getter<PPGData, [](const PPGData&) { return str_tuple({"green1", "green2", "ir", "red"}); }>(
        "channel_labels", "Tuple of column names: \"green1\", \"green2\", \"ir\", \"red\"."),
    getter<PPGData, [](const PPGData&) { return str_tuple({"counts", "counts", "counts", "counts"}); }>(
        "units", "Tuple of units, one per column: \"counts\" (raw optical counts)."),
    {},
};

// numpy.asarray(ppg): samples x 4 int32 raw counts (Green1, Green2, IR, Red), read in place.
int ppg_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    // Exports raw_data itself as int32, sample_count(d) rows by 4 columns, in Green1, Green2, IR,
    // Red order.
    const auto& d = value_of<PPGData>(self);
    return export_array(self, view, flags, d.raw_data, static_cast<Py_ssize_t>(model::sample_count(d)), 4);
}

// A reading counts as valid only when it is non-zero and its confidence is strictly above 50.
// Heart rate 72 with confidence 50 gives False, and with 51 gives True. The SpO2 and HRV checks
// below apply the same rule.
PyObject* ppg_has_valid_hr(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    return to_py(d.heart_rate != 0 && d.hr_confidence > 50);
}
PyObject* ppg_has_valid_spo2(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    return to_py(d.spo2 != 0 && d.spo2_confidence > 50);
}
PyObject* ppg_has_valid_hrv(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    return to_py(d.hrv != 0 && d.hrv_confidence > 50);
}
// Splits raw_data by position modulo 4 into four lists. With 9 values, channel 0 gets indexes 0, 4
// and 8 while the others get two each, so a trailing partial sample makes the lists unequal. The
// result is a tuple of four lists. A failed list returns null, and Ref drops the tuple with the
// lists already set in it.
PyObject* ppg_get_raw_channels(PyObject* self, PyObject*) {
    const auto& d = value_of<PPGData>(self);
    std::vector<int32_t> channels[4];
    for (size_t i = 0; i < d.raw_data.size(); ++i) channels[i % 4].push_back(d.raw_data[i]);
    Ref tuple = Ref::steal(PyTuple_New(4));
    if (!tuple) return nullptr;
    for (int c = 0; c < 4; ++c) {
        PyObject* list = list_of(channels[c], int_of);
        if (list == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), c, list);
    }
    return tuple.release();
}

// The docstrings begin with a signature line and "--" so inspect.signature can read them.
PyMethodDef g_ppg_methods[] = {
    {"has_valid_hr", ppg_has_valid_hr, METH_NOARGS, "has_valid_hr($self)\n--\n\nCheck if heart rate data is valid"},
    {"has_valid_spo2", ppg_has_valid_spo2, METH_NOARGS, "has_valid_spo2($self)\n--\n\nCheck if SpO2 data is valid"},
    {"has_valid_hrv", ppg_has_valid_hrv, METH_NOARGS, "has_valid_hrv($self)\n--\n\nCheck if HRV data is valid"},
    {"get_raw_channels", ppg_get_raw_channels, METH_NOARGS,
     "get_raw_channels($self)\n--\n\nGet raw data as 4-channel arrays (Green1, Green2, IR, Red)"},
    {"sample_times", sample_times<PPGData>, METH_NOARGS,
     "sample_times($self)\n--\n\n"
     "Host time of each raw sample (seconds, time.time() clock) as a SampleArray of floats, one per row of "
     "numpy.asarray(ppg). Reports are timed by a running fit of the headset's clock to their arrivals at the "
     "report rate; a report's samples share the time since the previous report evenly, the last one at the "
     "report's time. NaN when the report rate is off or unknown."},
    {},
};

// Booleans are written as "true"/"false" by hand. Other fields print through fmt's default
// formatting.
PyObject* ppg_repr(PyObject* self) {
    const auto& d = value_of<PPGData>(self);
    return to_py(fmt::format("PPGData(seq={}, hr={} bpm ({}%), hrv={} ms ({}%), spo2={}% ({}%), contact={})", d.seq_num,
                             d.heart_rate, d.hr_confidence, d.hrv, d.hrv_confidence, d.spo2, d.spo2_confidence,
                             d.skin_contact ? "true" : "false"));
}

// ---- ScanResult / BLEDeviceInfo ---------------------------------------------------
PyGetSetDef g_scan_getset[] = {
    getter<ScanResult, [](const ScanResult& s) { return to_py(s.id); }>(
        "id",
        "Device id of the peripheral (its BlueZ object path without \"/org/bluez/\", for example "
        "\"hci0/dev_AA_BB_CC_DD_EE_FF\"); pass it to connect_ble()."),
    getter<ScanResult, [](const ScanResult& s) { return to_py(s.name); }>("name", "Advertised local name, or \"N/A\""),
    getter<ScanResult, [](const ScanResult& s) { return to_py(int32_t{s.rssi}); }>(
        "rssi", "Signal strength in dBm (0 when unknown)"),
    getter<ScanResult, [](const ScanResult& s) { return list_of(s.service_uuids, str_of); }>(
        "service_uuids", "Service UUIDs advertised by the device (used for automatic device type detection)"),
    {},
};

// services shows the number of advertised UUIDs, not the UUIDs themselves.
PyObject* scan_repr(PyObject* self) {
    const auto& s = value_of<ScanResult>(self);
    return to_py(fmt::format("ScanResult(id='{}', name='{}', rssi={}, services={})", s.id, s.name, s.rssi,
                             s.service_uuids.size()));
}

// Read-only strings; BLEDeviceInfo has no construct hook, so instances come only from the SDK.
PyGetSetDef g_ble_info_getset[] = {
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return to_py(i.manufacturer); }>(
        "manufacturer", "Manufacturer name string of the Device Information service."),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return to_py(i.model); }>(
        "model", "Model number string of the Device Information service."),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return to_py(i.serial); }>(
        "serial", "Serial number string of the Device Information service."),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return to_py(i.hardware); }>(
        "hardware", "Hardware revision string of the Device Information service."),
    getter<BLEDeviceInfo, [](const BLEDeviceInfo& i) { return to_py(i.firmware); }>(
        "firmware", "Firmware revision string of the Device Information service."),
    {},
};

// Values are quoted with single quotes but not escaped, so a quote inside a string shows as is.
PyObject* ble_info_repr(PyObject* self) {
    const auto& i = value_of<BLEDeviceInfo>(self);
    return to_py(fmt::format("BLEDeviceInfo(manufacturer='{}', model='{}', serial='{}', hardware='{}', firmware='{}')",
                             i.manufacturer, i.model, i.serial, i.hardware, i.firmware));
}

// ---- KeyConfig --------------------------------------------------------------------
const Signature kKeyConfigSig{"KeyConfig", {"single_tap", "double_tap", "triple_tap", "long_press"}};

// Arguments may be given by position or keyword in the order of kKeyConfigSig. Fields that are not
// given keep KeyConfig's default. A failed parse returns null with the error already set.
PyObject* key_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    KeyConfig k;
    if (!parse_tuple_args(kKeyConfigSig, 0, args, kwargs, k.single_tap, k.double_tap, k.triple_tap, k.long_press))
        return nullptr;
    return wrap_value(type, k);
}

// One getter per field, chosen at compile time by the member pointer, so no closure is needed for
// reading.
template <uint32_t KeyConfig::* Field>
PyObject* key_get(PyObject* self, void*) {
    return to_py(value_of<KeyConfig>(self).*Field);
}

// The closure carries the attribute name, used only in the error text. On deletion or on a failed
// conversion the field stays unchanged and -1 is returned with the Python error set.
template <uint32_t KeyConfig::* Field>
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

// The name is passed both as the attribute name and as the closure. The const_cast is there only
// because the closure slot is a plain void pointer.
template <uint32_t KeyConfig::* Field>
PyGetSetDef key_field(const char* name, const char* doc) {
    return {name, key_get<Field>, key_set<Field>, doc, const_cast<char*>(name)};
}

// KeyConfig is the only record class with setters, so its instances are mutable while the other
// records are read-only.
PyGetSetDef g_key_getset[] = {
    key_field<&KeyConfig::single_tap>("single_tap",
                                      "Action of a single tap, a KeyAction value's int_value (unsigned 32-bit; "
                                      "assigning converts the same way).\n\n单击动作"),
    key_field<&KeyConfig::double_tap>("double_tap", "Action of a double tap, as single_tap.\n\n双击动作"),
    key_field<&KeyConfig::triple_tap>("triple_tap", "Action of a triple tap, as single_tap.\n\n三击动作"),
    key_field<&KeyConfig::long_press>("long_press", "Action of a long press, as single_tap.\n\n长按动作"),
    {},
};

// Prints the four actions as their unsigned integer values.
PyObject* key_repr(PyObject* self) {
    const auto& k = value_of<KeyConfig>(self);
    return to_py(fmt::format("KeyConfig(single_tap={}, double_tap={}, triple_tap={}, long_press={})", k.single_tap,
                             k.double_tap, k.triple_tap, k.long_press));
}

// Pairs a class's getbuffer with the shared release_array, so every exported view is released the
// same way.
std::vector<PyType_Slot> buffer_slots(getbufferproc get) {
    return {{Py_bf_getbuffer, reinterpret_cast<void*>(get)},
            {Py_bf_releasebuffer, reinterpret_cast<void*>(release_array)}};
}

}  // namespace

// The ChannelStatus class is made first and stored only in the state, without add_type, because
// EEGData's channel_status getter builds instances of it. A failure of that step or of the
// SampleArray class stops here. After that the && chain stops at the first class that cannot be
// made or added. Each add_type gets the state field for its class, which is where new_instance and
// convert later find it. On failure the function returns false and leaves any classes already made
// in the state for the module's clear.
bool add_record_classes(ModuleBuilder& module) {
    PyObject* m = module.module();
    ModuleState& state = state_of(m);
    state.channel_status =
        make_value_type<ChannelStatus>(m, {.name = "vorna_sdk.ChannelStatus",
                                           .doc = "The state of one EEG electrode, an entry of EEGData.channel_status.",
                                           .getset = g_channel_status_getset});
    if (state.channel_status == nullptr || !make_sample_array_class(m)) return false;
    return module.add_type("KeyConfig", state.key_config,
                           make_value_type<KeyConfig>(
                               m, {.name = "vorna_sdk.KeyConfig",
                                   .doc = "KeyConfig(single_tap=0, double_tap=0, triple_tap=0, long_press=0)\n--\n\n"
                                          "按键配置结构体",
                                   .getset = g_key_getset,
                                   .repr = key_repr,
                                   .construct = key_config_new})) &&
           module.add_type("BLEDeviceInfo", state.ble_device_info,
                           make_value_type<BLEDeviceInfo>(
                               m, {.name = "vorna_sdk.BLEDeviceInfo",
                                   .doc = "The Device Information strings of a headset, as read on connecting.",
                                   .getset = g_ble_info_getset,
                                   .repr = ble_info_repr})) &&
           module.add_type("ScanResult", state.scan_result,
                           make_value_type<ScanResult>(
                               m, {.name = "vorna_sdk.ScanResult",
                                   .doc = "A peripheral found by a scan, as passed to the device discovered callback.",
                                   .getset = g_scan_getset,
                                   .repr = scan_repr})) &&
           module.add_type("EEGData", state.eeg_data,
                           make_value_type<EEGData>(
                               m, {.name = "vorna_sdk.EEGData",
                                   .doc = "One EEG packet of a headset, as passed to the EEG data callback (a copy: "
                                          "every attribute read builds a new object). numpy.asarray(eeg) reads its "
                                          "voltages in place as float32 microvolts, samples x channels.",
                                   .getset = g_eeg_getset,
                                   .methods = g_eeg_methods,
                                   .repr = eeg_repr,
                                   .dealloc = eeg_dealloc,
                                   .more = buffer_slots(eeg_getbuffer)})) &&
           module.add_type("IMUData", state.imu_data,
                           make_value_type<IMUData>(
                               m, {.name = "vorna_sdk.IMUData",
                                   .doc = "One IMU packet of a headset, as passed to the IMU data callback. "
                                          "numpy.asarray(imu) gives its scaled samples as float32, samples x 6: "
                                          "accelerometer x, y, z in milli-g, then gyroscope x, y, z in degrees per "
                                          "second (NaN where one sensor sent fewer samples than the other).",
                                   .getset = g_imu_getset,
                                   .methods = g_imu_methods,
                                   .repr = imu_repr,
                                   .dealloc = imu_dealloc,
                                   .more = buffer_slots(imu_getbuffer)})) &&
           module.add_type(
               "IMUSample", state.imu_sample,
               make_value_type<IMUSample>(m, {.name = "vorna_sdk.IMUSample",
                                              .doc = "One scaled accelerometer or gyroscope sample of IMUData.",
                                              .getset = g_imu_sample_getset,
                                              .repr = imu_sample_repr})) &&
           module.add_type("PPGData", state.ppg_data,
                           make_value_type<PPGData>(
                               m, {.name = "vorna_sdk.PPGData",
                                   .doc = "One PPG report of a headset, as passed to the PPG data callback. "
                                          "numpy.asarray(ppg) reads its raw counts in place as int32, samples x 4 "
                                          "(Green1, Green2, IR, Red).",
                                   .getset = g_ppg_getset,
                                   .methods = g_ppg_methods,
                                   .repr = ppg_repr,
                                   .more = buffer_slots(ppg_getbuffer)}));
}

// Returns null with the internal error set if the module is gone; otherwise it moves the packet
// into a new EEGData.
PyObject* new_eeg_data(model::EEGData&& data) { return new_instance(&ModuleState::eeg_data, std::move(data)); }
// With no kept object, or no live module and class, it falls back to a fresh instance, which
// raises the internal error after teardown. Otherwise it pops a kept object. PyObject_Init resets
// its header to the current IMUData class with one reference, and placement new builds the value
// that imu_dealloc destroyed.
PyObject* new_imu_data(model::IMUData&& data) {
    ModuleState* state = module_state();
    if (g_kept_imu_count == 0 || state == nullptr || state->imu_data == nullptr)
        return new_instance(&ModuleState::imu_data, std::move(data));
    // A kept object has the size of any IMUData object; it takes the current class.
    PyObject* self = PyObject_Init(g_kept_imu[--g_kept_imu_count], state->imu_data);
    new (&value_of<IMUData>(self)) IMUData(std::move(data));
    return self;
}
// PPGData objects are not pooled; each report allocates a new instance.
PyObject* new_ppg_data(model::PPGData&& data) { return new_instance(&ModuleState::ppg_data, std::move(data)); }
// Takes its argument by value and moves it in, so callers may pass either a copy or a temporary.
PyObject* new_scan_result(model::ScanResult data) { return new_instance(&ModuleState::scan_result, std::move(data)); }

// Accepts KeyConfig instances and subclasses via PyObject_TypeCheck and copies their value out.
// Anything else, or any object once the module is torn down, fails with not_an_instance's error
// and leaves out untouched.
bool convert(PyObject* o, model::KeyConfig& out, ConversionError& err) {
    ModuleState* state = module_state();
    if (state == nullptr || state->key_config == nullptr || !PyObject_TypeCheck(o, state->key_config)) {
        err = not_an_instance(o, "KeyConfig");
        return false;
    }
    out = value_of<KeyConfig>(o);
    return true;
}

}  // namespace vorna::py
