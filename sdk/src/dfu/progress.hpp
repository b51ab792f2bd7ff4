// What a running firmware update reports: its state, its statistics and the
// progress record handed to the caller's callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorna::dfu {

enum class DfuState : uint8_t {
    LoadingFile = 0,
    CalculatingChecksums = 1,
    Starting = 2,
    Uploading = 3,
    Verifying = 4,
    Rebooting = 5,
    Completed = 6,
    Failed = 7,
    Aborted = 8,
};

// "Loading File", "Calculating Checksums", "Starting", ...
std::string_view to_string(DfuState state);

struct DfuStats {
    using Clock = std::chrono::steady_clock;

    std::string md5_hash;     // 32 lowercase hex digits; empty before the digests
    std::string sha256_hash;  // 64 lowercase hex digits; empty before the digests
    Clock::time_point start_time = Clock::now();
    uint32_t file_size = 0;
    uint32_t uploaded_bytes = 0;  // the last offset the headset asked for
    uint32_t chunks_sent = 0;
    uint32_t total_chunks = 0;

    // The record of the first reports: all zero, no digests, started now.
    static DfuStats empty() { return {}; }
    // The record of an image about to be uploaded; segment_size must not be 0.
    static DfuStats create(uint32_t file_size, std::string md5, std::string sha256, size_t segment_size);

    // Derived at the moment of the call (the counters stay as they are).
    double percentage() const;
    double elapsed_secs() const;
    double speed_bps() const;
    double eta_secs() const;
};

struct DfuProgress {
    DfuState state;
    DfuStats stats;  // a copy taken at the report
    std::string message;
};

// Called at every report, on the thread that runs the update.
using ProgressCallback = std::function<void(const DfuProgress&)>;

}  // namespace vorna::dfu
