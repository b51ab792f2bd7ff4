// The stream parser: reassembly, resynchronisation and its log lines.
#include "hex.hpp"
#include "log_capture.hpp"
#include "utils/byte_list.hpp"
#include "proto/crc16.hpp"
#include "proto/frame_builder.hpp"
#include "proto/msg_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vorna;
using namespace vorna::proto;
using test::from_hex;
using Bytes = std::vector<uint8_t>;
using log::Level;

namespace {

// Records each dispatched message with the device id it came with; handle returns `stop`, so a
// false value lets the chain go on to the next handler and true ends dispatch there.
struct Recorder : MessageHandler {
    std::vector<std::pair<std::string, ProtoMessage>> seen;
    bool stop = false;
    bool handle(const std::string& device_id, const ProtoMessage& msg) override {
        seen.emplace_back(device_id, msg);
        return stop;
    }
    // Message ids in dispatch order, the form most tests compare against.
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (auto& [_, m] : seen) out.push_back(m.msg_id());
        return out;
    }
};

// A response frame; `padding` bytes of serial number make it longer.
Bytes frame(uint32_t msg_id, std::size_t padding = 0) {
    // The tests rely on the sizes this produces: frame(1, 40) is 60 bytes, and frame(5,
    // BUFFER_MAX_SIZE - 22) fills the buffer exactly; both are asserted before the stream cases
    // run.
    VornaResp resp;
    resp.set_msg_id(msg_id);
    if (padding) resp.mutable_device_info()->set_serial_number(std::string(padding, 'x'));
    return frame_response(resp);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    // Parts are joined in the order given, so a case reads left to right as the stream arrives.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to = SIZE_MAX) {
    // Half-open range [from, to), with `to` clamped to the size so the default takes the rest;
    // `from` must not pass the end.
    return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

// A header announcing `payload_length` bytes, without payload or CRC.
Bytes header(uint16_t payload_length) {
    // The first seven bytes are the prefix the parser logs at creation; bytes 7 and 8 carry the
    // payload length low byte first, so header(16) sets them to 0x10, 0x00 and announces a 30-byte
    // frame once the two CRC bytes are counted.
    Bytes h = {0x5a, 0x56, 0x4b, 0x51, 0x02, 0x20, 0x01, 0, 0, 1, 0, 0};
    h[7] = payload_length & 0xFF;
    h[8] = payload_length >> 8;
    return h;
}

// Members start in declaration order, so the capture exists before the parser and catches the line
// it logs at creation; the parser dispatches into the same recorder the tests read.
class ParserTest : public testing::Test {
protected:
    test::LogCapture capture;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    MsgParser parser{"dev_1", make_handler_chain({recorder})};

    void feed(const Bytes& chunk) { parser.feed(chunk); }
    bool logged(Level level, const std::string& text) { return capture.contains(level, text); }
};

}  // namespace

TEST_F(ParserTest, LogsItsSettingsAtCreation) {
    // Header version and project id appear in decimal and hex, while the prefix is dumped in hex.
    EXPECT_TRUE(
        logged(Level::Debug,
               "ParserType: Vorna, Project ID: 0x20, Header version: 2, header_prefix: [5a, 56, 4b, 51, 2, 20, 1]"));
}

TEST_F(ParserTest, DispatchesToTheChainWithTheDeviceId) {
    // frame(4) carries only the id, so its payload is the two bytes [8, 4] in the trace line
    // below.
    feed(frame(4));
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].first, "dev_1");
    EXPECT_TRUE(recorder->seen[0].second.is_response());
    EXPECT_EQ(parser.buffered(), 0u);
    EXPECT_TRUE(logged(Level::Trace, "parse_message_for_header_v2 for device: dev_1, src: 1, dst: 0"));
    EXPECT_TRUE(logged(Level::Trace, "Source module: 1, Destination module: 0, payload: [8, 4]"));
}

TEST_F(ParserTest, EmptyFrameSplitThirteenPlusOne) {
    // An empty payload gives the smallest frame, 14 bytes; the capture is cleared after building
    // so only the parser's own lines are counted.
    Bytes empty = build_frame({}, 1, 0);
    capture.clear();
    // Thirteen bytes are enough for the parser to read the length and record 14 as what it waits
    // for.
    feed(slice(empty, 0, 13));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Trace);
    EXPECT_EQ(lines[0].message, "Expected length: 14, buffer length: 13");
    EXPECT_EQ(parser.expected_length(), 14u);

    feed(slice(empty, 13));
    EXPECT_TRUE(logged(Level::Debug, "recv chunk: +1B, buffer: 14/14 (expected: 14)"));
    EXPECT_EQ(recorder->ids(), std::vector<uint32_t>{0});
    // Once the frame is complete and dispatched, the expected length goes back to 0 for the next
    // header.
    EXPECT_EQ(parser.expected_length(), 0u);
}

TEST_F(ParserTest, ShortChunkOnlyWaits) {
    const Bytes f1 = frame(1);
    capture.clear();
    // With exactly 12 bytes the parser only notes the buffer length and sets no expected length,
    // unlike the 13-byte case above.
    feed(slice(f1, 0, 12));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Buffer length: 12");
    EXPECT_EQ(parser.buffered(), 12u);
    EXPECT_EQ(parser.expected_length(), 0u);
}

// Streams whose outcome is a list of dispatched ids, some log lines and what
// stays buffered.
TEST(Parser, Streams) {
    const Bytes f1 = frame(1), f2 = frame(2), f3 = frame(3);
    const Bytes long_frame = frame(1, 40);  // 60 bytes
    Bytes corrupted = f1;
    // Byte 13 lies in the payload, so the header still reads as valid and the frame fails only on
    // its CRC.
    corrupted[13] ^= 0x40;
    const Bytes garbage5 = {1, 2, 3, 4, 5};
    const Bytes garbage20(20, 0xee);
    // Source 1 and destination 1 make the module pair the parser refuses, even though the CRC is
    // correct.
    const Bytes invalid_module = build_frame(from_hex("08 01"), 1, 1);
    const Bytes undecodable = build_frame(from_hex("ff"), 1, 0);
    const Bytes largest = frame(5, MsgParser::BUFFER_MAX_SIZE - 22);  // exactly 10240 bytes
    // Rebuilds the parser's CRC error line: the stored value is read low byte first from the last
    // two bytes, and the computed one covers everything before them.
    auto crc_text = [](const Bytes& f) {
        uint16_t stored = f[f.size() - 2] | f[f.size() - 1] << 8;
        uint16_t computed = crc16(std::span(f).first(f.size() - 2));
        return fmt::format(
            "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}", stored,
            computed, f.size(), hex_list(f));
    };
    auto chunked = [](const Bytes& b, std::size_t size) {
        std::vector<Bytes> out;
        // Fixed-size pieces, with the last one shorter when the size does not divide the frame.
        for (std::size_t i = 0; i < b.size(); i += size) out.push_back(slice(b, i, i + size));
        return out;
    };

    // Log lines only have to be present, not the only ones. In the oversized cases, header(10227)
    // announces 10227 + 14 = 10241 bytes, one over the limit, and header(0xFFFF) announces 65549.
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<uint32_t> ids;
        std::vector<std::pair<Level, std::string>> lines;
        std::size_t buffered = 0;
    } cases[] = {
        {"two frames in one chunk", {cat({f1, f2})}, {1, 2}, {{Level::Trace, "parsing next message"}}},
        {"frame over three chunks",
         {slice(long_frame, 0, 20), slice(long_frame, 20, 30), slice(long_frame, 30)},
         {1},
         {{Level::Debug, "recv chunk: +10B, buffer: 30/60 (expected: 60)"},
          {Level::Debug, "recv chunk: +30B, buffer: 60/60 (expected: 60)"}}},
        {"garbage before a frame",
         {cat({garbage5, f1})},
         {1},
         {{Level::Warn, "Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"}}},
        {"garbage then a short header waits for the rest",
         {cat({garbage20, slice(f1, 0, 8)}), slice(f1, 8)},
         {1},
         {{Level::Warn,
           "Found header at index: 20, unexpected_data: [238, 238, 238, 238, 238, 238, 238, 238, 238, 238, "
           "238, 238, 238, 238, 238, 238, 238, 238, 238, 238]"}}},
        {"no prefix in 13 bytes keeps a partial prefix at the end",
         {cat({Bytes(10, 0), slice(f1, 0, 3)})},
         {},
         {{Level::Warn, "Proto header is mismatch, drop the message, buffer: [00, 00, 00, 00, 00, 00, 00, 00, 00, 00]"},
          {Level::Warn, "header_prefix: [90, 86, 75, 81, 2, 32, 1]"}},
         3},
        {"a partial prefix kept from junk completes", {cat({Bytes(10, 0), slice(f1, 0, 6)}), slice(f1, 6)}, {1}, {}},
        {"trailing bytes stay", {cat({f1, garbage5})}, {1}, {}, 5},
        {"trailing bytes dropped by the next chunk without prefix",
         {cat({f1, garbage5}), Bytes(10, 7)},
         {1},
         {{Level::Warn, "header_prefix: [90, 86, 75, 81, 2, 32, 1]"}}},
        {"trailing bytes skipped before the next frame",
         {cat({f1, garbage5}), f2},
         {1, 2},
         {{Level::Warn, "Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"}}},
        {"corrupted frame then a good one",
         {cat({corrupted, f2})},
         {2},
         {{Level::Error, crc_text(corrupted)}, {Level::Error, "CRC verification failed"}}},
        {"source and destination both MCU",
         {cat({invalid_module, f2})},
         {2},
         {{Level::Error, "Failed to parse message, error: InvalidModule(Vorna, 1, 1)"}}},
        {"undecodable payload",
         {cat({undecodable, f2})},
         {2},
         {{Level::Error, "Decoding error for type proto::vorna::VornaResp: VornaResp: truncated tag"},
          {Level::Error, "Failed to parse message, error: DecodingError(VornaResp: truncated tag)"}}},
        {"a frame inside a rejected frame is still found",
         {cat({header(16), f2, f3})},  // the bogus header's 30 bytes end inside f3
         {2, 3},
         {{Level::Error, "CRC verification failed"}}},
        {"oversized length is dropped at once",
         {cat({header(10227), f1})},
         {1},
         {{Level::Error, "Frame length 10241 exceeds the buffer limit (10240), dropping header"}}},
        {"oversized header alone, good frame later",
         {cat({header(0xFFFF), garbage5}), f1},
         {1},
         {{Level::Error, "Frame length 65549 exceeds the buffer limit (10240), dropping header"}}},
        {"largest frame fits the buffer", chunked(largest, 244), {5}, {}},
        {"empty chunk keeps a pending frame",
         {slice(f1, 0, 13), {}, slice(f1, 13)},
         {1},
         {{Level::Error, "Data should not be empty"}}},
    };
    ASSERT_EQ(long_frame.size(), 60u);
    ASSERT_EQ(largest.size(), MsgParser::BUFFER_MAX_SIZE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture, recorder and parser for each case keep one case's logs and counts out
        // of the next.
        test::LogCapture capture;
        auto recorder = std::make_shared<Recorder>();
        MsgParser parser("dev", make_handler_chain({recorder}));
        for (const auto& chunk : c.chunks) parser.feed(chunk);
        EXPECT_EQ(recorder->ids(), c.ids);
        for (const auto& [level, text] : c.lines) EXPECT_TRUE(capture.contains(level, text)) << text;
        EXPECT_EQ(parser.buffered(), c.buffered);
    }
}

// A chunk larger than the free space goes through the buffer in pieces.
TEST_F(ParserTest, ChunkBeyondTheBufferIsParsedInPieces) {
    // A 10222-byte frame, of which 10100 bytes go in first, leaving 140 bytes free for a second
    // call of more than 1300 bytes.
    const Bytes big = frame(9, 10200);
    feed(slice(big, 0, 10100));
    EXPECT_EQ(parser.buffered(), 10100u);
    Bytes rest = slice(big, 10100);
    for (uint32_t id = 1; id <= 20; ++id) rest = cat({rest, frame(id, 40)});
    feed(rest);
    EXPECT_TRUE(
        logged(Level::Debug, fmt::format("Buffer is out of space. (BUFFER_MAX_SIZE = 10240), buffer length: 10100, "
                                         "data len: {}",
                                         rest.size())));
    std::vector<uint32_t> ids = {9};
    for (uint32_t id = 1; id <= 20; ++id) ids.push_back(id);
    EXPECT_EQ(recorder->ids(), ids);
    EXPECT_EQ(parser.buffered(), 0u);
    // Splitting the oversized call must not cost any bytes.
    EXPECT_EQ(parser.stats().dropped_bytes, 0u);

    // Twenty frames in one call, more than twice what the buffer holds.
    recorder->seen.clear();
    Bytes twenty;
    // The same parser goes on; ids restart at 1, so the expected list is the earlier one without
    // its leading 9.
    for (uint32_t id = 1; id <= 20; ++id) twenty = cat({twenty, frame(id, 1100)});
    ASSERT_GT(twenty.size(), 2 * MsgParser::BUFFER_MAX_SIZE);
    feed(twenty);
    EXPECT_EQ(recorder->ids(), std::vector<uint32_t>(ids.begin() + 1, ids.end()));
}

// One flipped bit turns a length of 1284 into 9476: the frames inside the
// announced length are found once it proves false.
TEST_F(ParserTest, FalseLengthCostsOnlyItsOwnFrame) {
    Bytes stream;
    // Each frame announces 1284 bytes (0x0504); flipping bit 5 of the high byte makes it 0x2504,
    // which is 9476.
    for (uint32_t id = 1; id <= 8; ++id) stream = cat({stream, frame(id, 1276)});
    ASSERT_EQ(stream[7] | stream[8] << 8, 1284);
    stream[8] ^= 0x20;
    feed(stream);
    EXPECT_EQ(recorder->ids(), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(logged(Level::Error, "CRC verification failed"));
    auto stats = parser.stats();
    EXPECT_EQ(stats.frames, 7u);
    // Only the first frame's 1298 bytes are dropped, through a single resync, and the seven frames
    // after it are dispatched.
    EXPECT_EQ(stats.dropped_bytes, 1298u);
    EXPECT_EQ(stats.resyncs, 1u);
}

// A start marker cut right after junk or after a damaged frame: the part
// already received is kept until the rest arrives.
TEST(Parser, MarkerSplitAcrossChunksIsKept) {
    const Bytes good = frame(7);
    Bytes damaged = frame(1);
    damaged[13] ^= 0x01;
    // Junk holding fragments of the prefix (5a 56 4b, then a lone 5a) that must not be taken for
    // the start of the real marker.
    const Bytes junk = {0x01, 0x5a, 0x56, 0x4b, 0x00, 0x5a, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    for (const Bytes& before : {junk, damaged, Bytes{0x5a, 0x56}}) {
        // Every cut from 1 to HEADER_LENGTH - 1 splits the header, and with it, for the early
        // cuts, the prefix itself.
        for (std::size_t cut = 1; cut < HEADER_LENGTH; ++cut) {
            SCOPED_TRACE(fmt::format("{} bytes before, cut at {}", before.size(), cut));
            auto recorder = std::make_shared<Recorder>();
            MsgParser parser("dev", make_handler_chain({recorder}));
            parser.feed(cat({before, slice(good, 0, cut)}));
            parser.feed(slice(good, cut));
            EXPECT_EQ(recorder->ids(), std::vector<uint32_t>{7});
            EXPECT_EQ(parser.buffered(), 0u);
            // Every byte before the good frame, a damaged frame included, counts as dropped.
            EXPECT_EQ(parser.stats().dropped_bytes, before.size());
        }
    }
}

// Junk lines: dumps are capped, and a run of them is thinned to one a second
// per parser, the next one saying how many were held back.
TEST(Parser, JunkLinesAreCappedAndThinned) {
    test::LogCapture capture;
    auto now = std::chrono::steady_clock::time_point{};
    // The injected clock returns `now`, so the test moves time by hand; with an empty chain,
    // frames are parsed but go nowhere.
    MsgParser parser("dev", make_handler_chain({}), [&] { return now; });
    Bytes junk(100, 0xee);
    parser.feed(junk);
    // The dump stops at 64 bytes and gives the count of the rest: 100 - 64 = 36.
    std::string dump = hex_list(Bytes(64, 0xee)) + " ... (+36 bytes)";
    EXPECT_EQ(capture.at(Level::Warn),
              (std::vector<std::string>{"Proto header is mismatch, drop the message, buffer: " + dump,
                                        "header_prefix: [90, 86, 75, 81, 2, 32, 1]"}));
    // Each 300 ms round makes two junk events, the 100-byte chunk and the two bytes before the
    // frame; at 900 ms all six have been held back.
    for (int i = 0; i < 3; ++i) {
        now += std::chrono::milliseconds(300);
        parser.feed(junk);
        parser.feed(cat({Bytes{1, 2}, frame(1)}));
    }
    EXPECT_EQ(capture.at(Level::Warn).size(), 2u);
    now += std::chrono::milliseconds(100);
    // At 1000 ms a second has passed since the first line, so this one is logged and reports the
    // six held back.
    parser.feed(cat({Bytes{1, 2}, frame(1)}));
    auto warnings = capture.at(Level::Warn);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[2], "Found header at index: 2, unexpected_data: [1, 2] (6 more since last logged)");
    EXPECT_TRUE(capture.at(Level::Error).empty());
    // One resync for the first chunk, two in each of the three rounds and one in the last call: 1
    // + 6 + 1 = 8.
    EXPECT_EQ(parser.stats().resyncs, 8u);
    EXPECT_EQ(parser.stats().dropped_bytes, 4 * 100u + 4 * 2u);
}

// A link lost in the middle of a frame: after a reset the next link's first
// frame is read whole and quietly; unreset, its bytes first complete the cut
// frame, which fails its check.
TEST_F(ParserTest, ResetDropsTheCutFrame) {
    // frame(1, 300) is far longer than the 150 bytes sent, so without a reset the parser takes its
    // missing bytes from the start of `next`.
    const Bytes cut = frame(1, 300), next = frame(2, 300);
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        MsgParser fresh{"dev_1", make_handler_chain({recorder})};
        recorder->seen.clear();
        capture.clear();
        fresh.feed(slice(cut, 0, 150));
        if (reset) fresh.reset();
        fresh.feed(next);
        const auto lines = capture.lines();
        // Counts warning and error lines, given the level order this check relies on; Off is left
        // out explicitly.
        const bool complained = std::any_of(
            lines.begin(), lines.end(), [](const auto& l) { return l.level <= Level::Warn && l.level != Level::Off; });
        EXPECT_EQ(complained, !reset);
        // Without a reset, which ids reach the recorder is not checked; only the complaint and the
        // empty buffer are.
        if (reset) {
            EXPECT_EQ(recorder->ids(), std::vector<uint32_t>{2});
        }
        EXPECT_EQ(fresh.buffered(), 0u);
    }
}

TEST_F(ParserTest, AnyChunkingYieldsEveryFrameInOrder) {
    Bytes stream;
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= 40; ++id) {
        // Paddings of id * 7 % 300 range from 7 to 280 bytes, so frame sizes vary and every chunk
        // size cuts them at many places.
        auto f = frame(id, id * 7 % 300);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back(id);
    }
    // The sizes cover bytes at a time, the 12-, 13- and 14-byte header boundaries, and chunks
    // spanning many frames. The fixture's parser carries over between sizes, so each pass must
    // leave nothing buffered.
    for (std::size_t size : {1u, 2u, 7u, 12u, 13u, 14u, 100u, 244u, 514u, 4000u}) {
        SCOPED_TRACE(size);
        recorder->seen.clear();
        for (std::size_t i = 0; i < stream.size(); i += size) feed(slice(stream, i, i + size));
        EXPECT_EQ(recorder->ids(), expected);
        EXPECT_EQ(parser.buffered(), 0u);
    }
}

TEST(Dispatch, StopsAtTheFirstHandlerReturningTrue) {
    auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>(),
         third = std::make_shared<Recorder>();
    // Only the second handler ends dispatch, so the third must never see the message.
    second->stop = true;
    ProtoMessage msg{VornaReq()};
    dispatch(make_handler_chain({first, second, third}), "d", msg);
    EXPECT_EQ(first->seen.size(), 1u);
    EXPECT_EQ(second->seen.size(), 1u);
    EXPECT_EQ(third->seen.size(), 0u);
    dispatch(nullptr, "d", msg);  // no chain: nothing to do
}
