// A 512 KiB firmware update through the mock firmware-update handler with no
// segment delay: wall and CPU time against the floor that no implementation
// of the sequence can go below, which is its fixed pauses (500 ms + 2 s +
// 3 s) plus the mock's 20 ms before each answer (start, every segment,
// reboot). What remains over the floor, per segment, is the manager's own
// cost: polling the OTA slot (50 ms steps), framing, digests, reports.
#include "dfu/manager.hpp"
#include "testing/mock_transport.hpp"
#include "utils/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr size_t IMAGE_SIZE = 512 * 1024;
constexpr size_t SEGMENT_SIZE = 512;
constexpr double FIXED_PAUSES_S = 0.5 + 2.0 + 3.0;
constexpr double MOCK_ANSWER_DELAY_S = 0.020;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const auto path = fs::temp_directory_path() / fmt::format("vorna-bench-dfu-{}.bin", ::getpid());
    {
        std::string image(IMAGE_SIZE, '\0');
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + 17);
        std::ofstream(path, std::ios::binary) << image;
    }

    vorna::testing::install_mock_dfu_transport();
    vorna::rt::context();  // the workers come up outside the measurement
    vorna::dfu::DfuManager manager("bench/dev_DF_00_00_00_00_01",
                                   vorna::dfu::DfuConfig{.segment_size = SEGMENT_SIZE, .segment_delay_ms = 0});
    std::atomic<int> reports{0};

    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    // asio's future needs a default-constructible value.
    using Outcome = vorna::Result<vorna::Unit, vorna::dfu::DfuError>;
    auto as_optional = [](asio::awaitable<Outcome> op) -> asio::awaitable<std::optional<Outcome>> {
        co_return co_await std::move(op);
    };
    auto update = manager.start_dfu(path.string(), [&](const auto&) { ++reports; });
    auto outcome = *asio::co_spawn(vorna::rt::executor(), as_optional(std::move(update)), asio::use_future).get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    fs::remove(path);
    if (!outcome) {
        std::fprintf(stderr, "update failed: %s\n", outcome.error().to_string().c_str());
        return 1;
    }

    const size_t segments = (IMAGE_SIZE + SEGMENT_SIZE - 1) / SEGMENT_SIZE;
    const double floor = FIXED_PAUSES_S + double(segments + 2) * MOCK_ANSWER_DELAY_S;
    fmt::print("dfu_segments: {} segments\n", segments);
    fmt::print("dfu_reports: {} reports\n", reports.load());
    fmt::print("dfu_wall: {:.3f} s\n", wall);
    fmt::print("dfu_floor: {:.3f} s\n", floor);
    fmt::print("dfu_wall_over_floor: {:.3f} ratio\n", wall / floor);
    fmt::print("dfu_overhead_per_segment: {:.3f} ms\n", (wall - floor) / double(segments) * 1e3);
    fmt::print("dfu_cpu: {:.3f} s\n", cpu);
    fmt::print("dfu_cpu_per_segment: {:.1f} us\n", cpu / double(segments) * 1e6);
    return 0;
}
