// An independent reader of the frame format, for checking the stream parser
// against it: it shares none of the parser's code (its CRC is computed bit by
// bit) and reads a whole stream at once, with no buffer and no chunks.
//
// At each offset, a frame is: the 7-byte header prefix, a payload length whose
// frame fits the receive buffer, all of the frame's bytes, a matching CRC-16
// (MODBUS, low byte first) and a payload that decodes. After a frame, reading
// goes on behind it; anywhere else, at the next byte.
#pragma once

#include "proto/payload.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorna::test {

inline uint16_t crc16_bitwise(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

struct ReadFrame {
    std::size_t offset;
    std::size_t length;
    proto::ProtoMessage message;
};

inline std::vector<ReadFrame> read_frames(std::span<const uint8_t> stream, std::size_t max_frame_length) {
    static constexpr std::array<uint8_t, 7> prefix = {'Z', 'V', 'K', 'Q', 2, 0x20, 1};
    std::vector<ReadFrame> frames;
    std::size_t at = 0;
    while (at + 14 <= stream.size()) {
        const auto rest = stream.subspan(at);
        if (std::equal(prefix.begin(), prefix.end(), rest.begin())) {
            const std::size_t length = 14 + (rest[7] | rest[8] << 8);
            if (length <= max_frame_length && length <= rest.size()) {
                const auto frame = rest.first(length);
                const uint16_t stored = frame[length - 2] | frame[length - 1] << 8;
                if (stored == crc16_bitwise(frame.first(length - 2))) {
                    auto message = proto::decode_payload(frame[9], frame[10], frame.subspan(12, length - 14));
                    if (message) {
                        frames.push_back({at, length, message.value()});
                        at += length;
                        continue;
                    }
                }
            }
        }
        ++at;
    }
    return frames;
}

}  // namespace vorna::test
