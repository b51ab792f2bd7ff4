// The SDK's BLE central: the process-wide adapter, scanning, the adapter event
// listener that feeds the Python callbacks, and the connection, notification
// and write procedures for a headset named by its device id.
//
// Everything here reports failures through log lines and connection states;
// only initialisation and scanning hand an error text back to the caller.
#pragma once

#include "ble/bluez_client.hpp"
#include "model/enums.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorna::ble {

// Each write to the peripheral carries at most the write unit less the ATT header.
inline constexpr std::size_t kMaxWriteUnit = 517;
inline constexpr std::size_t kWriteChunk = kMaxWriteUnit - 3;

// ---- process-wide state --------------------------------------------------------

// A clone of the adapter chosen by initialize_central_adapter; nullopt before.
std::optional<Adapter> get_central();
bool is_scanning();

// Where notified device data goes: (device id, bytes). The core wiring points
// it at the device layer's receive entry point.
using ReceivedData = std::function<void(const std::string& device_id, std::span<const uint8_t> data)>;
void set_received_data_callback(ReceivedData callback);

// Called on every (re)connect once the headset's services are found, before
// its notifications are switched on: whatever is buffered from an earlier
// link is stale. The core wiring resets the device's parser here.
using LinkStarting = std::function<void(const std::string& device_id)>;
void set_link_starting_callback(LinkStarting callback);
// Called after an automatic reconnection reported Connected. The core wiring
// gives the headset back the sensor configuration the application had set.
using Reconnected = std::function<void(const std::string& device_id)>;
void set_reconnected_callback(Reconnected callback);

// ---- adapter and scanning -------------------------------------------------------

// Creates the BLE manager, takes the first adapter and starts its event listener.
asio::awaitable<BleResult<Unit>> initialize_central_adapter();
// "Scan already running." while a scan is marked running; unparsable UUIDs are dropped.
asio::awaitable<BleResult<Unit>> start_scan_with_uuids(std::vector<std::string> service_uuids);
// Forgets the device-discovered callback and stops a running scan.
asio::awaitable<void> stop_scan();

// ---- connections -------------------------------------------------------------------

// Debug line, then the connection-state callback (if one is set).
void report_connection_state(const std::string& device_id, model::ConnectionState state);

// Connects, finds the headset's characteristics, subscribes and starts the
// notification task; the outcome is reported as Connected or Disconnected.
// A failure after the link came up takes the link down again.
// With `reconnect`, a successful connection is kept: after every loss of the
// link that disconnect() did not ask for, connect is tried again after 0.5 s,
// then after waits doubling up to 8 s, until it succeeds or disconnect() is called.
asio::awaitable<void> connect(std::string device_id, bool reconnect = false);
// Ends any reconnection and reports Disconnecting; Disconnected follows from the adapter's event.
asio::awaitable<void> disconnect(std::string device_id);

// Waits between reconnection attempts.
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
inline constexpr std::chrono::milliseconds kMaxReconnectDelay{8000};
// Writes in chunks of at most kWriteChunk bytes: with_response selects a GATT
// write request on a characteristic with the write property, otherwise a
// write command on one with write-without-response. Failures are logged and returned.
asio::awaitable<BleResult<Unit>> write(std::string device_id, std::vector<uint8_t> data, bool with_response);

}  // namespace vorna::ble
