/*
 * Gives each DfuState its display name and derives upload statistics. create fixes the segment
 * count from the image size. The other methods compute percentage, elapsed time, speed and
 * remaining time from the counters and the steady clock at the moment of the call, returning 0
 * where a divisor would be zero.
 */
#include "dfu/progress.hpp"

namespace vorna::dfu {

std::string_view to_string(DfuState state) {
    switch (state) {
    case DfuState::LoadingFile: return "Loading File";
    case DfuState::CalculatingChecksums: return "Calculating Checksums";
    case DfuState::Starting: return "Starting";
    case DfuState::Uploading: return "Uploading";
    case DfuState::Verifying: return "Verifying";
    case DfuState::Rebooting: return "Rebooting";
    case DfuState::Completed: return "Completed";
    case DfuState::Failed: return "Failed";
    case DfuState::Aborted: return "Aborted";
    }
    return "Unknown";
}

DfuStats DfuStats::create(uint32_t file_size, std::string md5, std::string sha256, size_t segment_size) {
    DfuStats stats;
    stats.md5_hash = std::move(md5);
    stats.sha256_hash = std::move(sha256);
    stats.file_size = file_size;
    // At most file_size, so it fits the 32-bit field.
    stats.total_chunks = static_cast<uint32_t>((uint64_t{file_size} + segment_size - 1) / segment_size);
    return stats;
}

double DfuStats::percentage() const {
    if (file_size == 0) return 0.0;
    return static_cast<double>(uploaded_bytes) / static_cast<double>(file_size) * 100.0;
}

double DfuStats::elapsed_secs() const {
    const auto elapsed = Clock::now() - start_time;
    // A start_time not yet in the past counts as no elapsed time, which also keeps speed_bps from
    // dividing by zero.
    if (elapsed.count() <= 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
}

double DfuStats::speed_bps() const {
    const double elapsed = elapsed_secs();
    if (elapsed == 0.0) return 0.0;
    return static_cast<double>(uploaded_bytes) / elapsed;
}

double DfuStats::eta_secs() const {
    const double speed = speed_bps();
    if (speed == 0.0) return 0.0;
    // Clamped so that a count beyond the file size cannot wrap the unsigned subtraction.
    const uint32_t remaining = uploaded_bytes > file_size ? 0 : file_size - uploaded_bytes;
    return static_cast<double>(remaining) / speed;
}

}  // namespace vorna::dfu
