// The requests the SDK sends: one builder per device operation, each taking
// the next process-wide message id, and build_command, which logs a request
// and frames it for the headset.
#pragma once

#include "model/types.hpp"
#include "proto/message.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vorna::model::commands {

using proto::VornaReq;

// Process-wide and shared with the firmware update: 1, 2, 3, ... wrapping at 2^32.
uint32_t next_msg_id();

// Logs the request ("app_to_mcu: {json}", or the "Dfu Request" line for OTA
// data), then encodes and frames it from the app to the MCU. Returns the
// request's msg_id with the frame.
std::pair<uint32_t, std::vector<uint8_t>> build_command(const VornaReq& request);

// Queries and plain commands.
VornaReq get_device_info();
VornaReq get_runtime_info();
VornaReq get_sensor_config();
VornaReq get_software_version();
VornaReq get_product_id();
VornaReq get_color_id();
VornaReq get_headset_status();
VornaReq get_connected_devices();
VornaReq factory_reset();
VornaReq get_last_event();
VornaReq get_event_history();
VornaReq set_debug_enabled(bool enabled);
// The wall clock in milliseconds since the Unix epoch (0 before the epoch).
VornaReq sync_time();
// The same with a given clock reading, for tests.
VornaReq sync_time_at(std::chrono::system_clock::time_point now);

// Settings. Integer arguments arrive as the Python caller gave them; the
// enumerated ones are mapped to wire values here (unknown values fall back).
VornaReq set_eq_setting(uint32_t mode);
VornaReq set_prompt_language(uint32_t language);
VornaReq set_spatial_audio(bool enabled);
VornaReq set_game_mode(bool enabled);
VornaReq set_hires_audio(bool enabled);
VornaReq set_wear_detection(int32_t mode);
VornaReq set_volume_up_long_press(int32_t action);
VornaReq set_volume_down_long_press(int32_t action);
VornaReq set_anc_setting(int32_t mode, std::optional<int32_t> level);
// The request rings one side only: the caller passes the left flag.
VornaReq find_headset(bool left_ring);
// The request holds one configuration: the caller passes the left ear's.
VornaReq set_key_setting(std::optional<KeyConfig> left_ear);
// Always asks for 256 Hz.
VornaReq set_eeg_config(bool enabled, std::optional<uint32_t> filter);
VornaReq set_imu_config(bool acc_enabled, bool gyro_enabled, std::optional<int32_t> sample_rate);
VornaReq set_ppg_config(uint32_t mode, std::optional<int32_t> report_rate);
// No field carries the setting: the request holds only its id.
VornaReq set_dual_connect();

}  // namespace vorna::model::commands
