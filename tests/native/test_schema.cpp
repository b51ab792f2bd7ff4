// The wire schema: encoding examples, strict decoding, text and JSON forms.
#include "hex.hpp"
#include "log_capture.hpp"
#include "proto/decode.hpp"
#include "proto/payload.hpp"
#include "proto/json.hpp"
#include "proto/text_format.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

using namespace vorna;
using namespace vorna::proto;
using test::from_hex;
using test::to_hex;
namespace pv = ::proto::vorna;

namespace {

// Serializes with the protobuf library's own encoder, not the strict decoder under test, and
// renders the bytes with to_hex so they compare against the space-separated lowercase hex strings
// in the tables below.
std::string encode(const google::protobuf::Message& m) { return to_hex(m.SerializeAsString()); }

// Strict decode that never stops the test: a failure adds a non-fatal expectation carrying the
// input hex and the decoder's error text, and the caller still gets a value to keep checking.
template <class M>
M decode_ok(std::string_view hex) {
    auto decoded = decode<M>(from_hex(hex));
    // The ternary keeps error() from being read on a successful result, so the message part is
    // empty when decoding worked.
    EXPECT_TRUE(decoded) << hex << ": " << (decoded ? "" : decoded.error().to_string());
    // A default M on failure means any later field comparison also fails, instead of the test
    // reading an absent value.
    return decoded ? decoded.value() : M{};
}

// msg_id is set before fill runs, so a fill that sets msg_id itself overrides it; every case in
// RequestEncodings relies on the id being 1.
VornaReq req_with(uint32_t msg_id, const std::function<void(VornaReq&)>& fill) {
    VornaReq r;
    r.set_msg_id(msg_id);
    fill(r);
    return r;
}

}  // namespace

// ---- encoding examples -----------------------------------------------------

TEST(Schema, RequestEncodings) {
    // One request per case: name feeds SCOPED_TRACE, fill sets exactly one kind of field on top of
    // msg_id 1, and hex is the exact expected byte string.
    struct Case {
        const char* name;
        std::function<void(VornaReq&)> fill;
        const char* hex;
    } cases[] = {
        {"get_device_info", [](VornaReq& r) { r.set_get_device_info(true); }, "08 01 18 01"},
        {"get_last_event", [](VornaReq& r) { r.set_get_last_event(true); }, "08 01 88 06 01"},
        {"headset_event_ack", [](VornaReq& r) { r.mutable_headset_event_ack()->set_event_id(3); },
         "08 01 82 06 02 08 03"},
        {"get_event_history", [](VornaReq& r) { r.set_get_event_history(true); }, "08 01 90 06 01"},
        {"debug_enabled", [](VornaReq& r) { r.set_debug_enabled(true); }, "08 01 98 06 01"},
        {"spatial_audio false", [](VornaReq& r) { r.mutable_spatial_audio()->set_enabled(false); }, "08 01 9a 01 00"},
        {"key_setting empty", [](VornaReq& r) { r.mutable_key_setting(); }, "08 01 7a 00"},
        {"key_setting single_tap", [](VornaReq& r) { r.mutable_key_setting()->mutable_config()->set_single_tap(1); },
         "08 01 7a 04 0a 02 08 01"},
        {"anc_setting zero", [](VornaReq& r) { r.mutable_anc_setting(); }, "08 01 ba 01 00"},
        {"ota start",
         [](VornaReq& r) {
             r.mutable_ota_req()->set_cmd(pv::OtaCmd::OTA_START);
             r.mutable_ota_req()->set_file_size(1024);
         },
         "08 01 3a 05 08 01 18 80 08"},
        {"ota last chunk", [](VornaReq& r) { r.mutable_ota_req()->mutable_ota_data()->set_finished(true); },
         "08 01 3a 04 4a 02 18 01"},
    };
    // Each case is checked in both directions: the library's encoding must match the bytes
    // exactly, and the strict decoder must rebuild a message the library's differencer calls
    // equal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VornaReq r = req_with(1, c.fill);
        EXPECT_EQ(encode(r), c.hex);
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decode_ok<VornaReq>(c.hex), r));
    }

    // A second envelope with msg_id 12 and two enum fields set inside one submessage, checked for
    // encoding only.
    VornaReq anc = req_with(12, [](VornaReq& r) {
        r.mutable_anc_setting()->set_mode(pv::AncSettingMode::ANC_ON);
        r.mutable_anc_setting()->set_level(pv::AncSettingLevel::LEVEL_DEEP);
    });
    EXPECT_EQ(encode(anc), "08 0c ba 01 04 08 01 10 0a");
}

// Proto3 writes nothing for default scalars, so fresh envelopes serialize to zero bytes, and the
// strict decoder accepts empty input as a valid empty message.
TEST(Schema, DefaultMessagesAreEmpty) {
    EXPECT_EQ(VornaReq().ByteSizeLong(), 0u);
    EXPECT_EQ(VornaResp().ByteSizeLong(), 0u);
    EXPECT_EQ(decode_ok<VornaResp>("").ByteSizeLong(), 0u);
}

// A submessage that is set but holds only defaults is still written, as a zero-length field, and
// decoding must keep its presence; empty input must leave it absent.
TEST(Schema, PresentMessageWithDefaultsSurvivesDecoding) {
    auto r = decode_ok<VornaReq>("9a 01 00");
    EXPECT_TRUE(r.has_spatial_audio());
    EXPECT_FALSE(r.spatial_audio().enabled());
    EXPECT_FALSE(decode_ok<VornaReq>("").has_spatial_audio());
}

TEST(Schema, SensorEncodings) {
    VornaResp resp;
    // The mutable_ accessors create sensor_data and eeg_data on the way down, so setting one flag
    // on one channel status is enough to make both outer messages present.
    auto* status = resp.mutable_sensor_data()->mutable_eeg_data()->add_channel_status();
    status->set_leadoff(true);
    EXPECT_EQ(encode(resp), "32 06 0a 04 22 02 08 01");  // no samples: no field 6

    // A channel status with nothing set is still written as an empty entry, and the two voltages
    // go out as one packed field of 2 × 4 = 8 bytes.
    pv::EegData eeg;
    eeg.add_channel_status();
    eeg.add_eeg_voltages(1.0f);
    eeg.add_eeg_voltages(-2.0f);
    EXPECT_EQ(encode(eeg), "22 00 32 08 00 00 80 3f 00 00 00 c0");

    pv::EegData full;
    // 300 floats × 4 bytes = 1200 bytes of payload; 1200 needs two varint bytes for its length,
    // plus one tag byte, giving the 3-byte header checked here and 1203 bytes in all.
    for (int i = 0; i < 300; ++i) full.add_eeg_voltages(float(i));
    EXPECT_EQ(to_hex(full.SerializeAsString().substr(0, 3)), "32 b0 09");  // 1200 bytes of values
    EXPECT_EQ(full.ByteSizeLong(), 3u + 1200u);

    // rr_intervals is a packed varint field: 800 is above 127 and takes two bytes, 5 takes one, so
    // the packed length is 3.
    pv::HrvResult hrv;
    hrv.add_rr_intervals(800);
    hrv.add_rr_intervals(5);
    EXPECT_EQ(encode(hrv), "0a 03 a0 06 05");

    // acc_data is a bytes field, so the decoder does not check its length against any sample size;
    // seven bytes come back as seven bytes.
    pv::ImuData imu;
    imu.set_acc_data(std::string(7, '\x01'));  // not a multiple of 6: still a valid message
    EXPECT_EQ(decode_ok<pv::ImuData>(encode(imu)).acc_data().size(), 7u);
}

// ---- decoding rules --------------------------------------------------------

TEST(Decode, AcceptsWhatStandardEncodersMayWrite) {
    // Unpacked and packed repeated numbers, also mixed: values append.
    auto eeg = decode_ok<pv::EegData>("35 00 00 80 3f 32 04 00 00 00 40 35 00 00 40 40");
    // One unpacked value, then a packed run, then another unpacked value: all three land in input
    // order as 1, 2, 3.
    EXPECT_EQ(std::vector<float>(eeg.eeg_voltages().begin(), eeg.eeg_voltages().end()), (std::vector<float>{1, 2, 3}));
    // The same append rule holds for varint repeated fields: one unpacked value followed by a
    // packed pair yields 5, 6, 7.
    auto codec = decode_ok<pv::CodecEventData>("08 05 0a 02 06 07");
    EXPECT_EQ(std::vector<uint32_t>(codec.codec_types().begin(), codec.codec_types().end()),
              (std::vector<uint32_t>{5, 6, 7}));

    // The last scalar wins; a message field given twice merges; any order.
    auto resp = decode_ok<VornaResp>("22 02 08 05 08 01 08 02 22 02 10 07");
    // msg_id appears three times and only the last value, 2, is kept.
    EXPECT_EQ(resp.msg_id(), 2u);
    // runtime_info appears twice; the two occurrences merge, so boot_time from the first survives
    // alongside uptime_ms from the second.
    EXPECT_EQ(resp.runtime_info().boot_time(), 5u);
    EXPECT_EQ(resp.runtime_info().uptime_ms(), 7u);

    // Unknown fields of every wire type are skipped, groups included.
    auto skipped = decode_ok<VornaResp>(
        "90 01 05 c2 02 02 aa bb c5 02 01 02 03 04 c1 02 01 02 03 04 05 06 07 08 "
        "c3 02 08 01 cb 02 cc 02 c4 02 08 09");
    // A known field that follows the run of unknown fields is still read, which shows each unknown
    // field, groups included, was skipped by its exact length.
    EXPECT_EQ(skipped.msg_id(), 9u);

    // Bytes need no UTF-8; non-member enum values and negative int32 survive.
    EXPECT_EQ(decode_ok<VornaResp>("52 03 0a 01 ff").software_version().version(), "\xff");
    // Enum fields keep values outside their member list as plain numbers instead of rejecting
    // them.
    EXPECT_EQ(decode_ok<VornaResp>("10 0c").error(), 12);
    EXPECT_EQ(decode_ok<pv::HeadsetEvent>("08 03").type(), 3);
    // A negative int32 travels as a ten-byte varint; decoding all-ones back to int32 must give -1,
    // not a truncation error.
    EXPECT_EQ(decode_ok<pv::RawData>("08 ff ff ff ff ff ff ff ff ff 01").green1(), -1);
    // Valid multi-byte UTF-8 in a string field passes untouched; only malformed sequences are
    // refused.
    EXPECT_EQ(decode_ok<pv::DeviceInfo>("0a 05 c3 a9 e2 82 ac").serial_number(), "\xc3\xa9\xe2\x82\xac");
}

// response selects VornaResp or VornaReq as the root; error is the full to_string text: a dotted
// path from the root type (unknown fields as #number), then the reason.
TEST(Decode, StrictFailuresNameThePath) {
    struct Case {
        bool response;
        const char* hex;
        const char* error;
    } cases[] = {
        {true, "32 04 0a 02 20 01", "VornaResp.sensor_data.eeg_data.channel_status: wire type 0 for a message field"},
        {true, "32 06 0a 04 22 02 10 05",
         "VornaResp.sensor_data.eeg_data.channel_status.impedance: wire type 0 for a float field"},
        {true, "1a 02 08 01", "VornaResp.device_info.serial_number: wire type 0 for a string field"},
        {false, "0d 00 00 00 00", "VornaReq.msg_id: wire type 5 for a uint32 field"},
        {false, "0a 01 01", "VornaReq.msg_id: wire type 2 for a uint32 field"},
        {false, "0b 0c", "VornaReq.msg_id: wire type 3 for a uint32 field"},
        {false, "1f", "VornaReq.get_device_info: wire type 7 for a bool field"},
        {true, "1a 03 0a 01 ff", "VornaResp.device_info.serial_number: invalid UTF-8 in a string field"},
        {true, "1a 04 0a 02 c0 80", "VornaResp.device_info.serial_number: invalid UTF-8 in a string field"},
        {true, "1a 05 0a 03 ed a0 80", "VornaResp.device_info.serial_number: invalid UTF-8 in a string field"},
        {false, "08", "VornaReq.msg_id: truncated varint"},
        {false, "08 01 88", "VornaReq: truncated tag"},
        {false, "08 ff ff ff ff ff ff ff ff ff ff 01", "VornaReq.msg_id: varint longer than 10 bytes"},
        {false, "00", "VornaReq: zero tag"},
        {false, "08 01 02 00", "VornaReq: field number 0"},
        {false, "80 80 80 80 10", "VornaReq: tag exceeds 32 bits"},
        {false, "88 80 80 80 80 00 01", "VornaReq: tag longer than 5 bytes"},
        {false, "9a 01 81 80 80 80 80 00", "VornaReq.spatial_audio: length longer than 5 bytes"},
        {false, "9a 01 05 08 01", "VornaReq.spatial_audio: length 5 runs past the end of the message (2 left)"},
        {true, "32 03 0a 05 08 01 10 02",
         "VornaResp.sensor_data.eeg_data: length 5 runs past the end of the message (1 left)"},
        {true, "32 06 0a 04 22 02 15 00",
         "VornaResp.sensor_data.eeg_data.channel_status.impedance: truncated fixed32 value"},
        {true, "32 05 0a 03 32 01 00",
         "VornaResp.sensor_data.eeg_data.eeg_voltages: packed length 1 is not a multiple of 4"},
        {true, "f2 01 05 22 03 0a 01 80", "VornaResp.headset_event.codec.codec_types: truncated packed value"},
        {true, "c7 02", "VornaResp.#40: invalid wire type 7"},
        {true, "c2 02 03 00", "VornaResp.#40: length 3 runs past the end of the message (1 left)"},
        {true, "c1 02 00 00", "VornaResp.#40: truncated fixed64 value"},
        {true, "c4 02", "VornaResp: end-group tag of field 40 outside a group"},
        {true, "c3 02 08 01", "VornaResp.#40: unterminated group"},
        {true, "c3 02 cc 02", "VornaResp.#40: end-group tag of field 41 inside group 40"},
    };
    // Every input here must fail; the test reads error() directly and compares its text exactly,
    // so any wording change in the decoder shows up here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto bytes = from_hex(c.hex);
        auto error = c.response ? decode<VornaResp>(bytes).error() : decode<VornaReq>(bytes).error();
        EXPECT_EQ(error.to_string(), c.error);
    }
}

// Builds depth opening group tags followed by the same number of closing ones, all for unknown
// field 40 as the strict-failure messages name it, so only the nesting depth varies.
TEST(Decode, NestingBeyondTheRecursionLimitFails) {
    auto nested = [](int depth) {
        std::string hex;
        for (int i = 0; i < depth; ++i) hex += "c3 02 ";
        for (int i = 0; i < depth; ++i) hex += "c4 02 ";
        return from_hex(hex);
    };
    // Exactly RECURSION_LIMIT levels must still decode; one more must fail, and the reason text
    // also pins the limit at 100.
    EXPECT_TRUE(decode<VornaResp>(nested(RECURSION_LIMIT)));
    auto deep = decode<VornaResp>(nested(RECURSION_LIMIT + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().reason, "recursion limit of 100 exceeded");
}

// The capture is created before the routing is installed so it already collects the line the
// library logs next.
TEST(Decode, LibraryLogLinesGoToTheFacade) {
    test::LogCapture capture;
    route_protobuf_logs();
    GOOGLE_LOG(WARNING) << "from the library";
    // The library's WARNING must arrive at the facade's Warn level with its text intact, under the
    // target string checked on the next line.
    ASSERT_TRUE(capture.contains(log::Level::Warn, "from the library"));
    EXPECT_EQ(capture.lines().back().target, "vorna_sdk::proto::enums");
}

// ---- enumerations ----------------------------------------------------------

TEST(Schema, EnumerationMembersAndWireNames) {
    // value, member (text form), value name (JSON wire name where one exists)
    struct Case {
        // type is the enum's descriptor; members is the expected listing, in declaration order, of
        // "value member name" triples joined by ", ".
        const google::protobuf::EnumDescriptor* type;
        const char* members;
    } cases[] = {
        {pv::ErrorCode::Enum_descriptor(),
         "0 None None, 1 Unknown Unknown, 2 InvalidCommand InvalidCommand, 3 ParamError ParamError, 4 Busy Busy, 5 Timeout Timeout, 6 NotSupported NotSupported, 7 NotReady NotReady, 8 HardwareError HardwareError, 9 LowBattery LowBattery"},
        {pv::EegSampleRate::Enum_descriptor(),
         "0 Unspecified EEG_SAMPLE_RATE_UNSPECIFIED, 250 EegSampleRate250hz EEG_SAMPLE_RATE_250HZ, 256 EegSampleRate256hz EEG_SAMPLE_RATE_256HZ, 500 EegSampleRate500hz EEG_SAMPLE_RATE_500HZ, 512 EegSampleRate512hz EEG_SAMPLE_RATE_512HZ"},
        {pv::ImuSampleRate::Enum_descriptor(),
         "0 Unspecified IMU_SAMPLE_RATE_UNSPECIFIED, 1 Off IMU_SAMPLE_RATE_OFF, 25 ImuSampleRate25hz IMU_SAMPLE_RATE_25HZ, 50 ImuSampleRate50hz IMU_SAMPLE_RATE_50HZ, 100 ImuSampleRate100hz IMU_SAMPLE_RATE_100HZ, 200 ImuSampleRate200hz IMU_SAMPLE_RATE_200HZ, 400 ImuSampleRate400hz IMU_SAMPLE_RATE_400HZ, 800 ImuSampleRate800hz IMU_SAMPLE_RATE_800HZ"},
        {pv::PpgReportRate::Enum_descriptor(),
         "0 None PPG_REPORT_RATE_NONE, 1 Off PPG_REPORT_RATE_OFF, 2 PpgReportRate1hz PPG_REPORT_RATE_1HZ, 3 PpgReportRate5hz PPG_REPORT_RATE_5HZ, 4 PpgReportRate25hz PPG_REPORT_RATE_25HZ"},
        {pv::AncSettingMode::Enum_descriptor(), "0 AncOff ANC_OFF, 1 AncOn ANC_ON, 2 Transparency TRANSPARENCY"},
        {pv::AncSettingLevel::Enum_descriptor(),
         "0 LevelNone LEVEL_NONE, 10 LevelDeep LEVEL_DEEP, 11 LevelMedium LEVEL_MEDIUM, 12 LevelLight LEVEL_LIGHT"},
        {pv::WearDetectionSettingMode::Enum_descriptor(),
         "0 Off OFF, 1 PauseResume PAUSE_RESUME, 2 PauseOnly PAUSE_ONLY"},
        {pv::VolumeKeySettingAction::Enum_descriptor(), "0 None NONE, 4 NextTrack NEXT_TRACK, 5 PrevTrack PREV_TRACK"},
        {pv::ContactStatus::Enum_descriptor(),
         "0 ContactUnknown ContactUnknown, 1 ContactOn ContactOn, 2 ContactOff ContactOff"},
        {pv::DeviceEventType::Enum_descriptor(),
         "0 EventNone EventNone, 1 PowerOn PowerOn, 2 PairingCompleted PairingCompleted, 3 PowerOff PowerOff, 4 LowPowerOff LowPowerOff, 5 TimeoutOff TimeoutOff"},
        {pv::HeadsetEventType::Enum_descriptor(),
         "0 EventNone EventNone, 1 BatteryChange BatteryChange, 5 EqModeChange EqModeChange, 6 DeviceConnectionChange DeviceConnectionChange, 7 CodecChange CodecChange, 10 SpatialAudioChange SpatialAudioChange"},
        {pv::ConnectionChangeReason::Enum_descriptor(),
         "0 ConnectionChangeUnknown ConnectionChangeUnknown, 1 ActiveHostDeactivated ActiveHostDeactivated, 2 ActiveHostActivated ActiveHostActivated"},
        {pv::OtaCmd::Enum_descriptor(), "0 None NONE, 1 OtaStart OTA_START, 2 OtaReboot OTA_REBOOT"},
        {pv::OtaState::Enum_descriptor(),
         "0 None None, 1 Downloading Downloading, 2 DownloadFinished DownloadFinished, 3 Rebooting Rebooting, 4 Rebooted Rebooted, 5 Abort Abort"},
    };
    // Rebuilds that listing from the descriptor, so any added, removed, renumbered or renamed
    // value, or a changed member option, breaks the comparison.
    for (const auto& c : cases) {
        std::string got;
        for (int i = 0; i < c.type->value_count(); ++i) {
            const auto* v = c.type->value(i);
            // The member spelling comes from the custom pv::member value option; when it is empty
            // the value name is used, which is why entries like "0 None None" repeat the name.
            std::string member = v->options().GetExtension(pv::member);
            got +=
                fmt::format("{}{} {} {}", i ? ", " : "", v->number(), member.empty() ? v->name() : member, v->name());
        }
        EXPECT_EQ(got, c.members) << c.type->full_name();
    }
}

// ---- text form -------------------------------------------------------------

TEST(TextForm, Messages) {
    // The messages below are built up front because each Case only holds a reference to one; they
    // must outlive the cases array.
    pv::DeviceEvent event;
    event.set_timestamp(5);
    event.set_type(pv::DeviceEventType::PowerOn);

    pv::HeadsetEvent non_member;
    // 3 is not a HeadsetEventType member, so the text form prints the bare number where a member
    // name would go.
    non_member.set_type(static_cast<pv::HeadsetEventType::Enum>(3));
    pv::HeadsetEvent spatial;
    spatial.set_type(pv::HeadsetEventType::SpatialAudioChange);

    pv::SensorConfig config;
    config.mutable_eeg_config()->set_eeg_subscription(true);
    config.mutable_eeg_config()->set_sample_rate(pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    config.mutable_eeg_config()->set_filter(2);

    pv::ConnectedDeviceResp device;
    device.set_total_count(1);
    // The name mixes a quote, a backslash, a newline, control byte 0x01 and a two-byte UTF-8
    // letter, to cover each escaping rule; the bytes field is printed as a list of decimal values.
    device.set_device_name("a\"b\\\n\x01\xc3\xa9");
    device.set_mac_address(std::string("\x01\x02\xff", 3));

    pv::EegData eeg;
    // Very large and very small values check that the text form writes plain decimals without
    // exponent notation.
    for (float v : {1.0f, -0.5f, 0.1f, 1e20f, 1e-7f, 3.25f}) eeg.add_eeg_voltages(v);
    eeg.add_channel_status()->set_impedance(12.5f);
    eeg.add_channel_status()->set_leadoff(true);

    pv::AncSetting anc;
    anc.set_mode(pv::AncSettingMode::ANC_ON);
    // Level 5 has no member, so it prints as a number, the same rule the JSON form rejects further
    // down.
    anc.set_level(static_cast<pv::AncSettingLevel::Enum>(5));

    VornaResp error;
    // 12 is outside ErrorCode's members and appears as a number in the prefix check below.
    error.set_error(static_cast<pv::ErrorCode::Enum>(12));

    pv::OtaReq ota;
    ota.set_cmd(pv::OtaCmd::OTA_START);
    ota.set_file_md5("d41d");

    struct Case {
        const google::protobuf::Message& message;
        const char* text;
    } cases[] = {
        {event, "DeviceEvent { timestamp: 5, r#type: PowerOn }"},
        {non_member,
         "HeadsetEvent { r#type: 3, battery: 0, eq_mode: 0, codec: None, spatial_audio_enabled: false, connected_device: None, event_id: 0, connection_change_reason: ConnectionChangeUnknown }"},
        {spatial,
         "HeadsetEvent { r#type: SpatialAudioChange, battery: 0, eq_mode: 0, codec: None, spatial_audio_enabled: false, connected_device: None, event_id: 0, connection_change_reason: ConnectionChangeUnknown }"},
        {config,
         "SensorConfig { eeg_config: Some(EegConfig { eeg_subscription: true, sample_rate: EegSampleRate256hz, filter: 2 }), imu_config: None, ppg_config: None }"},
        {device,
         "ConnectedDeviceResp { total_count: 1, index: 0, device_name: \"a\\\"b\\\\\\n\\u{1}\xc3\xa9\", mac_address: [1, 2, 255] }"},
        {eeg,
         "EegData { seq_num: 0, timestamp_ms: 0, sample_rate_hz: Unspecified, channel_status: [ChannelStatus { leadoff: false, impedance: 12.5 }, ChannelStatus { leadoff: true, impedance: 0.0 }], filter: 0, eeg_voltages: [1.0, -0.5, 0.1, 100000000000000000000.0, 0.0000001, 3.25] }"},
        {anc, "AncSetting { mode: AncOn, level: 5 }"},
        {ota, "OtaReq { cmd: OtaStart, file_size: 0, file_md5: \"d41d\", file_sha256: \"\", ota_data: None }"},
        {pv::OtaResp(), "OtaResp { state: None, offset: 0 }"},
    };
    // Text forms are compared whole, so every field, including defaults and absent submessages
    // shown as None, must appear in the expected order.
    for (const auto& c : cases) EXPECT_EQ(to_text(c.message), c.text);

    std::string resp = to_text(error);
    // rfind with position 0 tests for a prefix; only the start of VornaResp is pinned because the
    // full form is long.
    EXPECT_EQ(resp.rfind("VornaResp { msg_id: 0, error: 12, device_info: None,", 0), 0u) << resp;
}

TEST(TextForm, FieldsInDeclarationOrder) {
    // The default envelope's text must end with these fields in this order, including the trailing
    // headset_event_ack.
    std::string req = to_text(VornaReq());
    EXPECT_NE(req.find("find_headset: None, get_last_event: false, get_event_history: false, debug_enabled: false, "
                       "headset_event_ack: None }"),
              std::string::npos)
        << req;
    std::string resp = to_text(VornaResp());
    EXPECT_NE(resp.find("device_event: None, event_history: [], ota_resp: None, software_version: None"),
              std::string::npos);
}

TEST(TextForm, ProtoMessages) {
    VornaReq req;
    req.set_msg_id(3);
    // A ProtoMessage prints as its type name with the wrapped message's own text in parentheses,
    // for a request and a response alike.
    EXPECT_EQ(to_text(ProtoMessage(req)), "VornaReq(" + to_text(req) + ")");
    EXPECT_EQ(to_text(ProtoMessage(VornaResp())), "VornaResp(" + to_text(VornaResp()) + ")");
    // The request's text starts with its first three fields in order, with unset ones shown at
    // their defaults.
    EXPECT_EQ(to_text(req).rfind("VornaReq { msg_id: 3, sync_timestamp_ms: 0, get_device_info: false,", 0), 0u);
}

TEST(TextForm, Floats) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {{0.0f, "0.0"},        {-0.0f, "-0.0"},         {2.0f, "2.0"},
                 {0.1f, "0.1"},        {-1.5e-5f, "-0.000015"}, {16777216.0f, "16777216.0"},
                 {1.0f / 0.0f, "inf"}, {-1.0f / 0.0f, "-inf"}};
    // float_text always marks whole numbers with ".0", keeps the sign of negative zero, writes
    // small values in plain decimals, is exact at 16777216, and spells infinities as inf and -inf.
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text);
    // NaN gets its own spelling, checked apart from the table with a quiet NaN from std::nanf.
    EXPECT_EQ(float_text(std::nanf("")), "NaN");
}

// ---- request JSON form -----------------------------------------------------

TEST(JsonForm, Requests) {
    // JSON cases cover lower camel names, enum values as member names, omitted defaults, uint64
    // written as a string and bytes as base64.
    struct Case {
        const char* name;
        std::function<void(VornaReq&)> fill;
        const char* json;
    } cases[] = {
        {"anc example",
         [](VornaReq& r) {
             r.set_msg_id(12);
             r.mutable_anc_setting()->set_mode(pv::AncSettingMode::ANC_ON);
             r.mutable_anc_setting()->set_level(pv::AncSettingLevel::LEVEL_DEEP);
         },
         R"({"msgId":12,"ancSetting":{"mode":"ANC_ON","level":"LEVEL_DEEP"}})"},
        {"defaults omitted", [](VornaReq& r) { r.mutable_anc_setting(); }, R"({"ancSetting":{}})"},
        {"empty", [](VornaReq&) {}, "{}"},
        {"uint64 as string", [](VornaReq& r) { r.set_sync_timestamp_ms(1700000000000); },
         R"({"syncTimestampMs":"1700000000000"})"},
        {"declaration order 97 98 99 96",
         [](VornaReq& r) {
             r.set_msg_id(1);
             r.mutable_headset_event_ack()->set_event_id(3);
             r.set_get_last_event(true);
             r.set_get_event_history(true);
             r.set_debug_enabled(true);
         },
         R"({"msgId":1,"getLastEvent":true,"getEventHistory":true,"debugEnabled":true,"headsetEventAck":{"eventId":3}})"},
        {"lower camel and enums",
         [](VornaReq& r) {
             r.mutable_vol_down_long_press()->set_action(pv::VolumeKeySettingAction::NEXT_TRACK);
             r.mutable_wear_detection()->set_mode(pv::WearDetectionSettingMode::PAUSE_RESUME);
             auto* s = r.mutable_sensor_config();
             s->mutable_eeg_config()->set_eeg_subscription(true);
             s->mutable_eeg_config()->set_sample_rate(pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
             s->mutable_imu_config()->set_sample_rate(pv::ImuSampleRate::IMU_SAMPLE_RATE_OFF);
             s->mutable_ppg_config()->set_ppg_rate(pv::PpgReportRate::PPG_REPORT_RATE_5HZ);
         },
         R"({"sensorConfig":{"eegConfig":{"eegSubscription":true,"sampleRate":"EEG_SAMPLE_RATE_256HZ"},)"
         R"("imuConfig":{"sampleRate":"IMU_SAMPLE_RATE_OFF"},"ppgConfig":{"ppgRate":"PPG_REPORT_RATE_5HZ"}},)"
         R"("wearDetection":{"mode":"PAUSE_RESUME"},"volDownLongPress":{"action":"NEXT_TRACK"}})"},
        {"ota strings and base64",
         [](VornaReq& r) {
             auto* ota = r.mutable_ota_req();
             ota->set_cmd(pv::OtaCmd::OTA_START);
             ota->set_file_md5("abc");
             ota->set_file_sha256("d\"e");
             ota->mutable_ota_data()->set_data(std::string("\x01\x02\x03\xff", 4));
         },
         R"({"otaReq":{"cmd":"OTA_START","fileMd5":"abc","fileSha256":"d\"e","otaData":{"data":"AQID/w=="}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VornaReq r;
        c.fill(r);
        auto json = to_json(r);
        // ASSERT stops this case on a failed conversion and prints the error text instead of
        // comparing against an absent value.
        ASSERT_TRUE(json) << json.error();
        EXPECT_EQ(json.value(), c.json);
    }
}

// A value that is not a member of its enum has no name to write, so to_json must fail and say
// which number it was, negative ones included.
TEST(JsonForm, NonMemberEnumValuesFail) {
    struct Case {
        std::function<void(VornaReq&)> fill;
        const char* error;
    } cases[] = {
        {[](VornaReq& r) { r.mutable_anc_setting()->set_level(static_cast<pv::AncSettingLevel::Enum>(5)); },
         "Invalid variant 5"},
        {[](VornaReq& r) {
             r.mutable_vol_up_long_press()->set_action(static_cast<pv::VolumeKeySettingAction::Enum>(2));
         },
         "Invalid variant 2"},
        {[](VornaReq& r) { r.mutable_ota_req()->set_cmd(static_cast<pv::OtaCmd::Enum>(-1)); }, "Invalid variant -1"},
        {[](VornaReq& r) {
             r.mutable_sensor_config()->mutable_eeg_config()->set_sample_rate(
                 static_cast<pv::EegSampleRate::Enum>(255));
         },
         "Invalid variant 255"},
    };
    for (const auto& c : cases) {
        VornaReq r;
        r.set_msg_id(1);
        c.fill(r);
        // Each case sets one non-member value beside a valid msg_id; the conversion must fail as a
        // whole, not drop that field.
        auto json = to_json(r);
        ASSERT_FALSE(json);
        EXPECT_EQ(json.error(), c.error);
    }
}

TEST(JsonForm, NestedMessagesAreDeclaredInNumberOrder) {
    // The library writes members in number order; only the envelope itself
    // is reordered, so every message below it must be declared in that order.
    std::vector<const google::protobuf::Descriptor*> todo{VornaReq::descriptor()}, seen;
    // Depth-first walk over every message type reachable from the request envelope; the seen list
    // keeps a type that is reached twice, or that contains itself, from being visited again.
    while (!todo.empty()) {
        const auto* type = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
        seen.push_back(type);
        for (int i = 0; i < type->field_count(); ++i) {
            // Each type except the envelope must list its fields with strictly increasing numbers,
            // since the library writes them in number order while the expected JSON follows
            // declaration order.
            if (type != VornaReq::descriptor() && i > 0) {
                EXPECT_LT(type->field(i - 1)->number(), type->field(i)->number()) << type->full_name();
            }
            // Only message-typed fields lead further; scalar and enum fields end the walk on that
            // branch.
            if (const auto* sub = type->field(i)->message_type()) todo.push_back(sub);
        }
    }
}
