// The requests the SDK sends: one builder per device operation, each taking
// the next process-wide message id, and build_command, which logs a request
// and frames it for the headset.
#pragma once

#include "model/types.hpp"
#include "proto/message.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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

// An argument the request cannot carry: its name and why. Nothing is built,
// and no message id is taken, for such a call.
struct ArgumentError {
    std::string argument;
    std::string message;
};
using Checked = Result<VornaReq, ArgumentError>;

// Settings. Integer arguments arrive as the Python caller gave them; the
// enumerated ones must be values of their field's enumeration in the schema
// and are then mapped to wire values here.
VornaReq set_eq_setting(uint32_t mode);
VornaReq set_prompt_language(uint32_t language);
VornaReq set_spatial_audio(bool enabled);
VornaReq set_game_mode(bool enabled);
VornaReq set_hires_audio(bool enabled);
Checked set_wear_detection(int32_t mode);
Checked set_volume_up_long_press(int32_t action);
Checked set_volume_down_long_press(int32_t action);
Checked set_anc_setting(int32_t mode, std::optional<int32_t> level);
// The request has one ring flag: left_ring's. A different right_ring is not
// sent, with a warning.
VornaReq find_headset(bool left_ring, bool right_ring);
// The request holds one key configuration: left_ear's. A right_ear that
// differs from it is not sent, with a warning.
VornaReq set_key_setting(std::optional<KeyConfig> left_ear, std::optional<KeyConfig> right_ear);
// Always asks for 256 Hz.
VornaReq set_eeg_config(bool enabled, std::optional<uint32_t> filter);
Checked set_imu_config(bool acc_enabled, bool gyro_enabled, std::optional<int32_t> sample_rate);
Checked set_ppg_config(uint32_t mode, std::optional<int32_t> report_rate);
// No field carries the setting: the request holds only its id, and `enabled`
// is not sent, with a warning.
VornaReq set_dual_connect(bool enabled);

}  // namespace vorna::model::commands
