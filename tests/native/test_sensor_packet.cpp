// The hand decoder of EEG, IMU and PPG packets against libprotobuf: packets made
// by libprotobuf must be taken and read the same, and whatever the hand
// decoder takes from damaged or unusual encodings must be what libprotobuf
// reads from them (it may leave any of them to the general decoder).
#include "proto/decode.hpp"
#include "proto/payload.hpp"
#include "model/types.hpp"
#include "proto/sample_storage.hpp"
#include "proto/sensor_packet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

using namespace vorna::proto;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds random VornaResp packets from a seeded engine, so each run sees the same sequence.
// Optional fields are set only by chance, so both present and absent forms occur.
class PacketMaker {
public:
    explicit PacketMaker(uint64_t seed) : rng_(seed) {}

    // Exactly one of EEG, IMU or PPG data is filled per packet. msg_id and error are set only
    // sometimes, so encodings with and without the outer fields are both produced.
    VornaResp packet() {
        VornaResp resp;
        if (chance(0.3)) resp.set_msg_id(word());
        if (chance(0.1)) resp.set_error(static_cast<::proto::vorna::ErrorCode::Enum>(pick(0, 5)));
        auto* sensor = resp.mutable_sensor_data();
        // pick includes both bounds, so kind is 0, 1 or 2 with equal odds.
        const std::size_t kind = pick(0, 2);
        if (kind == 0) {
            auto* eeg = sensor->mutable_eeg_data();
            eeg->set_seq_num(word());
            eeg->set_timestamp_ms(word());
            if (chance(0.8)) eeg->set_sample_rate_hz(static_cast<::proto::vorna::EegSampleRate::Enum>(pick(0, 4)));
            // Channel statuses are absent in about 70% of EEG packets; otherwise one to eight are
            // added.
            for (std::size_t c = chance(0.3) ? pick(1, 8) : 0; c > 0; --c) {
                auto* status = eeg->add_channel_status();
                status->set_leadoff(chance(0.3));
                if (chance(0.9)) status->set_impedance(real());
            }
            eeg->set_filter(static_cast<uint32_t>(pick(0, 7)));
            // From none up to 400 voltages, so both empty and long repeated fields occur.
            for (std::size_t n = pick(0, 400); n > 0; --n) eeg->add_eeg_voltages(real());
        } else if (kind == 1) {
            auto* imu = sensor->mutable_imu_data();
            imu->set_seq_num(word());
            imu->set_timestamp_ms(word());
            imu->set_sample_rate(static_cast<::proto::vorna::ImuSampleRate::Enum>(pick(0, 6)));
            // Bytes of any value, zero included, with lengths from 0 to 120.
            imu->set_acc_data(text(pick(0, 120)));
            if (chance(0.8)) imu->set_gyro_data(text(pick(0, 120)));
            imu->set_acc_scale(real());
            imu->set_gyro_scale(real());
        } else {
            auto* ppg = sensor->mutable_ppg_data();
            ppg->set_seq_num(word());
            ppg->set_timestamp_ms(word());
            ppg->set_report_rate(static_cast<::proto::vorna::PpgReportRate::Enum>(pick(0, 4)));
            ppg->set_mode(word());
            // The report is left out in about one PPG packet in ten, so a PPG packet with no
            // report is also exercised.
            if (chance(0.9)) {
                auto* report = ppg->mutable_report();
                report->set_contact(static_cast<::proto::vorna::ContactStatus::Enum>(pick(0, 2)));
                for (std::size_t n = pick(0, 30); n > 0; --n) {
                    auto* raw = report->add_raw();
                    raw->set_green1(signed_word());
                    raw->set_green2(signed_word());
                    if (chance(0.9)) raw->set_ir(signed_word());
                    raw->set_red(signed_word());
                }
                if (chance(0.7)) {
                    report->mutable_hr()->set_hr(word());
                    if (chance(0.9)) report->mutable_hr()->set_confidence(word());
                }
                if (chance(0.7)) {
                    auto* hrv = report->mutable_hrv();
                    for (std::size_t n = pick(0, 6); n > 0; --n) hrv->add_rr_intervals(word());
                    hrv->set_confidence(word());
                }
                if (chance(0.7)) {
                    report->mutable_spo2()->set_spo2(word());
                    report->mutable_spo2()->set_confidence(word());
                }
            }
        }
        return resp;
    }

    // A few bytes changed, cut off, inserted or repeated.
    Bytes damaged(Bytes b) {
        // One to three edits per packet. Each later edit works on the result of the earlier ones.
        for (std::size_t edits = pick(1, 3); edits > 0; --edits) {
            // The guard is needed because pick(0, b.size() - 1) on an empty buffer would wrap
            // around. With an empty buffer at is 0, and the byte-changing cases do nothing.
            const std::size_t at = b.empty() ? 0 : pick(0, b.size() - 1);
            switch (pick(0, 4)) {
            case 0:
                // Flips one of the eight bits of the chosen byte.
                if (!b.empty()) b[at] ^= uint8_t(1u << pick(0, 7));
                break;
            case 1:
                if (!b.empty()) b[at] = uint8_t(pick(0, 255));
                break;
            // Truncates to any length from empty up to unchanged.
            case 2: b.resize(pick(0, b.size())); break;
            // at is at most size - 1, so the new byte always goes before an existing byte, or at
            // the start of an empty buffer.
            case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), uint8_t(pick(0, 255))); break;
            default: {  // a piece of the message again, as a repeated field would be
                // n stays within the bytes from at to the end and is at most 12. Example: with
                // size 20 and at 15, n is 0 to 5. When b is empty, at and n are both 0.
                const std::size_t n = pick(0, std::min<std::size_t>(b.size() - at, 12));
                Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.end(), piece.begin(), piece.end());
            }
            }
        }
        return b;
    }

private:
    // uniform_int_distribution includes both lo and hi.
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // Half the time a small value up to 300; otherwise the 64-bit engine output cut to 32 bits, so
    // large values are covered too.
    uint32_t word() { return chance(0.5) ? uint32_t(pick(0, 300)) : uint32_t(rng_()); }
    // Values from -300 to 0 in about 30% of calls. Otherwise word() converted to int32_t, which is
    // also negative when its top bit is set.
    int32_t signed_word() { return chance(0.3) ? -int32_t(pick(0, 300)) : int32_t(word()); }
    // Exactly zero about a fifth of the time; otherwise uniform in [-1e4, 1e4).
    float real() { return chance(0.2) ? 0.0f : std::uniform_real_distribution<float>(-1e4f, 1e4f)(rng_); }
    std::string text(std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(pick(0, 255));
        return s;
    }

    // Seeding this engine fixes every packet and every edit a PacketMaker produces.
    std::mt19937_64 rng_;
};

Bytes bytes_of(const VornaResp& resp) {
    const std::string s = resp.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// Hands the packet's sample storage back, as records do when they are done:
// the next packets are decoded into it, and must not show what it held.
void recycle(SensorPacket& packet) {
    // Only EEG and IMU packets give storage back here. Moving the fields out hands their blocks to
    // sample_storage.
    if (auto* eeg = std::get_if<EegPacket>(&packet.data)) sample_storage::give_back(std::move(eeg->eeg_voltages));
    if (auto* imu = std::get_if<ImuPacket>(&packet.data)) {
        sample_storage::give_back(std::move(imu->acc_data));
        sample_storage::give_back(std::move(imu->gyro_data));
    }
}

// What libprotobuf reads from `payload`, re-encoded; empty when it refuses it.
std::optional<std::string> libprotobuf_reading(const Bytes& payload) {
    // decode is the general path through libprotobuf's own message type.
    auto decoded = decode<VornaResp>(payload);
    if (!decoded) return std::nullopt;
    // Comparing re-encoded bytes compares what was read, not how the input laid it out. For
    // example, a payload with msg_id twice reads as a single msg_id.
    return decoded.value().SerializeAsString();
}

// Every well-formed packet must be taken by the hand decoder and round-trip to the same bytes.
// decode_payload must also route it to the sensor-packet path.
TEST(SensorPacket, ReadsWhatLibprotobufWrites) {
    PacketMaker maker(1);
    for (int i = 0; i < 3000; ++i) {
        const VornaResp sent = maker.packet();
        const Bytes payload = bytes_of(sent);
        auto packet = decode_sensor_packet(payload);
        ASSERT_TRUE(packet) << sent.ShortDebugString();
        // to_resp rebuilds the schema message, so equal serialized bytes mean every field matches,
        // set or unset.
        ASSERT_EQ(packet->to_resp().SerializeAsString(), sent.SerializeAsString());
        // Recycling before the next packet makes later decodes reuse this storage. A decoder that
        // left old samples in it would then fail the comparison.
        recycle(*packet);

        auto message = decode_payload(1, 0, payload);
        ASSERT_TRUE(message);
        // A non-null sensor_packet() shows the general entry point also chose the hand-decoded
        // path for this payload.
        ASSERT_NE(message.value().sensor_packet(), nullptr);
        EXPECT_EQ(message.value().msg_id(), sent.msg_id());
        EXPECT_EQ(message.value().resp().SerializeAsString(), sent.SerializeAsString());
    }
}

// The hand decoder may refuse a damaged payload. Each payload it takes must also be accepted by
// libprotobuf and read the same way.
TEST(SensorPacket, DamagedInputsReadAsLibprotobufReadsThem) {
    PacketMaker maker(2);
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
        const Bytes payload = maker.damaged(bytes_of(maker.packet()));
        auto packet = decode_sensor_packet(payload);
        // Refusal is allowed; the general decoder deals with those payloads.
        if (!packet) continue;
        ++taken;
        auto reference = libprotobuf_reading(payload);
        ASSERT_TRUE(reference) << "taken by the hand decoder, refused by libprotobuf: "
                               << ::testing::PrintToString(payload);
        ASSERT_EQ(packet->to_resp().SerializeAsString(), *reference) << ::testing::PrintToString(payload);
        recycle(*packet);
    }
    // Enough of them stay readable for the comparison to mean something.
    EXPECT_GT(taken, 2000);
}

// The PPG record built from the hand-decoded packet is the one built from
// libprotobuf's message.
TEST(SensorPacket, PpgRecordsMatchThoseOfTheSchemaMessage) {
    PacketMaker maker(3);
    int compared = 0;
    for (int i = 0; i < 3000; ++i) {
        const VornaResp sent = maker.packet();
        // Only PPG packets are compared, about a third of those made.
        if (!sent.sensor_data().has_ppg_data()) continue;
        auto packet = decode_sensor_packet(bytes_of(sent));
        ASSERT_TRUE(packet);
        // The check for PPG data above ensures the decoded variant holds a PpgPacket, so std::get
        // does not throw.
        auto ours = vorna::model::ppg_record_from(std::get<PpgPacket>(std::move(packet->data)));
        auto reference = vorna::model::ppg_record_from(sent.sensor_data().ppg_data());
        // Both must build a record or both refuse; the fields are compared only when both exist.
        ASSERT_EQ(ours.has_value(), reference.has_value());
        if (!ours) continue;
        ++compared;
        // std::tie makes tuples of references, so a single ASSERT_EQ compares all twelve fields.
        auto fields = [](const vorna::model::PPGData& d) {
            return std::tie(d.raw_data, d.seq_num, d.timestamp_ms, d.heart_rate, d.hr_confidence, d.hrv,
                            d.hrv_confidence, d.spo2, d.spo2_confidence, d.mode, d.report_rate, d.skin_contact);
        };
        ASSERT_EQ(fields(*ours), fields(*reference)) << sent.ShortDebugString();
    }
    // Requiring at least 500 compared records keeps the test from passing with nothing checked.
    EXPECT_GT(compared, 500);
}

// Encodings by hand: what the hand decoder leaves to the general decoder, and
// the unusual forms it reads.
TEST(SensorPacket, ShapesItTakesAndLeaves) {
    const Bytes eeg_seq_5 = {0x32, 0x04, 0x0A, 0x02, 0x08, 0x05};  // sensor_data { eeg_data { seq_num: 5 } }
    struct Case {
        const char* what;
        Bytes payload;
        bool taken;
    };
    // Places the plain EEG packet between extra leading and trailing bytes, so outer fields can be
    // tested before and after sensor_data.
    auto with = [&](Bytes head, Bytes tail = {}) {
        Bytes b = std::move(head);
        b.insert(b.end(), eeg_seq_5.begin(), eeg_seq_5.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // taken says whether the hand decoder must accept each payload. Refused cases are still
    // checked against libprotobuf below.
    const Case cases[] = {
        {"plain", eeg_seq_5, true},
        {"msg_id twice, the last one counts", with({0x08, 0x01, 0x08, 0x02}), true},
        {"a negative error as ten bytes", with({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         true},
        {"one voltage not packed", {0x32, 0x07, 0x0A, 0x05, 0x35, 0x00, 0x00, 0x80, 0x3F}, true},
        {"no sensor data", {0x08, 0x01}, false},
        {"empty sensor data", {0x32, 0x00}, false},
        {"sensor data twice (merged)", with({}, eeg_seq_5), false},
        {"empty ppg data", {0x32, 0x02, 0x1A, 0x00}, true},
        // sensor_data { ppg_data { report { hrv { rr_intervals: [300, 1] } } } }, unpacked
        {"rr intervals not packed",
         {0x32, 0x0B, 0x1A, 0x09, 0x2A, 0x07, 0x22, 0x05, 0x08, 0xAC, 0x02, 0x08, 0x01},
         true},
        {"ppg report twice (merged)", {0x32, 0x06, 0x1A, 0x04, 0x2A, 0x00, 0x2A, 0x00}, false},
        {"heart rate twice (merged)", {0x32, 0x08, 0x1A, 0x06, 0x2A, 0x04, 0x1A, 0x00, 0x1A, 0x00}, false},
        {"a raw sample with a fifth field", {0x32, 0x08, 0x1A, 0x06, 0x2A, 0x04, 0x12, 0x02, 0x28, 0x01}, false},
        {"eeg and imu", {0x32, 0x04, 0x0A, 0x00, 0x12, 0x00}, false},
        {"an unknown field", with({0x78, 0x01}), false},
        {"device info beside", with({0x1A, 0x00}), false},
        {"a two-byte tag for msg_id", with({0x88, 0x00, 0x01}), false},
        {"packed voltages of 5 bytes", {0x32, 0x09, 0x0A, 0x07, 0x32, 0x05, 0, 0, 0, 0, 0}, false},
        {"seq_num with the wrong wire type", {0x32, 0x07, 0x0A, 0x05, 0x0D, 0, 0, 0, 0}, false},
        {"a varint of eleven bytes", with({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         false},
        {"truncated", Bytes(eeg_seq_5.begin(), eeg_seq_5.end() - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto packet = decode_sensor_packet(c.payload);
        EXPECT_EQ(packet.has_value(), c.taken);
        // Left or taken, the message read is libprotobuf's (or the same refusal).
        auto message = decode_payload(1, 0, c.payload);
        auto reference = libprotobuf_reading(c.payload);
        ASSERT_EQ(message.ok(), reference.has_value());
        if (reference) {
            EXPECT_EQ(message.value().resp().SerializeAsString(), *reference);
        }
    }
}

}  // namespace

// Storage given back on one thread is taken, emptied, on another, each block
// once; a thread takes back what it gave itself first; oversized blocks are
// not kept.
TEST(SampleStorage, BlocksTravelBetweenThreadsOnceEach) {
    constexpr std::size_t BLOCKS = 96;  // whole runs: none stays with the giving thread
    // Buffer addresses identify each block; the 96 strings have distinct lengths from 100 to 195
    // characters.
    std::set<const char*> given;
    std::thread([&] {
        for (std::size_t i = 0; i < BLOCKS; ++i) {
            std::string s(100 + i, 'x');
            given.insert(s.data());
            sample_storage::give_back(std::move(s));
        }
    }).join();
    // A freed block could be reused by the next string. So 96 distinct addresses show the first
    // thread's blocks were kept rather than freed.
    ASSERT_EQ(given.size(), BLOCKS);

    std::vector<std::string> taken;
    std::thread([&] {
        // A different thread takes 96 blocks, so they come from what the first thread gave back.
        // Each must come back emptied, as checked below.
        for (std::size_t i = 0; i < BLOCKS; ++i) taken.push_back(sample_storage::take_bytes());
        std::string own(200, 'y');
        const char* own_block = own.data();
        sample_storage::give_back(std::move(own));
        // A block this thread gave back itself is the first one it takes back.
        EXPECT_EQ(sample_storage::take_bytes().data(), own_block);
        // A block of 100 KiB, beyond what sample_storage keeps.
        std::string huge(100 << 10, 'z');
        const char* huge_block = huge.data();
        sample_storage::give_back(std::move(huge));
        // The oversized block was not kept, so the next take returns a different block.
        EXPECT_NE(sample_storage::take_bytes().data(), huge_block);
    }).join();
    std::set<const char*> blocks;
    for (const auto& s : taken) {
        EXPECT_TRUE(s.empty());
        // A capacity of at least 100 shows each taken string still owns one of the given blocks,
        // all of which held 100 characters or more.
        EXPECT_GE(s.capacity(), 100u);
        blocks.insert(s.data());
    }
    EXPECT_EQ(blocks, given) << "the blocks of the last runs given back, each once";
}
