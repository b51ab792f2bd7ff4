// Python classes of the SDK's records and value objects.
#pragma once

#include "model/types.hpp"
#include "python/bind/module_builder.hpp"

#include <optional>

namespace vorna::py {

// KeyConfig, BLEDeviceInfo, ScanResult, EEGData, IMUData, IMUSample, PPGData, in this order.
bool add_record_classes(ModuleBuilder& module);

// New Python objects holding copies (new references).
PyObject* new_eeg_data(model::EEGData data);
PyObject* new_imu_data(model::IMUData data);
PyObject* new_ppg_data(model::PPGData data);
PyObject* new_scan_result(model::ScanResult data);

// The KeyConfig held by `o`, or nothing when `o` is not a KeyConfig.
std::optional<model::KeyConfig> key_config_of(PyObject* o);
PyTypeObject* key_config_type();

}  // namespace vorna::py

namespace vorna::py {
struct ConversionError;
// Argument conversion kind "KeyConfig" (wrapped as "KeyConfig or None" by std::optional).
bool convert(PyObject* o, model::KeyConfig& out, ConversionError& err);
}  // namespace vorna::py
