/*
 * Describes the SDK's enumerations as tables of named members, each wrapped in an EnumInfo that
 * sets how an arbitrary integer becomes a member and when a value fits the member width. from_int
 * keeps only the examined low bits and returns the index of the first member with that value, or
 * the fallback index. comparable checks that a value fits in value_bits. The *_to_wire helpers
 * pass through only the values they accept and send every other value, or an absent one, as 0.
 */
#include "model/enums.hpp"

namespace vorna::model {
namespace {

// Tables are in declaration order, and from_int returns the first matching index, so the order
// fixes which member each index means.
constexpr EnumMember kEegFtMembers[] = {
    {"None", 0}, {"EegFilter50hz", 1}, {"EegFilter60hz", 2}, {"EegFilterBandpass", 4}};
constexpr EnumMember kImuSrMembers[] = {{"ImuSampleRate25hz", 25},   {"ImuSampleRate50hz", 50},
                                        {"ImuSampleRate100hz", 100}, {"ImuSampleRate200hz", 200},
                                        {"ImuSampleRate400hz", 400}, {"ImuSampleRate800hz", 800}};
constexpr EnumMember kAncModeMembers[] = {{"Off", 0}, {"On", 1}, {"Transparency", 2}};
constexpr EnumMember kAncLevelMembers[] = {{"None", 0}, {"Deep", 10}, {"Medium", 11}, {"Light", 12}};
constexpr EnumMember kKeyActionMembers[] = {{"None", 0},           {"PlayPause", 1}, {"NextTrack", 2},
                                            {"PrevTrack", 3},      {"VolumeUp", 4},  {"VolumeDown", 5},
                                            {"VoiceAssistant", 6}, {"AncToggle", 7}};
constexpr EnumMember kVolumeKeyActionMembers[] = {{"None", 0}, {"NextTrack", 4}, {"PrevTrack", 5}};
constexpr EnumMember kWearDetectionModeMembers[] = {{"Off", 0}, {"PauseResume", 1}, {"PauseOnly", 2}};
constexpr EnumMember kConnectionStateMembers[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};
constexpr EnumMember kMsgTypeMembers[] = {{"Vorna", 2}, {"Quorel", 15}};

// Linear search over a short list; an empty list accepts nothing.
bool in(int32_t v, std::initializer_list<int32_t> accepted) {
    for (int32_t a : accepted)
        if (v == a) return true;
    return false;
}

}  // namespace

size_t EnumInfo::from_int(int64_t value) const {
    // A shift by 64 is undefined, so 64 or more examined bits uses an all-ones mask. With 8 bits,
    // 266 (0x10A) keeps 10, which is AncLevel "Deep" at index 1; -1 keeps 255, which matches no
    // member and gives the fallback.
    const uint64_t mask = examined_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << examined_bits) - 1;
    const uint64_t low = static_cast<uint64_t>(value) & mask;
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i].value == low) return i;
    return fallback;
}

std::optional<uint16_t> EnumInfo::comparable(int64_t value) const {
    // With value_bits 8, max is 255, so 256 and -1 both give nullopt; with 16, max is 65535.
    const int64_t max = (int64_t{1} << value_bits) - 1;
    if (value < 0 || value > max) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// fallback is a member index, not a value: index 0 is "None" for most tables but ImuSampleRate25hz
// for kImuSr.
const EnumInfo kEegFt{"EegFt", kEegFtMembers, 8, 8, 0};
const EnumInfo kImuSr{"ImuSr", kImuSrMembers, 16, 16, 0};
const EnumInfo kAncMode{"AncMode", kAncModeMembers, 8, 8, 0};
const EnumInfo kAncLevel{"AncLevel", kAncLevelMembers, 8, 8, 0};
// KeyAction examines 32 bits, so 256 does not wrap to 0 and "None" by matching; it misses every
// member and lands on the fallback, index 0.
const EnumInfo kKeyAction{"KeyAction", kKeyActionMembers, 32, 8, 0};
const EnumInfo kVolumeKeyAction{"VolumeKeyAction", kVolumeKeyActionMembers, 8, 8, 0};
const EnumInfo kWearDetectionMode{"WearDetectionMode", kWearDetectionModeMembers, 8, 8, 0};
const EnumInfo kConnectionState{"ConnectionState", kConnectionStateMembers, 8, 8, 0};
const EnumInfo kMsgType{"MsgType", kMsgTypeMembers, 8, 8, 0};

// Only 1 and 2 pass through; 0, 5 or -1 all go out as 0.
int32_t anc_mode_to_wire(int32_t mode) { return in(mode, {1, 2}) ? mode : 0; }
// An absent level and any value outside 10–12 both become 0.
int32_t anc_level_to_wire(std::optional<int32_t> level) { return level && in(*level, {10, 11, 12}) ? *level : 0; }
int32_t wear_detection_to_wire(int32_t mode) { return in(mode, {1, 2}) ? mode : 0; }
int32_t volume_key_action_to_wire(int32_t action) { return in(action, {4, 5}) ? action : 0; }
// An absent rate, or one not in the listed set such as 30, becomes 0.
int32_t imu_sample_rate_to_wire(std::optional<int32_t> rate) {
    return rate && in(*rate, {25, 50, 100, 200, 400, 800}) ? *rate : 0;
}
// Only 2, 3 and 4 pass through; everything else becomes 0.
int32_t ppg_report_rate_to_wire(std::optional<int32_t> rate) { return rate && in(*rate, {2, 3, 4}) ? *rate : 0; }

}  // namespace vorna::model
