// A device event: logged and handed to the device-event callback.
#include "model/callbacks.hpp"
#include "model/messages/messages.hpp"
#include "proto/text_format.hpp"
#include "utils/log.hpp"

namespace vorna::model::messages {

void on_device_event(const std::string& device_id, const ::proto::vorna::DeviceEvent& event) {
    LOG_DEBUG(TARGET, "Device event for {}: {}", device_id, proto::to_text(event));
    callbacks::device_event().invoke(device_id, event.timestamp(), static_cast<uint8_t>(event.type()));
}

}  // namespace vorna::model::messages
