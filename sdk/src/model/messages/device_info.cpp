// Device information: logged only; the command that asked for it gets the response.
#include "model/messages/messages.hpp"
#include "proto/text_format.hpp"
#include "utils/log.hpp"

namespace vorna::model::messages {

void on_device_info(const std::string& device_id, const ::proto::vorna::DeviceInfo& info) {
    LOG_DEBUG(TARGET, "Device info for {}: {}", device_id, proto::to_text(info));
}

}  // namespace vorna::model::messages
