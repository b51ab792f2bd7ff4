// The stream parser under any bytes in any chunking. The first input byte
// seeds the chunk sizes; the rest is the stream.
#include "fuzz_sink.hpp"
#include "proto/msg_parser.hpp"
#include "proto/text_format.hpp"

#include <cstdlib>

using namespace vorna::proto;

namespace {

struct Render : MessageHandler {
    bool handle(const std::string&, const ProtoMessage& msg) override {
        if (to_text(msg).empty()) std::abort();
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (vorna::fuzz::install_discarding_sink(), true);
    (void)ready;
    if (size == 0) return 0;
    uint32_t state = data[0] | 1u;
    std::span<const uint8_t> stream(data + 1, size - 1);

    MsgParser parser("fuzz", make_handler_chain({std::make_shared<Render>()}));
    while (!stream.empty()) {
        state = state * 1103515245u + 12345u;
        std::size_t chunk = std::min<std::size_t>(stream.size(), 1 + (state >> 16) % 300);
        parser.feed(stream.first(chunk));
        stream = stream.subspan(chunk);
        if (parser.buffered() > MsgParser::BUFFER_MAX_SIZE) std::abort();
    }
    return 0;
}
