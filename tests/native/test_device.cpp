// Device registry, receive path, message listener and loss statistics.
#include "proto/broadcast_handler.hpp"
#include "proto/frame_builder.hpp"
#include "test_device_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <barrier>
#include <deque>
#include <random>
#include <tuple>
#include <mutex>
#include <optional>
#include <thread>

using namespace vorna;
using namespace vorna::test;
using log::Level;
using vorna::proto::VornaReq;
using vorna::proto::VornaResp;
namespace pv = ::proto::vorna;
namespace vp = vorna::proto;

namespace {

// Frames the response as the device would send it and feeds it through receive_data's two-argument
// form, which creates the device on first use. The overflow test shows that this form drops
// messages rather than waits when the listener is behind.
void inject(const std::string& id, const VornaResp& resp) { model::receive_data(id, vp::frame_response(resp)); }

// The timestamp is seq × 125 ms, so seq 41 logs ts=5125ms. statuses adds that many channel_status
// entries, each with an impedance of 5000. voltages adds the values 0, 1, 2 and so on as floats.
VornaResp eeg_packet(uint32_t seq, int voltages, int statuses = 0) {
    VornaResp r;
    auto* eeg = r.mutable_sensor_data()->mutable_eeg_data();
    eeg->set_seq_num(seq);
    eeg->set_timestamp_ms(seq * 125);
    for (int i = 0; i < statuses; ++i) eeg->add_channel_status()->set_impedance(5000);
    for (int i = 0; i < voltages; ++i) eeg->add_eeg_voltages(static_cast<float>(i));
    return r;
}

// The effect log shows this as "event <timestamp> <type>", so event_packet(7) appears as "event 7
// 1".
VornaResp event_packet(uint32_t timestamp, int type = 1) {
    VornaResp r;
    r.mutable_device_event()->set_timestamp(timestamp);
    r.mutable_device_event()->set_type(static_cast<pv::DeviceEventType::Enum>(type));
    return r;
}

constexpr uint32_t MARKER = 4242424;
const std::string MARKER_EFFECT = "event 4242424 2";

// The listener handles one device's messages in order: once the marker event
// has been seen, everything injected before it has been handled.
void finish_with_marker(const std::string& id, EffectLog& effects) {
    // The size taken first means the wait needs an entry added after this call. A marker already
    // at the end from an earlier call therefore cannot end it.
    const size_t seen = effects.size();
    inject(id, event_packet(MARKER, 2));
    ASSERT_TRUE(eventually([&] {
        auto e = effects.get();
        return e.size() > seen && e.back() == MARKER_EFFECT;
    }));
}

}  // namespace

// ---- registry -------------------------------------------------------------------

TEST_F(DeviceTest, ConcurrentFirstUseCreatesOneDevice) {
    // Eight threads, released together by the barrier, race to create the same id. Odd threads use
    // get_or_create_device; even threads feed a single zero byte, which creates the device, and
    // then look it up. Every thread must get the same pointer, with exactly one creation line and
    // one listener started.
    const std::string id = fresh_id("race");
    constexpr int THREADS = 8;
    std::vector<std::shared_ptr<model::DeviceState>> seen(THREADS);
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // The comma operator runs receive_data first and yields find_device's result.
            seen[i] = i % 2 ? model::get_or_create_device(id)
                            : (model::receive_data(id, std::vector<uint8_t>{0}), model::find_device(id));
        });
    for (auto& t : threads) t.join();
    for (auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(count_lines(Level::Info, "Created new device state and parser for: " + id), 1u);
    EXPECT_TRUE(
        eventually([&] { return count_lines(Level::Debug, "Message listener started for device: " + id) == 1; }));
    EXPECT_TRUE(seen[0]->listener_running);
}

TEST_F(DeviceTest, ReceiveDataCreatesTheDeviceOnceAndParses) {
    const std::string id = fresh_id("recv");
    auto effects = EffectLog::create(id);
    effects->install();
    inject(id, event_packet(7));
    inject(id, event_packet(8));
    // Checked right after the injects with no wait, so the creation line is written inside
    // receive_data on the feeding thread.
    EXPECT_EQ(count_lines(Level::Info, "Created new device state and parser for: " + id), 1u);
    ASSERT_TRUE(eventually([&] { return effects->size() == 2; }));
    EXPECT_EQ(effects->get(), (std::vector<std::string>{"event 7 1", "event 8 1"}));
}

// With no name set, the short name is the id's last five characters, or the whole id if it is
// shorter: "AA:BB:CC:DD:EE:FF" gives "EE:FF". The accented case keeps five characters, which are
// nine bytes in UTF-8, and every é stays whole.
TEST_F(DeviceTest, NamesAndShortNames) {
    const std::string unknown = fresh_id("AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(model::get_device_name(unknown), std::nullopt);
    EXPECT_EQ(model::find_device(unknown), nullptr) << "a name lookup must not create the device";
    EXPECT_EQ(model::get_device_short_name("AA:BB:CC:DD:EE:FF"), "EE:FF");
    EXPECT_EQ(model::get_device_short_name("abcd"), "abcd");
    EXPECT_EQ(model::get_device_short_name("abcde"), "abcde");
    EXPECT_EQ(model::get_device_short_name("dev_\u00e9\u00e9\u00e9\u00e9"), "_\u00e9\u00e9\u00e9\u00e9")
        << "the tail is cut at characters, not bytes";

    // With a name set, the short name in each row is the text after the name's last hyphen.
    // "LE-KV7R-3A5F8" gives "3A5F8", a trailing hyphen gives "", and a name with no hyphen, such
    // as "Phones", is kept whole.
    const struct {
        const char* name;
        const char* short_name;
    } cases[] = {{"LE-KV7R-3A5F8", "3A5F8"}, {"le-KV7R-77", "77"}, {"KV7R-1", "1"},
                 {"KV7R", "KV7R"},           {"Phones", "Phones"}, {"LE-KV7R-", ""}};
    for (const auto& c : cases) {
        const std::string id = fresh_id("named");
        model::set_device_name(id, c.name);
        EXPECT_EQ(model::get_device_name(id), c.name);
        EXPECT_EQ(model::get_device_short_name(id), c.short_name) << c.name;
    }

    // An empty name neither replaces a name already set nor creates a device for an unknown id.
    const std::string id = fresh_id("keep");
    model::set_device_name(id, "KV7R-9");
    model::set_device_name(id, "");
    EXPECT_EQ(model::get_device_name(id), "KV7R-9");
    const std::string never = fresh_id("empty");
    model::set_device_name(never, "");
    EXPECT_EQ(model::find_device(never), nullptr) << "an empty name creates nothing";
}

// ---- loss statistics -------------------------------------------------------------

TEST(EegLossStats, CountsFromSequenceNumbers) {
    // No link_restored call is made, so only the sequence numbers decide. Counting wraps past
    // 0xFFFFFFFF, so 0xFFFFFFFF followed by 2 loses 0 and 1. A repeat or an older number restarts
    // with no loss. A jump of up to 10000 counts jump − 1 as lost, so 1 to 10001 loses 9999. A
    // jump of 10001 is a restart, after which 10002 to 10004 loses 1. Every packet counts as
    // received.
    const struct {
        std::vector<uint32_t> seqs;
        uint64_t received, lost;
    } cases[] = {
        {{1, 2, 3}, 3, 0},
        {{1, 3}, 2, 1},
        {{10, 15, 16}, 3, 4},
        {{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 4, 0},  // wraps without a loss
        {{0xFFFFFFFF, 2}, 2, 2},                 // 0 and 1 skipped across the wrap
        {{5, 5}, 2, 0},                          // a repeat restarts
        {{10, 3, 4}, 3, 0},                      // an older number restarts
        {{1, 10001}, 2, 9999},                   // the largest jump still counted
        {{1, 10002, 10004}, 3, 1},               // beyond it: a restart, then counting goes on
        {{7}, 1, 0},
    };
    for (const auto& c : cases) {
        model::EegLossStats stats;
        for (uint32_t s : c.seqs) stats.record(s, 0.0, 0.2);
        EXPECT_EQ(stats.total_received, c.received) << ::testing::PrintToString(c.seqs);
        EXPECT_EQ(stats.total_lost, c.lost) << ::testing::PrintToString(c.seqs);
    }
}

// Packets of 0.2 s (seq 0 to 5 arrive at 0.2 to 1.2 s), then a link that
// came back by itself: a restarted sequence counts the packets the gap's host
// time held; a continued one counts from its numbers as ever.
TEST(EegLossStats, CountsALinkGapFromHostTime) {
    // LINK_BACK marks an event that calls link_restored at t instead of recording a packet.
    constexpr int64_t LINK_BACK = -1;
    struct Event {
        double t;
        int64_t seq;  // LINK_BACK: the link came back at t
    };
    // The last packet arrives at 1.2 s and the restart at 3.2 s. That 2.0 s gap holds ten 0.2 s
    // periods, the tenth being the restarted packet, so 9 are counted. The continued sequence
    // counts 6 and 7 from its numbers. The old seq 6 at 1.4 s continues the stream and moves the
    // last time to 1.4, so the later restart counts 1.8 s, which is 8. A restart with no
    // link_restored before it adds nothing, and neither does a second restart or a 0.15 s gap.
    const struct {
        const char* what;
        std::vector<Event> after;
        uint64_t lost;
    } cases[] = {
        {"sequence restarts after the link", {{2.0, LINK_BACK}, {3.2, 0}, {3.4, 1}}, 9},
        {"sequence repeats its last number", {{2.0, LINK_BACK}, {3.2, 5}}, 9},
        {"sequence goes on after the link", {{2.0, LINK_BACK}, {3.2, 8}}, 2},
        {"an old packet comes in after the link", {{2.0, LINK_BACK}, {1.4, 6}, {3.2, 0}}, 8},
        {"restart without a link coming back", {{3.2, 0}}, 0},
        {"only the first restart counts the gap", {{2.0, LINK_BACK}, {3.2, 0}, {5.2, 0}}, 9},
        {"a gap shorter than a packet", {{1.3, LINK_BACK}, {1.35, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model::EegLossStats stats;
        // Seq 0 to 5 arrive at 0.2 to 1.2 s, so each case starts with its last packet at 1.2 s.
        for (uint32_t seq = 0; seq <= 5; ++seq) stats.record(seq, 0.2 * (seq + 1), 0.2);
        for (const Event& e : c.after) {
            if (e.seq == LINK_BACK)
                stats.link_restored(e.t);
            else
                stats.record(static_cast<uint32_t>(e.seq), e.t, 0.2);
        }
        EXPECT_EQ(stats.total_lost, c.lost);
    }
    // A stream without a rate cannot tell, and a reset forgets the link.
    model::EegLossStats stats;
    stats.record(0, 1.0, 0.2);
    stats.link_restored(2.0);
    stats.record(0, 3.0, 0.0);
    stats.link_restored(4.0);
    stats.reset();
    stats.record(0, 5.0, 0.2);
    stats.record(0, 7.0, 0.2);
    EXPECT_EQ(stats.total_lost, 0u);
}

TEST_F(DeviceTest, LossStatisticsFollowTheEegStream) {
    const std::string id = fresh_id("loss");
    auto effects = EffectLog::create(id);
    effects->install();
    // Seqs 1, 2 and 5 lose 3 and 4. The rate is lost over received plus lost, as a percentage: 2 /
    // (3 + 2) × 100 = 40.
    for (uint32_t seq : {1u, 2u, 5u}) inject(id, eeg_packet(seq, 12));
    finish_with_marker(id, *effects);

    auto stats = model::get_eeg_loss_stats(id);
    EXPECT_EQ(stats.total_received, 3u);
    EXPECT_EQ(stats.total_lost, 2u);
    EXPECT_DOUBLE_EQ(stats.loss_rate, 40.0);

    // The name gives the reset line its short-name prefix, LOSS1.
    model::set_device_name(id, "KV7R-LOSS1");
    model::reset_eeg_loss_stats(id);
    EXPECT_TRUE(logs().contains(Level::Info, "[LOSS1] EEG loss stats reset"));
    stats = model::get_eeg_loss_stats(id);
    EXPECT_EQ(stats.total_received, 0u);
    EXPECT_EQ(stats.total_lost, 0u);
    EXPECT_EQ(stats.loss_rate, 0.0);

    // After a reset the next packet starts a new count.
    inject(id, eeg_packet(100, 12));
    finish_with_marker(id, *effects);
    EXPECT_EQ(model::get_eeg_loss_stats(id).total_received, 1u);
    EXPECT_EQ(model::get_eeg_loss_stats(id).total_lost, 0u);
}

TEST_F(DeviceTest, LossStatisticsOfAnUnknownIdCreateNothing) {
    const std::string id = fresh_id("loss-unknown");
    // On an id never seen, both calls return zeros or do nothing: no device is created and no
    // reset line is written.
    const auto stats = model::get_eeg_loss_stats(id);
    EXPECT_EQ(std::tie(stats.total_received, stats.total_lost, stats.loss_rate), std::make_tuple(0u, 0u, 0.0));
    model::reset_eeg_loss_stats(id);
    EXPECT_EQ(model::find_device(id), nullptr);
    EXPECT_FALSE(logs().contains(Level::Info, "[" + model::get_device_short_name(id) + "] EEG loss stats reset"));
}

TEST_F(DeviceTest, LossRateFormula) {
    const std::string id = fresh_id("rate");
    // Writes the counters directly to check the rate alone: 10 / (90 + 10) × 100 = 10. With
    // nothing received the rate is 0, and total_lost is still returned as 5.
    auto& stats = *model::get_or_create_device(id)->eeg_loss_stats;
    stats.total_received = 90;
    stats.total_lost = 10;
    EXPECT_DOUBLE_EQ(model::get_eeg_loss_stats(id).loss_rate, 10.0);
    stats.total_received = 0;
    stats.total_lost = 5;
    EXPECT_EQ(model::get_eeg_loss_stats(id).loss_rate, 0.0);
    EXPECT_EQ(model::get_eeg_loss_stats(id).total_lost, 5u);
}

// ---- message listener ---------------------------------------------------------------

TEST_F(DeviceTest, EegOnlyResponseIsLoggedFedThenDelivered) {
    const std::string id = fresh_id("eeg");
    model::set_device_name(id, "LE-KV7R-EEG01");
    auto effects = EffectLog::create(id);
    effects->install();
    // An EEG-only response feeds the engine ("feed 41 6") before the eeg_data callback runs. It is
    // logged at Debug with seq, timestamp and voltage count, and gets no Info fields line, unlike
    // the marker's event response.
    inject(id, eeg_packet(41, 192));
    finish_with_marker(id, *effects);

    EXPECT_EQ(effects->get(), (std::vector<std::string>{"feed 41 6", "eeg 41", MARKER_EFFECT}));
    EXPECT_TRUE(logs().contains(Level::Debug, "[EEG01] mcu_to_app: msgId=0, eeg_seq=41, ts=5125ms, voltages=192"));
    EXPECT_FALSE(has_line_starting(Level::Info, "[EEG01] mcu_to_app: msgId=0, fields=[eeg"));
    EXPECT_TRUE(logs().contains(Level::Info, "[EEG01] mcu_to_app: msgId=0, fields=[device_event]"));
}

TEST_F(DeviceTest, EffectsOfOneResponseFollowTheFixedOrder) {
    const std::string id = fresh_id("order");
    model::set_device_name(id, "KV7R-ORD");
    auto effects = EffectLog::create(id);
    effects->install();

    // One response carries an event, IMU and PPG. Its effects run event first, then imu, then ppg,
    // even though the Info line lists the fields as imu, ppg, device_event.
    VornaResp r = event_packet(11, 3);
    r.set_msg_id(77);
    auto* sensor = r.mutable_sensor_data();
    sensor->mutable_imu_data()->set_seq_num(12);
    sensor->mutable_imu_data()->set_acc_data(std::string(12, '\x01'));
    sensor->mutable_imu_data()->set_sample_rate(pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ);
    sensor->mutable_ppg_data()->set_seq_num(13);
    // A report that is present but empty is enough for the PPG effect. The skip test shows that
    // without one there is no effect.
    sensor->mutable_ppg_data()->mutable_report();
    inject(id, r);
    finish_with_marker(id, *effects);

    EXPECT_EQ(effects->get(), (std::vector<std::string>{"event 11 3", "imu 12", "ppg 13", MARKER_EFFECT}));
    EXPECT_TRUE(logs().contains(Level::Info, "[ORD] mcu_to_app: msgId=77, fields=[imu, ppg, device_event]"));
    EXPECT_TRUE(
        logs().contains(Level::Debug, "Device event for " + id + ": DeviceEvent { timestamp: 11, r#type: PowerOff }"));
    // acc is logged as 12B from the 12 bytes set; gyro is 0B because none was set.
    EXPECT_TRUE(logs().contains(Level::Info, "IMU data for ORD: seq=12, sample_rate=100, acc=12B, gyro=0B"));
}

TEST_F(DeviceTest, ListenerSkipsWhatCarriesNoRecord) {
    const std::string id = fresh_id("skip");
    auto effects = EffectLog::create(id);
    effects->install();

    // An IMU with only a seq gets its Info fields line but no "IMU data for" line. A PPG without a
    // report has no effect. product_id and headset_status get only the fields line. A request fed
    // in as if received gets no Info line.
    VornaResp empty_imu;
    empty_imu.mutable_sensor_data()->mutable_imu_data()->set_seq_num(5);
    inject(id, empty_imu);
    VornaResp no_report;
    no_report.mutable_sensor_data()->mutable_ppg_data()->set_seq_num(6);
    inject(id, no_report);
    VornaReq request;  // a request injected as if received: reaches the listener, which ignores it
    request.set_msg_id(99);
    request.set_get_device_info(true);
    model::receive_data(id, vp::frame_request(request));
    VornaResp product;  // parts that have no effect of their own, a zero product id included
    product.set_msg_id(3);
    product.mutable_product_id();
    product.mutable_headset_status()->set_battery(50);
    inject(id, product);
    finish_with_marker(id, *effects);

    EXPECT_EQ(effects->get(), (std::vector<std::string>{MARKER_EFFECT}));
    EXPECT_FALSE(has_line_starting(Level::Info, "IMU data for"));
    // With no name, the prefix is the id's last five characters.
    EXPECT_FALSE(has_line_starting(Level::Info, "[" + id.substr(id.size() - 5) + "] mcu_to_app: msgId=99"));
    EXPECT_TRUE(logs().contains(
        Level::Info, "[" + id.substr(id.size() - 5) + "] mcu_to_app: msgId=3, fields=[product_id, headset_status]"));
    EXPECT_TRUE(logs().contains(Level::Info, "[" + id.substr(id.size() - 5) + "] mcu_to_app: msgId=0, fields=[imu]"));
}

// The engine is given a channel count. Without channel statuses, 192 and 0 voltages give 6 and 100
// voltages give 1. With statuses, 6 statuses give 6 and 2 give 2, whatever the voltage count.
TEST_F(DeviceTest, ChannelCountHandedToTheEngine) {
    const std::string id = fresh_id("channels");
    auto effects = EffectLog::create(id);
    effects->install_feed();  // no application callbacks: the engine is still fed
    // Event callbacks alone are installed so the marker still reaches the effect log.
    effects->install_events_only();
    inject(id, eeg_packet(1, 192));
    inject(id, eeg_packet(2, 100));
    inject(id, eeg_packet(3, 100, 6));
    inject(id, eeg_packet(4, 0));
    inject(id, eeg_packet(5, 12, 2));
    finish_with_marker(id, *effects);
    EXPECT_EQ(effects->get(),
              (std::vector<std::string>{"feed 1 6", "feed 2 1", "feed 3 6", "feed 4 6", "feed 5 2", MARKER_EFFECT}));
}

TEST_F(DeviceTest, OtaAnswersAreKeptForTheUpdateManager) {
    const std::string id = fresh_id("ota");
    auto effects = EffectLog::create(id);
    effects->install();
    // take_ota_response returns the last unread OTA answer as its state and offset, with
    // Downloading coming back as 1. A second answer before a take overwrites the first, yet each
    // is logged at Debug.
    EXPECT_EQ(model::take_ota_response(id), std::nullopt);
    VornaResp r;
    r.mutable_ota_resp()->set_state(pv::OtaState::Downloading);
    r.mutable_ota_resp()->set_offset(512);
    inject(id, r);
    r.mutable_ota_resp()->set_offset(1024);  // overwrites the unread one
    inject(id, r);
    finish_with_marker(id, *effects);
    EXPECT_EQ(model::take_ota_response(id), (std::pair<uint32_t, uint32_t>{1, 1024}));
    EXPECT_EQ(model::take_ota_response(id), std::nullopt) << "a take clears the slot";
    EXPECT_TRUE(
        logs().contains(Level::Debug, "OTA response for " + id + ": OtaResp { state: Downloading, offset: 512 }"));
}

TEST_F(DeviceTest, FailingNativeCallbackDoesNotStopTheListener) {
    const std::string id = fresh_id("throw");
    auto effects = EffectLog::create(id);
    effects->install();
    // The throw is caught and logged at Error with its message. The marker after it is still
    // handled.
    callbacks::eeg_data().set([](const std::string&, const model::EEGData&) { throw std::runtime_error("boom"); });
    inject(id, eeg_packet(1, 6));
    finish_with_marker(id, *effects);
    EXPECT_TRUE(logs().contains(Level::Error, "Message handling failed for device " + id + ": boom"));
}

// A listener that falls more than the channel's capacity behind loses the
// oldest messages, says how many, and keeps listening.
TEST_F(DeviceTest, ListenerThatFallsBehindKeepsListening) {
    const std::string id = fresh_id("lag");
    log::set_max_level(Level::Warn);  // 16k messages: keep the capture small

    // Shared with the callbacks, which may outlive the test by a moment.
    struct Lag {
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        std::mutex m;
        std::vector<uint32_t> timestamps;
    };
    auto lag = std::make_shared<Lag>();
    // The first event holds the listener (events are always its to handle).
    callbacks::device_event().set([lag, id](const std::string& device, uint32_t ts, uint8_t) {
        if (device != id) return;
        if (lag->first.exchange(false)) {
            lag->entered.set_value();
            lag->released.wait();
            return;
        }
        std::lock_guard lock(lag->m);
        lag->timestamps.push_back(ts);
    });
    auto& m = lag->m;
    auto& timestamps = lag->timestamps;

    inject(id, event_packet(MARKER));
    ASSERT_EQ(lag->entered.get_future().wait_for(5s), std::future_status::ready);
    constexpr uint32_t EXTRA = 5;
    // CHANNEL_CAPACITY + 5 events go in while the listener is held. The channel keeps the newest
    // CHANNEL_CAPACITY, so stamps 0 to 4 are dropped and the warning reports 5.
    const uint32_t total = vp::BroadcastHandler::CHANNEL_CAPACITY + EXTRA;
    for (uint32_t ts = 0; ts < total; ++ts) inject(id, event_packet(ts));
    lag->release.set_value();

    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(m);
            // total − 1 is the newest stamp and the last one handled from the backlog.
            return !timestamps.empty() && timestamps.back() == total - 1;
        },
        20000ms));
    EXPECT_TRUE(logs().contains(
        Level::Warn, fmt::format("Message listener for device {} fell behind, {} messages lost", id, EXTRA)));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(timestamps.size(), vp::BroadcastHandler::CHANNEL_CAPACITY);
        EXPECT_EQ(timestamps.front(), EXTRA) << "the oldest messages are the ones dropped";
    }
    // Still listening.
    inject(id, event_packet(total + 1));
    // A fresh event after the overflow is handled, which shows the listener survived it.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return timestamps.back() == total + 1;
    }));
    EXPECT_TRUE(model::find_device(id)->listener_running);
    log::set_max_level(Level::Trace);
}

// While the listener waits or naps, a feeder handles its own sensor packets
// on its thread when nobody takes their records; events, records for a
// callback and EEG while the engine's feed runs models stay with the
// listener. The engine's feed shows which thread handled a packet.
TEST_F(DeviceTest, AnIdleListenerLeavesSensorPacketsToTheirFeeder) {
    enum class Case { NothingTakesRecords, EngineBusy, RecordCallback };
    // The first case stops once ten EEG packets have run on the feeder, which is enough to show
    // that path is taken. The other two cases run all 200 packets and require that none ran there.
    for (const Case c : {Case::NothingTakesRecords, Case::EngineBusy, Case::RecordCallback}) {
        SCOPED_TRACE(static_cast<int>(c));
        const std::string id = fresh_id("direct");
        struct Seen {
            std::mutex m;
            std::vector<uint32_t> eeg;
            std::size_t eeg_on_feeder = 0, events = 0, events_on_feeder = 0;
        };
        auto seen = std::make_shared<Seen>();
        // inject runs on this thread, so a callback that sees this id ran on the feeder, not the
        // listener.
        const auto feeder = std::this_thread::get_id();
        model::set_eeg_feed(
            [seen, id, feeder](const std::string& device, const model::EEGData& d, size_t) {
                if (device != id) return;
                std::lock_guard lock(seen->m);
                seen->eeg.push_back(d.seq_num);
                if (std::this_thread::get_id() == feeder) ++seen->eeg_on_feeder;
            },
            c == Case::EngineBusy ? +[] { return true; } : nullptr);
        if (c == Case::RecordCallback) callbacks::eeg_data().set([](const std::string&, const model::EEGData&) {});
        callbacks::device_event().set([seen, id, feeder](const std::string& device, uint32_t, uint8_t) {
            if (device != id) return;
            std::lock_guard lock(seen->m);
            ++seen->events;
            if (std::this_thread::get_id() == feeder) ++seen->events_on_feeder;
        });

        // One packet at a time, each waited for: the listener waits or naps between them.
        constexpr uint32_t PACKETS = 200;
        for (uint32_t seq = 1; seq <= PACKETS; ++seq) {
            inject(id, eeg_packet(seq, 6));
            inject(id, event_packet(seq));
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(seen->m);
                return seen->eeg.size() == seq && seen->events == seq;
            }));
            std::lock_guard lock(seen->m);
            if (c == Case::NothingTakesRecords && seen->eeg_on_feeder >= 10) break;
        }
        std::lock_guard lock(seen->m);
        // Whichever thread handled them, the EEG packets must arrive in order 1, 2, 3 and so on.
        for (std::size_t i = 0; i < seen->eeg.size(); ++i) ASSERT_EQ(seen->eeg[i], i + 1);
        if (c == Case::NothingTakesRecords) {
            EXPECT_GE(seen->eeg_on_feeder, 10u);
        } else {
            EXPECT_EQ(seen->eeg_on_feeder, 0u);
        }
        EXPECT_EQ(seen->events_on_feeder, 0u);
        // Clears the hooks so the next case starts without this case's feed and callbacks.
        clear_device_hooks();
    }
}

// Records and events fed as one stream cut at random take effect in the
// stream's order, whether the feeder or the listener handles them: the two
// take turns with every cut, and never both at once.
TEST_F(DeviceTest, FeederAndListenerKeepTheStreamsOrder) {
    const std::string id = fresh_id("turns");
    auto effects = EffectLog::create(id);
    effects->install_feed();  // no record callbacks: feeders may handle the records
    effects->install_events_only();
    std::mt19937 random(7);
    std::vector<uint8_t> stream;
    std::vector<std::string> expected;
    for (uint32_t i = 1; i <= 3000; ++i) {
        std::vector<uint8_t> frame;
        // About one frame in eight is an event and the rest are EEG. The expected effects follow
        // frame order.
        if (random() % 8 == 0) {
            frame = vp::frame_response(event_packet(i));
            expected.push_back(fmt::format("event {} 1", i));
        } else {
            frame = vp::frame_response(eeg_packet(i, 6));
            expected.push_back(fmt::format("feed {} 6", i));
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    std::thread feeder([&] {
        for (std::size_t at = 0; at < stream.size();) {
            // Pieces of 1 to 400 bytes, cut with no regard to frame edges, so many frames span two
            // calls.
            const std::size_t piece = std::min<std::size_t>(1 + random() % 400, stream.size() - at);
            model::receive_data(id, std::span(stream).subspan(at, piece), model::Feeder::WaitingCaller);
            at += piece;
        }
    });
    feeder.join();
    finish_with_marker(id, *effects);
    expected.push_back(MARKER_EFFECT);
    EXPECT_EQ(effects->get(), expected);
}

// ---- broadcast channel -------------------------------------------------------------------

// A sender may handle messages in the receiver's place, its backlog
// included, only while the receiver waits or naps: never while it holds
// what it took.
TEST(BroadcastChannel, ReceiverLeavesItsBacklogOnlyWhileItWaits) {
    asio::io_context local;
    auto [sender, receiver] = vp::make_broadcast_channel(local.get_executor(), 8);
    auto item = [](uint32_t ts) { return vp::BroadcastItem{vp::ProtoMessage(event_packet(ts))}; };
    std::vector<vp::BroadcastItem> taken;
    auto stamps = [&] {
        std::vector<uint32_t> out;
        for (auto& i : taken) out.push_back(i.message.resp().device_event().timestamp());
        taken.clear();
        return out;
    };
    // Takes any event but the one stamped 99.
    std::function<bool(const vp::ProtoMessage&)> accepts = [](const vp::ProtoMessage& m) {
        return m.resp().device_event().timestamp() != 99;
    };
    EXPECT_FALSE(sender.take_all_if_idle(taken, accepts)) << "not receiving yet";

    std::vector<bool> idle_while_holding;
    // The coroutine takes twice and asks the sender to take over after each take. It is holding a
    // batch both times, so both answers must be false. It then naps for an hour, which outlasts
    // the rest of the test.
    auto take_twice_then_nap = [&, r = &receiver, s = &sender]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto batch = co_await r->receive_all(SIZE_MAX);
            std::vector<vp::BroadcastItem> none;
            idle_while_holding.push_back(s->take_all_if_idle(none, accepts));
        }
        co_await r->nap(std::chrono::hours(1));
    };
    asio::co_spawn(local, take_twice_then_nap(), asio::detached);
    local.poll();
    EXPECT_TRUE(sender.take_all_if_idle(taken, accepts)) << "waiting with nothing queued";
    EXPECT_TRUE(taken.empty());
    // send returns nothing when the item is queued. false means no wake-up, so the receiver stays
    // waiting and the sender can take both items itself.
    EXPECT_FALSE(sender.send(item(1), false).has_value());
    EXPECT_FALSE(sender.send(item(2), false).has_value());
    EXPECT_TRUE(sender.take_all_if_idle(taken, accepts)) << "waiting, two items queued";
    EXPECT_EQ(stamps(), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(sender.has_room(8)) << "the queue was emptied";
    // accepts refuses 99, so take_all_if_idle gives up and leaves it queued; has_room(8) being
    // false shows one slot still in use.
    EXPECT_FALSE(sender.send(item(99), false).has_value());
    EXPECT_FALSE(sender.take_all_if_idle(taken, accepts)) << "one item it does not accept";
    EXPECT_TRUE(taken.empty());
    EXPECT_FALSE(sender.has_room(8)) << "and the queue is left as it was";

    // A send with true wakes the receiver, which takes 99 and 3 on the next poll.
    EXPECT_FALSE(sender.send(item(3), true).has_value());
    local.restart();
    local.poll();  // the receiver takes 99 and 3 and waits again
    EXPECT_FALSE(sender.send(item(4), true).has_value());
    local.restart();
    local.poll();  // it takes 4, then naps
    EXPECT_EQ(idle_while_holding, (std::vector<bool>{false, false}));
    EXPECT_FALSE(sender.send(item(5), false).has_value());
    EXPECT_TRUE(sender.take_all_if_idle(taken, accepts)) << "napping";
    EXPECT_EQ(stamps(), (std::vector<uint32_t>{5}));
    local.stop();
}

TEST(BroadcastChannel, LagClosedAndRejectedItems) {
    auto [sender, receiver] = vp::make_broadcast_channel(rt::executor(), 2);
    auto item = [](uint32_t ts) { return vp::BroadcastItem{vp::ProtoMessage(event_packet(ts))}; };
    // Five sends into capacity 2: a receive first reports Lagged with 3 lost, then yields 4 and 5
    // in order.
    for (uint32_t ts = 1; ts <= 5; ++ts) EXPECT_FALSE(sender.send(item(ts)).has_value());

    using Kind = vp::BroadcastReceive::Kind;
    auto receive = [](vp::BroadcastReceiver* r) -> asio::awaitable<vp::BroadcastReceive> {
        co_return co_await r->receive();
    };
    auto lagged = run(receive(&receiver));
    EXPECT_EQ(lagged.kind, Kind::Lagged);
    EXPECT_EQ(lagged.lost, 3u);
    EXPECT_EQ(run(receive(&receiver)).item->message.resp().device_event().timestamp(), 4u);
    EXPECT_EQ(run(receive(&receiver)).item->message.resp().device_event().timestamp(), 5u);

    // A receive waiting on an empty channel wakes for the next item. It runs
    // on a context of the test's own: once poll() returns it is suspended.
    {
        // A context of its own, so poll() returns with the receive suspended and the test can send
        // before running it.
        asio::io_context local;
        std::optional<vp::BroadcastReceive> woken;
        asio::co_spawn(local, receive(&receiver),
                       [&](std::exception_ptr, vp::BroadcastReceive r) { woken = std::move(r); });
        local.poll();
        ASSERT_FALSE(woken) << "the channel is empty: the receive waits";
        EXPECT_FALSE(sender.send(item(6)).has_value());
        local.run();
        ASSERT_TRUE(woken);
        EXPECT_EQ(woken->item->message.resp().device_event().timestamp(), 6u);
    }

    {
        // Dropping the only sender makes a receive report Closed. Dropping the receiver makes send
        // hand the item back.
        auto [s2, r2] = vp::make_broadcast_channel(rt::executor(), 4);
        { auto gone = std::move(s2); }
        EXPECT_EQ(run(receive(&r2)).kind, Kind::Closed);
    }
    {
        auto [s3, r3] = vp::make_broadcast_channel(rt::executor(), 4);
        { auto gone = std::move(r3); }
        auto rejected = s3.send(item(9));
        ASSERT_TRUE(rejected.has_value());
        EXPECT_EQ(rejected->message.resp().device_event().timestamp(), 9u);
    }
}

TEST(BroadcastChannel, TakesWhatIsQueuedInOneGoAndWakesOnlyWhenAsked) {
    auto item = [](uint32_t ts) { return vp::BroadcastItem{vp::ProtoMessage(event_packet(ts))}; };
    auto receive_all = [](vp::BroadcastReceiver* r, std::size_t most) -> asio::awaitable<vp::BroadcastBatch> {
        co_return co_await r->receive_all(most);
    };
    auto timestamps = [](const vp::BroadcastBatch& b) {
        std::vector<uint32_t> out;
        for (const auto& i : b.items) out.push_back(i.message.resp().device_event().timestamp());
        return out;
    };
    asio::io_context local;
    auto [sender, receiver] = vp::make_broadcast_channel(local.get_executor(), 4);
    std::optional<vp::BroadcastBatch> batch;
    auto start = [&](std::size_t most) {
        // Clears the previous batch and restarts the context, which poll and run leave stopped.
        batch.reset();
        local.restart();
        asio::co_spawn(local, receive_all(&receiver, most),
                       [&](std::exception_ptr, vp::BroadcastBatch b) { batch = std::move(b); });
    };
    // Six items into four slots: one receive_all returns the 2 lost and the newest four, 3 to 6,
    // as a single batch.
    for (uint32_t ts = 1; ts <= 6; ++ts) sender.send(item(ts), false);
    start(100);
    local.poll();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->lost, 2u);
    EXPECT_EQ(timestamps(*batch), (std::vector<uint32_t>{3, 4, 5, 6}));
    EXPECT_FALSE(batch->closed);

    // Asleep: items sent without a wake-up stay queued until wake().
    start(100);
    local.poll();
    ASSERT_FALSE(batch);
    sender.send(item(7), false);
    sender.send(item(8), false);
    local.poll();
    EXPECT_FALSE(batch) << "no wake-up per item";
    sender.wake();
    local.poll();
    ASSERT_TRUE(batch);
    EXPECT_EQ(timestamps(*batch), (std::vector<uint32_t>{7, 8}));

    // No more than asked for at once; the end of the stream comes after what
    // was queued before it.
    for (uint32_t ts = 9; ts <= 11; ++ts) sender.send(item(ts), false);
    { auto gone = std::move(sender); }
    // With the sender gone and three items queued, a limit of 2 returns 9 and 10 still open. The
    // close is reported only together with 11, the last queued item.
    start(2);
    local.run();
    ASSERT_TRUE(batch);
    EXPECT_EQ(timestamps(*batch), (std::vector<uint32_t>{9, 10}));
    EXPECT_FALSE(batch->closed);
    start(2);
    local.run();
    ASSERT_TRUE(batch);
    EXPECT_EQ(timestamps(*batch), (std::vector<uint32_t>{11}));
    EXPECT_TRUE(batch->closed);
}

// The channel against a plain model (a deque that drops its oldest item past
// the capacity): sends and receives in a random order that wraps the
// channel's slots around, grows them while items are queued and overflows.
TEST(BroadcastChannel, KeepsOrderAndCountsLossLikeABoundedQueue) {
    auto receive_all = [](vp::BroadcastReceiver* r, std::size_t most) -> asio::awaitable<vp::BroadcastBatch> {
        co_return co_await r->receive_all(most);
    };
    for (const std::size_t capacity : {std::size_t{5}, std::size_t{37}, std::size_t{100}}) {
        SCOPED_TRACE(capacity);
        asio::io_context local;
        auto [sender, receiver] = vp::make_broadcast_channel(local.get_executor(), capacity);
        std::deque<uint32_t> model;
        uint64_t model_lost = 0;
        // Seeded from the capacity, so every run repeats the same sequence.
        std::mt19937 random(static_cast<uint32_t>(capacity));
        uint32_t next = 0;
        for (int round = 0; round < 300; ++round) {
            // The first round leaves the slots' start inside them, so that they grow wrapped.
            for (uint32_t n = round == 0 ? 3 : random() % (2 * capacity); n > 0; --n, ++next) {
                sender.send(vp::BroadcastItem{vp::ProtoMessage(event_packet(next))}, false);
                model.push_back(next);
                if (model.size() > capacity) {
                    model.pop_front();
                    ++model_lost;
                }
            }
            // With nothing queued and nothing lost, the receive would wait and poll() would return
            // without a batch, so the round is skipped.
            if (model.empty() && model_lost == 0) continue;
            const std::size_t most = round == 0 ? 3 : 1 + random() % capacity;
            std::optional<vp::BroadcastBatch> batch;
            local.restart();
            asio::co_spawn(local, receive_all(&receiver, most),
                           [&](std::exception_ptr, vp::BroadcastBatch b) { batch = std::move(b); });
            local.poll();
            ASSERT_TRUE(batch);
            EXPECT_EQ(batch->lost, model_lost);
            model_lost = 0;
            std::vector<uint32_t> got, expected;
            for (const auto& item : batch->items) got.push_back(item.message.resp().device_event().timestamp());
            for (std::size_t i = 0; i < most && !model.empty(); ++i) {
                expected.push_back(model.front());
                model.pop_front();
            }
            ASSERT_EQ(got, expected) << "round " << round;
            // has_room(k) holds for exactly the free slots, capacity minus what is queued, and not
            // one more.
            EXPECT_EQ(sender.has_room(capacity - model.size()), true);
            EXPECT_EQ(sender.has_room(capacity - model.size() + 1), false);
        }
    }
}

// After a batch the listener naps: feeds queue without waking it, unless a
// command waits (hurry), the queue reaches the wake level, or the nap ends.
TEST(BroadcastChannel, ANapEndsEarlyOnlyWhenHurriedOrWhenMuchIsQueued) {
    auto item = [](uint32_t ts) { return vp::BroadcastItem{vp::ProtoMessage(event_packet(ts))}; };
    bool even_if_much_queued = false;
    auto nap = [&](vp::BroadcastReceiver* r, std::chrono::milliseconds length) -> asio::awaitable<void> {
        co_await r->nap(length, even_if_much_queued);
    };
    auto drain = [](vp::BroadcastReceiver* r) -> asio::awaitable<void> { co_await r->receive_all(SIZE_MAX); };
    constexpr std::size_t LEVEL = vp::BroadcastReceiver::NAP_WAKE_LEVEL;
    asio::io_context local;
    // A capacity of 4 × LEVEL leaves room to queue past the wake level without loss.
    auto [sender, receiver] = vp::make_broadcast_channel(local.get_executor(), 4 * LEVEL);
    bool awake = false;
    auto start_nap = [&](std::chrono::milliseconds length) {
        awake = false;
        local.restart();
        asio::co_spawn(local, nap(&receiver, length), [&](std::exception_ptr) { awake = true; });
        local.poll();
    };

    start_nap(std::chrono::hours(1));
    ASSERT_FALSE(awake);
    sender.send(item(1), false);
    // A plain wake() with one item queued leaves the nap running; wake(true) ends it.
    sender.wake();
    local.poll();
    EXPECT_FALSE(awake) << "an ordinary feed lets the receiver nap on";
    sender.wake(true);
    local.poll();
    EXPECT_TRUE(awake) << "a hurried feed ends the nap";

    local.restart();
    asio::co_spawn(local, drain(&receiver), asio::detached);
    local.poll();
    start_nap(std::chrono::hours(1));
    // LEVEL − 1 items plus a wake() leave the nap running. The next item brings the queue to
    // LEVEL, and the wake() after it ends the nap.
    for (uint32_t ts = 0; ts + 1 < LEVEL; ++ts) sender.send(item(ts), false);
    sender.wake();
    local.poll();
    EXPECT_FALSE(awake);
    sender.send(item(LEVEL), false);
    sender.wake();
    local.poll();
    EXPECT_TRUE(awake) << "the wake level ends the nap";

    // With LEVEL items still queued a nap returns at once, unless even_if_much_queued is set; then
    // it waits for a hurried wake.
    start_nap(std::chrono::hours(1));
    EXPECT_TRUE(awake) << "no nap while the wake level is queued";
    even_if_much_queued = true;
    start_nap(std::chrono::hours(1));
    EXPECT_FALSE(awake) << "unless asked to (for a sender to take over)";
    sender.wake(true);
    local.poll();
    EXPECT_TRUE(awake);
    even_if_much_queued = false;
    local.restart();
    asio::co_spawn(local, drain(&receiver), asio::detached);
    local.poll();
    // After draining, a 1 ms nap ends by itself once run() lets its timer expire.
    start_nap(std::chrono::milliseconds(1));
    local.run();
    EXPECT_TRUE(awake) << "the nap ends by itself";
}

// A feed's messages reach the channel together at the end of the feed, but
// those before a command's answer are queued before the answer reaches its
// waiter (wired as a device wires them).
TEST_F(DeviceTest, BroadcastQueuesAFeedAtItsEndAndBeforeAnAnswer) {
    asio::io_context local;
    auto [sender, receiver] = vp::make_broadcast_channel(local.get_executor(), 64);
    // Wired as a device wires them: requests come before broadcast in the chain. Before an answer
    // reaches its waiter, the broadcast handler sends whatever it has staged.
    auto requests = std::make_shared<vp::RequestResponseHandler>();
    auto broadcast = std::make_shared<vp::BroadcastHandler>(std::move(sender));
    requests->set_before_answer([b = broadcast.get()] { b->send_staged(); });
    auto chain = vp::make_handler_chain({requests, broadcast});
    // Takes whatever is queued in one receive_all. If nothing is queued, the coroutine stays
    // suspended and an empty list comes back.
    auto queued = [&, r = &receiver] {
        std::vector<uint32_t> stamps;
        auto take = [&]() -> asio::awaitable<void> {
            auto batch = co_await r->receive_all(SIZE_MAX);
            for (auto& item : batch.items) stamps.push_back(item.message.resp().device_event().timestamp());
        };
        local.restart();
        asio::co_spawn(local, take(), asio::detached);
        local.poll();
        return stamps;
    };

    vp::dispatch(chain, "dev", vp::ProtoMessage(event_packet(1)));
    vp::dispatch(chain, "dev", vp::ProtoMessage(event_packet(2)));
    vp::end_of_feed(chain);
    EXPECT_EQ(queued(), (std::vector<uint32_t>{1, 2}));

    auto [answer_channel, answer_sender] = vp::make_response_channel(local.get_executor());
    requests->register_waiter("dev", 9, std::move(answer_sender));
    // Event 3 is staged. The answer with msg_id 9 goes to the registered waiter, and the
    // before-answer hook first sends 3 to the channel. The answer is also broadcast and reaches
    // the channel at the next end_of_feed, as 4.
    vp::dispatch(chain, "dev", vp::ProtoMessage(event_packet(3)));
    VornaResp answer = event_packet(4);
    answer.set_msg_id(9);
    vp::dispatch(chain, "dev", vp::ProtoMessage(answer));
    EXPECT_TRUE(answer_channel->ready());
    auto seen = queued();
    EXPECT_FALSE(seen.empty() || seen.front() != 3)
        << "the record before the answer is queued when the answer is taken";
    vp::end_of_feed(chain);
    for (uint32_t stamp : queued()) seen.push_back(stamp);
    EXPECT_EQ(seen, (std::vector<uint32_t>{3, 4}));
}

TEST_F(DeviceTest, BroadcastHandlerWithoutReceiverWarns) {
    std::optional<vp::BroadcastHandler> handler;
    {
        auto [sender, receiver] = vp::make_broadcast_channel(rt::executor(), 4);
        handler.emplace(std::move(sender));
    }
    // The receiver was destroyed with its block, so handle() returns false here. end_of_feed then
    // fails to queue the message and logs it at Warn with its full rendering.
    EXPECT_FALSE(handler->handle("dev", vp::ProtoMessage(event_packet(5))));
    handler->end_of_feed();  // a feed's messages are queued at its end
    EXPECT_TRUE(logs().contains(
        Level::Warn,
        "Failed to broadcast message: (\"dev\", VornaResp(VornaResp { msg_id: 0, error: None, device_info: None, "
        "runtime_info: None, sensor_config: None, sensor_data: None, device_event: Some(DeviceEvent { timestamp: 5, "
        "r#type: PowerOn }), event_history: [], ota_resp: None, software_version: None, product_id: None, "
        "color_id: None, headset_status: None, eq_setting: None, key_setting: None, prompt_language: None, "
        "connected_device: None, spatial_audio: None, wear_detection: None, vol_up_long_press: None, "
        "vol_down_long_press: None, headset_event: None }))"));
}
