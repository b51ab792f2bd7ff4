// The stream parser under any bytes in any chunking, checked against an
// independent frame reader: the parser must dispatch exactly the frames the
// reader finds in the whole stream, in order, so a lost good frame stops the
// run like a crash does. The first input byte seeds the chunk sizes; the rest
// is the stream.
#include "../tests/native/reference_frame_reader.hpp"
#include "fuzz_sink.hpp"
#include "proto/msg_parser.hpp"
#include "proto/text_format.hpp"

#include <cstdlib>
#include <cstdio>

using namespace vorna::proto;

namespace {

struct Collect : MessageHandler {
    std::vector<ProtoMessage> seen;
    bool handle(const std::string&, const ProtoMessage& msg) override {
        if (to_text(msg).empty()) std::abort();
        seen.push_back(msg);
        return true;
    }
};

[[noreturn]] void fail(const char* what, std::size_t a, std::size_t b) {
    std::fprintf(stderr, "parser and reference reader differ: %s (%zu vs %zu)\n", what, a, b);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (vorna::fuzz::install_discarding_sink(), true);
    (void)ready;
    if (size == 0) return 0;
    uint32_t state = data[0] | 1u;
    std::vector<uint8_t> stream(data + 1, data + size);
    // A pending header holds what follows it until its announced length has
    // arrived; bytes that can never form a frame let every one be decided.
    stream.insert(stream.end(), MsgParser::BUFFER_MAX_SIZE + 14, 0x00);

    auto collect = std::make_shared<Collect>();
    MsgParser parser("fuzz", make_handler_chain({collect}));
    std::span<const uint8_t> rest(stream);
    while (!rest.empty()) {
        state = state * 1103515245u + 12345u;
        // Mostly notification-sized chunks, now and then more than the buffer holds.
        const std::size_t largest = (state >> 28) == 0 ? 3 * MsgParser::BUFFER_MAX_SIZE : 300;
        const std::size_t chunk = std::min<std::size_t>(rest.size(), 1 + (state >> 8) % largest);
        parser.feed(rest.first(chunk));
        rest = rest.subspan(chunk);
        if (parser.buffered() > MsgParser::BUFFER_MAX_SIZE) std::abort();
    }

    const auto expected = vorna::test::read_frames(stream, MsgParser::BUFFER_MAX_SIZE);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i >= collect->seen.size()) fail("good frame lost at offset", expected[i].offset, i);
        if (!(collect->seen[i] == expected[i].message)) fail("different frame at offset", expected[i].offset, i);
    }
    if (collect->seen.size() != expected.size())
        fail("frames dispatched vs found", collect->seen.size(), expected.size());
    std::size_t frame_bytes = 0;
    for (const auto& f : expected) frame_bytes += f.length;
    const auto stats = parser.stats();
    if (frame_bytes + stats.dropped_bytes + parser.buffered() != stream.size())
        fail("bytes accounted for vs fed", frame_bytes + stats.dropped_bytes + parser.buffered(), stream.size());
    return 0;
}
