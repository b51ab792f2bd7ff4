/*
 * Renders a VornaReq as compact JSON. Any undeclared nonzero enum value, found by a recursive
 * scan, rejects the whole request. When the top-level fields are declared in field-number order,
 * the library prints the message in one call. Otherwise each set field is moved into an empty copy
 * and printed on its own. The inner text of each one-member object is joined in declaration order.
 */
#include "proto/json.hpp"

#include "proto/decode.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <optional>

namespace vorna::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The first nonzero non-member enumeration value anywhere in `message`.
std::optional<int> invalid_enum_value(const Message& message) {
    const Reflection& r = *message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r.ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        // A singular field counts as one value, and ListFields lists only fields that are set or
        // non-empty.
        int n = field->is_repeated() ? r.FieldSize(message, field) : 1;
        for (int i = 0; i < n; ++i) {
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
                int v =
                    field->is_repeated() ? r.GetRepeatedEnumValue(message, field, i) : r.GetEnumValue(message, field);
                // Zero is accepted even when the enum declares no value for it.
                if (v != 0 && !field->enum_type()->FindValueByNumber(v)) return v;
            } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                const Message& sub =
                    field->is_repeated() ? r.GetRepeatedMessage(message, field, i) : r.GetMessage(message, field);
                // Nested messages are searched depth-first, and the first bad value found is
                // returned.
                if (auto v = invalid_enum_value(sub)) return v;
            }
        }
    }
    return std::nullopt;
}

bool declared_in_number_order(const Descriptor& type) {
    // For example, field numbers 97, 98, 99, 96 fail at index 3.
    for (int i = 1; i < type.field_count(); ++i)
        if (type.field(i)->number() < type.field(i - 1)->number()) return false;
    return true;
}

Result<std::string, std::string> library_json(const Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    // Members get the library's lowerCamelCase JSON names instead of the proto field names.
    options.preserve_proto_field_names = false;
    std::string out;
    auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
    if (!status.ok()) return Err{std::string(status.message())};
    return out;
}

// The library writes members in field-number order; a message declared in
// another order (VornaReq declares 97, 98, 99 before 96) is written one
// member at a time in declaration order. Nested messages are all declared in
// number order.
Result<std::string, std::string> json_in_declaration_order(const Message& message) {
    const Descriptor& type = *message.GetDescriptor();
    if (declared_in_number_order(type)) return library_json(message);
    const Reflection& r = *message.GetReflection();
    std::string out = "{";
    // rest starts as a full copy. SwapFields moves each field out of it into the cleared single,
    // so each library call prints exactly one member.
    std::unique_ptr<Message> rest(message.New());
    rest->CopyFrom(message);
    std::unique_ptr<Message> single(message.New());
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor* field = type.field(i);
        if (field->is_repeated() ? r.FieldSize(message, field) == 0 : !r.HasField(message, field)) continue;
        single->Clear();
        r.SwapFields(single.get(), rest.get(), {field});
        auto member = library_json(*single);
        if (!member) return member;
        std::string_view inner(member.value());  // "{...}" -> "..."
        // Removes the outer braces of the library's one-member object so it can be joined with the
        // others.
        inner = inner.substr(1, inner.size() - 2);
        // A comma is added only once out holds more than the opening brace.
        if (out.size() > 1) out += ',';
        out += inner;
    }
    out += '}';
    return out;
}

}  // namespace

Result<std::string, std::string> to_json(const VornaReq& req) {
    route_protobuf_logs();
    if (auto bad = invalid_enum_value(req)) return Err{fmt::format("Invalid variant {}", *bad)};
    return json_in_declaration_order(req);
}

}  // namespace vorna::proto
