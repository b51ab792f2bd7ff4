// An OTA answer: stored in the device's slot, where the firmware update takes it.
#include "model/messages/messages.hpp"
#include "proto/text_format.hpp"
#include "utils/log.hpp"

namespace vorna::model::messages {

void on_ota(const std::string& device_id, DeviceState& state, const ::proto::vorna::OtaResp& ota) {
    LOG_DEBUG(TARGET, "OTA response for {}: {}", device_id, proto::to_text(ota));
    state.store_ota_response(static_cast<uint32_t>(ota.state()), ota.offset());
}

}  // namespace vorna::model::messages
