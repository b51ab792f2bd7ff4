// Firmware update: statistics, error texts, image files, requests, and the
// manager against the mock firmware-update handler.
#include "dfu/config.hpp"
#include "dfu/image.hpp"
#include "dfu/manager.hpp"
#include "dfu/requests.hpp"
#include "proto/decode.hpp"
#include "proto/frame.hpp"
#include "proto/frame_builder.hpp"
#include "proto/payload.hpp"
#include "test_device_support.hpp"
#include "testing/mock_transport.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using namespace vorna::dfu;
using namespace vorna::test;
namespace pv = ::proto::vorna;
namespace vp = vorna::proto;
namespace fs = std::filesystem;

namespace {

// ---- statistics ------------------------------------------------------------------------

TEST(DfuStats, TotalChunksRoundUp) {
    struct Case {
        uint32_t size;
        size_t segment;
        uint32_t chunks;
    };
    // total_chunks is size divided by segment, rounded up: 1000/512 gives 2 and 1025/512 gives 3.
    // The UINT32_MAX cases check that rounding does not wrap; for example, UINT32_MAX/10203 is
    // about 420951.6, which rounds up to 420952.
    for (auto c : {Case{1000, 512, 2}, Case{1024, 512, 2}, Case{1025, 512, 3}, Case{1, 512, 1},
                   Case{UINT32_MAX, 1, UINT32_MAX}, Case{UINT32_MAX, MAX_SEGMENT_SIZE, 420952}}) {
        EXPECT_EQ(DfuStats::create(c.size, "", "", c.segment).total_chunks, c.chunks) << c.size << "/" << c.segment;
    }
}

TEST(DfuStats, DerivedValues) {
    // The arguments are size, MD5, SHA-256 and segment size.
    auto stats = DfuStats::create(1000, "m", "s", 512);
    stats.uploaded_bytes = 512;
    stats.chunks_sent = 1;
    // 512 of 1000 bytes is 51.2 percent.
    EXPECT_DOUBLE_EQ(stats.percentage(), 51.2);

    // Two seconds in: 256 B/s, so the remaining 488 bytes take 1.9 s.
    stats.start_time = DfuStats::Clock::now() - std::chrono::seconds(2);
    EXPECT_NEAR(stats.speed_bps(), 256.0, 1.0);
    EXPECT_NEAR(stats.eta_secs(), 488.0 / 256.0, 0.02);

    // Past the end (the headset may name any offset): nothing remains.
    stats.uploaded_bytes = 1200;
    // percentage is not capped at 100, while eta_secs stops at zero.
    EXPECT_DOUBLE_EQ(stats.percentage(), 120.0);
    EXPECT_EQ(stats.eta_secs(), 0.0);

    // Nothing uploaded yet: no speed, no estimate.
    stats.uploaded_bytes = 0;
    EXPECT_EQ(stats.speed_bps(), 0.0);
    EXPECT_EQ(stats.eta_secs(), 0.0);

    // A clock reading before the start counts as no time at all.
    stats.uploaded_bytes = 10;
    // A start time one hour ahead makes the elapsed time negative, which must read as zero.
    stats.start_time = DfuStats::Clock::now() + std::chrono::hours(1);
    EXPECT_EQ(stats.elapsed_secs(), 0.0);
    EXPECT_EQ(stats.speed_bps(), 0.0);
    EXPECT_EQ(stats.eta_secs(), 0.0);

    const auto empty = DfuStats::empty();
    EXPECT_EQ(empty.percentage(), 0.0);
    EXPECT_EQ(empty.eta_secs(), 0.0);
    EXPECT_TRUE(empty.md5_hash.empty() && empty.sha256_hash.empty() && empty.total_chunks == 0);
}

// These texts reach users and other tests. For example, the manager test expects "Device error:
// Device aborted OTA".
TEST(DfuError, TextForms) {
    EXPECT_EQ(DfuError::file_not_found("a: b").to_string(), "File not found: a: b");
    EXPECT_EQ(DfuError::file_read_failed("x").to_string(), "Failed to read file: x");
    EXPECT_EQ(DfuError::invalid_firmware("File is empty").to_string(), "Invalid firmware: File is empty");
    EXPECT_EQ(DfuError::device_not_connected().to_string(), "Device not connected");
    EXPECT_EQ(DfuError::device_error("Device aborted OTA").to_string(), "Device error: Device aborted OTA");
    EXPECT_EQ(DfuError::timeout().to_string(), "Timeout waiting for device response");
    EXPECT_EQ(DfuError::aborted().to_string(), "DFU aborted by user");
    EXPECT_EQ(DfuError::checksum_mismatch().to_string(), "Checksum mismatch");
    EXPECT_EQ(DfuError::io_error("x").to_string(), "IO error: x");
    EXPECT_EQ(DfuError::other("x").to_string(), "Other error: x");
}

TEST(DfuConfig, SegmentSizeMustFitAFrame) {
    for (size_t ok : {size_t{1}, size_t{512}, MAX_SEGMENT_SIZE})
        EXPECT_FALSE(config_error(DfuConfig{.segment_size = ok})) << ok;
    for (size_t bad : {size_t{0}, MAX_SEGMENT_SIZE + 1}) {
        auto error = config_error(DfuConfig{.segment_size = bad});
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->find("segment_size must be between 1 and"), std::string::npos) << *error;
    }
    // The manager refuses a bad config in its constructor instead of failing during an update.
    EXPECT_THROW(DfuManager("dev", DfuConfig{.segment_size = 0}), std::invalid_argument);
}

// ---- image files -----------------------------------------------------------------------

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name uses the process id and a counter, so successive tests and concurrent
        // runs do not share files.
        dir_ = fs::temp_directory_path() / fmt::format("vorna-dfu-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name, const std::string& content) {
        auto path = dir_ / name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string error_of(const fs::path& path) {
        auto loaded = load_image(path.string());
        // Success maps to "ok" so that every case compares as a string.
        return loaded ? "ok" : loaded.error().to_string();
    }

    fs::path dir_;
    static inline int counter_ = 0;
};

TEST_F(ImageFiles, RefusedWithTheirErrors) {
    const auto missing = dir_ / "missing.bin";
    // A missing file reports its path followed by the system error text.
    EXPECT_EQ(error_of(missing), "File not found: " + missing.string() + ": No such file or directory");
    EXPECT_EQ(error_of(file("empty.bin", "")), "Invalid firmware: File is empty");
    // A directory fails at the read, and its message carries no path.
    EXPECT_EQ(error_of(dir_), "Failed to read file: Is a directory");

    // Sparse: no disk space, and the size is refused before any read.
    const auto huge = file("huge.bin", "");
    // resize_file extends the file without writing data, so it takes no disk space.
    fs::resize_file(huge, MAX_IMAGE_SIZE + 1);
    // The message shows the limit is 4294967295 bytes, the largest uint32 value, so one byte more
    // is refused.
    EXPECT_EQ(error_of(huge), "Invalid firmware: File is too large: 4294967296 bytes, the limit is 4294967295");

    if (::geteuid() != 0) {  // root reads whatever the mode says
        const auto locked = file("locked.bin", "x");
        fs::permissions(locked, fs::perms::none);
        // A permission failure is reported under "File not found", followed by the system's text.
        EXPECT_EQ(error_of(locked), "File not found: " + locked.string() + ": Permission denied");
    }
}

TEST_F(ImageFiles, ReadWholeFromFiles) {
    std::string content(3 * 1024 * 1024 + 17, '\0');  // more than one read
    // The byte values vary by position, so a block that is read twice or out of place changes the
    // content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    auto loaded = load_image(file("image.bin", content).string());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::string(loaded->begin(), loaded->end()), content);
}

// A FIFO without a writer would hold open() forever and /dev/zero never ends:
// both are refused before the first read. The load runs on its own thread so
// that a regression fails here instead of hanging the suite.
TEST_F(ImageFiles, SpecialFilesRefusedAtOnce) {
    const auto fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    for (const auto& c :
         {Case{fifo.string(), "Failed to read file: " + fifo.string() + ": not a regular file (a FIFO)"},
          Case{"/dev/zero", "Failed to read file: /dev/zero: not a regular file (a character device)"},
          Case{"/dev/null", "Failed to read file: /dev/null: not a regular file (a character device)"}}) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto result = done->get_future();
        // The path is copied and the promise is shared into the detached thread, so the thread
        // still owns both if the test moves on while open() hangs.
        std::thread([path = c.path, done] { done->set_value(error_of(path)); }).detach();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path;
        EXPECT_EQ(result.get(), c.error);
    }
}

TEST(DfuDigests, KnownVectors) {
    const std::string abc = "abc";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
    // The known MD5 and SHA-256 digests of "abc".
    EXPECT_EQ(md5_hex(bytes), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256_hex(bytes), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- requests ----------------------------------------------------------------------------

TEST(DfuRequests, Forms) {
    // The start request carries the image size and both digests, and no data.
    auto start = start_request(1000, "m", "s");
    EXPECT_EQ(start.ota_req().cmd(), pv::OtaCmd::OTA_START);
    EXPECT_EQ(start.ota_req().file_size(), 1000u);
    EXPECT_EQ(start.ota_req().file_md5(), "m");
    EXPECT_EQ(start.ota_req().file_sha256(), "s");
    EXPECT_FALSE(start.ota_req().has_ota_data());
    EXPECT_EQ(reboot_request().ota_req().cmd(), pv::OtaCmd::OTA_REBOOT);
    // Each request takes a higher msg_id than the one built before it.
    EXPECT_GT(reboot_request().msg_id(), start.msg_id());

    struct Case {
        size_t size;
        uint32_t offset;
        size_t length;
        bool finished;
    };
    // finished is true when offset plus length reaches the image size. So 1000 at 512 sends 488
    // bytes and finishes, while 1025 at 512 sends 512 bytes, ends at 1024 and does not.
    for (auto c : {Case{1000, 0, 512, false}, Case{1000, 512, 488, true}, Case{1024, 512, 512, true},
                   Case{1025, 512, 512, false}, Case{1025, 1024, 1, true}}) {
        std::vector<uint8_t> image(c.size);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
        auto req = segment_request(image, c.offset, 512);
        const auto& ota = req.ota_req();
        // Segment requests carry only ota_data, with cmd NONE and no file size or digests.
        EXPECT_EQ(ota.cmd(), pv::OtaCmd::NONE);
        EXPECT_EQ(ota.file_size(), 0u);
        EXPECT_TRUE(ota.file_md5().empty() && ota.file_sha256().empty());
        EXPECT_EQ(ota.ota_data().offset(), c.offset);
        EXPECT_EQ(ota.ota_data().data(), std::string(image.begin() + c.offset, image.begin() + c.offset + c.length));
        EXPECT_EQ(ota.ota_data().finished(), c.finished) << c.size << "@" << c.offset;
    }
}

// The limit is tight: the widest request around MAX_SEGMENT_SIZE bytes fills
// the receive buffer at most, one more byte overflows it.
TEST(DfuRequests, LargestSegmentFillsTheReceiveBuffer) {
    EXPECT_EQ(MAX_SEGMENT_SIZE, 10203u);
    auto frame_length = [](size_t data_size) {
        vp::VornaReq req;
        // msg_id and offset are set to UINT32_MAX, and finished is set to true, so every field
        // takes its largest encoding and the frame is the widest possible.
        req.set_msg_id(UINT32_MAX);
        auto* data = req.mutable_ota_req()->mutable_ota_data();
        data->set_offset(UINT32_MAX);
        data->set_data(std::string(data_size, 'x'));
        data->set_finished(true);
        return vp::frame_request(req).size();
    };
    EXPECT_LE(frame_length(MAX_SEGMENT_SIZE), vp::MsgParser::BUFFER_MAX_SIZE);
    EXPECT_GT(frame_length(MAX_SEGMENT_SIZE + 1), vp::MsgParser::BUFFER_MAX_SIZE);
}

// ---- the manager against the mock firmware-update handler -----------------------------------

using Outcome = Result<Unit, DfuError>;

// Runs an update on the runtime and waits for its outcome.
Outcome finish(asio::awaitable<Outcome> update) {
    // Wrapping the Outcome in optional gives run a default-constructible value type, which
    // co_spawn's (exception_ptr, T) completion needs.
    auto wrapped = [](asio::awaitable<Outcome> op) -> asio::awaitable<std::optional<Outcome>> {
        co_return co_await std::move(op);
    };
    // An upload with segment delays gets a longer limit than run's default.
    return *run(wrapped(std::move(update)), std::chrono::seconds(20));
}

class DfuManagerTest : public DeviceTest {
protected:
    void TearDown() override {
        DeviceTest::TearDown();
        fs::remove(image_path_);
    }
    std::string image(size_t size) {
        // One image path per process, removed in TearDown.
        image_path_ = fs::temp_directory_path() / fmt::format("vorna-dfu-image-{}.bin", ::getpid());
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
        std::ofstream(image_path_, std::ios::binary) << content;
        return image_path_.string();
    }

    fs::path image_path_;
};

// The handler compares digests byte for byte: an MD5 sent in upper case ends
// the upload with the headset's Abort, and the update stops there.
TEST_F(DfuManagerTest, DigestMismatchEndsWithTheHeadsetsAbort) {
    auto handler = std::make_shared<vorna::testing::MockDfuHandler>();
    callbacks::write().set([handler](const std::string& id, const std::vector<uint8_t>& frame) {
        auto message = vp::decode_payload(frame[vp::SOURCE_OFFSET], frame[vp::DESTINATION_OFFSET],
                                          std::span(frame).subspan(vp::HEADER_LENGTH, frame.size() - 14));
        auto req = message.value().req();
        // Only the MD5 in OTA_START is upper-cased and the frame rebuilt. Every other request
        // reaches the mock unchanged.
        if (req.ota_req().cmd() == pv::OtaCmd::OTA_START) {
            auto md5 = req.ota_req().file_md5();
            for (auto& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            req.mutable_ota_req()->set_file_md5(md5);
        }
        handler->on_write(id, vp::frame_request(req));
    });

    // Progress callbacks run on the runtime, so the reports are shared by pointer and guarded by a
    // mutex.
    auto reports = std::make_shared<std::vector<DfuProgress>>();
    auto mutex = std::make_shared<std::mutex>();
    // A 1000-byte image in 512-byte segments is uploaded in 2 segments, 1 ms apart.
    DfuManager manager(fresh_id("dfu-md5"), DfuConfig{.segment_size = 512, .segment_delay_ms = 1});
    auto outcome = finish(manager.start_dfu(image(1000), [reports, mutex](const DfuProgress& p) {
        std::lock_guard lock(*mutex);
        reports->push_back(p);
    }));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "Device error: Device aborted OTA");
    EXPECT_EQ(handler->state(), pv::OtaState::Abort);
    // The mock received all 1000 bytes, so the mismatch is found only after the upload.
    EXPECT_EQ(handler->received_size(), 1000u);
    EXPECT_TRUE(has_line_starting(log::Level::Error, "Mock OTA: MD5 mismatch (expected="));

    std::lock_guard lock(*mutex);
    ASSERT_FALSE(reports->empty());
    EXPECT_EQ(reports->back().state, DfuState::Uploading);  // no Verifying after a failure
    // "2/2 segments" comes from 1000/512 rounded up to 2.
    EXPECT_EQ(reports->back().message.rfind("Uploading: 100.0% (2/2 segments", 0), 0u) << reports->back().message;
}

}  // namespace
