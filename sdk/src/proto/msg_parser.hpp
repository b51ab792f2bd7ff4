// Reassembles frames from a device's notification chunks: a bounded buffer,
// frame starts found by the header prefix, CRC check, payload decoding and
// dispatch to the device's handler chain. Bad bytes are logged, counted and
// skipped; the parser resynchronises on the next prefix and keeps every byte
// that may still begin a frame.
#pragma once

#include "proto/frame.hpp"
#include "proto/handler_chain.hpp"
#include "proto/payload.hpp"
#include "utils/log_throttle.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorna::proto {

class MsgParser {
public:
    // The buffer never holds more; it is reserved once and never reallocated.
    // A larger chunk is taken in pieces, each parsed before the next is appended.
    static constexpr std::size_t BUFFER_MAX_SIZE = 10240;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Stats {
        uint64_t frames = 0;         // messages dispatched
        uint64_t dropped_bytes = 0;  // bytes thrown away because they can never form a frame
        uint64_t resyncs = 0;        // times bytes were thrown away to find the next frame start
    };

    // `clock` paces the repeated resynchronisation lines; tests pass their own.
    MsgParser(std::string device_id, HandlerChain handlers, Clock clock = std::chrono::steady_clock::now);

    // Appends a chunk of any size and parses every complete frame, dispatching
    // each message before returning. Holds the parser's lock throughout, so
    // chunks of one device are processed strictly in call order. The messages
    // of frames this chunk completes carry `host_time` (default: the time the
    // first of them completed) as their arrival time.
    void feed(std::span<const uint8_t> data);
    void feed(std::span<const uint8_t> data, double host_time);
    // The same if no other feed is running and `may_feed()`, asked under the
    // parser's lock, agrees (returns true); otherwise does nothing and returns
    // false, so that a caller that must not wait (one holding Python's
    // interpreter lock) can let go of what it holds first.
    template <class MayFeed>
    bool try_feed(std::span<const uint8_t> data, MayFeed may_feed) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock || !may_feed()) return false;
        feed_locked(data, ArrivalTime());
        return true;
    }
    // Drops buffered bytes, for a new link: a frame cut by a lost link must
    // not be joined to the bytes of the next one.
    void reset();

    const std::string& device_id() const { return device_id_; }
    // For tests and diagnostics.
    std::size_t buffered() const;
    std::size_t expected_length() const;
    Stats stats() const;

private:
    // When the bytes of one feed arrived: given by the caller, or read from
    // the clock once, when the feed completes its first frame (most chunks
    // of a stream complete none and cost no clock read).
    class ArrivalTime {
    public:
        ArrivalTime() = default;
        explicit ArrivalTime(double seconds) : seconds_(seconds) {}
        double get();

    private:
        std::optional<double> seconds_;
    };

    void feed_locked(std::span<const uint8_t> data, ArrivalTime host_time);
    // Parses the frames in `bytes` (the buffer, or the caller's bytes while
    // the buffer is empty) and leaves what is left over in the buffer.
    void parse(std::span<const uint8_t> bytes, ArrivalTime& host_time);
    void parse_frames(ArrivalTime& host_time);
    // Drops the rejected frame's prefix and the bytes up to the next prefix.
    void resynchronise();
    // Drops a buffer without any prefix, all but a possible partial prefix at its end.
    void drop_junk();
    std::span<const uint8_t> unparsed() const;
    // Index of the first header prefix in `bytes`, or npos.
    std::size_t find_prefix(std::span<const uint8_t> bytes) const;
    // How many bytes at the end of `bytes` could be the beginning of a prefix.
    std::size_t partial_prefix_length(std::span<const uint8_t> bytes) const;
    void consume(std::size_t n);
    void drop(std::size_t n);

    const std::string device_id_;
    const HeaderPrefix header_prefix_;
    const HandlerChain handlers_;
    const Clock clock_;
    const MsgType msg_type_ = MsgType::Vorna;
    const uint8_t header_version_ = HEADER_VERSION;

    mutable std::mutex mutex_;
    std::vector<uint8_t> buffer_;
    std::span<const uint8_t> bytes_;   // what parse() works on
    std::size_t start_ = 0;            // bytes at the front of bytes_ already consumed
    std::size_t expected_length_ = 0;  // 0 while no frame is pending
    Stats stats_;
    log::Throttle junk_lines_;            // bytes skipped before a prefix, or without one
    log::Throttle rejected_frame_lines_;  // bad CRC, undecodable payload, impossible length
};

}  // namespace vorna::proto
