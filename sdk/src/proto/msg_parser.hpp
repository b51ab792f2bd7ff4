// Reassembles frames from a device's notification chunks: a bounded buffer,
// frame starts found by the header prefix, CRC check, payload decoding and
// dispatch to the device's handler chain. Bad bytes are logged and skipped;
// the parser resynchronises on the next prefix.
#pragma once

#include "proto/frame.hpp"
#include "proto/handler_chain.hpp"
#include "proto/payload.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vorna::proto {

class MsgParser {
public:
    // The buffer never holds more; it is reserved once and never reallocated.
    static constexpr std::size_t BUFFER_MAX_SIZE = 10240;

    MsgParser(std::string device_id, HandlerChain handlers);

    // Appends a chunk and parses every complete frame, dispatching each
    // message before returning. Holds the parser's lock throughout, so chunks
    // of one device are processed strictly in call order. The messages of
    // frames this chunk completes carry `host_time` (default: now) as their
    // arrival time.
    void feed(std::span<const uint8_t> data);
    void feed(std::span<const uint8_t> data, double host_time);

    const std::string& device_id() const { return device_id_; }
    // For tests and diagnostics.
    std::size_t buffered() const;
    std::size_t expected_length() const;

private:
    void parse(double host_time);
    // Drops the rejected frame's prefix and moves to the next prefix, if any.
    // Returns whether parsing goes on.
    bool resynchronise();
    // Index of the first header prefix in the buffer, or npos.
    std::size_t find_prefix() const;
    void consume(std::size_t n);

    const std::string device_id_;
    const HeaderPrefix header_prefix_;
    const HandlerChain handlers_;
    const MsgType msg_type_ = MsgType::Vorna;
    const uint8_t header_version_ = HEADER_VERSION;

    mutable std::mutex mutex_;
    std::vector<uint8_t> buffer_;
    std::size_t expected_length_ = 0;  // 0 while no frame is pending
};

}  // namespace vorna::proto
