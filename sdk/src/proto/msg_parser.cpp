/*
 * Reassembles frames one feed at a time under the parser's lock: each chunk is cut into pieces
 * that fit the bounded buffer, and each piece is parsed. Parsing works on a span held in bytes_,
 * with start_ counting its consumed front; the span is either the caller's bytes (while nothing is
 * buffered) or the buffer itself, and only the unconsumed tail is kept afterwards. Each frame is
 * located by its prefix, sized from its payload length, CRC-checked, decoded and dispatched, and
 * any rejection resynchronises on the next prefix. Dropped bytes and resyncs are counted in
 * stats_, and the two throttles pace the warning and error lines.
 */
#include "proto/msg_parser.hpp"

#include "utils/byte_list.hpp"
#include "proto/crc16.hpp"
#include "utils/host_clock.hpp"
#include "utils/log.hpp"

#include <algorithm>

namespace vorna::proto {
namespace {

constexpr const char* TARGET = "vorna_sdk::proto::msg_parser";
constexpr std::size_t NOT_FOUND = std::string::npos;

// Bytes shown by a warning or error line; a flood of junk must not turn into
// a flood of log text.
constexpr std::size_t DUMP_MAX_BYTES = 64;

// Formats every byte with `list` when there are at most DUMP_MAX_BYTES; otherwise only the first
// 64, followed by how many were left out, so 100 bytes end in "(+36 bytes)".
std::string capped(std::span<const uint8_t> bytes, std::string (*list)(std::span<const uint8_t>)) {
    if (bytes.size() <= DUMP_MAX_BYTES) return list(bytes);
    return fmt::format("{} ... (+{} bytes)", list(bytes.first(DUMP_MAX_BYTES)), bytes.size() - DUMP_MAX_BYTES);
}

}  // namespace

MsgParser::MsgParser(std::string device_id, HandlerChain handlers, Clock clock)
    : device_id_(std::move(device_id)),
      header_prefix_(make_header_prefix(HEADER_VERSION)),
      handlers_(std::move(handlers)),
      clock_(std::move(clock)) {
    // feed_locked caps every append at BUFFER_MAX_SIZE minus the current size, so the buffer stays
    // within this reservation.
    buffer_.reserve(BUFFER_MAX_SIZE);
    LOG_DEBUG(TARGET, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", msg_type_,
              PROJECT_ID, header_version_, short_hex_list(header_prefix_));
}

// These read under the lock, so each one waits for any running feed to finish.
std::size_t MsgParser::buffered() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
}

std::size_t MsgParser::expected_length() const {
    std::lock_guard lock(mutex_);
    return expected_length_;
}

MsgParser::Stats MsgParser::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// expected_length_ is cleared too, so the next byte is searched for a prefix instead of being
// counted toward a stale frame; stats are kept.
void MsgParser::reset() {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty()) LOG_DEBUG(TARGET, "Parser reset: {} buffered bytes dropped", buffer_.size());
    buffer_.clear();
    start_ = 0;
    expected_length_ = 0;
}

// Reads the host clock only on the first call and returns that value afterwards, so every frame
// completed by one feed gets the same time.
double MsgParser::ArrivalTime::get() {
    if (!seconds_) seconds_ = host_time_now();
    return *seconds_;
}

void MsgParser::feed(std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    feed_locked(data, ArrivalTime());
}

void MsgParser::feed(std::span<const uint8_t> data, double host_time) {
    std::lock_guard lock(mutex_);
    feed_locked(data, ArrivalTime(host_time));
}

// The caller holds mutex_. An empty chunk is only logged: nothing is parsed and no handler runs.
void MsgParser::feed_locked(std::span<const uint8_t> data, ArrivalTime host_time) {
    if (data.empty()) {
        LOG_ERROR(TARGET, "Data should not be empty");
        return;
    }
    // This is only a note: the chunk is still taken in full, in pieces, by the loop below.
    if (buffer_.size() + data.size() > BUFFER_MAX_SIZE)
        LOG_DEBUG(TARGET, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                  BUFFER_MAX_SIZE, buffer_.size(), data.size());
    // The count is compared after the loop, so end_of_feed runs once per feed and only when at
    // least one message was dispatched.
    const uint64_t frames_before = stats_.frames;
    while (!data.empty()) {
        // parse() never leaves the buffer full (a complete frame is always
        // taken out), so every round takes at least one byte.
        std::size_t piece = std::min(data.size(), BUFFER_MAX_SIZE - buffer_.size());
        // A frame under way takes only the rest of itself: the frames after
        // it are then parsed in place.
        if (expected_length_ > buffer_.size()) piece = std::min(piece, expected_length_ - buffer_.size());
        if (buffer_.empty()) {
            // Whole frames are parsed straight from the caller's bytes; only
            // what they leave over (the beginning of a frame) is kept.
            parse(data.first(piece), host_time);
        } else {
            if (expected_length_ != 0)
                LOG_DEBUG(TARGET, "recv chunk: +{}B, buffer: {}/{} (expected: {})", piece, buffer_.size() + piece,
                          expected_length_, expected_length_);
            // The piece is never larger than the space left, so this insert never reallocates
            // while parse() may hold a span into the buffer.
            buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece));
            parse(buffer_, host_time);
        }
        data = data.subspan(piece);
    }
    if (stats_.frames != frames_before) end_of_feed(handlers_);
}

// bytes_ and start_ describe the span only for the duration of this call; both are reset
// afterwards, so no span into the caller's data outlives the feed.
void MsgParser::parse(std::span<const uint8_t> bytes, ArrivalTime& host_time) {
    bytes_ = bytes;
    start_ = 0;
    parse_frames(host_time);
    // Consumed bytes leave the front once per parse, not once per frame.
    if (bytes.data() == buffer_.data()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    } else {
        // Here the buffer is empty and only the tail is copied into it: a 150-byte chunk holding
        // one 120-byte frame and 30 bytes of the next leaves those 30 buffered.
        const std::span<const uint8_t> rest = unparsed();
        buffer_.assign(rest.begin(), rest.end());
    }
    bytes_ = {};
    start_ = 0;
}

void MsgParser::parse_frames(ArrivalTime& host_time) {
    for (;;) {
        std::span<const uint8_t> b = unparsed();
        // The payload length is read only once more than the header's bytes are present; with
        // exactly HEADER_LENGTH bytes the parser waits for the next chunk.
        if (b.size() <= HEADER_LENGTH) {
            LOG_TRACE(TARGET, "Buffer length: {}", b.size());
            return;
        }
        // A pending frame skips the search, because its start is already at the front of the
        // unparsed bytes.
        if (expected_length_ == 0) {
            const std::size_t start = find_prefix(b);
            if (start == NOT_FOUND) {
                drop_junk();
                return;
            }
            if (start > 0) {
                ++stats_.resyncs;
                if (junk_lines_.allow(clock_())) {
                    std::string note = junk_lines_.take_held_back_note();
                    LOG_WARN(TARGET, "Found header at index: {}, unexpected_data: {}{}", start,
                             capped(b.first(start), dec_list), note);
                }
                drop(start);
                continue;  // the rest of the header may still be on its way
            }
            // The payload length is two little-endian bytes. Header and CRC are added to give the
            // whole frame's length, so bytes 0x10 0x00 mean 16 + HEADER_LENGTH + CRC_LENGTH.
            const std::size_t payload_length =
                b[PAYLOAD_LENGTH_OFFSET] | (std::size_t(b[PAYLOAD_LENGTH_OFFSET + 1]) << 8);
            const std::size_t frame_length = payload_length + HEADER_LENGTH + CRC_LENGTH;
            // Such a frame could never complete: drop its header now rather
            // than hold back every frame behind it.
            if (frame_length > BUFFER_MAX_SIZE) {
                if (rejected_frame_lines_.allow(clock_())) {
                    std::string note = rejected_frame_lines_.take_held_back_note();
                    LOG_ERROR(TARGET, "Frame length {} exceeds the buffer limit ({}), dropping header{}", frame_length,
                              BUFFER_MAX_SIZE, note);
                }
                resynchronise();
                continue;
            }
            // This is kept across feeds, so a later chunk knows how many bytes the frame still
            // needs.
            expected_length_ = frame_length;
        }
        const std::size_t e = expected_length_;
        if (b.size() < e) {
            LOG_TRACE(TARGET, "Expected length: {}, buffer length: {}", e, b.size());
            return;
        }

        const std::span<const uint8_t> frame = b.first(e);
        // The CRC is stored little-endian in the frame's last two bytes and covers everything
        // before them, header included.
        const uint16_t stored = static_cast<uint16_t>(frame[e - 2] | (frame[e - 1] << 8));
        const uint16_t computed = crc16(frame.first(e - CRC_LENGTH));
        if (stored != computed) {
            if (rejected_frame_lines_.allow(clock_())) {
                std::string note = rejected_frame_lines_.take_held_back_note();
                LOG_ERROR(
                    TARGET,
                    "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}{}",
                    stored, computed, e, capped(frame, hex_list), note);
                LOG_ERROR(TARGET, "CRC verification failed");
            }
            resynchronise();
            continue;
        }
        LOG_TRACE(TARGET, "CRC verification passed, buffer: {}", hex_list(frame));

        // These module bytes decide in decode_payload whether the payload is read as a request or
        // a response.
        const uint8_t source = frame[SOURCE_OFFSET];
        const uint8_t destination = frame[DESTINATION_OFFSET];
        const std::span<const uint8_t> payload = frame.subspan(HEADER_LENGTH, e - HEADER_LENGTH - CRC_LENGTH);
        LOG_TRACE(TARGET, "Source module: {}, Destination module: {}, payload: {}", source, destination,
                  dec_list(payload));
        LOG_TRACE(TARGET, "parse_message_for_header_v2 for device: {}, src: {}, dst: {}", device_id_, source,
                  destination);

        auto message = decode_payload(source, destination, payload);
        if (!message) {
            if (rejected_frame_lines_.allow(clock_())) {
                std::string note = rejected_frame_lines_.take_held_back_note();
                LOG_ERROR(TARGET, "Failed to parse message, error: {}{}", message.error(), note);
            }
            resynchronise();
            continue;
        }
        // The arrival time is read here, so a feed that completes no frame never reads the clock.
        message.value().set_host_time(host_time.get());
        // Dispatch runs while this parser's lock is held, so a handler that calls back into this
        // same parser would block on mutex_.
        dispatch(handlers_, device_id_, std::move(message).value());
        ++stats_.frames;
        // The frame's bytes are consumed rather than dropped, so they do not count toward
        // dropped_bytes.
        consume(e);
        expected_length_ = 0;
        // When no prefix follows, the tail is left for the next feed instead of being reported as
        // junk now.
        if (find_prefix(unparsed()) == NOT_FOUND) return;
        LOG_TRACE(TARGET, "parsing next message");
    }
}

// This expects the rejected frame's prefix at the front of the unparsed bytes, with
// expected_length_ possibly still set for it.
void MsgParser::resynchronise() {
    ++stats_.resyncs;
    // The rejected prefix can never start a frame; a frame that begins among
    // the rejected frame's later bytes is still found.
    drop(HEADER_PREFIX_LENGTH);
    expected_length_ = 0;
    std::span<const uint8_t> rest = unparsed();
    const std::size_t next = find_prefix(rest);
    if (next == NOT_FOUND) {
        // With no prefix left, everything is dropped except the longest tail matching the start of
        // a prefix, which is at most HEADER_PREFIX_LENGTH - 1 bytes.
        drop(rest.size() - partial_prefix_length(rest));
        return;
    }
    drop(next);
    LOG_TRACE(TARGET, "parsing next message");
}

// This is called only when the unparsed bytes hold no full prefix. The whole drop counts as one
// resync, however many bytes it removes.
void MsgParser::drop_junk() {
    std::span<const uint8_t> b = unparsed();
    const std::size_t junk = b.size() - partial_prefix_length(b);
    ++stats_.resyncs;
    if (junk_lines_.allow(clock_())) {
        std::string note = junk_lines_.take_held_back_note();
        LOG_WARN(TARGET, "Proto header is mismatch, drop the message, buffer: {}{}", capped(b.first(junk), hex_list),
                 note);
        LOG_WARN(TARGET, "header_prefix: {}", dec_list(header_prefix_));
    }
    drop(junk);
}

std::span<const uint8_t> MsgParser::unparsed() const { return bytes_.subspan(start_); }

std::size_t MsgParser::find_prefix(std::span<const uint8_t> bytes) const {
    // Frames come back to back: the next one mostly starts right here.
    if (bytes.size() >= HEADER_PREFIX_LENGTH && std::equal(header_prefix_.begin(), header_prefix_.end(), bytes.begin()))
        return 0;
    auto it = std::search(bytes.begin(), bytes.end(), header_prefix_.begin(), header_prefix_.end());
    return it == bytes.end() ? NOT_FOUND : static_cast<std::size_t>(it - bytes.begin());
}

// Candidates are tried from HEADER_PREFIX_LENGTH - 1 down to 1, so the longest match wins; a
// full-length match is left to find_prefix.
std::size_t MsgParser::partial_prefix_length(std::span<const uint8_t> bytes) const {
    for (std::size_t n = std::min(bytes.size(), HEADER_PREFIX_LENGTH - 1); n > 0; --n)
        if (std::equal(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), header_prefix_.begin())) return n;
    return 0;
}

void MsgParser::consume(std::size_t n) { start_ += n; }

// Like consume, but the bytes are also counted in stats_ as thrown away.
void MsgParser::drop(std::size_t n) {
    consume(n);
    stats_.dropped_bytes += n;
}

}  // namespace vorna::proto
