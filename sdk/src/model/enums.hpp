// The SDK's own enumerations as Python sees them: closed member sets with a
// numeric value each, a construction rule for arbitrary integers (the
// examined low bits select a member, anything else falls back) and the
// conversions of integer arguments to wire values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorna::model {

// BLE link state; the values are the Python enumeration's.
enum class ConnectionState : uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };

struct EnumMember {
    const char* name;
    uint16_t value;
};

struct EnumInfo {
    const char* class_name;
    std::span<const EnumMember> members;  // declaration order
    unsigned examined_bits;               // low bits looked at when constructing from an integer
    unsigned value_bits;                  // width of the stored value (8 or 16)
    size_t fallback;                      // member chosen for every other integer

    // Index of the member that `value` constructs.
    size_t from_int(int64_t value) const;
    // The integer read as an unsigned number of the member width, if it fits.
    std::optional<uint16_t> comparable(int64_t value) const;
};

extern const EnumInfo kEegFt;
extern const EnumInfo kImuSr;
extern const EnumInfo kAncMode;
extern const EnumInfo kAncLevel;
extern const EnumInfo kKeyAction;
extern const EnumInfo kVolumeKeyAction;
extern const EnumInfo kWearDetectionMode;
extern const EnumInfo kConnectionState;
extern const EnumInfo kMsgType;

// Integer arguments of the device operations to wire values.
int32_t anc_mode_to_wire(int32_t mode);
int32_t anc_level_to_wire(std::optional<int32_t> level);
int32_t wear_detection_to_wire(int32_t mode);
int32_t volume_key_action_to_wire(int32_t action);
int32_t imu_sample_rate_to_wire(std::optional<int32_t> rate);
int32_t ppg_report_rate_to_wire(std::optional<int32_t> rate);

}  // namespace vorna::model
