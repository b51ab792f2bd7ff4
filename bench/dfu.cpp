// A 512 KiB firmware update through the mock firmware-update handler, once
// with a headset that answers every request at once and once with the mock's
// 20 ms before each answer (start, every segment, reboot): wall and CPU time
// against the floor that no implementation of the sequence can go below,
// which is its fixed pauses (500 ms + 2 s + 3 s), the configured pause before
// each segment and the headset's answer time. What remains over the floor,
// per segment, is the manager's own cost: waiting for the OTA answer,
// framing, digests, reports.
//
//     bench_dfu [segment_delay_ms, default 0]
#include "dfu/manager.hpp"
#include "testing/mock_transport.hpp"
#include "utils/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr size_t IMAGE_SIZE = 512 * 1024;
constexpr size_t SEGMENT_SIZE = 512;
constexpr size_t SEGMENTS = (IMAGE_SIZE + SEGMENT_SIZE - 1) / SEGMENT_SIZE;
constexpr double FIXED_PAUSES_S = 0.5 + 2.0 + 3.0;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One update with the headset answering `answer_delay` after each write;
// prints its lines under `name`. False when the update failed.
bool run(const std::string& name, const std::string& image_path, std::chrono::milliseconds answer_delay,
         uint64_t segment_delay_ms) {
    vorna::testing::install_mock_dfu_transport(answer_delay);
    vorna::dfu::DfuManager manager(
        fmt::format("bench/dev_DF_00_00_00_00_{:02X}", unsigned(answer_delay.count() & 0xFF)),
        vorna::dfu::DfuConfig{.segment_size = SEGMENT_SIZE, .segment_delay_ms = segment_delay_ms});
    std::atomic<int> reports{0};

    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    // asio's future needs a default-constructible value.
    using Outcome = vorna::Result<vorna::Unit, vorna::dfu::DfuError>;
    auto as_optional = [](asio::awaitable<Outcome> op) -> asio::awaitable<std::optional<Outcome>> {
        co_return co_await std::move(op);
    };
    auto update = manager.start_dfu(image_path, [&](const auto&) { ++reports; });
    auto outcome = *asio::co_spawn(vorna::rt::executor(), as_optional(std::move(update)), asio::use_future).get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    if (!outcome) {
        std::fprintf(stderr, "%s: update failed: %s\n", name.c_str(), outcome.error().to_string().c_str());
        return false;
    }

    const double answers_s = double(SEGMENTS + 2) * std::chrono::duration<double>(answer_delay).count();
    const double floor = FIXED_PAUSES_S + double(SEGMENTS) * double(segment_delay_ms) / 1e3 + answers_s;
    fmt::print("{}_reports: {} reports\n", name, reports.load());
    fmt::print("{}_wall: {:.3f} s\n", name, wall);
    fmt::print("{}_floor: {:.3f} s\n", name, floor);
    fmt::print("{}_wall_over_floor: {:.3f} ratio\n", name, wall / floor);
    fmt::print("{}_overhead_per_segment: {:.3f} ms\n", name, (wall - floor) / double(SEGMENTS) * 1e3);
    fmt::print("{}_cpu_per_segment: {:.1f} us\n", name, cpu / double(SEGMENTS) * 1e6);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const uint64_t segment_delay_ms = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    const auto path = fs::temp_directory_path() / fmt::format("vorna-bench-dfu-{}.bin", ::getpid());
    {
        std::string image(IMAGE_SIZE, '\0');
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + 17);
        std::ofstream(path, std::ios::binary) << image;
    }
    vorna::rt::context();  // the workers come up outside the measurement

    fmt::print("dfu_segments: {} segments\n", SEGMENTS);
    fmt::print("dfu_segment_delay: {} ms\n", segment_delay_ms);
    const bool ok = run("dfu_answer_at_once", path.string(), std::chrono::milliseconds(0), segment_delay_ms) &&
                    run("dfu_answer_paced", path.string(), vorna::testing::MOCK_DFU_ANSWER_DELAY, segment_delay_ms);
    fs::remove(path);
    return ok ? 0 : 1;
}
