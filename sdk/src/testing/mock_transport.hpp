// Mock headsets for running the command and firmware-update paths without
// hardware. Each installs itself into the write slot, so every frame the SDK
// would write over BLE reaches it instead, and feeds its answers back
// through the device's receive path as notifications would arrive.
#pragma once

#include "proto/message.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorna::testing {

// The responder: the answer frame to a written request frame, or nothing for
// frames it cannot read (too short, undecodable, not a request). Pure.
std::optional<std::vector<uint8_t>> generate_response(std::span<const uint8_t> frame);

// The request a written frame holds, whatever its magic, versions and CRC say.
std::optional<proto::VornaReq> read_request(std::span<const uint8_t> frame);

// How long the responder takes to answer, as a headset does.
constexpr std::chrono::milliseconds MOCK_RESPONSE_DELAY{10};

// The responder's write handler: answers the frame `delay` later, by a task
// on the runtime, through the device's receive path; a zero delay answers
// within the write, as a headset faster than any wake-up would.
void mock_write(const std::string& device_id, const std::vector<uint8_t>& frame,
                std::chrono::milliseconds delay = MOCK_RESPONSE_DELAY);

// Installs the responder, answering after `delay`, into the write slot.
void install_mock_transport(std::chrono::milliseconds delay = MOCK_RESPONSE_DELAY);

// How long the firmware-update handler takes to answer, as a headset does.
constexpr std::chrono::milliseconds MOCK_DFU_ANSWER_DELAY{20};

// The MCU side of the firmware-update exchange, with digest verification.
// Each written frame is answered under the handler's lock; the answer is fed
// into the receive path `answer_delay` later by a task on the runtime (a
// timer, not a sleep), or by the writing thread itself when the delay is zero,
// and answers arrive in the order of the writes.
class MockDfuHandler {
public:
    explicit MockDfuHandler(std::chrono::milliseconds answer_delay = MOCK_DFU_ANSWER_DELAY);

    // Snapshot fields are atomics, so reading them never waits for a write
    // that is answering (and logging) under the lock.
    uint32_t firmware_size() const { return firmware_size_.load(); }
    uint32_t received_size() const { return received_size_.load(); }
    // An OtaState value.
    int32_t state() const { return state_.load(); }

    // The write-slot entry point; returns without waiting for the answer's delivery.
    void on_write(const std::string& device_id, std::span<const uint8_t> frame);

    // The answer to one written frame without the pause and the feeding.
    std::optional<proto::VornaResp> answer(std::span<const uint8_t> frame);

private:
    std::optional<proto::VornaResp> answer_locked(std::span<const uint8_t> frame);
    void verify();
    void set_state(int32_t state) { state_.store(state); }

    // Answers waiting for their time, oldest first; shared with the task that feeds them.
    struct Outbox;
    static asio::awaitable<void> deliver(std::shared_ptr<Outbox> outbox);

    std::chrono::milliseconds answer_delay_;
    std::shared_ptr<Outbox> outbox_;
    std::mutex mutex_;
    std::string expected_md5_;
    std::string expected_sha256_;
    std::vector<uint8_t> image_;
    std::atomic<int32_t> state_{0};
    std::atomic<uint32_t> firmware_size_{0};
    std::atomic<uint32_t> received_size_{0};
};

// Installs a firmware-update handler with a fresh state into the write slot.
void install_mock_dfu_transport(std::chrono::milliseconds answer_delay = MOCK_DFU_ANSWER_DELAY);

struct MockDfuSnapshot {
    uint32_t firmware_size = 0;
    uint32_t received_size = 0;
    std::string state = "Unknown";  // the OtaState member name
};

// The installed firmware-update handler's state; zeros and "Unknown" when
// the write slot holds anything else.
MockDfuSnapshot mock_dfu_state();

// "None", "Downloading", "DownloadFinished", "Rebooting", "Rebooted", "Abort"; "Unknown" otherwise.
std::string ota_state_name(int32_t state);

}  // namespace vorna::testing
