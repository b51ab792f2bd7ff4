// CRC-16 of an 805-byte EEG frame (6 channels x 50 samples) by each kernel
// this CPU runs, and by crc16() as dispatched, one thread. The byte-wise
// kernel is the table code crc16() used before the faster kernels.
// Prints `name: value unit` lines: thread CPU ns per frame, GB/s, and the
// speed-up over the byte-wise kernel measured in the same run.
#include "proto/crc16.hpp"
#include "proto/crc16_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace vorna::proto;

namespace {

constexpr std::size_t FRAME = 805;
constexpr std::size_t FRAMES = 64;  // 51 KB: in cache, as a frame just received is
constexpr double MIN_SECONDS = 0.3;
constexpr int REPEATS = 5;

volatile uint16_t sink;

// CPU time of this thread, so that other load on a shared machine is not counted.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Best of REPEATS runs of at least MIN_SECONDS each, after one warm-up run.
template <class F>
double ns_per_frame(const std::vector<std::vector<uint8_t>>& frames, F crc) {
    auto run = [&] {
        std::size_t done = 0;
        uint16_t acc = 0;
        const double start = thread_seconds();
        double seconds = 0;
        do {
            for (const auto& f : frames) acc ^= crc(f);
            done += frames.size();
            seconds = thread_seconds() - start;
        } while (seconds < MIN_SECONDS);
        sink = acc;
        return seconds * 1e9 / double(done);
    };
    run();
    double best = run();
    for (int i = 1; i < REPEATS; ++i) best = std::min(best, run());
    return best;
}

}  // namespace

int main() {
    std::mt19937 rng(805);
    std::vector<std::vector<uint8_t>> frames(FRAMES, std::vector<uint8_t>(FRAME));
    for (auto& f : frames)
        for (auto& b : f) b = uint8_t(rng());

    auto kernel = [](crc16_kernels::Kernel k) {
        return [k](const std::vector<uint8_t>& f) { return k(0xFFFF, f.data(), f.size()); };
    };
    std::vector<std::pair<std::string, double>> results;
    results.emplace_back("bytewise", ns_per_frame(frames, kernel(crc16_kernels::bytewise)));
    results.emplace_back("slice16", ns_per_frame(frames, kernel(crc16_kernels::slice16)));
    if (crc16_kernels::pclmul_supported())
        results.emplace_back("pclmul", ns_per_frame(frames, kernel(crc16_kernels::pclmul)));
    if (crc16_kernels::vpclmul_supported())
        results.emplace_back("vpclmul", ns_per_frame(frames, kernel(crc16_kernels::vpclmul)));
    results.emplace_back("dispatched", ns_per_frame(frames, [](const std::vector<uint8_t>& f) { return crc16(f); }));

    fmt::print("frame_bytes: {} B\n", FRAME);
    fmt::print("dispatched_kernel: {}\n", crc16_kernels::active().name);
    const double bytewise = results.front().second;
    for (const auto& [name, ns] : results) {
        fmt::print("crc16_{}: {:.1f} ns/frame\n", name, ns);
        fmt::print("crc16_{}_throughput: {:.2f} GB/s\n", name, double(FRAME) / ns);
        if (name != "bytewise") fmt::print("crc16_{}_vs_bytewise: {:.1f} x\n", name, bytewise / ns);
    }
    return 0;
}
