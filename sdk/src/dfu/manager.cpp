#include "dfu/manager.hpp"

#include "dfu/image.hpp"
#include "dfu/requests.hpp"
#include "dfu/segment_upload.hpp"
#include "dfu/steps.hpp"
#include "model/device.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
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

using namespace std::chrono_literals;
using Outcome = Result<Unit, DfuError>;

constexpr auto START_PAUSE = 500ms;
constexpr auto VERIFY_PAUSE = 2s;
constexpr auto REBOOT_PAUSE = 3s;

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

// ---- the image ---------------------------------------------------------------------

using Loaded = Result<std::vector<uint8_t>, DfuError>;

// File input runs on a thread of its own: a slow disk or network file system
// must not hold a runtime worker that commands and other headsets' data need.
asio::awaitable<Loaded> load_image_off_runtime(std::string path) {
    static auto* files = new asio::thread_pool(1);  // leaked on purpose, like the runtime
    auto loaded = co_await asio::co_spawn(
        files->get_executor(),
        [](std::string path) -> asio::awaitable<std::shared_ptr<Loaded>> {
            co_return std::make_shared<Loaded>(load_image(path));
        }(std::move(path)),
        asio::use_awaitable);
    co_return std::move(*loaded);
}

// ---- the sequence ------------------------------------------------------------------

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

    auto loaded = co_await load_image_off_runtime(path);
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

    auto uploaded = co_await upload_segments(device_id, image, config, stats, report, *abort_requested);
    if (!uploaded) co_return uploaded;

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
    co_return Err{DfuError::device_error(fmt::format("A firmware update is already running for device {}", device_id))};
}

}  // namespace

DfuManager::DfuManager(std::string device_id, DfuConfig config) : device_id_(std::move(device_id)), config_(config) {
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
