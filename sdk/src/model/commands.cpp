/*
 * Builds the headset requests. Every builder starts from request(), which stamps an id from one
 * atomic counter. flag() covers commands that only set one boolean. The Checked builders look up
 * enumerated integers in the schema's descriptors before taking an id, and then map them to wire
 * values. build_command logs a finished request and frames it.
 */
#include "model/commands.hpp"

#include "model/enums.hpp"
#include "proto/frame_builder.hpp"
#include "proto/json.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <vector>

namespace vorna::model::commands {
namespace {

constexpr const char* TARGET = "vorna_sdk::proto::vorna::msg_builder::commands";

namespace pv = ::proto::vorna;

// Starts at 1, so the first id handed out is 1.
std::atomic<uint32_t> g_next_msg_id{1};

// Any builder that calls this uses up an id, even if its request is never sent.
VornaReq request() {
    VornaReq req;
    req.set_msg_id(next_msg_id());
    return req;
}

// A request with one boolean command field set.
template <void (VornaReq::*Set)(bool)>
VornaReq flag() {
    // Set is a setter member pointer. For example, flag<&VornaReq::set_factory_reset>() gives a
    // fresh id with factory_reset true.
    VornaReq req = request();
    (req.*Set)(true);
    return req;
}

// The value, unless the schema's enumeration `E` (a generated wrapper
// message's Enum) has no member with that number.
template <class E>
std::optional<ArgumentError> undeclared(const char* argument, int32_t value) {
    // Values are looked up by number in the enum's descriptor, so any number the schema declares
    // passes.
    const auto* type = E::Enum_descriptor();
    if (type->FindValueByNumber(value) != nullptr) return std::nullopt;
    std::vector<int> declared;
    // On a miss, the declared numbers are listed in descriptor order. For an enum declaring 0, 1
    // and 2, the value 7 gives "7 is not one of the <name> values 0, 1, 2".
    for (int i = 0; i < type->value_count(); ++i) declared.push_back(type->value(i)->number());
    return ArgumentError{argument, fmt::format("{} is not one of the {} values {}", value, E::descriptor()->name(),
                                               fmt::join(declared, ", "))};
}

template <class E>
std::optional<ArgumentError> undeclared(const char* argument, std::optional<int32_t> value) {
    // An absent optional argument is never an error; the to_wire mappers get the nullopt.
    return value ? undeclared<E>(argument, *value) : std::nullopt;
}

void log_request(const VornaReq& req) {
    // For segment requests only the payload length is logged, so the image bytes are never turned
    // into JSON.
    if (req.has_ota_req() && req.ota_req().has_ota_data()) {
        const auto& ota = req.ota_req();
        LOG_DEBUG(TARGET, "Dfu Request: msg_id={}, cmd={}, offset={}, len={}, finished={}", req.msg_id(),
                  static_cast<int32_t>(ota.cmd()), ota.ota_data().offset(), ota.ota_data().data().size(),
                  ota.ota_data().finished());
        return;
    }
    // The JSON text is only worth building when someone will read it.
    if (!log::enabled(log::Level::Info, TARGET)) return;
    auto json = proto::to_json(req);
    // If to_json fails, the line is logged with an empty body.
    LOG_INFO(TARGET, "app_to_mcu: {}", json ? json.value() : std::string());
}

}  // namespace

// fetch_add returns the value before the increment, so concurrent callers always get distinct ids.
// After 4294967295 the unsigned counter gives 0.
uint32_t next_msg_id() { return g_next_msg_id.fetch_add(1); }

std::pair<uint32_t, std::vector<uint8_t>> build_command(const VornaReq& request) {
    log_request(request);
    // The msg_id is read back from the request, so it is the id stamped when the builder ran and
    // no new one is taken.
    return {request.msg_id(), proto::frame_request(request)};
}

VornaReq get_device_info() { return flag<&VornaReq::set_get_device_info>(); }
VornaReq get_runtime_info() { return flag<&VornaReq::set_get_runtime_info>(); }
VornaReq get_sensor_config() { return flag<&VornaReq::set_get_sensor_config>(); }
VornaReq get_software_version() { return flag<&VornaReq::set_get_software_version>(); }
VornaReq get_product_id() { return flag<&VornaReq::set_get_product_id>(); }
VornaReq get_color_id() { return flag<&VornaReq::set_get_color_id>(); }
VornaReq get_headset_status() { return flag<&VornaReq::set_get_headset_status>(); }
VornaReq get_connected_devices() { return flag<&VornaReq::set_get_connected_devices>(); }
VornaReq factory_reset() { return flag<&VornaReq::set_factory_reset>(); }
VornaReq get_last_event() { return flag<&VornaReq::set_get_last_event>(); }
VornaReq get_event_history() { return flag<&VornaReq::set_get_event_history>(); }

VornaReq set_debug_enabled(bool enabled) {
    VornaReq req = request();
    req.set_debug_enabled(enabled);
    return req;
}

VornaReq sync_time() { return sync_time_at(std::chrono::system_clock::now()); }

VornaReq sync_time_at(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since_epoch = now.time_since_epoch();
    uint64_t ms = 0;
    // Instants at or before the epoch keep ms at 0.
    if (since_epoch.count() > 0) {
        const auto secs = duration_cast<seconds>(since_epoch);
        const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
        // Whole seconds and the sub-second rest are converted apart. 1.5 s after the epoch gives
        // secs 1 and nanos 500000000, so 1000 + 500 = 1500 ms.
        ms = static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
    }
    VornaReq req = request();
    req.set_sync_timestamp_ms(ms);
    return req;
}

VornaReq set_eq_setting(uint32_t mode) {
    VornaReq req = request();
    req.mutable_eq_setting()->set_mode(mode);
    return req;
}

VornaReq set_prompt_language(uint32_t language) {
    VornaReq req = request();
    req.mutable_prompt_language()->set_language(language);
    return req;
}

VornaReq set_spatial_audio(bool enabled) {
    VornaReq req = request();
    req.mutable_spatial_audio()->set_enabled(enabled);
    return req;
}

VornaReq set_game_mode(bool enabled) {
    VornaReq req = request();
    req.mutable_game_mode()->set_enabled(enabled);
    return req;
}

VornaReq set_hires_audio(bool enabled) {
    VornaReq req = request();
    req.mutable_hires_audio()->set_enabled(enabled);
    return req;
}

Checked set_wear_detection(int32_t mode) {
    if (auto error = undeclared<pv::WearDetectionSettingMode>("mode", mode)) return Err{std::move(*error)};
    VornaReq req = request();
    // wear_detection_to_wire turns the validated value into a wire number, which is then cast to
    // the generated enum type.
    req.mutable_wear_detection()->set_mode(
        static_cast<pv::WearDetectionSettingMode::Enum>(wear_detection_to_wire(mode)));
    return req;
}

Checked set_volume_up_long_press(int32_t action) {
    if (auto error = undeclared<pv::VolumeKeySettingAction>("action", action)) return Err{std::move(*error)};
    VornaReq req = request();
    req.mutable_vol_up_long_press()->set_action(
        static_cast<pv::VolumeKeySettingAction::Enum>(volume_key_action_to_wire(action)));
    return req;
}

Checked set_volume_down_long_press(int32_t action) {
    if (auto error = undeclared<pv::VolumeKeySettingAction>("action", action)) return Err{std::move(*error)};
    VornaReq req = request();
    req.mutable_vol_down_long_press()->set_action(
        static_cast<pv::VolumeKeySettingAction::Enum>(volume_key_action_to_wire(action)));
    return req;
}

Checked set_anc_setting(int32_t mode, std::optional<int32_t> level) {
    // Mode is checked before level, so when both are invalid only the mode error is returned.
    if (auto error = undeclared<pv::AncSettingMode>("mode", mode)) return Err{std::move(*error)};
    if (auto error = undeclared<pv::AncSettingLevel>("level", level)) return Err{std::move(*error)};
    VornaReq req = request();
    auto* anc = req.mutable_anc_setting();
    anc->set_mode(static_cast<pv::AncSettingMode::Enum>(anc_mode_to_wire(mode)));
    // The level may be absent here; anc_level_to_wire decides the wire value for that case.
    anc->set_level(static_cast<pv::AncSettingLevel::Enum>(anc_level_to_wire(level)));
    return req;
}

VornaReq find_headset(bool left_ring, bool right_ring) {
    // Equal flags are sent silently. Only a disagreement is logged.
    if (right_ring != left_ring)
        LOG_WARN(TARGET, "find_headset: right_ring={} is not sent (the request has one ring flag, left_ring={})",
                 right_ring, left_ring);
    VornaReq req = request();
    req.mutable_find_headset()->set_ring(left_ring);
    return req;
}

VornaReq set_key_setting(std::optional<KeyConfig> left_ear, std::optional<KeyConfig> right_ear) {
    // Nothing is logged when right_ear is absent or equal to left_ear. A right_ear given without a
    // left_ear is logged and not sent.
    if (right_ear && right_ear != left_ear)
        LOG_WARN(TARGET, "set_key_setting: right_ear is not sent (the request holds one configuration, left_ear's)");
    VornaReq req = request();
    // The key_setting field is created even when left_ear is absent, so the request then carries
    // an empty setting with no config.
    auto* setting = req.mutable_key_setting();
    if (left_ear) {
        auto* config = setting->mutable_config();
        config->set_single_tap(left_ear->single_tap);
        config->set_double_tap(left_ear->double_tap);
        config->set_triple_tap(left_ear->triple_tap);
        config->set_long_press(left_ear->long_press);
    }
    return req;
}

VornaReq set_eeg_config(bool enabled, std::optional<uint32_t> filter) {
    VornaReq req = request();
    auto* eeg = req.mutable_sensor_config()->mutable_eeg_config();
    eeg->set_eeg_subscription(enabled);
    eeg->set_sample_rate(pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    // Without a filter, 0 is sent.
    eeg->set_filter(filter.value_or(0));
    return req;
}

Checked set_imu_config(bool acc_enabled, bool gyro_enabled, std::optional<int32_t> sample_rate) {
    if (auto error = undeclared<pv::ImuSampleRate>("sample_rate", sample_rate)) return Err{std::move(*error)};
    VornaReq req = request();
    auto* imu = req.mutable_sensor_config()->mutable_imu_config();
    imu->set_acc_subscription(acc_enabled);
    imu->set_gyro_subscription(gyro_enabled);
    // A missing sample_rate is passed on as nullopt, and imu_sample_rate_to_wire picks the wire
    // value for it.
    imu->set_sample_rate(static_cast<pv::ImuSampleRate::Enum>(imu_sample_rate_to_wire(sample_rate)));
    return req;
}

Checked set_ppg_config(uint32_t mode, std::optional<int32_t> report_rate) {
    if (auto error = undeclared<pv::PpgReportRate>("report_rate", report_rate)) return Err{std::move(*error)};
    VornaReq req = request();
    auto* ppg = req.mutable_sensor_config()->mutable_ppg_config();
    ppg->set_ppg_mode(mode);
    // As with IMU, an absent report_rate reaches ppg_report_rate_to_wire as nullopt.
    ppg->set_ppg_rate(static_cast<pv::PpgReportRate::Enum>(ppg_report_rate_to_wire(report_rate)));
    return req;
}

VornaReq set_dual_connect(bool enabled) {
    LOG_WARN(TARGET, "set_dual_connect: enabled={} is not sent (the request has no field for it)", enabled);
    // The request still takes an id, although it carries no setting.
    return request();
}

}  // namespace vorna::model::commands
