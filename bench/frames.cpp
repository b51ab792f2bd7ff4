// Frames parsed and decoded per second from a chunked stream of EEG frames
// (6 channels x 50 samples, BLE-sized chunks of 244 bytes), one thread.
// Reference, measured in the same run: the least any reader must do per
// frame (the CRC over the whole frame, then libprotobuf parsing the payload),
// on whole frames with no chunking, buffering or strict validation.
#include "proto/crc16.hpp"
#include "proto/decode.hpp"
#include "proto/frame_builder.hpp"
#include "proto/msg_parser.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

using namespace vorna::proto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FRAMES = 2000;
constexpr std::size_t CHUNK = 244;
constexpr double MIN_SECONDS = 1.0;

// Counts frames and EEG samples across every pass; main checks samples == frames * 300 at the end,
// since each packet holds 6 x 50 voltages.
struct Counter : MessageHandler {
    std::size_t frames = 0, samples = 0;
    bool handle(const std::string&, const ProtoMessage& msg) override {
        ++frames;
        samples += static_cast<std::size_t>(msg.resp().sensor_data().eeg_data().eeg_voltages_size());
        return false;
    }
};

// Timestamps step 200 ms per packet (50 samples at 250 Hz); voltages cycle through 2000 values
// from -250 to 249.75, e.g. seq 0, i 1 gives 13 * 0.25 - 250 = -246.75.
VornaResp eeg_packet(uint32_t seq) {
    VornaResp resp;
    auto* eeg = resp.mutable_sensor_data()->mutable_eeg_data();
    eeg->set_seq_num(seq);
    eeg->set_timestamp_ms(seq * 200);
    eeg->set_sample_rate_hz(::proto::vorna::EegSampleRate::EEG_SAMPLE_RATE_250HZ);
    eeg->set_filter(1);
    for (int ch = 0; ch < 6; ++ch) eeg->add_channel_status()->set_impedance(10.0f + float(ch));
    for (int i = 0; i < 6 * 50; ++i) eeg->add_eeg_voltages(float((seq * 7 + uint32_t(i) * 13) % 2000) * 0.25f - 250.0f);
    return resp;
}

// Runs `pass` (which handles `per_pass` frames) until MIN_SECONDS have passed.
template <class F>
double frames_per_second(std::size_t per_pass, F pass) {
    // Always runs at least one pass and counts whole passes, e.g. 30 passes of 2000 frames in 1.02
    // s give about 58800 frames/s.
    std::size_t frames = 0;
    auto start = Clock::now();
    double seconds = 0;
    do {
        pass();
        frames += per_pass;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < MIN_SECONDS);
    return double(frames) / seconds;
}

}  // namespace

int main() {
    std::vector<uint8_t> stream;
    std::vector<std::string> payloads;
    for (int i = 0; i < FRAMES; ++i) {
        auto packet = eeg_packet(uint32_t(i));
        payloads.push_back(packet.SerializeAsString());
        auto frame = frame_response(packet);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    auto counter = std::make_shared<Counter>();
    MsgParser parser("bench", make_handler_chain({counter}));
    double ours = frames_per_second(FRAMES, [&] {
        // Cuts the stream into 244-byte chunks regardless of frame boundaries; the last chunk
        // takes the remainder.
        for (std::size_t i = 0; i < stream.size(); i += CHUNK)
            parser.feed(std::span(stream).subspan(i, std::min(CHUNK, stream.size() - i)));
    });
    // buffered() must be 0 because the stream ends on a frame boundary, so leftover bytes would
    // mean a frame was not consumed.
    if (counter->samples != counter->frames * 300 || parser.buffered() != 0) {
        fmt::print(stderr, "frames were lost: {} frames, {} samples\n", counter->frames, counter->samples);
        return 1;
    }

    // Times the strict wire check alone on bare payloads, with no framing or CRC.
    double validate_only = frames_per_second(FRAMES, [&] {
        for (const auto& p : payloads) {
            auto r = validate_wire(*VornaResp::descriptor(),
                                   std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
            if (!r) std::abort();
        }
    });

    std::vector<std::vector<uint8_t>> frames;
    for (const auto& p : payloads)
        frames.push_back(build_frame(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), 1, 0));
    VornaResp scratch;
    double reference = frames_per_second(FRAMES, [&] {
        for (const auto& f : frames) {
            // n covers header and payload; the trailing two bytes are the CRC, low byte first, and
            // the payload runs from HEADER_LENGTH up to n.
            std::size_t n = f.size() - CRC_LENGTH;
            if (crc16(std::span(f).first(n)) != (f[n] | f[n + 1] << 8)) std::abort();
            if (!scratch.ParseFromArray(f.data() + HEADER_LENGTH, int(n - HEADER_LENGTH))) std::abort();
        }
    });
    // The payload parse with nothing else, the floor under the reference.
    double library_only = frames_per_second(FRAMES, [&] {
        for (const auto& p : payloads)
            if (!scratch.ParseFromString(p)) std::abort();
    });

    // Mean frame size, integer-divided; the MB/s figure multiplies it by frames per second.
    fmt::print("frame_bytes: {} B\n", stream.size() / FRAMES);
    fmt::print("chunk_bytes: {} B\n", CHUNK);
    fmt::print("parse_and_decode: {:.0f} frames/s\n", ours);
    fmt::print("parse_and_decode_throughput: {:.1f} MB/s\n", ours * double(stream.size() / FRAMES) / 1e6);
    fmt::print("strict_validation_only: {:.0f} frames/s\n", validate_only);
    fmt::print("libprotobuf_parse_only: {:.0f} frames/s\n", library_only);
    fmt::print("reference_crc_and_parse: {:.0f} frames/s\n", reference);
    // Above 1 means the chunked parser beats the whole-frame reference.
    fmt::print("ratio_to_reference: {:.2f}\n", ours / reference);
    return 0;
}
