#include "core/wiring.hpp"

#include "algo/engine.hpp"
#include "ble/central.hpp"
#include "model/device.hpp"

#include <span>
#include <string>
#include <vector>

namespace vorna::core {

void wire() {
    // Commands go over BLE when no write callback is set.
    model::set_ble_writer([](std::string device_id, std::vector<uint8_t> data, bool with_response) {
        return ble::write(std::move(device_id), std::move(data), with_response);
    });
    // Notified bytes from a headset go to its parser.
    ble::set_received_data_callback(
        [](const std::string& device_id, std::span<const uint8_t> data) { model::receive_data(device_id, data); });
    // Every EEG record reaches the engine; it ignores them until initialised.
    model::set_eeg_feed([](const std::string& device_id, const model::EEGData& record, size_t channels) {
        algo::engine().feed(device_id, record.eeg_voltages, channels);
    });
}

}  // namespace vorna::core
