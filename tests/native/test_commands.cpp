// Command builders: the request each device operation sends, the
// message-id counter and build_command's framing and log lines.
#include "hex.hpp"
#include "proto/frame_builder.hpp"
#include "model/commands.hpp"
#include "test_device_support.hpp"

#include <set>
#include <thread>

using namespace vorna;
using namespace vorna::test;
using log::Level;
using vorna::proto::VornaReq;
namespace vp = vorna::proto;
namespace cmd = vorna::model::commands;

namespace {

// The encoded request without its leading msg_id field (08 and a varint).
std::string payload_after_msg_id(const VornaReq& req) {
    // Serializes the request and checks that it opens with tag byte 0x08, which is field 1 as a
    // varint. It then skips the varint: at moves past every byte that has the 0x80 continuation
    // bit and stops on the last byte of it. For a msg_id of 300, encoded 08 ac 02, at stops at 2,
    // and the hex of everything from byte 3 on is returned.
    std::string bytes = req.SerializeAsString();
    EXPECT_EQ(static_cast<uint8_t>(bytes.at(0)), 0x08);
    size_t at = 1;
    while (static_cast<uint8_t>(bytes.at(at)) & 0x80) ++at;
    // Starts just past the varint's last byte. When nothing follows the id the result is "", as in
    // the rows whose expected payload is empty.
    return to_hex(bytes.substr(at + 1));
}

}  // namespace

// Compares each builder's request, after its msg_id, with the bytes of the one field it should
// set. An empty expected payload means the request holds nothing but its id, as with
// set_debug_enabled(false). Zero values drop out the same way: set_eq_setting(3) nests 08 03 under
// a length of 02, while set_eq_setting(0) leaves an empty nested message, "72 00".
TEST(Commands, EachOperationSetsItsFieldOnly) {
    // Four distinct values, so the left-only row shows each in its own field. Only the left side's
    // configuration is encoded, so passing keys as the right side alone gives the same "7a 00" as
    // passing none.
    const model::KeyConfig keys{1, 2, 3, 4};
    const struct {
        const char* name;
        VornaReq req;
        const char* payload;  // after the msg_id field
    } cases[] = {
        {"get_device_info", cmd::get_device_info(), "18 01"},
        {"get_runtime_info", cmd::get_runtime_info(), "20 01"},
        {"get_sensor_config", cmd::get_sensor_config(), "28 01"},
        {"get_software_version", cmd::get_software_version(), "50 01"},
        {"get_product_id", cmd::get_product_id(), "58 01"},
        {"get_color_id", cmd::get_color_id(), "60 01"},
        {"get_headset_status", cmd::get_headset_status(), "68 01"},
        {"get_connected_devices", cmd::get_connected_devices(), "88 01 01"},
        {"factory_reset", cmd::factory_reset(), "90 01 01"},
        {"get_last_event", cmd::get_last_event(), "88 06 01"},
        {"get_event_history", cmd::get_event_history(), "90 06 01"},
        {"set_debug_enabled on", cmd::set_debug_enabled(true), "98 06 01"},
        {"set_debug_enabled off", cmd::set_debug_enabled(false), ""},
        {"set_eq_setting", cmd::set_eq_setting(3), "72 02 08 03"},
        {"set_eq_setting 0", cmd::set_eq_setting(0), "72 00"},
        {"set_prompt_language", cmd::set_prompt_language(2), "82 01 02 08 02"},
        {"set_spatial_audio off", cmd::set_spatial_audio(false), "9a 01 00"},
        {"set_spatial_audio on", cmd::set_spatial_audio(true), "9a 01 02 08 01"},
        {"set_game_mode", cmd::set_game_mode(true), "ca 01 02 08 01"},
        {"set_hires_audio", cmd::set_hires_audio(false), "d2 01 00"},
        {"set_wear_detection", cmd::set_wear_detection(2).value(), "a2 01 02 08 02"},
        {"set_wear_detection off", cmd::set_wear_detection(0).value(), "a2 01 00"},
        {"set_volume_up_long_press", cmd::set_volume_up_long_press(4).value(), "aa 01 02 08 04"},
        {"set_volume_down_long_press", cmd::set_volume_down_long_press(5).value(), "b2 01 02 08 05"},
        {"set_anc_setting no level", cmd::set_anc_setting(1, std::nullopt).value(), "ba 01 02 08 01"},
        {"set_anc_setting level", cmd::set_anc_setting(2, 11).value(), "ba 01 04 08 02 10 0b"},
        {"find_headset", cmd::find_headset(true, true), "da 01 02 08 01"},
        {"find_headset right only", cmd::find_headset(false, true), "da 01 00"},
        {"set_key_setting none", cmd::set_key_setting(std::nullopt, std::nullopt), "7a 00"},
        {"set_key_setting right only", cmd::set_key_setting(std::nullopt, keys), "7a 00"},
        {"set_key_setting", cmd::set_key_setting(keys, std::nullopt), "7a 0a 0a 08 08 01 10 02 18 03 20 04"},
        {"set_eeg_config", cmd::set_eeg_config(true, std::nullopt), "32 07 0a 05 08 01 10 80 02"},
        {"set_eeg_config filter", cmd::set_eeg_config(false, 5), "32 07 0a 05 10 80 02 18 05"},
        {"set_imu_config", cmd::set_imu_config(true, false, 100).value(), "32 06 12 04 08 01 18 64"},
        {"set_imu_config off", cmd::set_imu_config(false, true, 1).value(), "32 04 12 02 10 01"},
        {"set_imu_config no rate", cmd::set_imu_config(true, true, std::nullopt).value(), "32 06 12 04 08 01 10 01"},
        {"set_ppg_config", cmd::set_ppg_config(7, 3).value(), "32 06 1a 04 08 07 10 03"},
        {"set_ppg_config off", cmd::set_ppg_config(0, 1).value(), "32 02 1a 00"},
        {"set_dual_connect", cmd::set_dual_connect(true), ""},
    };
    // The name is streamed into each failure so a mismatch points at its row. EXPECT does not stop
    // the loop, so every row is checked.
    for (const auto& c : cases) EXPECT_EQ(payload_after_msg_id(c.req), c.payload) << c.name;
}

// A value outside its field's enumeration is refused by name, before a
// message id is taken.
TEST(Commands, ValuesOutsideTheSchemaAreRefused) {
    // Each row holds a refused result. It tests false, and its error names the rejected argument
    // and gives a message listing the enumeration's allowed values. One error comes back per call:
    // anc (99, -5) names mode, and ppg (UINT32_MAX, -1) names report_rate.
    const struct {
        const char* name;
        cmd::Checked built;
        const char* argument;
        const char* message;
    } cases[] = {
        {"anc mode", cmd::set_anc_setting(99, -5), "mode", "99 is not one of the AncSettingMode values 0, 1, 2"},
        {"anc level", cmd::set_anc_setting(1, 13), "level",
         "13 is not one of the AncSettingLevel values 0, 10, 11, 12"},
        {"wear", cmd::set_wear_detection(77), "mode", "77 is not one of the WearDetectionSettingMode values 0, 1, 2"},
        {"volume up", cmd::set_volume_up_long_press(260), "action",
         "260 is not one of the VolumeKeySettingAction values 0, 4, 5"},
        {"volume down", cmd::set_volume_down_long_press(1), "action",
         "1 is not one of the VolumeKeySettingAction values 0, 4, 5"},
        {"imu", cmd::set_imu_config(true, true, 123), "sample_rate",
         "123 is not one of the ImuSampleRate values 0, 1, 25, 50, 100, 200, 400, 800"},
        {"ppg", cmd::set_ppg_config(UINT32_MAX, -1), "report_rate",
         "-1 is not one of the PpgReportRate values 0, 1, 2, 3, 4"},
    };
    for (const auto& c : cases) {
        // ASSERT ends the test before error() is read from a result that was built.
        ASSERT_FALSE(c.built) << c.name;
        EXPECT_EQ(c.built.error().argument, c.argument) << c.name;
        EXPECT_EQ(c.built.error().message, c.message) << c.name;
    }
    // next_msg_id itself takes an id, so the next call returns before + 1 only if the refused
    // set_wear_detection(-1) took none; had it taken one, the result would be before + 2.
    const uint32_t before = cmd::next_msg_id();
    (void)cmd::set_wear_detection(-1);
    EXPECT_EQ(cmd::next_msg_id(), before + 1) << "a refused request takes no id";
}

// A builder whose request cannot carry every argument logs a Warn line for the one it drops. When
// both sides are equal, as left with left or true with true, nothing is dropped. The vector
// comparison also fixes the order of the three lines and rules out any other warning.
TEST_F(DeviceTest, ArgumentsWithoutAFieldAreLoggedAsNotSent) {
    const model::KeyConfig left{1, 2, 3, 4}, right{4, 3, 2, 1};
    (void)cmd::set_key_setting(left, left);
    (void)cmd::find_headset(true, true);
    EXPECT_TRUE(logs().at(Level::Warn).empty()) << "nothing is lost when both sides agree";
    (void)cmd::set_key_setting(left, right);
    (void)cmd::find_headset(false, true);
    (void)cmd::set_dual_connect(false);
    EXPECT_EQ(logs().at(Level::Warn),
              (std::vector<std::string>{
                  "set_key_setting: right_ear is not sent (the request holds one configuration, left_ear's)",
                  "find_headset: right_ring=true is not sent (the request has one ring flag, left_ring=false)",
                  "set_dual_connect: enabled=false is not sent (the request has no field for it)"}));
}

// sync_time_at truncates to whole milliseconds: 1700000000 s plus 123456 µs gives 1700000000123
// ms, dropping the last 456 µs. A time five seconds before the epoch is clamped to 0, and a zero
// timestamp leaves no field after the id.
TEST(Commands, SyncTimeCarriesWallClockMilliseconds) {
    using namespace std::chrono;
    const auto at = system_clock::time_point(seconds(1700000000) + microseconds(123456));
    EXPECT_EQ(cmd::sync_time_at(at).sync_timestamp_ms(), 1700000000123u);
    const auto before_epoch = system_clock::time_point(-seconds(5));
    EXPECT_EQ(cmd::sync_time_at(before_epoch).sync_timestamp_ms(), 0u);
    EXPECT_EQ(payload_after_msg_id(cmd::sync_time_at(before_epoch)), "") << "a zero time is omitted";

    // sync_time() reads the clock itself. The test's reading, taken just before, may differ from
    // it by up to a second.
    const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto sent = static_cast<int64_t>(cmd::sync_time().sync_timestamp_ms());
    EXPECT_LE(std::abs(sent - now_ms), 1000);
}

// Taking a and then building one request shows that each request uses the next id. Four threads
// taking 2000 ids each must give 8000 distinct values running from a + 2 to a + 8001, which leaves
// no room for a gap or a repeat. This holds only while nothing else takes ids during the test.
TEST(Commands, MessageIdsAreConsecutiveAndUniqueAcrossThreads) {
    const uint32_t a = cmd::next_msg_id();
    EXPECT_EQ(cmd::get_device_info().msg_id(), a + 1) << "each request takes the next id";

    constexpr int THREADS = 4, EACH = 2000;
    std::vector<std::vector<uint32_t>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) ids[t].push_back(cmd::next_msg_id());
        });
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{THREADS * EACH});
    EXPECT_EQ(*all.begin(), a + 2);
    EXPECT_EQ(*all.rbegin(), a + 1 + THREADS * EACH);
}

// build_command returns the request's own msg_id together with the frame that frame_request
// produces. The serialized request sits between a 12-byte head and 2 trailing bytes, so this
// 4-byte request makes an 18-byte frame. The head's source byte is 0 and its destination byte is
// 1.
TEST_F(DeviceTest, BuildCommandFramesAndLogsTheRequest) {
    VornaReq req;
    req.set_msg_id(7);
    req.set_get_device_info(true);
    auto [msg_id, frame] = cmd::build_command(req);
    EXPECT_EQ(msg_id, 7u);
    EXPECT_EQ(frame, vp::frame_request(req));
    EXPECT_EQ(to_hex(std::span(frame).subspan(12, frame.size() - 14)), "08 07 18 01");
    EXPECT_EQ(frame[vp::SOURCE_OFFSET], 0);
    EXPECT_EQ(frame[vp::DESTINATION_OFFSET], 1);
    EXPECT_TRUE(logs().contains(Level::Info, R"(app_to_mcu: {"msgId":7,"getDeviceInfo":true})"));

    // The builder picks the message id, so the expected line is formatted with anc.msg_id().
    // Doubled braces are literal braces in fmt, and mode 1 is rendered by its name, ANC_ON.
    VornaReq anc = cmd::set_anc_setting(1, std::nullopt).value();
    (void)cmd::build_command(anc);
    EXPECT_TRUE(logs().contains(
        Level::Info, fmt::format(R"(app_to_mcu: {{"msgId":{},"ancSetting":{{"mode":"ANC_ON"}}}})", anc.msg_id())));

    // A non-member enumeration value cannot be rendered: the text stays empty.
    VornaReq odd;
    odd.set_msg_id(8);
    odd.mutable_anc_setting()->set_level(static_cast<::proto::vorna::AncSettingLevel::Enum>(99));
    (void)cmd::build_command(odd);
    EXPECT_TRUE(logs().contains(Level::Info, "app_to_mcu: "));
}

// An OTA data chunk gets a one-line Debug summary instead of JSON. It shows cmd=0 because no cmd
// was set, and len=3 is the size of "abc". An OTA_START request is logged as JSON at Info like
// other requests.
TEST_F(DeviceTest, FirmwareChunksAreLoggedBriefly) {
    VornaReq req;
    req.set_msg_id(9);
    auto* data = req.mutable_ota_req()->mutable_ota_data();
    data->set_offset(512);
    data->set_data("abc");
    data->set_finished(true);
    (void)cmd::build_command(req);
    EXPECT_TRUE(logs().contains(Level::Debug, "Dfu Request: msg_id=9, cmd=0, offset=512, len=3, finished=true"));
    EXPECT_TRUE(logs().at(Level::Info).empty()) << "no JSON line for a data chunk";

    VornaReq start;
    start.set_msg_id(10);
    start.mutable_ota_req()->set_cmd(::proto::vorna::OtaCmd::OTA_START);
    (void)cmd::build_command(start);
    EXPECT_TRUE(logs().contains(Level::Info, R"(app_to_mcu: {"msgId":10,"otaReq":{"cmd":"OTA_START"}})"));
}
