/*
 * Builds the OTA requests of a firmware update as VornaReq messages. Each goes through
 * ota_request, which takes the next message id and sets the command. Start adds the size and
 * digests, a segment adds a slice of the image, and reboot carries the command alone.
 */
#include "dfu/requests.hpp"

#include "model/commands.hpp"

#include <algorithm>

namespace vorna::dfu {
namespace {

namespace pv = ::proto::vorna;

proto::VornaReq ota_request(pv::OtaCmd::Enum cmd) {
    proto::VornaReq req;
    req.set_msg_id(model::commands::next_msg_id());
    req.mutable_ota_req()->set_cmd(cmd);
    return req;
}

}  // namespace

proto::VornaReq start_request(uint32_t file_size, const std::string& md5, const std::string& sha256) {
    auto req = ota_request(pv::OtaCmd::OTA_START);
    auto* ota = req.mutable_ota_req();
    ota->set_file_size(file_size);
    ota->set_file_md5(md5);
    ota->set_file_sha256(sha256);
    return req;
}

proto::VornaReq segment_request(std::span<const uint8_t> image, uint32_t offset, size_t segment_size) {
    // The last segment is shorter: with a 1000-byte image, offset 900 and segment_size 256, the
    // length is min(256, 100) = 100.
    const size_t length = std::min(segment_size, image.size() - offset);
    auto req = ota_request(pv::OtaCmd::NONE);
    auto* data = req.mutable_ota_req()->mutable_ota_data();
    data->set_offset(offset);
    data->set_data(image.data() + offset, length);
    // The sum is widened to 64 bits so that offset + segment_size cannot wrap. In the example, 900
    // + 256 = 1156 >= 1000, so finished is set.
    data->set_finished(uint64_t{offset} + segment_size >= image.size());
    return req;
}

proto::VornaReq reboot_request() { return ota_request(pv::OtaCmd::OTA_REBOOT); }

}  // namespace vorna::dfu
