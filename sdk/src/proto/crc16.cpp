/*
 * Chooses one CRC-16 kernel per process, fastest first, and runs it over a whole buffer from the
 * fresh state 0xFFFF.
 */
#include "proto/crc16.hpp"

#include "proto/crc16_kernels.hpp"

#include <cstdlib>

namespace vorna::proto {
namespace crc16_kernels {

const Choice& active() {
    // Chosen once; later calls return the same kernel, even if the variable changes.
    static const Choice choice = [] {
        const char* baseline = std::getenv("VORNA_CPU_BASELINE");
        // Any non-empty value except "0" skips both CPU checks.
        const bool forced = baseline != nullptr && *baseline != '\0' && std::string_view(baseline) != "0";
        if (!forced && vpclmul_supported()) return Choice{vpclmul, "vpclmul"};
        if (!forced && pclmul_supported()) return Choice{pclmul, "pclmul"};
        return Choice{slice16, "slice-by-16"};
    }();
    return choice;
}

}  // namespace crc16_kernels

uint16_t crc16(std::span<const uint8_t> data) {
    return crc16_kernels::active().kernel(0xFFFF, data.data(), data.size());
}

}  // namespace vorna::proto
