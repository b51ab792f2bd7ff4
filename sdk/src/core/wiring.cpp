#include "core/wiring.hpp"

#include "algo/engine.hpp"
#include "ble/central.hpp"
#include "core/restore_link.hpp"
#include "model/device.hpp"
#include "utils/runtime.hpp"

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
    // A new link starts with an empty parser: a frame cut by the old one is not joined to new bytes.
    ble::set_link_starting_callback([](const std::string& device_id) { model::reset_parser(device_id); });
    // A headset that reconnected by itself gets its sensors switched on again.
    ble::set_reconnected_callback([](const std::string& device_id) { rt::spawn(restore_sensor_config(device_id)); });
    // EEG records reach the engine once it is initialised; from then on they
    // are handled on the listener, where the engine's models may run.
    model::set_eeg_feed([](const std::string& device_id, const model::EEGData& record,
                           size_t channels) { algo::engine().feed(device_id, record.eeg_voltages, channels); },
                        [] { return algo::engine().initialized(); });
}

}  // namespace vorna::core
