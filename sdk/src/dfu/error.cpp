/*
 * Renders a DfuError as text: kinds with a detail append it after a fixed label, and the others
 * ignore it.
 */
#include "dfu/error.hpp"

namespace vorna::dfu {

std::string DfuError::to_string() const {
    switch (kind_) {
    case Kind::FileNotFound: return "File not found: " + detail_;
    case Kind::FileReadFailed: return "Failed to read file: " + detail_;
    case Kind::InvalidFirmware: return "Invalid firmware: " + detail_;
    case Kind::DeviceNotConnected: return "Device not connected";
    case Kind::DeviceError: return "Device error: " + detail_;
    case Kind::Timeout: return "Timeout waiting for device response";
    case Kind::Aborted: return "DFU aborted by user";
    case Kind::ChecksumMismatch: return "Checksum mismatch";
    case Kind::IoError: return "IO error: " + detail_;
    case Kind::Other: return "Other error: " + detail_;
    }
    // Reached only for a Kind value outside the enumerators, such as one cast from a stray number;
    // it falls back to the Other text.
    return "Other error: " + detail_;
}

}  // namespace vorna::dfu
