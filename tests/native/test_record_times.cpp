// Host times on the records: stamped by the parser when a frame completes,
// carried to the listener, fitted per device and stream.
#include "proto/frame_builder.hpp"
#include "proto/msg_parser.hpp"
#include "testing/generators.hpp"
#include "test_device_support.hpp"
#include "utils/host_clock.hpp"

#include <cmath>
#include <functional>

using namespace vorna;
using namespace vorna::test;
namespace pv = ::proto::vorna;
namespace vp = vorna::proto;
namespace vt = vorna::testing;

namespace {

struct Arrived {
    double host_time;
    uint32_t msg_id;
};

struct Stamps : vp::MessageHandler {
    std::vector<Arrived> seen;
    bool handle(const std::string&, const vp::ProtoMessage& m) override {
        seen.push_back({m.host_time(), m.msg_id()});
        return false;
    }
};

std::vector<uint8_t> answer(uint32_t msg_id) {
    vp::VornaResp r;
    r.set_msg_id(msg_id);
    return vp::frame_response(r);
}

// One timed record as a callback saw it.
struct Timed {
    uint32_t seq;
    model::HostTimes times;
    size_t samples;
};

// Collects one device's records of every stream, in arrival order.
class TimedLog {
public:
    explicit TimedLog(std::string device_id) : device_id_(std::move(device_id)) {}
    void add(const std::string& id, uint32_t seq, const model::HostTimes& t, size_t n) {
        if (id != device_id_) return;
        std::lock_guard lock(mutex_);
        records_.push_back({seq, t, n});
    }
    std::vector<Timed> get() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    const std::string device_id_;
    mutable std::mutex mutex_;
    std::vector<Timed> records_;
};

std::shared_ptr<TimedLog> install_timed_log(const std::string& id) {
    auto log = std::make_shared<TimedLog>(id);
    callbacks::eeg_data().set([log](const std::string& d, const model::EEGData& r) {
        log->add(d, r.seq_num, r.host_times, model::sample_count(r));
    });
    callbacks::imu_data().set([log](const std::string& d, const model::IMUData& r) {
        log->add(d, r.seq_num, r.host_times, model::sample_count(r));
    });
    callbacks::ppg_data().set([log](const std::string& d, const model::PPGData& r) {
        log->add(d, r.seq_num, r.host_times, model::sample_count(r));
    });
    return log;
}

// The listener handles a device's messages in order: once this event is
// seen, every record injected before it has been delivered.
void drain(const std::string& id) {
    auto seen = std::make_shared<std::atomic<bool>>(false);
    callbacks::device_event().set([id, seen](const std::string& d, uint32_t ts, uint8_t) {
        if (d == id && ts == 9090) *seen = true;
    });
    model::receive_data(id, vt::create_mock_device_event(9090, 1));
    ASSERT_TRUE(eventually([&] { return seen->load(); }));
}

}  // namespace

TEST(ParserHostTime, AFrameCarriesTheTimeOfTheChunkThatCompletesIt) {
    auto stamps = std::make_shared<Stamps>();
    vp::MsgParser parser("d", vp::make_handler_chain({stamps}));
    const auto first = answer(1), second = answer(2), third = answer(3);

    parser.feed(std::span(first).first(5), 10.0);
    std::vector<uint8_t> rest(first.begin() + 5, first.end());
    rest.insert(rest.end(), second.begin(), second.end());
    rest.insert(rest.end(), third.begin(), third.begin() + 3);
    parser.feed(rest, 20.0);  // completes frames 1 and 2, starts frame 3
    parser.feed(std::span(third).subspan(3), 30.0);
    const double before = host_time_now();
    parser.feed(first);  // without a time: now
    const double after = host_time_now();

    ASSERT_EQ(stamps->seen.size(), 4u);
    EXPECT_EQ(stamps->seen[0].host_time, 20.0);
    EXPECT_EQ(stamps->seen[1].host_time, 20.0);
    EXPECT_EQ(stamps->seen[2].host_time, 30.0);
    EXPECT_GE(stamps->seen[3].host_time, before);
    EXPECT_LE(stamps->seen[3].host_time, after);

    // Untimed: the time a feed completes its frames, shared by all of them;
    // a feed that completes none leaves no time behind.
    parser.feed(std::span(first).first(5));
    const double completing = host_time_now();
    parser.feed(rest);
    ASSERT_EQ(stamps->seen.size(), 6u);
    EXPECT_GE(stamps->seen[4].host_time, completing);
    EXPECT_EQ(stamps->seen[5].host_time, stamps->seen[4].host_time);
}

// Packets of each mock stream arrive exactly on time, one is lost: the sample
// times run on at the stream's rate and the lost packet leaves a gap of its
// own samples, no more, no less.
TEST_F(DeviceTest, MockStreamsGetSampleTimesWithAGapWhereAPacketWasLost) {
    struct Stream {
        const char* name;
        std::function<std::vector<uint8_t>(uint32_t seq)> frame;
        size_t samples;        // per packet
        double sample_period;  // seconds
    };
    const std::vector<Stream> streams = {
        {"eeg", [](uint32_t s) { return vt::create_mock_eeg_data(s, 256, vt::Waveform::Sine).value(); }, 51, 1.0 / 256},
        {"imu", [](uint32_t s) { return vt::create_mock_imu_data(s, 100).value(); }, 5, 1.0 / 100},
        // 25 raw samples a report at 25 reports a second.
        {"ppg", [](uint32_t s) { return vt::create_mock_ppg_data(s, 0x0F); }, 25, 1.0 / 25 / 25},
    };
    constexpr uint32_t PACKETS = 40, LOST = 23;
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.name);
        const std::string id = fresh_id(std::string("times-") + stream.name);
        auto log = install_timed_log(id);
        const double start = 1.7e9, packet_period = double(stream.samples) * stream.sample_period;
        for (uint32_t seq = 0; seq < PACKETS; ++seq)
            if (seq != LOST) model::receive_data(id, stream.frame(seq), start + seq * packet_period);
        drain(id);

        const auto records = log->get();
        ASSERT_EQ(records.size(), PACKETS - 1);
        std::vector<double> times;
        for (const auto& r : records) {
            EXPECT_EQ(r.times.arrival, start + r.seq * packet_period) << r.seq;
            ASSERT_EQ(r.samples, stream.samples);
            for (size_t k = 0; k < r.samples; ++k) times.push_back(r.times.first_sample + k * r.times.sample_interval);
        }
        // The last sample of a packet is taken when it is sent.
        EXPECT_NEAR(times.back(), start + (PACKETS - 1) * packet_period, 1e-5);
        size_t gaps = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            const double step = times[i] - times[i - 1];
            if (std::abs(step - stream.sample_period) < 1e-5) continue;
            ++gaps;
            EXPECT_NEAR(step, double(stream.samples + 1) * stream.sample_period, 1e-5) << "at sample " << i;
        }
        EXPECT_EQ(gaps, 1u);
    }
}

TEST_F(DeviceTest, RecordsOfAStreamWithoutARateCarryTheirArrivalOnly) {
    const std::string id = fresh_id("no-rate");
    auto log = install_timed_log(id);
    vp::VornaResp eeg;  // no sample rate
    eeg.mutable_sensor_data()->mutable_eeg_data()->set_seq_num(1);
    for (int i = 0; i < 12; ++i) eeg.mutable_sensor_data()->mutable_eeg_data()->add_eeg_voltages(1.0f);
    model::receive_data(id, vp::frame_response(eeg), 5.0);
    vp::VornaResp ppg;  // report rate off
    ppg.mutable_sensor_data()->mutable_ppg_data()->set_report_rate(pv::PpgReportRate::PPG_REPORT_RATE_OFF);
    ppg.mutable_sensor_data()->mutable_ppg_data()->mutable_report()->add_raw()->set_red(1);
    model::receive_data(id, vp::frame_response(ppg), 6.0);
    drain(id);

    const auto records = log->get();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& [arrival, r] : {std::pair{5.0, records[0]}, std::pair{6.0, records[1]}}) {
        EXPECT_EQ(r.times.arrival, arrival);
        EXPECT_TRUE(std::isnan(r.times.first_sample) && std::isnan(r.times.sample_interval));
    }
}
