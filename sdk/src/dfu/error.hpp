// The failure of a firmware update; its text form is what Python shows after "DFU failed: ".
#pragma once

#include <cstdint>
#include <string>

namespace vorna::dfu {

// An error kind plus free detail text, made only through the named factories because the
// constructor is private.
class DfuError {
public:
    // Kind is what callers branch on; the detail holds the path, the system message or the
    // device's text.
    enum class Kind : uint8_t {
        FileNotFound,
        FileReadFailed,
        InvalidFirmware,
        DeviceNotConnected,
        DeviceError,
        Timeout,
        Aborted,
        ChecksumMismatch,
        IoError,
        Other,
    };

    // Each factory takes the detail by value and moves it in, so a temporary string passed by the
    // caller is not copied again.
    static DfuError file_not_found(std::string detail) { return {Kind::FileNotFound, std::move(detail)}; }
    static DfuError file_read_failed(std::string detail) { return {Kind::FileReadFailed, std::move(detail)}; }
    static DfuError invalid_firmware(std::string detail) { return {Kind::InvalidFirmware, std::move(detail)}; }
    // The four kinds built without a detail leave it empty, and to_string never prints it for
    // them.
    static DfuError device_not_connected() { return {Kind::DeviceNotConnected, {}}; }
    static DfuError device_error(std::string detail) { return {Kind::DeviceError, std::move(detail)}; }
    static DfuError timeout() { return {Kind::Timeout, {}}; }
    static DfuError aborted() { return {Kind::Aborted, {}}; }
    static DfuError checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }
    static DfuError io_error(std::string detail) { return {Kind::IoError, std::move(detail)}; }
    static DfuError other(std::string detail) { return {Kind::Other, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "File not found: {}", "Timeout waiting for device response", ...
    std::string to_string() const;

private:
    // Private, so every error comes from a factory and carries one of the ten kinds.
    DfuError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace vorna::dfu
