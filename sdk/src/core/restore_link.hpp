// What a headset gets back when its link returns by itself: the sensor
// configuration the application had set before the link was lost.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

namespace vorna::core {

// Marks the link's return in the EEG loss statistics (the gap counts as lost),
// then re-sends the remembered EEG, IMU and PPG configurations, in that order,
// one command each; a configuration that is not acknowledged is logged and the
// next one is still sent.
asio::awaitable<void> restore_sensor_config(std::string device_id);

}  // namespace vorna::core
