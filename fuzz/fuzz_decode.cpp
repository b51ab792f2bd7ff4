// The payload decoder under any bytes. The first input byte picks the module
// bytes (so both message types are reached); the rest is the payload. Whatever
// decodes must re-encode to bytes that decode again to the same encoding, and
// must render in both text forms without failing.
#include "fuzz_sink.hpp"
#include "proto/payload.hpp"
#include "proto/json.hpp"
#include "proto/text_format.hpp"

#include <cstdlib>

using namespace vorna::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (vorna::fuzz::install_discarding_sink(), true);
    (void)ready;
    if (size == 0) return 0;
    uint8_t source = data[0] & 3, destination = (data[0] >> 2) & 3;
    auto decoded = decode_payload(source, destination, std::span(data + 1, size - 1));
    // What the strict pass accepts, libprotobuf must parse.
    if (!decoded && decoded.error().detail().ends_with(": rejected by the protobuf parser")) std::abort();
    if (!decoded) return 0;

    const auto& message = decoded->message();
    std::string bytes = message.SerializeAsString();
    auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto again = decoded->is_request() ? decode_payload(0, 1, span) : decode_payload(1, 0, span);
    if (!again || again->message().SerializeAsString() != bytes) std::abort();

    if (to_text(*decoded).empty()) std::abort();
    if (decoded->is_request()) (void)to_json(decoded->req());
    return 0;
}
