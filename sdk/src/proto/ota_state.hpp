// Names of the wire's OtaState members.
#pragma once

#include "vorna.pb.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::proto {

// "None", "Downloading", "DownloadFinished", "Rebooting", "Rebooted", "Abort";
// nothing for a value outside the enumeration (each caller has its own text for that).
inline std::optional<std::string_view> ota_state_name(int64_t state) {
    namespace pv = ::proto::vorna;
    switch (state) {
    case pv::OtaState::None: return "None";
    case pv::OtaState::Downloading: return "Downloading";
    case pv::OtaState::DownloadFinished: return "DownloadFinished";
    case pv::OtaState::Rebooting: return "Rebooting";
    case pv::OtaState::Rebooted: return "Rebooted";
    case pv::OtaState::Abort: return "Abort";
    default: return std::nullopt;
    }
}

}  // namespace vorna::proto
