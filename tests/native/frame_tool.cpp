// Test peer for tests/test_wire_peer.py: reads frames as hex text, one per
// line on stdin, feeds them all through a stream parser in small chunks and,
// for every message dispatched, writes the frame rebuilt from the decoded
// message and its text form: "<hex>\t<text>". Log lines of warning level and
// above go to stderr.
#include "hex.hpp"
#include "proto/frame_builder.hpp"
#include "proto/msg_parser.hpp"
#include "proto/text_format.hpp"
#include "utils/log.hpp"

#include <iostream>
#include <string>

using namespace vorna;
using namespace vorna::proto;

namespace {

struct StderrSink : vorna::log::Sink {
    bool enabled(vorna::log::Level level, std::string_view) override { return level <= vorna::log::Level::Warn; }
    void write(const vorna::log::Record& r) override { std::cerr << r.target << ": " << r.message << '\n'; }
};

struct Reframe : MessageHandler {
    bool handle(const std::string&, const ProtoMessage& msg) override {
        auto frame = msg.is_request() ? frame_request(msg.req()) : frame_response(msg.resp());
        std::string hex = test::to_hex(frame);
        std::erase(hex, ' ');
        std::cout << hex << '\t' << to_text(msg) << '\n';
        return false;
    }
};

}  // namespace

int main() {
    static StderrSink sink;
    vorna::log::install(&sink);
    vorna::log::set_max_level(vorna::log::Level::Warn);

    std::vector<uint8_t> stream;
    for (std::string line; std::getline(std::cin, line);) {
        auto bytes = test::from_hex(line);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    MsgParser parser("peer", make_handler_chain({std::make_shared<Reframe>()}));
    // Odd-sized chunks, as BLE notifications cut the stream anywhere.
    constexpr std::size_t CHUNK = 61;
    for (std::size_t i = 0; i < stream.size(); i += CHUNK)
        parser.feed(std::span(stream).subspan(i, std::min(CHUNK, stream.size() - i)));
    return parser.buffered() == 0 ? 0 : 1;
}
