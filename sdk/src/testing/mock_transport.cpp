/*
 * Answers the SDK's written frames as a device would and feeds the answers back through
 * model::receive_data, either at once or after a delay. The responder decodes a frame's payload,
 * builds a canned answer for the request and frames it. The firmware-update handler keeps upload
 * state across writes: it appends in-order chunks, checks the finished image against the announced
 * size, MD5 and SHA-256, and queues its answers in an outbox that a single delivery task drains in
 * write order. The install functions put a handler into callbacks::write(), replacing whatever it
 * held. mock_dfu_state reports the update handler's progress only while that handler's content
 * still occupies the slot.
 */
#include "testing/mock_transport.hpp"

#include "model/callbacks.hpp"
#include "model/device.hpp"
#include "proto/frame.hpp"
#include "proto/frame_builder.hpp"
#include "proto/ota_state.hpp"
#include "proto/payload.hpp"
#include "utils/digest.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <deque>
#include <utility>

namespace vorna::testing {
namespace {

constexpr const char* TARGET = "vorna_sdk::testing::mock_transport";
// The write handler logs under the Python entry points' target.
constexpr const char* WRITE_TARGET = "vorna_sdk::python::testing";

// Room reserved for an announced image at most; a larger one still grows as chunks arrive.
constexpr std::size_t MAX_IMAGE_RESERVE = 16 * 1024 * 1024;

// Canned values that every device_info or runtime_info answer carries, whatever the request asked.
constexpr const char* SERIAL_NUMBER = "SN123456789";
constexpr uint64_t BOOT_TIME = 1767775445;
constexpr uint64_t UPTIME_MS = 3600000;

namespace pv = ::proto::vorna;
using proto::VornaReq;
using proto::VornaResp;

// A written frame's parts. Only the length is checked: the mock reads the
// module bytes and the payload whatever the magic, versions and CRC say.
struct WrittenFrame {
    uint8_t source;
    uint8_t destination;
    // The bytes between the header and the trailing CRC; a view into the written frame, so it is
    // valid only as long as that frame is.
    std::span<const uint8_t> payload;
};

// read_request and generate_response refuse frames shorter than this before calling read_frame,
// which indexes the frame directly.
constexpr std::size_t MIN_FRAME = proto::HEADER_LENGTH + proto::CRC_LENGTH;

// Precondition: frame.size() >= MIN_FRAME. For a frame of exactly MIN_FRAME bytes the payload is
// empty.
WrittenFrame read_frame(std::span<const uint8_t> frame) {
    return {frame[proto::SOURCE_OFFSET], frame[proto::DESTINATION_OFFSET],
            frame.subspan(proto::HEADER_LENGTH, frame.size() - MIN_FRAME)};
}

// The configuration a get-sensor-config request is answered with: EEG and IMU subscribed, and no
// PPG configuration set.
void fill_canned_sensor_config(pv::SensorConfig& config) {
    auto* eeg = config.mutable_eeg_config();
    eeg->set_eeg_subscription(true);
    eeg->set_sample_rate(pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    eeg->set_filter(1);
    auto* imu = config.mutable_imu_config();
    imu->set_acc_subscription(true);
    imu->set_gyro_subscription(true);
    imu->set_sample_rate(pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ);
}

// The first matching branch wins, in this order, so a request with several fields set gets only
// the first one's answer; every answer echoes msg_id and reports no error. A sync request is
// recognised only by a nonzero timestamp, so a sync to 0 falls through to the later checks.
VornaResp answer_request(const VornaReq& req) {
    VornaResp resp;
    resp.set_msg_id(req.msg_id());
    resp.set_error(pv::ErrorCode::None);
    if (req.get_device_info()) {
        LOG_DEBUG(TARGET, "Mock transport: generating device_info response");
        resp.mutable_device_info()->set_serial_number(SERIAL_NUMBER);
    } else if (req.sync_timestamp_ms() != 0) {
        LOG_DEBUG(TARGET, "Mock transport: generating sync_time response");
    } else if (req.get_runtime_info()) {
        LOG_DEBUG(TARGET, "Mock transport: generating runtime_info response");
        resp.mutable_runtime_info()->set_boot_time(BOOT_TIME);
        resp.mutable_runtime_info()->set_uptime_ms(UPTIME_MS);
    } else if (req.get_sensor_config()) {
        LOG_DEBUG(TARGET, "Mock transport: generating sensor_config response");
        fill_canned_sensor_config(*resp.mutable_sensor_config());
    } else if (req.has_sensor_config()) {
        LOG_DEBUG(TARGET, "Mock transport: generating set_sensor_config response");
        *resp.mutable_sensor_config() = req.sensor_config();
    } else {
        LOG_DEBUG(TARGET, "Mock transport: generating generic response");
    }
    return resp;
}

// Feeds an answer back after the responder's delay, as a notification would arrive.
asio::awaitable<void> inject_later(std::string device_id, std::vector<uint8_t> frame, std::chrono::milliseconds delay) {
    // The timer runs on the coroutine's own executor; the id and frame are coroutine parameters
    // taken by value, so they outlive the caller's write.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    model::receive_data(device_id, frame);
    LOG_DEBUG(WRITE_TARGET, "Mock transport: response injected");
}

// The handler that install_mock_dfu_transport put into the write slot, and
// the slot content it became, to tell whether it is still installed.
struct InstalledDfu {
    // Both fields are read and written under this mutex, so the handler and its slot content
    // always match each other. The weak pointer lets mock_dfu_state tell whether the slot was
    // overwritten since installation without keeping the old content alive.
    std::mutex mutex;
    std::shared_ptr<MockDfuHandler> handler;
    std::weak_ptr<const callbacks::WriteSlot::Fn> slot_content;
};

InstalledDfu& installed_dfu() {
    // Never destroyed, so no destructor of it runs at exit.
    static auto* installed = new InstalledDfu();
    return *installed;
}

}  // namespace

// ---- responder ----------------------------------------------------------------------

// The request of a frame, if it holds one.
std::optional<proto::VornaReq> read_request(std::span<const uint8_t> frame) {
    // Returns nothing for short frames, undecodable payloads and responses. The mock headset uses
    // it to find sensor configurations in writes.
    if (frame.size() < MIN_FRAME) return std::nullopt;
    auto parts = read_frame(frame);
    auto message = proto::decode_payload(parts.source, parts.destination, parts.payload);
    if (!message || !message.value().is_request()) return std::nullopt;
    return message.value().req();
}

// A zero or negative delay feeds the answer synchronously on the writer's thread, before the write
// returns; otherwise the answer moves into a coroutine spawned on the runtime.
void mock_write(const std::string& device_id, const std::vector<uint8_t>& frame, std::chrono::milliseconds delay) {
    LOG_INFO(WRITE_TARGET, "Mock transport: write callback triggered, device={}, data_len={}", device_id, frame.size());
    auto answer = generate_response(frame);
    if (!answer) {
        LOG_WARN(WRITE_TARGET, "Mock transport: failed to generate response");
        return;
    }
    LOG_INFO(WRITE_TARGET, "Mock transport: injecting response for device={}", device_id);
    if (delay <= std::chrono::milliseconds::zero()) {
        model::receive_data(device_id, *answer);
        LOG_DEBUG(WRITE_TARGET, "Mock transport: response injected");
        return;
    }
    rt::spawn(inject_later(device_id, std::move(*answer), delay));
}

std::optional<std::vector<uint8_t>> generate_response(std::span<const uint8_t> frame) {
    LOG_DEBUG(TARGET, "Mock transport: parsing command, data_len={}", frame.size());
    if (frame.size() < MIN_FRAME) {
        LOG_WARN(TARGET, "Mock transport: command too short (need >= 14, got {})", frame.size());
        return std::nullopt;
    }
    auto parts = read_frame(frame);
    LOG_DEBUG(TARGET, "Mock transport: src={}, dst={}, payload_len={}", parts.source, parts.destination,
              parts.payload.size());
    auto message = proto::decode_payload(parts.source, parts.destination, parts.payload);
    if (!message) {
        LOG_ERROR(TARGET, "Mock transport: failed to parse message: {}", message.error());
        return std::nullopt;
    }
    LOG_DEBUG(TARGET, "Mock transport: parsed message successfully");
    // Responses written by the application are not answered; only requests get a reply.
    if (message.value().is_response()) {
        LOG_WARN(TARGET, "Mock transport: unexpected message type");
        return std::nullopt;
    }
    const VornaReq& req = message.value().req();
    LOG_DEBUG(TARGET, "Mock transport: handling request with msg_id={}", req.msg_id());
    VornaResp resp = answer_request(req);
    LOG_DEBUG(TARGET, "Mock transport: generated response with msg_id={}", resp.msg_id());
    return proto::frame_response(resp);
}

void install_mock_transport(std::chrono::milliseconds delay) {
    // Replaces whatever the write slot held, including an update handler or the mock headsets'
    // handler.
    callbacks::write().set([delay](const std::string& device_id, const std::vector<uint8_t>& frame) {
        mock_write(device_id, frame, delay);
    });
    LOG_INFO(WRITE_TARGET, "✓ Mock transport installed");
}

// ---- firmware-update handler ----------------------------------------------------------

struct MockDfuHandler::Outbox {
    struct Answer {
        // Absolute time. Pushes take now() plus the handler's fixed delay while holding mutex_, so
        // dues never decrease along the queue and waiting for the front is enough.
        std::chrono::steady_clock::time_point due;
        std::string device_id;
        std::vector<uint8_t> frame;
    };
    std::mutex mutex;
    std::deque<Answer> answers;
    bool delivering = false;  // a delivery task runs and will take every queued answer
};

// Feeds the queued answers, each at its time and in order, then ends.
asio::awaitable<void> MockDfuHandler::deliver(std::shared_ptr<Outbox> outbox) {
    // The front's due time is read under the lock and the wait happens outside it, so on_write can
    // keep queueing meanwhile. delivering is cleared under the same lock as the empty check, so a
    // write that queues afterwards sees false and spawns a new task, and no answer is left queued
    // without one.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard lock(outbox->mutex);
            if (outbox->answers.empty()) {
                outbox->delivering = false;
                co_return;
            }
            due = outbox->answers.front().due;
        }
        timer.expires_at(due);
        // The task holds its own reference to the outbox, so the queue stays alive even if the
        // handler is destroyed first.
        co_await timer.async_wait(asio::use_awaitable);
        Outbox::Answer answer;
        {
            std::lock_guard lock(outbox->mutex);
            answer = std::move(outbox->answers.front());
            outbox->answers.pop_front();
        }
        // Fed outside the lock, so the queue is not held while the receive path runs.
        model::receive_data(answer.device_id, answer.frame);
    }
}

MockDfuHandler::MockDfuHandler(std::chrono::milliseconds answer_delay)
    : answer_delay_(answer_delay), outbox_(std::make_shared<Outbox>()) {}

// Writes that carry no OTA request get no answer at all.
void MockDfuHandler::on_write(const std::string& device_id, std::span<const uint8_t> frame) {
    bool start = false;
    {
        // Answered and queued (or fed) in one step, so answers keep the order of the writes.
        std::lock_guard lock(mutex_);
        auto resp = answer_locked(frame);
        if (!resp) return;
        // With no delay the answer is fed synchronously while mutex_ is still held.
        if (answer_delay_ <= std::chrono::milliseconds::zero()) {
            model::receive_data(device_id, proto::frame_response(*resp));
            return;
        }
        std::lock_guard queue(outbox_->mutex);
        outbox_->answers.push_back(
            {std::chrono::steady_clock::now() + answer_delay_, device_id, proto::frame_response(*resp)});
        // Only the write that flips delivering from false to true spawns a task, and it does so
        // after both locks are released.
        start = !std::exchange(outbox_->delivering, true);
    }
    if (start) rt::spawn(deliver(outbox_));
}

// The same state changes as on_write, but the answer is returned instead of fed.
std::optional<VornaResp> MockDfuHandler::answer(std::span<const uint8_t> frame) {
    std::lock_guard lock(mutex_);
    return answer_locked(frame);
}

// The caller holds mutex_. OTA_START resets the upload and OTA_REBOOT reports the bytes received
// so far; any other command is answered only when it carries a chunk. For example, after a start
// with file_size 1000, chunks at offsets 0 and 400 of 400 bytes each bring received_size_ to 800,
// and a repeated offset 400 then aborts with offset 800.
std::optional<VornaResp> MockDfuHandler::answer_locked(std::span<const uint8_t> frame) {
    auto req = read_request(frame);
    if (!req || !req->has_ota_req()) return std::nullopt;
    LOG_DEBUG(TARGET, "Mock OTA: received OTA request");
    const auto& ota = req->ota_req();

    VornaResp resp;
    resp.set_msg_id(req->msg_id());
    resp.set_error(pv::ErrorCode::None);
    auto* out = resp.mutable_ota_resp();

    switch (ota.cmd()) {
    case pv::OtaCmd::OTA_START:
        LOG_INFO(TARGET, "Mock OTA: starting OTA (size={}, md5={}, sha256={})", ota.file_size(), ota.file_md5(),
                 ota.file_sha256());
        firmware_size_ = ota.file_size();
        expected_md5_ = ota.file_md5();
        expected_sha256_ = ota.file_sha256();
        received_size_ = 0;
        image_.clear();
        // Reservation is capped, but a larger image is still accepted and grows as chunks arrive.
        image_.reserve(std::min<std::size_t>(ota.file_size(), MAX_IMAGE_RESERVE));
        set_state(pv::OtaState::Downloading);
        out->set_state(pv::OtaState::Downloading);
        out->set_offset(0);
        return resp;
    case pv::OtaCmd::OTA_REBOOT:
        LOG_INFO(TARGET, "Mock OTA: rebooting device");
        set_state(pv::OtaState::Rebooted);
        out->set_state(pv::OtaState::Rebooted);
        out->set_offset(received_size_);
        return resp;
    default: break;
    }

    if (!ota.has_ota_data()) return std::nullopt;
    const auto& data = ota.ota_data();
    LOG_DEBUG(TARGET, "Mock OTA: received data chunk (offset={}, len={}, finished={})", data.offset(),
              data.data().size(), data.finished());
    // Chunks must arrive exactly in sequence; a gap or a repeat aborts without storing the chunk.
    if (data.offset() != received_size_) {
        LOG_WARN(TARGET, "Mock OTA: offset mismatch (expected={}, got={})", received_size_.load(), data.offset());
        set_state(pv::OtaState::Abort);
        out->set_state(pv::OtaState::Abort);
        out->set_offset(received_size_);
        return resp;
    }
    image_.insert(image_.end(), data.data().begin(), data.data().end());
    received_size_ += static_cast<uint32_t>(data.data().size());
    const uint32_t received = received_size_, total = firmware_size_;
    LOG_DEBUG(TARGET, "Mock OTA: progress {}/{} bytes ({:.1f}%)", received, total,
              static_cast<double>(received) / static_cast<double>(total) * 100.0);
    // Verifies on the chunk flagged finished or once the announced size is reached, whichever
    // comes first.
    if (data.finished() || received >= total) verify();
    // Reports the state as it stands after verify, so the answer to the last chunk carries
    // DownloadFinished or Abort.
    out->set_state(static_cast<pv::OtaState::Enum>(state_.load()));
    out->set_offset(received);
    return resp;
}

// Checks the size, then MD5, then SHA-256, and aborts at the first mismatch; only when all three
// match does the state become DownloadFinished.
void MockDfuHandler::verify() {
    LOG_INFO(TARGET, "Mock OTA: download finished, verifying checksums");
    if (image_.size() != firmware_size_) {
        LOG_ERROR(TARGET, "Mock OTA: size mismatch (expected={}, got={})", firmware_size_.load(), image_.size());
        set_state(pv::OtaState::Abort);
        return;
    }
    const std::string md5 = md5_hex(image_).value_or(std::string());
    if (md5 != expected_md5_) {
        LOG_ERROR(TARGET, "Mock OTA: MD5 mismatch (expected={}, got={})", expected_md5_, md5);
        set_state(pv::OtaState::Abort);
        return;
    }
    const std::string sha256 = sha256_hex(image_).value_or(std::string());
    if (sha256 != expected_sha256_) {
        LOG_ERROR(TARGET, "Mock OTA: SHA256 mismatch (expected={}, got={})", expected_sha256_, sha256);
        set_state(pv::OtaState::Abort);
        return;
    }
    LOG_INFO(TARGET, "Mock OTA: verification successful");
    set_state(pv::OtaState::DownloadFinished);
}

// Each call makes a fresh handler, so progress from an earlier installation is not kept. The slot
// content is recorded under the same lock as the set, so mock_dfu_state sees the pair that belongs
// together.
void install_mock_dfu_transport(std::chrono::milliseconds answer_delay) {
    LOG_INFO(WRITE_TARGET, "Setting up mock DFU transport...");
    auto handler = std::make_shared<MockDfuHandler>(answer_delay);
    auto& installed = installed_dfu();
    {
        std::lock_guard lock(installed.mutex);
        callbacks::write().set([handler](const std::string& device_id, const std::vector<uint8_t>& frame) {
            handler->on_write(device_id, frame);
        });
        installed.handler = handler;
        installed.slot_content = callbacks::write().get();
    }
    LOG_INFO(WRITE_TARGET, "✓ Mock DFU transport installed");
}

MockDfuSnapshot mock_dfu_state() {
    auto& installed = installed_dfu();
    std::shared_ptr<MockDfuHandler> handler;
    std::shared_ptr<const callbacks::WriteSlot::Fn> content;
    {
        std::lock_guard lock(installed.mutex);
        handler = installed.handler;
        content = installed.slot_content.lock();
    }
    // Returns an empty snapshot when no update handler was installed, or when the write slot now
    // holds something else, for example after install_mock_transport or start_mock_headset.
    if (!handler || !content || callbacks::write().get() != content) return {};
    return {handler->firmware_size(), handler->received_size(), ota_state_name(handler->state())};
}

// State numbers without a known name map to the text Unknown.
std::string ota_state_name(int32_t state) { return std::string(proto::ota_state_name(state).value_or("Unknown")); }

}  // namespace vorna::testing
