// Frames, CRC and payload decoding.
#include "hex.hpp"
#include "log_capture.hpp"
#include "proto/crc16.hpp"
#include "proto/payload.hpp"
#include "proto/frame_builder.hpp"

#include <gtest/gtest.h>

#include <string_view>

using namespace vorna;
using namespace vorna::proto;
using test::from_hex;
using test::to_hex;

namespace {

// Views the characters of s as bytes without copying or adding a terminator, so "123456789" gives
// exactly nine bytes; the view is valid only while s is.
std::span<const uint8_t> ascii(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// 0x4B37 is the published CRC-16/MODBUS check value for "123456789"; the empty input shows the
// register starts at 0xFFFF and comes back unchanged when no byte is fed.
TEST(Crc16, ModbusCheckValues) {
    EXPECT_EQ(crc16(ascii("123456789")), 0x4B37);
    EXPECT_EQ(crc16({}), 0xFFFF);
}

TEST(BuildFrame, ByteExamples) {
    // A frame is 12 header bytes, then the payload, then two CRC bytes: the empty payload gives 14
    // bytes, and "08 01" (msg_id 1) gives 16, with the byte at index 7 going from 00 to 02.
    EXPECT_EQ(to_hex(build_frame({}, 0, 1)), "5a 56 4b 51 02 20 01 00 00 00 01 00 81 ab");
    EXPECT_EQ(to_hex(build_frame(from_hex("08 01"), 0, 1)), "5a 56 4b 51 02 20 01 02 00 00 01 00 08 01 c4 2f");
}

TEST(BuildFrame, LengthFieldCountsPayloadOnly) {
    std::vector<uint8_t> payload(300, 0xAB);
    auto frame = build_frame(payload, 0, 1);
    // 300 payload bytes plus the 12-byte header plus the 2-byte CRC.
    ASSERT_EQ(frame.size(), 314u);
    // The length is little-endian in bytes 7 and 8 and excludes header and CRC: 300 = 0x012C gives
    // 0x2C, then 0x01.
    EXPECT_EQ(frame[7], 0x2c);
    EXPECT_EQ(frame[8], 0x01);
    // The CRC covers every byte before it (312 here) and is stored low byte first.
    uint16_t crc = crc16(std::span(frame).first(312));
    EXPECT_EQ(frame[312], crc & 0xFF);
    EXPECT_EQ(frame[313], crc >> 8);
}

TEST(BuildFrame, WrappersSetDirectionAndPayload) {
    VornaReq req;
    req.set_msg_id(1);
    // A request with msg_id 1 yields exactly the hand-built frame, so frame_request writes source
    // 0 and destination 1 at indexes 9 and 10.
    EXPECT_EQ(to_hex(frame_request(req)), "5a 56 4b 51 02 20 01 02 00 00 01 00 08 01 c4 2f");

    VornaResp resp;
    resp.set_msg_id(1);
    auto frame = frame_response(resp);
    // A response swaps the module bytes: source 1 at index 9, destination 0 at index 10, with the
    // payload still starting at index 12.
    EXPECT_EQ(frame[9], 1);
    EXPECT_EQ(frame[10], 0);
    EXPECT_EQ(to_hex(std::span(frame).subspan(12, 2)), "08 01");
}

TEST(MsgBuilder, LogsItsSettingsAtCreation) {
    test::LogCapture capture;
    MsgBuilder builder;
    // Only the constructor's line may appear, so creating a MsgBuilder logs exactly once, at debug
    // level.
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "vorna_sdk::proto::msg_builder");
    EXPECT_EQ(lines[0].message,
              "BuilderType: Vorna, Project ID: 0x20, Header version: 2, header_prefix: [5a, 56, 4b, 51, 2, 20, 1]");
    // instance() hands out one shared object: two calls give the same address.
    EXPECT_EQ(&MsgBuilder::instance(), &MsgBuilder::instance());
}

TEST(MsgType, NamesAndValues) {
    EXPECT_EQ(to_string(MsgType::Vorna), "Vorna");
    EXPECT_EQ(to_string(MsgType::Quorel), "Quorel");
    EXPECT_EQ(static_cast<int>(MsgType::Vorna), 2);
    EXPECT_EQ(static_cast<int>(MsgType::Quorel), 15);
}

TEST(ProtoError, TextForms) {
    struct Case {
        ProtoError error;
        const char* text;
    } cases[] = {
        {ProtoError::unknown_proto_type(MsgType::Quorel), "UnknownProtoType(Quorel)"},
        {ProtoError::unsupported_header_version(MsgType::Vorna, 3), "UnsupportedHeaderVersion(Vorna, 3)"},
        {ProtoError::unsupported_payload_version(MsgType::Vorna, 9), "UnsupportedPayloadVersion(Vorna, 9)"},
        {ProtoError::invalid_source_module(MsgType::Vorna, 5), "InvalidSourceModule(Vorna, 5)"},
        {ProtoError::invalid_destination_module(MsgType::Vorna, 3), "InvalidDestinationModule(Vorna, 3)"},
        {ProtoError::invalid_module(MsgType::Vorna, 1, 1), "InvalidModule(Vorna, 1, 1)"},
        {ProtoError::decoding_error({"VornaReq.msg_id", "truncated varint"}),
         "DecodingError(VornaReq.msg_id: truncated varint)"},
        {ProtoError::json_error("bad"), "JsonError(bad)"},
    };
    // Each factory's result renders as its kind name with its arguments in brackets; a decoding
    // error joins its field path and reason with a colon.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter must produce the same text as to_string.
    EXPECT_EQ(fmt::format("{}", ProtoError::invalid_module(MsgType::Vorna, 1, 1)), "InvalidModule(Vorna, 1, 1)");
}

// The module bytes choose the type: source 1 means a response and destination 1 a request; 1 to 1
// is InvalidModule, and any other pair reports its destination as invalid. "08 05" is msg_id 5.
TEST(DecodePayload, ModuleBytesPickTheMessageType) {
    const auto payload = from_hex("08 05");
    struct Case {
        uint8_t source, destination;
        const char* outcome;  // "req", "resp" or the error's text form
    } cases[] = {
        {1, 0, "resp"},
        {1, 7, "resp"},
        {0, 1, "req"},
        {9, 1, "req"},
        {1, 1, "InvalidModule(Vorna, 1, 1)"},
        {0, 0, "InvalidDestinationModule(Vorna, 0)"},
        {2, 5, "InvalidDestinationModule(Vorna, 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.source) << "->" << int(c.destination));
        auto decoded = decode_payload(c.source, c.destination, payload);
        // An error is turned into its text, so one string comparison covers both success and
        // failure.
        std::string outcome = !decoded ? decoded.error().to_string() : decoded->is_request() ? "req" : "resp";
        EXPECT_EQ(outcome, c.outcome);
        if (decoded) {
            // msg_id 5 must survive whichever message type was chosen.
            EXPECT_EQ(decoded->msg_id(), 5u);
        }
    }
}

TEST(DecodePayload, ModuleErrorsComeBeforeThePayload) {
    test::LogCapture capture;
    // 0xff would fail to parse, but the module pair 1,1 is rejected first, so nothing is decoded
    // and nothing is logged.
    auto decoded = decode_payload(1, 1, from_hex("ff"));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ProtoError::Kind::InvalidModule);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DecodePayload, BadPayloadIsADecodingErrorWithOneLogLine) {
    struct Case {
        uint8_t source, destination;
        const char* type;
    } cases[] = {{0, 1, "proto::vorna::VornaReq"}, {1, 0, "proto::vorna::VornaResp"}};
    for (const auto& c : cases) {
        test::LogCapture capture;
        // A lone 0xff byte is an unfinished varint tag, so parsing fails with "truncated tag".
        auto decoded = decode_payload(c.source, c.destination, from_hex("ff"));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), ProtoError::Kind::DecodingError);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].target, "vorna_sdk::proto::enums");
        // The error path starts with the short name: "proto::vorna::VornaReq" becomes "VornaReq",
        // while the log line carries the full name.
        std::string root = std::string(c.type).substr(std::string("proto::vorna::").size());
        EXPECT_EQ(lines[0].message, fmt::format("Decoding error for type {}: {}: truncated tag", c.type, root));
        EXPECT_EQ(decoded.error().to_string(), fmt::format("DecodingError({}: truncated tag)", root));
    }
}

TEST(DecodePayload, EmptyPayloadIsADefaultMessage) {
    // An empty payload parses as a message with every field unset, so it serializes to zero bytes
    // in both directions.
    auto req = decode_payload(0, 1, {});
    ASSERT_TRUE(req);
    EXPECT_EQ(req->req().ByteSizeLong(), 0u);
    auto resp = decode_payload(1, 0, {});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->resp().ByteSizeLong(), 0u);
}

TEST(ProtoMessage, CopiesShareOneImmutableMessage) {
    VornaResp resp;
    resp.set_msg_id(7);
    ProtoMessage a(resp);
    ProtoMessage b = a;
    EXPECT_TRUE(b.is_response());
    EXPECT_FALSE(b.is_request());
    // Copying shares the held message, so both copies return the same address.
    EXPECT_EQ(&a.resp(), &b.resp());
    EXPECT_EQ(b.msg_id(), 7u);
    // The message sits in a variant, so asking a response for its request throws.
    EXPECT_THROW((void)b.req(), std::bad_variant_access);

    // Equality compares the kind and the message contents, not addresses.
    EXPECT_EQ(a, ProtoMessage(resp));
    VornaReq req;
    req.set_msg_id(7);
    EXPECT_FALSE(a == ProtoMessage(req));  // same fields, other kind
    // Changing resp after construction does not reach a, so the ProtoMessage holds its own message
    // rather than a reference to the argument.
    resp.set_msg_id(8);
    EXPECT_FALSE(a == ProtoMessage(resp));
}
