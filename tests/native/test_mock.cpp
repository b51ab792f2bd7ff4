// The mock headsets and the frame generators.
#include "hex.hpp"
#include "proto/frame_builder.hpp"
#include "proto/payload.hpp"
#include "model/commands.hpp"
#include "test_device_support.hpp"
#include "testing/generators.hpp"
#include "testing/mock_transport.hpp"

#include <cstring>

using namespace vorna;
using namespace vorna::test;
using log::Level;
using vorna::proto::VornaReq;
using vorna::proto::VornaResp;
namespace vp = vorna::proto;
namespace cmd = vorna::model::commands;
namespace pv = ::proto::vorna;
namespace mock = vorna::testing;

namespace {

// Takes the payload as the bytes between the header and the two trailing CRC bytes (size − 14) and
// decodes it by its module bytes. A decode failure throws, so the calling test fails with the
// error's text; at() throws on frames too short to hold the module bytes.
vp::ProtoMessage decode_frame(const std::vector<uint8_t>& frame) {
    auto message = vp::decode_payload(frame.at(vp::SOURCE_OFFSET), frame.at(vp::DESTINATION_OFFSET),
                                      std::span(frame).subspan(vp::HEADER_LENGTH, frame.size() - 14));
    if (!message) throw std::runtime_error(message.error().to_string());
    return message.value();
}

// Checks the response direction (source 1, destination 0) before decoding; resp() throws
// bad_variant_access if the frame decoded as a request.
VornaResp response_of(const std::vector<uint8_t>& frame) {
    EXPECT_EQ(frame.at(vp::SOURCE_OFFSET), 1);
    EXPECT_EQ(frame.at(vp::DESTINATION_OFFSET), 0);
    return decode_frame(frame).resp();
}

// Frames the request, passes it to the responder and decodes the reply; a missing reply throws
// instead of yielding an empty response.
VornaResp answer(const VornaReq& req) {
    auto frame = mock::generate_response(vp::frame_request(req));
    if (!frame) throw std::runtime_error("no answer");
    return response_of(*frame);
}

// Copies the float's bits so generator output can be compared exactly with reference bit patterns
// rather than within a tolerance.
uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Reads the bytes as little-endian 16-bit values, two bytes each; an odd trailing byte is dropped.
std::vector<int16_t> int16s(const std::string& bytes) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return out;
}

}  // namespace

// ---- responder --------------------------------------------------------------------------

TEST_F(DeviceTest, ResponderAnswersByTheFirstMatchingRule) {
    // msg_id 5 must be echoed back, and the device-info rule answers with its fixed serial number.
    VornaReq info;
    info.set_msg_id(5);
    info.set_get_device_info(true);
    VornaResp r = answer(info);
    EXPECT_EQ(r.msg_id(), 5u);
    EXPECT_EQ(r.device_info().serial_number(), "SN123456789");
    EXPECT_TRUE(logs().contains(Level::Debug, "Mock transport: generating device_info response"));
    EXPECT_TRUE(logs().contains(Level::Debug, "Mock transport: generated response with msg_id=5"));

    // This request asks for both runtime info and sensor config, but only the runtime-info rule
    // answers, so that rule is checked before the sensor-config one.
    VornaReq both = cmd::get_runtime_info();
    both.set_get_sensor_config(true);
    r = answer(both);
    EXPECT_EQ(r.runtime_info().boot_time(), 1767775445u);
    EXPECT_EQ(r.runtime_info().uptime_ms(), 3600000u);
    EXPECT_FALSE(r.has_sensor_config()) << "only the first rule answers";

    r = answer(cmd::get_sensor_config());
    ASSERT_TRUE(r.has_sensor_config());
    // The sensor-config answer has fixed EEG and IMU settings and no PPG part.
    EXPECT_EQ(r.sensor_config().eeg_config().sample_rate(), pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    EXPECT_EQ(r.sensor_config().eeg_config().filter(), 1u);
    EXPECT_TRUE(r.sensor_config().imu_config().gyro_subscription());
    EXPECT_EQ(r.sensor_config().imu_config().sample_rate(), pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ);
    EXPECT_FALSE(r.sensor_config().has_ppg_config());

    // Setting the EEG config is answered by echoing the requested sensor_config unchanged.
    VornaReq eeg = cmd::set_eeg_config(true, 4);
    r = answer(eeg);
    EXPECT_EQ(r.sensor_config().SerializeAsString(), eeg.sensor_config().SerializeAsString()) << "an echo";

    // Commands without a rule of their own get a generic answer that carries only msg_id: it
    // serializes exactly like a response with nothing else set.
    for (const VornaReq& generic : {cmd::sync_time(), cmd::factory_reset(), cmd::set_dual_connect(true)}) {
        r = answer(generic);
        EXPECT_EQ(r.msg_id(), generic.msg_id());
        EXPECT_EQ(r.ByteSizeLong(), VornaResp(r).ByteSizeLong());
        VornaResp only_id;
        only_id.set_msg_id(generic.msg_id());
        EXPECT_EQ(r.SerializeAsString(), only_id.SerializeAsString());
    }
}

TEST_F(DeviceTest, ResponderReadsFramesLeniently) {
    auto frame = vp::frame_request(cmd::get_device_info());
    // With the first byte and the CRC both damaged, the responder still answers.
    frame[0] = 'X';                   // magic
    frame[frame.size() - 1] ^= 0xFF;  // CRC
    ASSERT_TRUE(mock::generate_response(frame).has_value()) << "magic and CRC are not checked";

    // 13 bytes is one short of header plus CRC; such a frame is refused with a warning that names
    // both sizes.
    EXPECT_FALSE(mock::generate_response(std::vector<uint8_t>(13, 0)).has_value());
    EXPECT_TRUE(logs().contains(Level::Warn, "Mock transport: command too short (need >= 14, got 13)"));

    // A frame in the response direction is not a command and gets no answer.
    EXPECT_FALSE(mock::generate_response(vp::frame_response(VornaResp())).has_value());
    EXPECT_TRUE(logs().contains(Level::Warn, "Mock transport: unexpected message type"));

    auto garbage = vp::frame_request(cmd::get_device_info());
    // Byte 12 is the first payload byte; 0xFF there cannot start a valid tag, so parsing fails and
    // the error is logged in its DecodingError form.
    garbage[12] = 0xFF;  // not a valid tag
    EXPECT_FALSE(mock::generate_response(garbage).has_value());
    EXPECT_TRUE(has_line_starting(Level::Error, "Mock transport: failed to parse message: DecodingError("));
}

TEST_F(DeviceTest, MockTransportAnswersCommandsThroughTheReceivePath) {
    const std::string id = fresh_id("mock");
    // After install_mock_transport, a command sent through run_command is answered by a frame
    // injected back into the receive path, as the log lines below show.
    mock::install_mock_transport();
    EXPECT_TRUE(logs().contains(Level::Info, "✓ Mock transport installed"));

    const auto start = std::chrono::steady_clock::now();
    auto resp = run(model::run_command(id, cmd::get_device_info()));
    // The reply takes at least 10 ms to arrive.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->device_info().serial_number(), "SN123456789");
    EXPECT_TRUE(
        has_line_starting(Level::Info, "Mock transport: write callback triggered, device=" + id + ", data_len="));
    EXPECT_TRUE(logs().contains(Level::Info, "Mock transport: injecting response for device=" + id));
    EXPECT_TRUE(eventually([] { return logs().contains(Level::Debug, "Mock transport: response injected"); }));
    // The write-callback lines are logged under the python::testing target.
    for (const auto& line : logs().lines()) {
        if (line.message.starts_with("Mock transport: write callback")) {
            EXPECT_EQ(line.target, "vorna_sdk::python::testing");
        }
    }

    // Many commands at once, each with its own answer.
    std::vector<std::future<std::optional<VornaResp>>> pending;
    // Eight concurrent commands on one device must each get a runtime-info answer, so every reply
    // reaches its own command; id is captured by reference and outlives the futures because each
    // get() runs before the test returns.
    for (int i = 0; i < 8; ++i)
        pending.push_back(
            std::async(std::launch::async, [&] { return run(model::run_command(id, cmd::get_runtime_info())); }));
    // get() blocks until that command completes.
    for (auto& p : pending) EXPECT_EQ(p.get()->runtime_info().uptime_ms(), 3600000u);
}

// ---- firmware-update handler ---------------------------------------------------------------

namespace {

// 1000 bytes 0, 1, ..., 255, 0, 1, ... and their digests (hashlib).
std::string test_image() {
    // Byte i holds i % 256, so the 1000 bytes run through 0..255 three times and then 0..231.
    std::string image(1000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 256);
    return image;
}
constexpr const char* IMAGE_MD5 = "cbecbdb0fdd5cec1e242493b6008cc79";
constexpr const char* IMAGE_SHA256 = "a8af099bf2e878609558dbf69d8f88f4a31040a8cf84b549a0cfa912f12ffc3f";

// Builds a framed OTA_START that announces the image size and its MD5 and SHA-256 hex digests;
// each helper draws a fresh msg id.
std::vector<uint8_t> ota_start(uint32_t size, std::string md5, std::string sha256) {
    VornaReq req;
    req.set_msg_id(cmd::next_msg_id());
    auto* ota = req.mutable_ota_req();
    ota->set_cmd(pv::OtaCmd::OTA_START);
    ota->set_file_size(size);
    ota->set_file_md5(std::move(md5));
    ota->set_file_sha256(std::move(sha256));
    return vp::frame_request(req);
}

// Builds a framed data chunk; offset is expected to equal the bytes already received, and finished
// marks the last chunk.
std::vector<uint8_t> ota_chunk(uint32_t offset, std::string data, bool finished) {
    VornaReq req;
    req.set_msg_id(cmd::next_msg_id());
    auto* chunk = req.mutable_ota_req()->mutable_ota_data();
    chunk->set_offset(offset);
    chunk->set_data(std::move(data));
    chunk->set_finished(finished);
    return vp::frame_request(req);
}

std::vector<uint8_t> ota_reboot() {
    VornaReq req;
    req.set_msg_id(cmd::next_msg_id());
    req.mutable_ota_req()->set_cmd(pv::OtaCmd::OTA_REBOOT);
    return vp::frame_request(req);
}

// Reduces the handler's reply to (state, offset); no reply, or a reply without ota_resp, gives the
// sentinel (-1, 0).
std::pair<int, uint32_t> ota_answer(mock::MockDfuHandler& handler, const std::vector<uint8_t>& frame) {
    auto resp = handler.answer(frame);
    if (!resp || !resp->has_ota_resp()) return {-1, 0};
    return {resp->ota_resp().state(), resp->ota_resp().offset()};
}

using State = std::pair<int, uint32_t>;

}  // namespace

TEST_F(DeviceTest, DfuHandlerVerifiesTheImage) {
    const std::string image = test_image();
    const auto downloading = pv::OtaState::Downloading, finished = pv::OtaState::DownloadFinished,
               rebooted = pv::OtaState::Rebooted, abort = pv::OtaState::Abort;
    {
        mock::MockDfuHandler h;
        // A start resets progress to 0 and enters Downloading; each chunk reports the running
        // received size.
        EXPECT_EQ(ota_answer(h, ota_start(1000, IMAGE_MD5, IMAGE_SHA256)), (State{downloading, 0}));
        EXPECT_EQ(ota_answer(h, ota_chunk(0, image.substr(0, 512), false)), (State{downloading, 512}));
        EXPECT_EQ(h.received_size(), 512u);
        // The finishing chunk brings the total to 1000, both digests match, and the state becomes
        // DownloadFinished.
        EXPECT_EQ(ota_answer(h, ota_chunk(512, image.substr(512), true)), (State{finished, 1000}));
        EXPECT_TRUE(logs().contains(Level::Info, "Mock OTA: verification successful"));
        // Progress is logged as received/total with a one-decimal percentage: 512/1000 gives
        // 51.2%.
        EXPECT_TRUE(logs().contains(Level::Debug, "Mock OTA: progress 512/1000 bytes (51.2%)"));
        // Rebooting keeps the offset at the received total.
        EXPECT_EQ(ota_answer(h, ota_reboot()), (State{rebooted, 1000}));
    }
    {
        mock::MockDfuHandler h;
        std::string upper = IMAGE_MD5;
        // The same MD5 in capitals aborts at the end, so the digest comparison is case-sensitive;
        // the log shows the uppercase expected value against the lowercase computed one.
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        ota_answer(h, ota_start(1000, upper, IMAGE_SHA256));
        ota_answer(h, ota_chunk(0, image.substr(0, 512), false));
        EXPECT_EQ(ota_answer(h, ota_chunk(512, image.substr(512), true)), (State{abort, 1000}));
        EXPECT_TRUE(logs().contains(Level::Error,
                                    fmt::format("Mock OTA: MD5 mismatch (expected={}, got={})", upper, IMAGE_MD5)));
    }
    {
        mock::MockDfuHandler h;
        // A correct MD5 with a wrong SHA-256 still aborts.
        ota_answer(h, ota_start(1000, IMAGE_MD5, "00"));
        EXPECT_EQ(ota_answer(h, ota_chunk(0, image, false)), (State{abort, 1000})) << "the last byte ends the download";
        EXPECT_TRUE(has_line_starting(Level::Error, "Mock OTA: SHA256 mismatch (expected=00, got=a8af099b"));
    }
    {
        mock::MockDfuHandler h;
        ota_answer(h, ota_start(1000, IMAGE_MD5, IMAGE_SHA256));
        ota_answer(h, ota_chunk(0, image.substr(0, 512), false));
        // A chunk at 256 after 512 bytes aborts; the reported offset stays 512, so the data is not
        // appended.
        EXPECT_EQ(ota_answer(h, ota_chunk(256, image.substr(256, 256), false)), (State{abort, 512}));
        EXPECT_TRUE(logs().contains(Level::Warn, "Mock OTA: offset mismatch (expected=512, got=256)"));
        // Nothing stops chunks after an abort: one at the expected offset is appended.
        EXPECT_EQ(ota_answer(h, ota_chunk(512, "xy", false)), (State{abort, 514}));
        // 512 + 2 + 1 = 515 bytes against the announced 1000 fails the size check when finished is
        // set; the failure is logged with both numbers and the state stays Abort.
        EXPECT_EQ(ota_answer(h, ota_chunk(514, "z", true)), (State{abort, 515}));
        EXPECT_TRUE(logs().contains(Level::Error, "Mock OTA: size mismatch (expected=1000, got=515)"));
        // A new start begins again.
        EXPECT_EQ(ota_answer(h, ota_start(10, "", "")), (State{downloading, 0}));
        // After the new start, the received count is back to 0.
        EXPECT_EQ(h.received_size(), 0u);
    }
    {
        mock::MockDfuHandler h;
        // Requests that are not OTA requests get no OTA answer.
        EXPECT_EQ(ota_answer(h, vp::frame_request(cmd::get_device_info())), (State{-1, 0})) << "only OTA requests";
        // Ten bytes are too short to be a frame.
        EXPECT_EQ(ota_answer(h, std::vector<uint8_t>(10, 0)), (State{-1, 0}));
        VornaReq no_data;
        // mutable_ota_req creates an empty ota_req with neither a command nor data, which gets no
        // answer.
        no_data.mutable_ota_req();
        EXPECT_EQ(ota_answer(h, vp::frame_request(no_data)), (State{-1, 0}));
        EXPECT_EQ(ota_answer(h, ota_start(0xFFFFFFFF, "", "")), (State{downloading, 0}))
            << "a huge announced size is accepted without reserving it";
    }
}

TEST_F(DeviceTest, InstalledDfuHandlerAnswersThroughTheDevice) {
    const std::string id = fresh_id("dfu");
    // Before any DFU transport is installed, the snapshot reports "Unknown".
    EXPECT_EQ(mock::mock_dfu_state().state, "Unknown");
    mock::install_mock_dfu_transport();
    EXPECT_TRUE(logs().contains(Level::Info, "Setting up mock DFU transport..."));
    EXPECT_TRUE(logs().contains(Level::Info, "✓ Mock DFU transport installed"));
    model::get_or_create_device(id);

    // Writes one frame through the device and fails the test if device_write reports an error;
    // device_write is awaited, so the call is wrapped in a coroutine and driven by run.
    auto write = [&](std::vector<uint8_t> frame) {
        auto ok = [](std::string device, std::vector<uint8_t> f) -> asio::awaitable<bool> {
            co_return (co_await model::device_write(std::move(device), std::move(f))).ok();
        };
        ASSERT_TRUE(run(ok(id, std::move(frame))));
    };
    const auto start = std::chrono::steady_clock::now();
    write(ota_start(1000, IMAGE_MD5, IMAGE_SHA256));
    // The handler's answer reaches the device asynchronously, so the test polls for its log line.
    ASSERT_TRUE(eventually([&] {
        return logs().contains(Level::Debug, "OTA response for " + id + ": OtaResp { state: Downloading, offset: 0 }");
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "the answer comes after the mock's delay";
    // The device stores the latest answer as a pair: (1, 0) for this Downloading answer and (2,
    // 1000) for DownloadFinished below.
    EXPECT_EQ(model::take_ota_response(id), (std::pair<uint32_t, uint32_t>{1, 0}));
    // The snapshot shows the announced size 1000 and nothing received yet.
    auto snapshot = mock::mock_dfu_state();
    EXPECT_EQ(snapshot.firmware_size, 1000u);
    EXPECT_EQ(snapshot.received_size, 0u);
    EXPECT_EQ(snapshot.state, "Downloading");

    // A single chunk carrying the whole image with finished set completes and verifies the
    // download.
    write(ota_chunk(0, test_image(), true));
    // take_ota_response is polled until the pair matches, because the answer comes after the
    // mock's delay.
    ASSERT_TRUE(eventually([&] { return model::take_ota_response(id) == std::pair<uint32_t, uint32_t>{2, 1000}; }));
    snapshot = mock::mock_dfu_state();
    EXPECT_EQ(snapshot.received_size, 1000u);
    EXPECT_EQ(snapshot.state, "DownloadFinished");

    // A fresh installation starts from a fresh state.
    mock::install_mock_dfu_transport();
    // A fresh installation starts in "None", which differs from the "Unknown" reported when no DFU
    // handler is installed.
    EXPECT_EQ(mock::mock_dfu_state().state, "None");
    EXPECT_EQ(mock::mock_dfu_state().firmware_size, 0u);
    // Anything else in the write slot: no handler to report.
    mock::install_mock_transport();
    snapshot = mock::mock_dfu_state();
    EXPECT_EQ(snapshot.state, "Unknown");
    EXPECT_EQ(snapshot.firmware_size, 0u);
}

// Concurrent writes through the handler while its answers run through the
// parser: the handler's lock and the parser's lock must not deadlock.
TEST_F(DeviceTest, DfuHandlerWritesFromManyThreadsDoNotDeadlock) {
    // Four threads each send one OTA_START for 100 bytes and then four chunks at offset 999, while
    // feeding PPG frames into the parser for the same device.
    const std::string id = fresh_id("dfu-many");
    mock::install_mock_dfu_transport();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto frame = i == 0 ? ota_start(100, "", "") : ota_chunk(999, "x", false);
                // invoke runs the installed write callback on this thread, so handler work and
                // parser work overlap across threads.
                callbacks::write().invoke(id, frame);
                model::receive_data(id, mock::create_mock_ppg_data(static_cast<uint32_t>(i), 1));
            }
        });
    for (auto& t : threads) t.join();
    // Every thread's last write is a chunk at 999, which never matches the 0 bytes received, so
    // whichever write comes last leaves the handler in Abort.
    EXPECT_EQ(mock::mock_dfu_state().state, "Abort");
}

// ---- generators --------------------------------------------------------------------------

TEST(Generators, WaveformNames) {
    // Names are matched regardless of letter case.
    EXPECT_EQ(mock::parse_waveform("SQUARE").value(), mock::Waveform::Square);
    EXPECT_EQ(mock::parse_waveform("Sine").value(), mock::Waveform::Sine);
    EXPECT_EQ(mock::parse_waveform("triangle").value(), mock::Waveform::Triangle);
    EXPECT_EQ(mock::parse_waveform("sawTooth").value(), mock::Waveform::Sawtooth);
    auto bad = mock::parse_waveform("Noise");
    ASSERT_FALSE(bad.ok());
    // An unknown name is refused with a message that lists the accepted lowercase names.
    EXPECT_EQ(bad.error(), "Invalid waveform type: 'Noise'. Must be one of: sine, square, triangle, sawtooth");
}

TEST(Generators, EegPacket) {
    auto frame = mock::create_mock_eeg_data(1, 250, mock::Waveform::Sine);
    ASSERT_TRUE(frame.ok());
    VornaResp r = response_of(frame.value());
    // Streamed data carries msg_id 0.
    EXPECT_EQ(r.msg_id(), 0u);
    const auto& eeg = r.sensor_data().eeg_data();
    EXPECT_EQ(eeg.seq_num(), 1u);
    // The timestamp is seq × 125: 1 gives 125, 1000 gives 125000, and 8 gives 1000 below.
    EXPECT_EQ(eeg.timestamp_ms(), 125u);
    // The reported rate is the 256 Hz value even though 250 was requested.
    EXPECT_EQ(eeg.sample_rate_hz(), pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    EXPECT_EQ(eeg.filter(), 1u);
    // 300 values are 50 samples of 6 channels stored sample by sample, so sample s, channel c sits
    // at s * 6 + c.
    ASSERT_EQ(eeg.eeg_voltages_size(), 300);
    // Every waveform stays within ±150.
    for (float v : eeg.eeg_voltages()) EXPECT_LE(std::abs(v), 150.0f);
    // Reference values from numpy float32 arithmetic and libm's sinf.
    EXPECT_EQ(float_bits(eeg.eeg_voltages(0)), 0xc2b055eeu);           // sample 0, channel 0
    EXPECT_EQ(float_bits(eeg.eeg_voltages(5)), 0xc2fe921cu);           // sample 0, channel 5
    EXPECT_EQ(float_bits(eeg.eeg_voltages(17 * 6 + 3)), 0xc2b783d5u);  // sample 17, channel 3
    // Each of the six channels reports an impedance, compared bit for bit, and no lead-off.
    const uint32_t impedance[] = {0x459f5eab, 0x461347ba, 0x465bdecf, 0x468dcb62, 0x459cd08a, 0x469f25da};
    ASSERT_EQ(eeg.channel_status_size(), 6);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(float_bits(eeg.channel_status(k).impedance()), impedance[k]) << k;
        EXPECT_FALSE(eeg.channel_status(k).leadoff());
    }

    auto other =
        response_of(mock::create_mock_eeg_data(1000, 256, mock::Waveform::Sine).value()).sensor_data().eeg_data();
    // Reading index 50 * 6 + 2 shows a 256 Hz packet holds at least 51 samples.
    EXPECT_EQ(float_bits(other.eeg_voltages(50 * 6 + 2)), 0x426b8c8bu);
    EXPECT_EQ(other.timestamp_ms(), 125000u);
    auto far =
        response_of(mock::create_mock_eeg_data(123456, 500, mock::Waveform::Sine).value()).sensor_data().eeg_data();
    // 123456 × 125 = 15432000 still fits in 32 bits, so this timestamp does not wrap.
    EXPECT_EQ(float_bits(far.eeg_voltages(99 * 6 + 4)), 0xc2659c2du);
    EXPECT_EQ(far.timestamp_ms(), 123456u * 125u);
    auto impedance77 =
        response_of(mock::create_mock_eeg_data(77, 5, mock::Waveform::Sine).value()).sensor_data().eeg_data();
    // Even a 5 Hz packet carries all six channel statuses.
    EXPECT_EQ(float_bits(impedance77.channel_status(5).impedance()), 0x46c88455u);
}

TEST(Generators, EegEdgeCases) {
    auto square =
        response_of(mock::create_mock_eeg_data(0, 250, mock::Waveform::Square).value()).sensor_data().eeg_data();
    // A square wave takes only the two extremes.
    for (float v : square.eeg_voltages()) EXPECT_TRUE(v == 150.0f || v == -150.0f) << v;
    for (auto w : {mock::Waveform::Triangle, mock::Waveform::Sawtooth}) {
        auto eeg = response_of(mock::create_mock_eeg_data(9, 256, w).value()).sensor_data().eeg_data();
        for (float v : eeg.eeg_voltages()) EXPECT_LE(std::abs(v), 150.0f);
    }
    // Sawtooth at the start of channel 0: phase 0 gives -150.
    EXPECT_EQ(response_of(mock::create_mock_eeg_data(0, 250, mock::Waveform::Sawtooth).value())
                  .sensor_data()
                  .eeg_data()
                  .eeg_voltages(0),
              -150.0f);

    // 4 Hz yields no voltages but still six channel statuses.
    auto empty = response_of(mock::create_mock_eeg_data(3, 4, mock::Waveform::Sine).value()).sensor_data().eeg_data();
    EXPECT_EQ(empty.eeg_voltages_size(), 0);
    EXPECT_EQ(empty.channel_status_size(), 6);
    EXPECT_EQ(response_of(mock::create_mock_eeg_data(8, 250, mock::Waveform::Sine).value())
                  .sensor_data()
                  .eeg_data()
                  .timestamp_ms(),
              1000u);
    // 0xFFFFFFFFu * 125u is computed in 32-bit unsigned arithmetic, so the expected value is the
    // product modulo 2^32.
    EXPECT_EQ(response_of(mock::create_mock_eeg_data(0xFFFFFFFF, 5, mock::Waveform::Sine).value())
                  .sensor_data()
                  .eeg_data()
                  .timestamp_ms(),
              0xFFFFFFFFu * 125u)
        << "the timestamp wraps";

    // A zero rate is refused.
    EXPECT_FALSE(mock::create_mock_eeg_data(0, 0, mock::Waveform::Sine).ok());
    auto huge = mock::create_mock_eeg_data(0, 0xFFFFFFFF, mock::Waveform::Sine);
    ASSERT_FALSE(huge.ok()) << "refused before allocating";
    EXPECT_EQ(huge.error(), "sample_rate_hz 4294967295 is too high: the EEG packet does not fit one frame");
    // The limit comes from the frame's two-byte length field, seen in the frames test: 13000 Hz
    // fits and 13650 does not.
    EXPECT_TRUE(mock::create_mock_eeg_data(0, 13000, mock::Waveform::Sine).ok());
    auto just_over = mock::create_mock_eeg_data(0, 13650, mock::Waveform::Sine);  // voltages fit, the whole packet not
    ASSERT_FALSE(just_over.ok());
    EXPECT_EQ(just_over.error(), "sample_rate_hz 13650 is too high: the EEG packet does not fit one frame");
}

TEST(Generators, ImuPacket) {
    // At 100 Hz acc and gyro hold 30 bytes each: 15 little-endian int16 values, or five samples of
    // three axes.
    auto imu = response_of(mock::create_mock_imu_data(0, 100).value()).sensor_data().imu_data();
    EXPECT_EQ(imu.sample_rate(), pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ);
    ASSERT_EQ(imu.acc_data().size(), 30u);
    ASSERT_EQ(imu.gyro_data().size(), 30u);
    EXPECT_EQ(int16s(imu.acc_data()),
              (std::vector<int16_t>{0, 100, 16384, 95, 30, 16431, 58, -80, 16413, -58, -80, 16355, -95, 30, 16337}));
    EXPECT_EQ(int16s(imu.gyro_data()),
              (std::vector<int16_t>{0, 50, 0, 47, 15, 28, 29, -40, 17, -29, -40, -17, -47, 15, -28}));
    // Both scales are fixed at 1.
    EXPECT_EQ(imu.acc_scale(), 1.0f);
    EXPECT_EQ(imu.gyro_scale(), 1.0f);

    // 120 Hz is reported with the 100 Hz value but yields 36 bytes, six samples; seq 3 gives
    // timestamp 30.
    auto odd = response_of(mock::create_mock_imu_data(3, 120).value()).sensor_data().imu_data();
    EXPECT_EQ(odd.sample_rate(), pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ);
    EXPECT_EQ(odd.acc_data().size(), 36u);
    EXPECT_EQ(odd.timestamp_ms(), 30u);
    // 25 Hz gives one three-axis sample and the 25 Hz value; 19 Hz gives no sample at all.
    auto slow = response_of(mock::create_mock_imu_data(1, 25).value()).sensor_data().imu_data();
    EXPECT_EQ(slow.sample_rate(), pv::ImuSampleRate::IMU_SAMPLE_RATE_25HZ);
    EXPECT_EQ(slow.acc_data().size(), 6u);
    auto none = response_of(mock::create_mock_imu_data(1, 19).value()).sensor_data().imu_data();
    EXPECT_TRUE(none.acc_data().empty());
    // An enormous rate is refused.
    EXPECT_FALSE(mock::create_mock_imu_data(0, 0xFFFFFFFF).ok());
}

TEST(Generators, PpgPackets) {
    // seq 20 has contact off and seq 21 on; the mode byte is passed through, there are 25 raw
    // readings, and the timestamp is 20 × 40 = 800.
    auto off = response_of(mock::create_mock_ppg_data(20, 0x0F)).sensor_data().ppg_data();
    EXPECT_EQ(off.report().contact(), pv::ContactStatus::ContactOff);
    EXPECT_EQ(off.report().raw_size(), 25);
    EXPECT_EQ(off.mode(), 0x0Fu);
    EXPECT_EQ(off.report_rate(), pv::PpgReportRate::PPG_REPORT_RATE_25HZ);
    EXPECT_EQ(off.timestamp_ms(), 800u);
    EXPECT_EQ(response_of(mock::create_mock_ppg_data(21, 0x0F)).sensor_data().ppg_data().report().contact(),
              pv::ContactStatus::ContactOn);

    // Reference values from numpy float32 arithmetic and libm's sinf.
    auto p3 = response_of(mock::create_mock_ppg_data(3, 1)).sensor_data().ppg_data().report();
    // Collects the four optical channels of one raw reading for comparison.
    auto raw = [](const pv::RawData& r) { return std::vector<int32_t>{r.green1(), r.green2(), r.ir(), r.red()}; };
    EXPECT_EQ(raw(p3.raw(0)), (std::vector<int32_t>{54121, 50871, 34690, 28952}));
    EXPECT_EQ(raw(p3.raw(24)), (std::vector<int32_t>{43663, 43020, 27713, 22500}));
    EXPECT_EQ(raw(response_of(mock::create_mock_ppg_data(1000000, 1)).sensor_data().ppg_data().report().raw(7)),
              (std::vector<int32_t>{49274, 47347, 30717, 24577}));
    // The vital signs follow seq; these three rows pin the values for seq 7, 15 and 40.
    const struct {
        uint32_t seq, hr, hr_conf, rr, hrv_conf, spo2, spo2_conf;
    } vitals[] = {{7, 770, 91, 52, 89, 97, 90}, {15, 790, 93, 58, 93, 97, 93}, {40, 720, 97, 50, 95, 98, 97}};
    for (const auto& v : vitals) {
        auto rep = response_of(mock::create_mock_ppg_data(v.seq, 1)).sensor_data().ppg_data().report();
        EXPECT_EQ(rep.hr().hr(), v.hr) << v.seq;
        EXPECT_EQ(rep.hr().confidence(), v.hr_conf) << v.seq;
        EXPECT_EQ(rep.hrv().rr_intervals(0), v.rr) << v.seq;
        EXPECT_EQ(rep.hrv().confidence(), v.hrv_conf) << v.seq;
        EXPECT_EQ(rep.spo2().spo2(), v.spo2) << v.seq;
        EXPECT_EQ(rep.spo2().confidence(), v.spo2_conf) << v.seq;
    }

    // seq 1 gives timestamp 1000, mode 14 and the 1 Hz rate; hr 72 is stored as 720, rr 45 as a
    // single interval, confidences are 95, 90 and 92 with contact, and there are no raw readings.
    auto given = response_of(mock::create_mock_ppg_data_with_vitals(1, 72, 98, 45, true)).sensor_data().ppg_data();
    EXPECT_EQ(given.timestamp_ms(), 1000u);
    EXPECT_EQ(given.mode(), 14u);
    EXPECT_EQ(given.report_rate(), pv::PpgReportRate::PPG_REPORT_RATE_1HZ);
    EXPECT_EQ(given.report().hr().hr(), 720u);
    EXPECT_EQ(given.report().hr().confidence(), 95u);
    EXPECT_EQ(given.report().hrv().rr_intervals_size(), 1);
    EXPECT_EQ(given.report().hrv().rr_intervals(0), 45u);
    EXPECT_EQ(given.report().hrv().confidence(), 90u);
    EXPECT_EQ(given.report().spo2().spo2(), 98u);
    EXPECT_EQ(given.report().spo2().confidence(), 92u);
    EXPECT_EQ(given.report().contact(), pv::ContactStatus::ContactOn);
    EXPECT_EQ(given.report().raw_size(), 0);

    // With zero vitals and no contact every confidence is 0, yet one zero rr interval is still
    // present.
    auto zeros =
        response_of(mock::create_mock_ppg_data_with_vitals(2, 0, 0, 0, false)).sensor_data().ppg_data().report();
    EXPECT_EQ(zeros.hr().confidence(), 0u);
    EXPECT_EQ(zeros.hrv().confidence(), 0u);
    EXPECT_EQ(zeros.spo2().confidence(), 0u);
    EXPECT_EQ(zeros.hrv().rr_intervals_size(), 1);
    EXPECT_EQ(zeros.contact(), pv::ContactStatus::ContactOff);
}

TEST(Generators, EventsAndAnswers) {
    auto event = response_of(mock::create_mock_device_event(5, 300)).device_event();
    EXPECT_EQ(event.timestamp(), 5u);
    EXPECT_EQ(static_cast<int>(event.type()), 300) << "passed through unchecked";

    // Drops the 12 header bytes and the 2 CRC bytes, leaving the payload.
    auto payload = [](const std::vector<uint8_t>& frame) {
        return to_hex(std::span(frame).subspan(12, frame.size() - 14));
    };
    // The generic answer's payload holds only msg_id.
    EXPECT_EQ(payload(mock::build_mock_generic_response(7)), "08 07");
    // An empty serial still adds a device_info field, two bytes beyond the generic answer.
    EXPECT_EQ(payload(mock::build_mock_device_info_response(7, "").value()), "08 07 1a 00");
    EXPECT_EQ(response_of(mock::build_mock_device_info_response(9, "SN1").value()).device_info().serial_number(),
              "SN1");
    // A 70000-byte serial cannot fit behind a two-byte length field, so it is refused rather than
    // framed.
    EXPECT_FALSE(mock::build_mock_device_info_response(9, std::string(70000, 'x')).ok());
}

// Generated frames run through the whole receive pipeline.
TEST_F(DeviceTest, GeneratedFramesReachTheCallbacks) {
    const std::string id = fresh_id("gen");
    // The callbacks record only lines for this id, so traffic for other devices in the process
    // stays out.
    auto seen = EffectLog::create(id);
    callbacks::eeg_data().set([seen, id](const std::string& d, const model::EEGData& r) {
        if (d == id) seen->add(fmt::format("eeg {} {}", r.seq_num, r.eeg_voltages.size()));
    });
    callbacks::imu_data().set([seen, id](const std::string& d, const model::IMUData& r) {
        if (d == id) seen->add(fmt::format("imu {} {}", r.seq_num, model::acc_samples(r).size()));
    });
    callbacks::ppg_data().set([seen, id](const std::string& d, const model::PPGData& r) {
        if (d == id) seen->add(fmt::format("ppg {} {}", r.seq_num, r.heart_rate));
    });
    // Device events are recorded as well, giving the "event 7 1" line.
    seen->install_events_only();

    // 256 Hz yields 306 voltages: 51 samples × 6 channels.
    model::receive_data(id, mock::create_mock_eeg_data(4, 256, mock::Waveform::Sine).value());
    model::receive_data(id, mock::create_mock_imu_data(5, 100).value());
    // The heart rate reaches the callback as given (61), not as the tenfold value kept in the
    // proto field.
    model::receive_data(id, mock::create_mock_ppg_data_with_vitals(6, 61, 97, 40, true));
    model::receive_data(id, mock::create_mock_device_event(7, 1));
    // Delivery is asynchronous, so the test waits for all four entries; they must arrive in the
    // order the frames were received.
    ASSERT_TRUE(eventually([&] { return seen->size() == 4; }));
    EXPECT_EQ(seen->get(), (std::vector<std::string>{"eeg 4 306", "imu 5 5", "ppg 6 61", "event 7 1"}));
}
