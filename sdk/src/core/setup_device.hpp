// The one-call way to bring a headset into service.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

namespace vorna::core {

// Connects over BLE, synchronises the headset's clock and reads its serial
// number, logging each step. Only the connection matters: the two exchanges
// are tried once each and their failure is a warning.
asio::awaitable<void> setup_device(std::string device_id);

}  // namespace vorna::core
