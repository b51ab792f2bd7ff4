// What the message listener does with each part of a headset's response, one
// file per kind of message (eeg.cpp, imu.cpp, ppg.cpp, device_event.cpp,
// ota.cpp, device_info.cpp). The listener calls them in a fixed order; see
// message_listener.cpp.
#pragma once

#include "model/device.hpp"
#include "model/types.hpp"
#include "vorna.pb.h"

#include <string>

namespace vorna::model {
class StreamClocks;
}

namespace vorna::model::messages {

// The per-message effects log under the dispatch module's target.
inline constexpr const char* TARGET = "vorna_sdk::proto::msg_handler";

// Logs the device information.
void on_device_info(const std::string& device_id, const ::proto::vorna::DeviceInfo& info);
// Logs the event and hands it to the device-event callback.
void on_device_event(const std::string& device_id, const ::proto::vorna::DeviceEvent& event);
// Logs the answer and stores it in the device's OTA slot for the firmware update.
void on_ota(const std::string& device_id, DeviceState& state, const ::proto::vorna::OtaResp& ota);
// The sensor records are timed by the listener's `clocks` from `host_time`,
// when the packet's frame arrived.
// Counts the packet, feeds the algorithm engine, then calls the EEG callback.
void on_eeg(const std::string& device_id, DeviceState& state, StreamClocks& clocks, double host_time, EEGData record);
// Packets without samples are skipped; others are logged and handed to the IMU
// callback. `device_ms` is the packet's headset time, which the record leaves out.
void on_imu(const std::string& device_id, const DeviceState& state, StreamClocks& clocks, double host_time,
            IMUData record, uint32_t device_ms);
// Whether the engine's feed does real work now (models, score callbacks).
bool eeg_feed_busy();
// Packets without a report are skipped; others go to the PPG callback.
void on_ppg(const std::string& device_id, StreamClocks& clocks, double host_time, std::optional<PPGData> record);

}  // namespace vorna::model::messages
