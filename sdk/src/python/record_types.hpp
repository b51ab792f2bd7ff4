// Python classes of the SDK's records and value objects.
#pragma once

#include "model/types.hpp"
#include "python/bind/module_builder.hpp"

namespace vorna::py {

struct ConversionError;

// KeyConfig, BLEDeviceInfo, ScanResult, EEGData, IMUData, IMUSample, PPGData,
// in this order; ChannelStatus is made but not added.
bool add_record_classes(ModuleBuilder& module);

// New Python objects holding the values (new references, or null with an
// exception); the records are moved in. Callable on any thread that holds the
// interpreter lock.
PyObject* new_eeg_data(model::EEGData&& data);
PyObject* new_imu_data(model::IMUData&& data);
PyObject* new_ppg_data(model::PPGData&& data);
PyObject* new_scan_result(model::ScanResult data);

// Argument conversion kind "KeyConfig" (wrapped as "KeyConfig or None" by std::optional).
bool convert(PyObject* o, model::KeyConfig& out, ConversionError& err);

}  // namespace vorna::py
