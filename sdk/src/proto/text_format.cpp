/*
 * Renders a protobuf message as text through reflection, shaped like a struct printout: "Name {
 * field: value, ... }", repeated fields as "[a, b]", and singular message fields as "None" or
 * "Some(...)". append_message walks the descriptor's fields in declaration order and calls
 * append_value for each value, which recurses into append_message for nested messages. Floats go
 * through float_text for their shortest round-trip digits without an exponent, and enums print a
 * custom member name when one is set.
 */
#include "proto/text_format.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace vorna::proto {
namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because append_value and append_message call each other.
void append_message(std::string& out, const Message& message);

// Wraps the text in quotes and escapes quote, backslash and the common control characters; bytes
// of 0x80 and above are copied as they are, so UTF-8 passes through.
void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

// Bytes print as a decimal list: "\x01\xff" becomes [1, 255].
void append_bytes(std::string& out, const std::string& s) {
    out += '[';
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>(s[i]));
    }
    out += ']';
}

void append_enum(std::string& out, const FieldDescriptor& field, int value) {
    const EnumValueDescriptor* member = field.enum_type()->FindValueByNumber(value);
    // A number the enum does not declare prints as the bare number.
    if (!member) {
        fmt::format_to(std::back_inserter(out), "{}", value);
        return;
    }
    // The member option holds a custom display name; when it is empty the declared member name is
    // used.
    const std::string& name = member->options().GetExtension(::proto::vorna::member);
    out += name.empty() ? member->name() : name;
}

// One value of `field`; `index` selects the element of a repeated field.
void append_value(std::string& out, const Message& message, const FieldDescriptor& field, int index) {
    // For a singular field `index` is ignored.
    const Reflection& r = *message.GetReflection();
    bool rep = field.is_repeated();
    auto it = std::back_inserter(out);
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        fmt::format_to(it, "{}", rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_INT64:
        fmt::format_to(it, "{}", rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_UINT32:
        fmt::format_to(it, "{}", rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_UINT64:
        fmt::format_to(it, "{}", rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        out += (rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field)) ? "true" : "false";
        break;
    case FieldDescriptor::CPPTYPE_FLOAT:
        out += float_text(rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
        fmt::format_to(it, "{}", rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_ENUM:
        append_enum(out, field, rep ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field));
        break;
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        // The returned reference may point into `scratch`, which stays in scope until the string
        // is written.
        const std::string& s = rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                   : r.GetStringReference(message, &field, &scratch);
        // Strings and bytes share CPPTYPE_STRING; only the declared type tells them apart.
        if (field.type() == FieldDescriptor::TYPE_BYTES)
            append_bytes(out, s);
        else
            append_string(out, s);
        break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
        // Elements of a repeated message print bare; a singular one is wrapped by HasField, while
        // scalars always print their value, set or not.
        if (rep) {
            append_message(out, r.GetRepeatedMessage(message, &field, index));
        } else if (!r.HasField(message, &field)) {
            out += "None";
        } else {
            out += "Some(";
            append_message(out, r.GetMessage(message, &field));
            out += ')';
        }
        break;
    }
}

void append_message(std::string& out, const Message& message) {
    const auto& type = *message.GetDescriptor();
    const Reflection& r = *message.GetReflection();
    out += type.name();
    out += " { ";
    // Every declared field is printed in index order, including unset scalars and each member of a
    // oneof; only fields declared on the type are walked.
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        if (i) out += ", ";
        // `type` is a keyword where these names come from; its raw-identifier
        // marker keeps the form unambiguous.
        if (field.name() == "type") out += "r#";
        out += field.name();
        out += ": ";
        // A singular field prints its one value with index 0.
        if (!field.is_repeated()) {
            append_value(out, message, field, 0);
            continue;
        }
        out += '[';
        int n = r.FieldSize(message, &field);
        for (int k = 0; k < n; ++k) {
            if (k) out += ", ";
            append_value(out, message, field, k);
        }
        out += ']';
    }
    out += " }";
}

}  // namespace

std::string float_text(float value) {
    // NaN and the infinities are spelled out, since the digit handling below needs a finite
    // number.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits ("1.25e+20"), then written out without the
    // exponent: fixed notation alone would print every digit of the binary
    // value (100000002004087734272 for 1e20f).
    char buf[32];
    // Without a precision, to_chars gives the shortest digits that read back to the same float,
    // here in scientific form such as "1.25e+20".
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    // Scientific output always holds an 'e'; the exponent after it may carry a '+' sign, which is
    // dropped before parsing.
    std::size_t e = sci.find('e');
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    std::string out;
    std::string digits;
    // Keeps the sign in `out` and collects the digits without the point: "-1.25e+20" gives "-",
    // digits "125" and exponent 20.
    for (char c : sci.substr(0, e)) {
        if (c == '-')
            out += c;
        else if (c != '.')
            digits += c;
    }
    // value = 0.digits * 10^(exponent + 1)
    int point = exponent + 1;
    // Point at or before the first digit: 1.5e-03 gives point -2, so two zeros go before the
    // digits, "0.0015".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // Point inside the digits splits them: 3.25 gives digits "325" and point 1, so "3.25".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string to_text(const Message& message) {
    std::string out;
    append_message(out, message);
    return out;
}

std::string to_text(const ProtoMessage& message) {
    // The wrapper names the direction, so a request and a response of the same shape read
    // differently.
    std::string out = message.is_request() ? "VornaReq(" : "VornaResp(";
    append_message(out, message.message());
    out += ')';
    return out;
}

}  // namespace vorna::proto
