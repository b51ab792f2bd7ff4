/*
 * Checks a protobuf payload against its message descriptors before libprotobuf parses it. A
 * Validator moves one shared cursor through the bytes. It checks tags, wire types, length
 * prefixes, packed runs, group nesting, nesting depth and UTF-8 in string fields, and it skips the
 * content of unknown fields while still checking that they are well-formed. On the first fault it
 * builds a dotted path from a chain of PathNode values kept on the stack, then stops. decode_into
 * clears the target, installs the log route once, validates, and only then hands the same bytes to
 * ParseFromArray.
 */
#include "proto/decode.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <limits>
#include <mutex>
#include <vector>

namespace vorna::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr const char* TARGET = "vorna_sdk::proto::enums";

// These numbers are the low three bits of each tag, so a tag is read as (field number << 3) | wire
// type.
enum WireType : uint32_t { VARINT = 0, FIXED64 = 1, LENGTH_DELIMITED = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5 };

// The wire type a field's values are written with when not packed.
WireType wire_type_of(const FieldDescriptor& field) {
    // Enums, bools and every plain or zigzag integer type fall to the default case, which returns
    // VARINT.
    switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return FIXED64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return FIXED32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP: return START_GROUP;
    default: return VARINT;
    }
}

// Besides bad lead and continuation bytes, this rejects truncated sequences, overlong forms,
// surrogates and values above U+10FFFF. For example, C0 80 decodes to 0 with len 2 (overlong), ED
// A0 80 decodes to 0xD800 (surrogate), and F4 90 80 80 decodes to 0x110000 (too large).
bool valid_utf8(const uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // The loop condition keeps i below n, so n - i cannot wrap around.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            uint8_t cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// One step of the path to the current position: the field being read inside
// its parent's message. Unknown fields are named by number ("#40").
struct PathNode {
    // Each node points to the node of the enclosing call's stack frame, so a chain is valid only
    // while the recursion that built it is still running.
    const PathNode* parent;
    const FieldDescriptor* field;
    // Unknown fields are named by this number, and an unknown group matches its END_GROUP tag
    // against it.
    uint32_t number;
};

class Validator {
public:
    // pos_ is the single cursor that every helper advances. Nested calls pass a narrower `end`,
    // and end_ only bounds the root message.
    Validator(const Descriptor& root, const uint8_t* begin, const uint8_t* end) : root_(root), pos_(begin), end_(end) {}

    // A group_number of 0 means "not inside a group". Field number 0 is rejected before any group
    // match, so 0 can safely serve as that marker.
    bool run() { return message(&root_, end_, nullptr, 0); }
    DecodeError take_error() { return std::move(error_); }

private:
    // The fields of one message (type known) or of an unknown group (type null,
    // ended by the END_GROUP tag of `group_number`) up to `end`.
    bool message(const Descriptor* type, const uint8_t* end, const PathNode* path, uint32_t group_number,
                 int depth = 0) {
        // Depth grows by one for each nested known message and each group, so up to 101 levels,
        // counting the root, are accepted.
        if (depth > RECURSION_LIMIT) return fail(path, fmt::format("recursion limit of {} exceeded", RECURSION_LIMIT));
        while (pos_ < end) {
            uint64_t tag = 0;
            // libprotobuf reads tags and lengths of at most 5 bytes.
            if (!varint(end, tag, path, "tag", 5)) return false;
            // A 5-byte varint can hold up to 35 bits, so values wider than 32 bits must be
            // rejected here.
            if (tag > std::numeric_limits<uint32_t>::max()) return fail(path, "tag exceeds 32 bits");
            if (tag == 0) return fail(path, "zero tag");
            // For example, tag 0x12 (18) gives field number 2 with wire type 2 (length-delimited).
            auto number = static_cast<uint32_t>(tag >> 3);
            auto wire = static_cast<uint32_t>(tag & 7);
            if (number == 0) return fail(path, "field number 0");
            if (wire == END_GROUP) {
                if (group_number == number) return true;
                if (group_number == 0)
                    return fail(path, fmt::format("end-group tag of field {} outside a group", number));
                return fail(path, fmt::format("end-group tag of field {} inside group {}", number, group_number));
            }
            // Inside an unknown group, type is null, so every field in it is treated as unknown
            // and skipped.
            const FieldDescriptor* field = type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
            PathNode here{path, field, number};
            if (!(field ? known_field(*field, wire, end, &here, depth) : skip(wire, end, &here, depth))) return false;
        }
        // The bytes ran out before the group's own END_GROUP tag appeared.
        if (group_number != 0) return fail(path, "unterminated group");
        return true;
    }

    bool known_field(const FieldDescriptor& field, uint32_t wire, const uint8_t* end, const PathNode* path, int depth) {
        WireType declared = wire_type_of(field);
        // A length-delimited value on a packable field is accepted as a packed run, whatever wire
        // type the field declares, and the declared wire type is used as the element type.
        if (wire == LENGTH_DELIMITED && field.is_packable()) return packed(field, declared, end, path);
        // For example, a varint sent for a message field fails with "wire type 0 for a message
        // field".
        if (wire != declared) return fail(path, fmt::format("wire type {} for a {} field", wire, field.type_name()));
        // Varint and fixed values of known fields have no content to check beyond their framing. A
        // declared group field also goes through skip, so its content is checked like an unknown
        // group's.
        if (wire != LENGTH_DELIMITED) return skip(wire, end, path, depth);

        const uint8_t* content_end = nullptr;
        if (!length(end, content_end, path)) return false;
        switch (field.type()) {
        // The nested message is bounded by content_end, and its loop ends only once pos_ reaches
        // that point, so the cursor lands exactly on the next field.
        case FieldDescriptor::TYPE_MESSAGE: return message(field.message_type(), content_end, path, 0, depth + 1);
        case FieldDescriptor::TYPE_STRING:
            // Only string fields are checked for UTF-8; bytes fields are stepped over without
            // looking at their content.
            if (!valid_utf8(pos_, static_cast<std::size_t>(content_end - pos_)))
                return fail(path, "invalid UTF-8 in a string field");
            [[fallthrough]];
        default: pos_ = content_end; return true;
        }
    }

    // A packed run of numbers: varints back to back, or whole fixed-size values.
    bool packed(const FieldDescriptor& field, WireType element, const uint8_t* end, const PathNode* path) {
        const uint8_t* content_end = nullptr;
        if (!length(end, content_end, path)) return false;
        auto size = static_cast<std::size_t>(content_end - pos_);
        if (element == VARINT) {
            uint64_t ignored;
            // Each element is read against content_end, so a last varint that is cut short fails
            // instead of reading into the next field.
            while (pos_ < content_end)
                if (!varint(content_end, ignored, path, "packed value")) return false;
            return true;
        }
        std::size_t width = element == FIXED32 ? 4 : 8;
        // For example, a packed fixed32 run of 10 bytes fails, because 10 % 4 leaves 2.
        if (size % width != 0) return fail(path, fmt::format("packed length {} is not a multiple of {}", size, width));
        pos_ = content_end;
        return true;
    }

    // Steps over one value of the given wire type.
    bool skip(uint32_t wire, const uint8_t* end, const PathNode* path, int depth) {
        switch (wire) {
        case VARINT: {
            uint64_t ignored;
            return varint(end, ignored, path, "varint");
        }
        case FIXED64: return fixed(8, end, path);
        case FIXED32: return fixed(4, end, path);
        case LENGTH_DELIMITED: {
            const uint8_t* content_end = nullptr;
            if (!length(end, content_end, path)) return false;
            pos_ = content_end;
            return true;
        }
        // path is always a node made by message() here, and its number is the START_GROUP field
        // that the matching END_GROUP must name.
        case START_GROUP: return message(nullptr, end, path, path->number, depth + 1);
        default: return fail(path, fmt::format("invalid wire type {}", wire));
        }
    }

    // Ten bytes of 7 bits each cover a 64-bit value. Tags and lengths pass a limit of 5.
    bool varint(const uint8_t* end, uint64_t& out, const PathNode* path, const char* what, int max_bytes = 10) {
        uint64_t value = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (pos_ == end) return fail(path, fmt::format("truncated {}", what));
            uint8_t b = *pos_++;
            value |= uint64_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                out = value;
                return true;
            }
        }
        return fail(path, fmt::format("{} longer than {} bytes", what, max_bytes));
    }

    bool fixed(std::size_t width, const uint8_t* end, const PathNode* path) {
        // The comparison uses the bytes remaining rather than pos_ + width, so the pointer never
        // moves past end.
        if (static_cast<std::size_t>(end - pos_) < width)
            return fail(path, fmt::format("truncated fixed{} value", width * 8));
        pos_ += width;
        return true;
    }

    // Reads a length prefix; `content_end` is where the content stops.
    bool length(const uint8_t* end, const uint8_t*& content_end, const PathNode* path) {
        uint64_t len = 0;
        if (!varint(end, len, path, "length", 5)) return false;
        // Comparing the decoded length with the bytes left keeps content_end inside the enclosing
        // bound.
        auto left = static_cast<uint64_t>(end - pos_);
        if (len > left)
            return fail(path, fmt::format("length {} runs past the end of the message ({} left)", len, left));
        content_end = pos_ + len;
        return true;
    }

    // The parent chain runs from leaf to root, so it is collected first and then walked in
    // reverse. For example, an unknown field 40 under sensor_data gives
    // "VornaResp.sensor_data.#40". Only the first failure is recorded, because every caller
    // returns false at once.
    bool fail(const PathNode* path, std::string reason) {
        std::vector<const PathNode*> nodes;
        for (auto* n = path; n; n = n->parent) nodes.push_back(n);
        std::string text = root_.name();
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            text += '.';
            text += (*it)->field ? (*it)->field->name() : fmt::format("#{}", (*it)->number);
        }
        error_ = DecodeError{std::move(text), std::move(reason)};
        return false;
    }

    const Descriptor& root_;
    const uint8_t* pos_;
    const uint8_t* end_;
    DecodeError error_;
};

// Protobuf's INFO and WARNING levels map to Info and Warn; every other level, including FATAL,
// maps to Error.
void on_protobuf_log(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    log::Level ours = level == google::protobuf::LOGLEVEL_INFO      ? log::Level::Info
                      : level == google::protobuf::LOGLEVEL_WARNING ? log::Level::Warn
                                                                    : log::Level::Error;
    log::write(ours, TARGET, message, file, line);
}

}  // namespace

void route_protobuf_logs() {
    static std::once_flag once;
    // call_once installs the handler exactly once, even when the first decodes run on several
    // threads at the same time.
    std::call_once(once, [] { google::protobuf::SetLogHandler(&on_protobuf_log); });
}

Result<Unit, DecodeError> validate_wire(const Descriptor& type, std::span<const uint8_t> bytes) {
    Validator v(type, bytes.data(), bytes.data() + bytes.size());
    if (!v.run()) return Err{v.take_error()};
    return Unit{};
}

Result<Unit, DecodeError> decode_into(google::protobuf::Message& out, std::span<const uint8_t> bytes) {
    route_protobuf_logs();
    // Clearing first means that, on any failure, out holds nothing left over from an earlier
    // decode.
    out.Clear();
    if (auto valid = validate_wire(*out.GetDescriptor(), bytes); !valid) return valid;
    // ParseFromArray takes its size as an int, so payloads larger than INT_MAX bytes cannot be
    // handed to it.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Err{DecodeError{out.GetDescriptor()->name(), "message too large"}};
    static const uint8_t empty = 0;
    // An empty span may have a null data(). A real one-byte object is used instead, with a size of
    // 0.
    const uint8_t* data = bytes.empty() ? &empty : bytes.data();
    // The validated bytes always parse; this guards against the library and
    // the validator ever disagreeing.
    if (!out.ParseFromArray(data, static_cast<int>(bytes.size())))
        return Err{DecodeError{out.GetDescriptor()->name(), "rejected by the protobuf parser"}};
    return Unit{};
}

}  // namespace vorna::proto
