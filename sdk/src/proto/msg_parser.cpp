#include "proto/msg_parser.hpp"

#include "utils/byte_list.hpp"
#include "proto/crc16.hpp"
#include "utils/host_clock.hpp"
#include "utils/log.hpp"

#include <algorithm>

namespace vorna::proto {
namespace {

constexpr const char* TARGET = "vorna_sdk::proto::msg_parser";

std::span<const uint8_t> head(const std::vector<uint8_t>& v, std::size_t n) { return {v.data(), std::min(n, v.size())}; }

}  // namespace

MsgParser::MsgParser(std::string device_id, HandlerChain handlers)
    : device_id_(std::move(device_id)), header_prefix_(make_header_prefix(HEADER_VERSION)), handlers_(std::move(handlers)) {
    buffer_.reserve(BUFFER_MAX_SIZE);
    LOG_DEBUG(TARGET, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", msg_type_,
              PROJECT_ID, header_version_, short_hex_list(header_prefix_));
}

std::size_t MsgParser::buffered() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
}

std::size_t MsgParser::expected_length() const {
    std::lock_guard lock(mutex_);
    return expected_length_;
}

void MsgParser::feed(std::span<const uint8_t> data) { feed(data, host_time_now()); }

void MsgParser::feed(std::span<const uint8_t> data, double host_time) {
    std::lock_guard lock(mutex_);
    if (data.empty()) {
        LOG_ERROR(TARGET, "Data should not be empty");
        return;
    }
    // Checked before appending, so the reserved storage is never outgrown.
    if (buffer_.size() + data.size() > BUFFER_MAX_SIZE) {
        buffer_.clear();
        expected_length_ = 0;
        LOG_ERROR(TARGET, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                  BUFFER_MAX_SIZE, buffer_.size(), data.size());
        return;
    }
    if (expected_length_ != 0)
        LOG_DEBUG(TARGET, "recv chunk: +{}B, buffer: {}/{} (expected: {})", data.size(), buffer_.size() + data.size(),
                  expected_length_, expected_length_);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    parse(host_time);
}

void MsgParser::parse(double host_time) {
    for (;;) {
        if (buffer_.size() <= HEADER_LENGTH) {
            LOG_TRACE(TARGET, "Buffer length: {}", buffer_.size());
            return;
        }
        if (expected_length_ == 0) {
            std::size_t start = find_prefix();
            if (start == std::string::npos) {
                LOG_WARN(TARGET, "Proto header is mismatch, drop the message, buffer: {}", hex_list(buffer_));
                LOG_WARN(TARGET, "header_prefix: {}", dec_list(header_prefix_));
                buffer_.clear();
                return;
            }
            if (start > 0) {
                LOG_WARN(TARGET, "Found header at index: {}, unexpected_data: {}", start, dec_list(head(buffer_, start)));
                consume(start);
            }
            if (buffer_.size() < HEADER_LENGTH) {
                LOG_ERROR(TARGET, "Failed to calculate expected length, buffer: {}", hex_list(buffer_));
                if (resynchronise()) continue;
                return;
            }
            std::size_t payload_length =
                buffer_[PAYLOAD_LENGTH_OFFSET] | (std::size_t(buffer_[PAYLOAD_LENGTH_OFFSET + 1]) << 8);
            std::size_t frame_length = payload_length + HEADER_LENGTH + CRC_LENGTH;
            // Such a frame could never complete: drop its header now rather
            // than stall the stream until the buffer limit throws away
            // everything behind it.
            if (frame_length > BUFFER_MAX_SIZE) {
                LOG_ERROR(TARGET, "Frame length {} exceeds the buffer limit ({}), dropping header", frame_length,
                          BUFFER_MAX_SIZE);
                if (resynchronise()) continue;
                return;
            }
            expected_length_ = frame_length;
        }
        if (buffer_.size() < expected_length_) {
            LOG_TRACE(TARGET, "Expected length: {}, buffer length: {}", expected_length_, buffer_.size());
            return;
        }

        const std::size_t e = expected_length_;
        const uint16_t stored = static_cast<uint16_t>(buffer_[e - 2] | (buffer_[e - 1] << 8));
        const uint16_t computed = crc16(head(buffer_, e - CRC_LENGTH));
        if (stored != computed) {
            LOG_ERROR(TARGET, "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
                      stored, computed, e, hex_list(head(buffer_, e)));
            LOG_ERROR(TARGET, "CRC verification failed");
            if (resynchronise()) continue;
            return;
        }
        LOG_TRACE(TARGET, "CRC verification passed, buffer: {}", hex_list(head(buffer_, e)));

        const uint8_t source = buffer_[SOURCE_OFFSET];
        const uint8_t destination = buffer_[DESTINATION_OFFSET];
        const std::span<const uint8_t> payload(buffer_.data() + HEADER_LENGTH, e - HEADER_LENGTH - CRC_LENGTH);
        LOG_TRACE(TARGET, "Source module: {}, Destination module: {}, payload: {}", source, destination, dec_list(payload));
        LOG_TRACE(TARGET, "parse_message_for_header_v2 for device: {}, src: {}, dst: {}", device_id_, source, destination);

        auto message = decode_payload(source, destination, payload);
        if (!message) {
            LOG_ERROR(TARGET, "Failed to parse message, error: {}", message.error());
            if (resynchronise()) continue;
            return;
        }
        message.value().set_host_time(host_time);
        dispatch(handlers_, device_id_, message.value());
        consume(e);
        expected_length_ = 0;
        if (find_prefix() == std::string::npos) return;
        LOG_TRACE(TARGET, "parsing next message");
    }
}

bool MsgParser::resynchronise() {
    consume(std::min(HEADER_PREFIX_LENGTH, buffer_.size()));
    expected_length_ = 0;
    std::size_t next = find_prefix();
    if (next == std::string::npos) {
        buffer_.clear();
        return false;
    }
    consume(next);
    LOG_TRACE(TARGET, "parsing next message");
    return true;
}

std::size_t MsgParser::find_prefix() const {
    auto it = std::search(buffer_.begin(), buffer_.end(), header_prefix_.begin(), header_prefix_.end());
    return it == buffer_.end() ? std::string::npos : static_cast<std::size_t>(it - buffer_.begin());
}

void MsgParser::consume(std::size_t n) { buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace vorna::proto
