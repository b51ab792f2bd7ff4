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

// Reads the whole file. A regular file is checked against MAX_IMAGE_SIZE
// before anything is read and read up to its size at the time of opening;
// other readable files (pipes, devices) are read until their end or until
// they pass MAX_IMAGE_SIZE. Errors: FileNotFound (cannot open),
// FileReadFailed (a read fails, e.g. a directory), InvalidFirmware (empty or too large).
Result<std::vector<uint8_t>, DfuError> load_image(const std::string& path);

// The image's digests (OtaStart carries both).
using vorna::md5_hex;
using vorna::sha256_hex;

}  // namespace vorna::dfu
