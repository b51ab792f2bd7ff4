// The stream parser against an independent reader (reference_frame_reader.hpp):
// random streams of good frames, junk, and damaged, cut or undecodable frames,
// fed in random chunkings from 1 byte to far more than the buffer holds, must
// yield exactly the frames the reader finds in the whole stream, and account
// for every byte as a frame, a dropped byte or a byte still buffered.
//
// By default a fixed set of seeded streams runs. For a long run,
//   VORNA_PARSER_DIFFERENTIAL_SECONDS=600 test_wire --gtest_filter='ParserDifferential.*'
// runs streams for that long and prints the counts (tools/parser-differential.sh);
// VORNA_PARSER_DIFFERENTIAL_SEED picks the first stream's seed.
#include "proto/frame_builder.hpp"
#include "proto/msg_parser.hpp"
#include "reference_frame_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

using namespace vorna;
using namespace vorna::proto;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr std::size_t MAX_FRAME = MsgParser::BUFFER_MAX_SIZE;

struct Counts {
    uint64_t streams = 0, bytes_fed = 0, chunks_fed = 0;
    uint64_t frames_fed = 0;          // every framed element: good, damaged, cut or undecodable
    uint64_t good_frames_placed = 0;  // intact, decodable frames put into the streams
    uint64_t expected = 0;            // frames the reference reader finds
    uint64_t found = 0;               // of those, dispatched by the parser in the same order
    uint64_t lost = 0;                // expected but not dispatched
    uint64_t extra = 0;               // dispatched but not expected
    uint64_t bytes_dropped = 0, resyncs = 0;
};

// What a decoded message is, for comparing the two readers' outputs.
std::string key_of(const ProtoMessage& m) {
    return (m.is_response() ? "resp:" : "req:") + m.message().SerializeAsString();
}

struct Collector : MessageHandler {
    std::vector<std::string> keys;
    bool handle(const std::string&, const ProtoMessage& msg) override {
        keys.push_back(key_of(msg));
        return true;
    }
};

class StreamMaker {
public:
    StreamMaker(uint64_t seed, Counts& counts) : rng_(seed), counts_(counts) {}

    Bytes make() {
        Bytes stream;
        const std::size_t elements = pick(1, 200);
        for (std::size_t i = 0; i < elements; ++i) append(stream, element());
        // A pending header holds what follows it until its announced length has
        // arrived; bytes that can never form a frame let every one be decided.
        stream.insert(stream.end(), MAX_FRAME + 14, 0x00);
        return stream;
    }

    std::vector<std::size_t> chunk_sizes(std::size_t total) {
        static constexpr std::size_t largest[] = {1, 2, 3, 7, 12, 13, 20, 20, 20, 244, 1000, 30000};
        const std::size_t max = largest[pick(0, std::size(largest) - 1)];
        std::vector<std::size_t> sizes;
        for (std::size_t done = 0; done < total;) {
            std::size_t n = std::min(total - done, pick(1, max));
            sizes.push_back(n);
            done += n;
        }
        return sizes;
    }

private:
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    static void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

    Bytes random_bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<uint8_t>(pick(0, 255));
        return out;
    }

    Bytes good_frame() {
        ++counts_.frames_fed;
        if (chance(0.1)) {
            VornaReq req;
            req.set_msg_id(next_id_++);
            return frame_request(req);
        }
        VornaResp resp;
        if (chance(0.3)) {  // a stream packet, which takes the hand decoder's path
            auto* sensor = resp.mutable_sensor_data();
            if (chance(0.5)) {
                auto* eeg = sensor->mutable_eeg_data();
                eeg->set_seq_num(next_id_++);
                for (std::size_t n = pick(0, 300); n > 0; --n) eeg->add_eeg_voltages(float(n) * 0.5f);
            } else {
                auto* imu = sensor->mutable_imu_data();
                imu->set_seq_num(next_id_++);
                imu->set_acc_data(std::string(pick(0, 60), 'a'));
            }
            return frame_response(resp);
        }
        resp.set_msg_id(next_id_++);
        std::size_t padding = chance(0.02) ? pick(0, MAX_FRAME - 22) : chance(0.1) ? pick(0, 3000) : pick(0, 200);
        if (padding) resp.mutable_device_info()->set_serial_number(std::string(padding, 'x'));
        return frame_response(resp);
    }

    Bytes element() {
        const HeaderPrefix prefix = make_header_prefix();
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3: ++counts_.good_frames_placed; return good_frame();
        case 4: {  // junk, possibly ending in the first bytes of a prefix
            Bytes junk = random_bytes(pick(1, 40));
            if (chance(0.5)) junk.insert(junk.end(), prefix.begin(), prefix.begin() + pick(1, 6));
            return junk;
        }
        case 5: {  // a prefix and a header of random bytes
            Bytes bogus(prefix.begin(), prefix.end());
            append(bogus, random_bytes(pick(0, 30)));
            return bogus;
        }
        case 6: {  // a bit flipped after the header: CRC mismatch
            Bytes f = good_frame();
            f[pick(12, f.size() - 1)] ^= uint8_t(1u << pick(0, 7));
            return f;
        }
        case 7: {  // a bit flipped in the header: prefix, length, modules or reserved byte
            Bytes f = good_frame();
            f[pick(0, 11)] ^= uint8_t(1u << pick(0, 7));
            return f;
        }
        case 8: {  // cut short
            Bytes f = good_frame();
            f.resize(pick(1, f.size() - 1));
            return f;
        }
        default:  // a correct CRC around what cannot be decoded
            ++counts_.frames_fed;
            return chance(0.5) ? build_frame(Bytes{0xFF}, 1, 0) : build_frame(Bytes{0x08, 0x01}, 1, 1);
        }
    }

    std::mt19937_64 rng_;
    Counts& counts_;
    uint32_t next_id_ = 1;
};

// Runs one stream; returns a description of the first difference, or "".
std::string run_stream(uint64_t seed, Counts& counts) {
    StreamMaker maker(seed, counts);
    const Bytes stream = maker.make();
    auto collector = std::make_shared<Collector>();
    MsgParser parser("differential", make_handler_chain({collector}));
    std::size_t at = 0;
    for (std::size_t n : maker.chunk_sizes(stream.size())) {
        parser.feed(std::span(stream).subspan(at, n));
        at += n;
        ++counts.chunks_fed;
    }

    const auto expected = test::read_frames(stream, MAX_FRAME);
    std::size_t matched = 0, expected_bytes = 0;
    std::string first_loss;
    for (const auto& frame : expected) {
        expected_bytes += frame.length;
        if (matched < collector->keys.size() && collector->keys[matched] == key_of(frame.message)) {
            ++matched;
        } else {
            ++counts.lost;
            if (first_loss.empty())
                first_loss = fmt::format("frame at offset {} ({} bytes) lost", frame.offset, frame.length);
        }
    }
    const auto stats = parser.stats();
    counts.streams++;
    counts.bytes_fed += stream.size();
    counts.expected += expected.size();
    counts.found += matched;
    counts.extra += collector->keys.size() - matched;
    counts.bytes_dropped += stats.dropped_bytes;
    counts.resyncs += stats.resyncs;

    if (!first_loss.empty()) return first_loss;
    if (matched != collector->keys.size())
        return fmt::format("{} frames dispatched that the reader does not find", collector->keys.size() - matched);
    if (stats.frames != matched) return fmt::format("stats count {} frames, {} dispatched", stats.frames, matched);
    if (expected_bytes + stats.dropped_bytes + parser.buffered() != stream.size())
        return fmt::format("bytes unaccounted for: {} in frames + {} dropped + {} buffered != {} fed", expected_bytes,
                           stats.dropped_bytes, parser.buffered(), stream.size());
    return {};
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace

TEST(ParserDifferential, YieldsExactlyTheFramesOfAnIndependentReader) {
    const uint64_t seconds = env_number("VORNA_PARSER_DIFFERENTIAL_SECONDS", 0);
    const uint64_t first_seed = env_number("VORNA_PARSER_DIFFERENTIAL_SEED", 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Counts counts;
    std::size_t failures = 0;
    for (uint64_t seed = first_seed;; ++seed) {
        if (seconds ? std::chrono::steady_clock::now() >= deadline : seed >= first_seed + 150) break;
        std::string difference = run_stream(seed, counts);
        if (!difference.empty() && ++failures <= 5) ADD_FAILURE() << "seed " << seed << ": " << difference;
    }
    if (seconds) {
        std::cout << "streams: " << counts.streams << " streams\n"
                  << "chunks fed: " << counts.chunks_fed << " chunks\n"
                  << "bytes fed: " << counts.bytes_fed << " bytes\n"
                  << "frames fed: " << counts.frames_fed << " frames\n"
                  << "good frames placed: " << counts.good_frames_placed << " frames\n"
                  << "good frames expected: " << counts.expected << " frames\n"
                  << "good frames found: " << counts.found << " frames\n"
                  << "good frames lost: " << counts.lost << " frames\n"
                  << "frames found but not expected: " << counts.extra << " frames\n"
                  << "bytes dropped: " << counts.bytes_dropped << " bytes\n"
                  << "resyncs: " << counts.resyncs << " resyncs\n";
    }
    EXPECT_EQ(counts.lost, 0u);
    EXPECT_EQ(counts.extra, 0u);
    EXPECT_GT(counts.found, 0u);
}
