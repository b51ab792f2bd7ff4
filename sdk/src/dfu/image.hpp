// The firmware image: read whole from its file, and its digests.
#pragma once

#include "dfu/error.hpp"
#include "utils/digest.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorna::dfu {

// The OtaStart request carries the size in a 32-bit field.
inline constexpr uint64_t MAX_IMAGE_SIZE = UINT32_MAX;

// Reads the whole file, which must be a regular file: it is checked against
// MAX_IMAGE_SIZE before anything is read and read up to the size it had when
// opened. Pipes and devices are refused before the first read, and opening
// never waits for a writer. Errors: FileNotFound (cannot open), FileReadFailed
// (a directory, a special file, a failing read), InvalidFirmware (empty or
// too large). Blocks on the disk: call it away from the runtime's workers.
Result<std::vector<uint8_t>, DfuError> load_image(const std::string& path);

// The image's digests (OtaStart carries both).
using vorna::md5_hex;
using vorna::sha256_hex;

}  // namespace vorna::dfu
