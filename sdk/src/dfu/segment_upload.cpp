#include "dfu/segment_upload.hpp"

#include "dfu/requests.hpp"
#include "model/device.hpp"
#include "proto/ota_state.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace vorna::dfu {
namespace {

namespace pv = ::proto::vorna;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using model::OtaResponseSlot;

// The longest the wait goes without looking at the slot, as the update was
// specified to poll; an answer wakes it at once.
constexpr auto POLL_INTERVAL = 50ms;
constexpr uint32_t DETAILED_REPORT_EVERY = 10;

// Waits beyond ten years are as good as forever and keep the clock arithmetic in range.
std::chrono::milliseconds to_duration(uint64_t ms) {
    constexpr uint64_t TEN_YEARS_MS = 10ull * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, TEN_YEARS_MS)));
}

// Keeps a signal registered with the slot for the length of one wait.
class Watch {
public:
    Watch(OtaResponseSlot& slot, std::shared_ptr<OtaResponseSlot::Signal> signal)
        : slot_(slot), signal_(std::move(signal)) {
        slot_.watch(signal_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { slot_.unwatch(signal_); }

    // Until an answer is stored or `limit` has passed; a stale wake-up only
    // costs one more look at the slot.
    asio::awaitable<void> next(std::chrono::steady_clock::duration limit) {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        timer.async_wait([signal = signal_](asio::error_code error) {
            if (!error) signal->try_send(asio::error_code(), true);
        });
        co_await signal_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        timer.cancel();
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }

private:
    OtaResponseSlot& slot_;
    std::shared_ptr<OtaResponseSlot::Signal> signal_;
};

// The headset's next answer (state, offset) from the device's OTA slot, or
// nothing once `timeout` has passed.
asio::awaitable<std::optional<OtaResponseSlot::Answer>> wait_for_answer(const std::string& device_id,
                                                                        std::chrono::milliseconds timeout) {
    auto device = model::get_or_create_device(device_id);
    auto& slot = device->ota_response();
    Watch watch(slot, std::make_shared<OtaResponseSlot::Signal>(co_await asio::this_coro::executor, 1));
    const auto start = Clock::now();
    auto answer = slot.take();
    while (!answer) {
        const auto left = timeout - (Clock::now() - start);
        if (left <= Clock::duration::zero()) break;
        co_await watch.next(std::min<Clock::duration>(left, POLL_INTERVAL));
        answer = slot.take();
    }
    co_return answer;
}

std::string detailed_report(const DfuStats& stats) {
    return fmt::format("Uploading: {:.1f}% ({}/{} segments, {:.1f} KB/s, ETA: {:.0f}s)", stats.percentage(),
                       stats.chunks_sent, stats.total_chunks, stats.speed_bps() / 1024.0, stats.eta_secs());
}

}  // namespace

asio::awaitable<Result<Unit, DfuError>> upload_segments(const std::string& device_id, std::span<const uint8_t> image,
                                                        const DfuConfig& config, DfuStats& stats,
                                                        const Reporter& report,
                                                        const std::atomic<bool>& abort_requested) {
    const auto size = static_cast<uint32_t>(image.size());
    const auto response_timeout = to_duration(config.response_timeout_ms);
    const auto segment_delay = to_duration(config.segment_delay_ms);
    for (;;) {
        if (abort_requested.load()) co_return Err{DfuError::aborted()};
        auto answer = co_await wait_for_answer(device_id, response_timeout);
        if (!answer) co_return Err{DfuError::timeout()};
        const auto [state, offset] = *answer;

        stats.uploaded_bytes = offset;
        if (stats.chunks_sent % DETAILED_REPORT_EVERY == 0 || offset >= size)
            report(DfuState::Uploading, stats, detailed_report(stats));

        if (state == pv::OtaState::Downloading) {
            // The headset decides every offset; one past the image is no
            // segment, so wait for its next word.
            if (offset >= size) continue;
            co_await pause(segment_delay);
            auto sent = co_await send(device_id, segment_request(image, offset, config.segment_size));
            if (!sent)
                co_return Err{DfuError::device_error(
                    fmt::format("Failed to send segment at offset {}: {}", offset, sent.error()))};
            ++stats.chunks_sent;
            continue;
        }
        if (state == pv::OtaState::DownloadFinished) {
            report(DfuState::Uploading, stats, fmt::format("Upload complete: 100% ({} bytes)", size));
            co_return Unit{};
        }
        if (state == pv::OtaState::Rebooted) co_return Unit{};
        if (state == pv::OtaState::Abort) co_return Err{DfuError::device_error("Device aborted OTA")};
        // Values outside the enumeration print as None.
        co_return Err{DfuError::device_error(
            fmt::format("Unexpected OTA state during upload: {}", proto::ota_state_name(state).value_or("None")))};
    }
}

}  // namespace vorna::dfu
