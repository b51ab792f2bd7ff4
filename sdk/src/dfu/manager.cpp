#include "dfu/manager.hpp"

#include "dfu/image.hpp"
#include "dfu/requests.hpp"
#include "model/device.hpp"
#include "proto/vorna/msg_builder.hpp"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace vorna::dfu {
namespace {

namespace pv = ::proto::vorna;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = Result<Unit, DfuError>;

constexpr auto START_PAUSE = 500ms;
constexpr auto POLL_INTERVAL = 50ms;
constexpr auto VERIFY_PAUSE = 2s;
constexpr auto REBOOT_PAUSE = 3s;
constexpr uint32_t DETAILED_REPORT_EVERY = 10;

// Waits beyond ten years are as good as forever and keep the clock arithmetic in range.
std::chrono::milliseconds to_duration(uint64_t ms) {
    constexpr uint64_t TEN_YEARS_MS = 10ull * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, TEN_YEARS_MS)));
}

// The OtaState member name; values outside the enumeration print as None.
std::string_view ota_state_name(uint32_t state) {
    switch (state) {
        case pv::OtaState::Downloading: return "Downloading";
        case pv::OtaState::DownloadFinished: return "DownloadFinished";
        case pv::OtaState::Rebooting: return "Rebooting";
        case pv::OtaState::Rebooted: return "Rebooted";
        case pv::OtaState::Abort: return "Abort";
        default: return "None";
    }
}

// ---- one update per device ---------------------------------------------------------

// Two updates of one headset would take each other's answers from its single
// OTA slot; a claim keeps a second one out until the first ends.
class DeviceClaim {
public:
    static std::optional<DeviceClaim> acquire(const std::string& device_id) {
        auto& c = claims();
        std::lock_guard lock(c.mutex);
        if (!c.devices.insert(device_id).second) return std::nullopt;
        return DeviceClaim(device_id);
    }

    DeviceClaim(DeviceClaim&& other) noexcept
        : device_id_(std::move(other.device_id_)), held_(std::exchange(other.held_, false)) {}
    DeviceClaim& operator=(DeviceClaim&&) = delete;
    ~DeviceClaim() {
        if (!held_) return;
        auto& c = claims();
        std::lock_guard lock(c.mutex);
        c.devices.erase(device_id_);
    }

    const std::string& device_id() const { return device_id_; }

private:
    explicit DeviceClaim(std::string device_id) : device_id_(std::move(device_id)) {}

    struct Claims {
        std::mutex mutex;
        std::unordered_set<std::string> devices;
    };
    static Claims& claims() {
        // Leaked on purpose: an update may still end while the process exits.
        static auto* c = new Claims();
        return *c;
    }

    std::string device_id_;
    bool held_ = true;
};

// ---- steps -------------------------------------------------------------------------

// A pause of the sequence. Cancellation ends it with operation_aborted, also
// when the timer had fired already, so no step runs after a cancel.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

// The headset's next answer (state, offset), taken from the device's OTA slot
// every POLL_INTERVAL until `timeout` has passed.
asio::awaitable<std::optional<std::pair<uint32_t, uint32_t>>> wait_for_answer(std::string device_id,
                                                                             std::chrono::milliseconds timeout) {
    auto device = model::get_or_create_device(device_id);
    const auto start = Clock::now();
    auto answer = device->take_ota_response();
    while (!answer && Clock::now() - start < timeout) {
        co_await pause(POLL_INTERVAL);
        answer = device->take_ota_response();
    }
    co_return answer;
}

asio::awaitable<Result<Unit, std::string>> send(std::string device_id, proto::VornaReq request) {
    auto [msg_id, frame] = proto::commands::build_command(request);
    co_return co_await model::device_write(std::move(device_id), std::move(frame));
}

class Reporter {
public:
    explicit Reporter(ProgressCallback callback) : callback_(std::move(callback)) {}
    void operator()(DfuState state, const DfuStats& stats, std::string message) const {
        if (callback_) callback_(DfuProgress{state, stats, std::move(message)});
    }

private:
    ProgressCallback callback_;
};

std::string detailed_report(const DfuStats& stats) {
    return fmt::format("Uploading: {:.1f}% ({}/{} segments, {:.1f} KB/s, ETA: {:.0f}s)", stats.percentage(),
                       stats.chunks_sent, stats.total_chunks, stats.speed_bps() / 1024.0, stats.eta_secs());
}

// The whole sequence. Its state is passed in, never captured: the operation
// outlives the call that made it.
asio::awaitable<Outcome> run_update(DeviceClaim claim, DfuConfig config,
                                    std::shared_ptr<std::atomic<bool>> abort_requested, std::string path,
                                    ProgressCallback progress) {
    const std::string& device_id = claim.device_id();
    const Reporter report(std::move(progress));
    const auto abort_pending = [&] { return abort_requested->load(); };

    report(DfuState::LoadingFile, DfuStats::empty(), fmt::format("Loading firmware: {}", path));
    if (abort_pending()) co_return Err{DfuError::aborted()};

    auto loaded = load_image(path);
    if (!loaded) co_return Err{loaded.error()};
    const std::vector<uint8_t> image = std::move(loaded).value();
    const auto size = static_cast<uint32_t>(image.size());  // load_image keeps it within 32 bits

    report(DfuState::CalculatingChecksums, DfuStats::empty(), "Calculating MD5 and SHA256 checksums");
    if (abort_pending()) co_return Err{DfuError::aborted()};

    auto md5 = md5_hex(image);
    auto sha256 = sha256_hex(image);
    if (!md5 || !sha256) co_return Err{DfuError::other("the crypto library could not compute the image digests")};
    DfuStats stats = DfuStats::create(size, std::move(*md5), std::move(*sha256), config.segment_size);

    report(DfuState::Starting, stats, fmt::format("Starting OTA (size: {} bytes, MD5: {})", size, stats.md5_hash));
    if (abort_pending()) co_return Err{DfuError::aborted()};

    // An answer left over from an earlier exchange (the previous update's
    // reboot, say) must not pass for the answer to this start.
    model::get_or_create_device(device_id)->take_ota_response();
    auto started = co_await send(device_id, start_request(size, stats.md5_hash, stats.sha256_hash));
    if (!started) co_return Err{DfuError::device_error(fmt::format("Failed to start OTA: {}", started.error()))};
    co_await pause(START_PAUSE);

    report(DfuState::Uploading, stats, fmt::format("Uploading {} segments", stats.total_chunks));

    const auto response_timeout = to_duration(config.response_timeout_ms);
    const auto segment_delay = to_duration(config.segment_delay_ms);
    for (;;) {
        if (abort_pending()) co_return Err{DfuError::aborted()};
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
            break;
        }
        if (state == pv::OtaState::Rebooted) break;
        if (state == pv::OtaState::Abort) co_return Err{DfuError::device_error("Device aborted OTA")};
        co_return Err{
            DfuError::device_error(fmt::format("Unexpected OTA state during upload: {}", ota_state_name(state)))};
    }

    // The headset checks the digests on its own meanwhile.
    report(DfuState::Verifying, stats, "Device verifying firmware");
    if (abort_pending()) co_return Err{DfuError::aborted()};
    co_await pause(VERIFY_PAUSE);

    report(DfuState::Rebooting, stats, "Rebooting device");
    auto rebooted = co_await send(device_id, reboot_request());
    if (!rebooted) co_return Err{DfuError::device_error(fmt::format("Failed to reboot: {}", rebooted.error()))};
    co_await pause(REBOOT_PAUSE);

    report(DfuState::Completed, stats, "Firmware update completed successfully");
    co_return Unit{};
}

asio::awaitable<Outcome> refuse(std::string device_id) {
    co_return Err{
        DfuError::device_error(fmt::format("A firmware update is already running for device {}", device_id))};
}

}  // namespace

DfuManager::DfuManager(std::string device_id, DfuConfig config)
    : device_id_(std::move(device_id)), config_(config) {
    if (auto error = config_error(config_)) throw std::invalid_argument(*error);
}

asio::awaitable<Result<Unit, DfuError>> DfuManager::start_dfu(std::string firmware_path, ProgressCallback progress) {
    auto claim = DeviceClaim::acquire(device_id_);
    if (!claim) return refuse(device_id_);
    // Cleared here rather than when the operation first runs, so that an
    // abort_dfu right after this call is never lost.
    abort_requested_->store(false);
    return run_update(std::move(*claim), config_, abort_requested_, std::move(firmware_path), std::move(progress));
}

}  // namespace vorna::dfu
