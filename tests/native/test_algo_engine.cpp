// The algorithm engine on stand-in models: windows, periods, shared
// counters, callback order, failures and the life cycle.
#include "algo/engine.hpp"
#include "log_capture.hpp"
#include "test_algo_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vorna;
using namespace vorna::algo;
using vorna::log::Level;
using vorna::test::LogCapture;

namespace {

constexpr const char* kEngine = "vorna_sdk::algo::engine";

struct Event {
    int call;  // the feed that produced it
    std::string kind;
    std::string device;
    std::vector<float> values;
};

// An engine on stand-in models (attention and stress score the newest
// sample, meditation the oldest and the newest), with every callback recorded.
struct EngineFixture : testing::Test {
    std::vector<uint8_t> attention_model = test::newest_sample_model();
    std::vector<uint8_t> meditation_model = test::oldest_newest_model();
    std::vector<uint8_t> stress_model = test::newest_sample_model();
    AlgoEngine engine{ModelImages{attention_model, meditation_model, stress_model}};
    LogCapture capture;
    std::mutex mutex;
    std::vector<Event> events;
    int call = 0;

    void SetUp() override { record_callbacks(engine); }

    void record_callbacks(AlgoEngine& e) {
        auto record = [this](const char* kind) {
            return [this, kind](const std::string& device, float v) {
                std::lock_guard lock(mutex);
                events.push_back({call, kind, device, {v}});
            };
        };
        e.attention_callback().set(record("attention"));
        e.stress_callback().set(record("stress"));
        e.emotion_callback().set(record("emotion"));
        e.meditation_callback().set([this](const std::string& device, float awareness, float relaxation) {
            std::lock_guard lock(mutex);
            events.push_back({call, "meditation", device, {awareness, relaxation}});
        });
    }

    // One 50-sample packet of 6 channels: channel 0 holds `value`, the others
    // a value the scores would show if they leaked in.
    void packet(const std::string& device, float value) {
        std::vector<float> voltages;
        for (int s = 0; s < 50; ++s) {
            voltages.push_back(value);
            for (int ch = 1; ch < 6; ++ch) voltages.push_back(-5.0f);
        }
        ++call;
        engine.feed(device, voltages, 6);
    }

    // The calls at which `kind` fired.
    std::vector<int> calls_of(const std::string& kind) {
        std::vector<int> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e.call);
        return out;
    }
    const Event& first(const std::string& kind) {
        for (const auto& e : events)
            if (e.kind == kind) return e;
        throw std::runtime_error("no " + kind + " event");
    }
};

TEST_F(EngineFixture, InitializationLogsEachStageAndTheSummary) {
    engine.initialize();
    EXPECT_TRUE(engine.initialized());
    const std::vector<std::string> expected = {
        "Initializing EEG algo engine...", "  ✓ Attention model loaded",
        "  ✓ Meditation model loaded",     "  ✓ Emotion algo loaded (placeholder)",
        "  ✓ Stress model loaded",         "EEG algo engine initialized (4/4 models loaded, channel=0)",
    };
    std::vector<std::string> engine_lines;
    for (const auto& l : capture.lines())
        if (l.target == kEngine) engine_lines.push_back(l.message);
    EXPECT_EQ(engine_lines, expected);

    capture.clear();
    engine.initialize();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains(Level::Debug, "Algo engine already initialized"));
}

TEST_F(EngineFixture, ModelsThatFailToLoadLeaveTheirStagesOut) {
    const std::vector<uint8_t> garbage(100, 0x5A);
    AlgoEngine broken{ModelImages{garbage, meditation_model, garbage}};
    record_callbacks(broken);
    broken.initialize();
    EXPECT_TRUE(broken.initialized());
    bool attention_warned = false, stress_warned = false;
    for (const auto& l : capture.lines()) {
        attention_warned |= l.level == Level::Warn && l.message.rfind("  ✗ Attention model failed: ", 0) == 0;
        stress_warned |= l.level == Level::Warn &&
                         l.message.rfind("  ✗ Stress model failed: No backend available for stress model.", 0) == 0;
    }
    EXPECT_TRUE(attention_warned);
    EXPECT_TRUE(stress_warned);
    EXPECT_TRUE(capture.contains(Level::Info, "EEG algo engine initialized (2/4 models loaded, channel=0)"));

    std::vector<float> voltages(300, 0.5f);
    for (int i = 0; i < 48; ++i) {
        ++call;
        broken.feed("dev", voltages, 6);
    }
    EXPECT_EQ(calls_of("meditation"), (std::vector<int>{31, 39, 47}));
    EXPECT_TRUE(calls_of("attention").empty());
    EXPECT_TRUE(calls_of("stress").empty());
    EXPECT_TRUE(calls_of("emotion").empty());  // nothing to derive it from
}

// 50-sample packets of 6 channels: the 24th fills the window and is the first
// full-window feed; stress runs on every 5th, attention and meditation on
// every 8th, emotion on every 5th stress score.
TEST_F(EngineFixture, StagesRunOnTheirPeriodsOnTheLatestWindow) {
    engine.initialize();
    for (int i = 1; i <= 48; ++i) packet("dev", float(i) / 100.0f);

    EXPECT_EQ(calls_of("attention"), (std::vector<int>{31, 39, 47}));
    EXPECT_EQ(calls_of("meditation"), (std::vector<int>{31, 39, 47}));
    EXPECT_EQ(calls_of("stress"), (std::vector<int>{28, 33, 38, 43, 48}));
    EXPECT_EQ(calls_of("emotion"), (std::vector<int>{48}));

    // Call 31's window holds calls 8 to 31, oldest first; the first score of a
    // stage is unsmoothed.
    EXPECT_EQ(first("attention").device, "dev");
    EXPECT_NEAR(first("attention").values[0], 31.0f, 1e-3);
    EXPECT_NEAR(first("meditation").values[0], 31.0f, 1e-3);  // awareness: newest
    EXPECT_NEAR(first("meditation").values[1], 8.0f, 1e-3);   // relaxation: oldest
    EXPECT_NEAR(first("stress").values[0], 28.0f, 1e-3);
    // Stress scores smoothed: 28, 30.5, 33, 35.5, 38; emotion = 100 - 38.
    EXPECT_NEAR(events.back().values[0], 62.0f, 1e-3);
    EXPECT_NEAR(events[events.size() - 2].values[0], 38.0f, 1e-3);
}

TEST_F(EngineFixture, CallbacksOfOneFeedComeInStageOrder) {
    engine.initialize();
    // Full-window feed 200 is due for all four (8, 8, 5 and 25 divide it).
    for (int i = 1; i <= 223; ++i) packet("dev", 0.5f);
    std::vector<std::string> last_call;
    for (const auto& e : events)
        if (e.call == 223) last_call.push_back(e.kind);
    EXPECT_EQ(last_call, (std::vector<std::string>{"attention", "meditation", "stress", "emotion"}));
}

TEST_F(EngineFixture, TheCallThatBringsSample1200CountsAsTheFirstFullWindowFeed) {
    engine.initialize();
    ++call;
    engine.feed("dev", std::vector<float>(1199, 0.1f), 1);
    ++call;
    engine.feed("dev", std::span<const float>{}, 1);  // nothing written, window not full: does not count
    // 7 voltages of 6 channels: one sample (0.2); the trailing voltage is ignored.
    ++call;
    engine.feed("dev", std::vector<float>{0.2f, 9, 9, 9, 9, 9, 0.9f}, 6);
    EXPECT_TRUE(events.empty());
    // More channels than voltages: nothing is written, but a full window still counts.
    for (int i = 0; i < 4; ++i) {
        ++call;
        engine.feed("dev", std::vector<float>{0.7f, 0.7f}, 6);
    }
    ASSERT_EQ(calls_of("stress"), (std::vector<int>{7}));
    EXPECT_NEAR(first("stress").values[0], 20.0f, 1e-3);
}

TEST_F(EngineFixture, ZeroChannelsReadEveryVoltageAsASample) {
    engine.initialize();
    // 1200 distinct voltages with num_channels 0 fill the window in order.
    std::vector<float> ramp(1200);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 1200.0f;
    for (int i = 0; i < 5; ++i) {
        ++call;
        engine.feed("dev", i == 0 ? ramp : std::vector<float>{}, 0);
    }
    ASSERT_EQ(calls_of("stress"), (std::vector<int>{5}));
    EXPECT_NEAR(first("stress").values[0], 1199.0f / 1200.0f * 100.0f, 1e-3);  // the newest sample
}

TEST_F(EngineFixture, DevicesHaveTheirOwnWindowsButShareTheCounters) {
    engine.initialize();
    for (int i = 0; i < 24; ++i) packet("a", 0.1f);  // full-window feed 1 (a's 24th call)
    for (int i = 0; i < 24; ++i) packet("b", 0.9f);  // 2 (b's 24th call)
    for (int i = 0; i < 3; ++i) {                    // 3 a, 4 b, 5 a, 6 b, 7 a, 8 b
        packet("a", 0.1f);
        packet("b", 0.9f);
    }
    ASSERT_EQ(calls_of("stress").size(), 1u);
    EXPECT_EQ(first("stress").device, "a");
    EXPECT_NEAR(first("stress").values[0], 10.0f, 1e-3);
    ASSERT_EQ(calls_of("attention").size(), 1u);
    EXPECT_EQ(first("attention").device, "b");
    EXPECT_NEAR(first("attention").values[0], 90.0f, 1e-3);
    EXPECT_NEAR(first("meditation").values[1], 90.0f, 1e-3);  // b's oldest sample: none of a's
}

TEST_F(EngineFixture, ShutdownForgetsWindowsAndReinitializationStartsAfresh) {
    engine.initialize();
    for (int i = 0; i < 30; ++i) packet("a", 0.3f);
    packet("b", 0.3f);
    packet("c", 0.3f);
    capture.clear();
    engine.shutdown();
    EXPECT_FALSE(engine.initialized());
    EXPECT_TRUE(capture.contains(Level::Info, "EEG algo engine shut down (3 device(s) cleared)"));

    capture.clear();
    events.clear();
    for (int i = 0; i < 40; ++i) packet("a", 0.3f);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(capture.lines().empty());
    engine.shutdown();  // already shut down: nothing
    EXPECT_TRUE(capture.lines().empty());

    engine.initialize();
    call = 0;
    for (int i = 1; i <= 31; ++i) packet("a", 0.6f);
    EXPECT_EQ(calls_of("stress"), (std::vector<int>{28}));
    EXPECT_EQ(calls_of("attention"), (std::vector<int>{31}));
    EXPECT_NEAR(first("attention").values[0], 60.0f, 1e-3);  // an empty smoother again
}

TEST_F(EngineFixture, APredictionErrorIsLoggedAndTheStageTriesAgainAPeriodLater) {
    const auto short_input = test::pick_model({0}, 600);  // loads, but cannot take 1200 samples
    AlgoEngine failing{ModelImages{short_input, meditation_model, stress_model}};
    record_callbacks(failing);
    failing.initialize();
    std::vector<float> voltages(300, 0.5f);
    std::vector<int> warned_at;
    for (call = 1; call <= 47; ++call) {
        const size_t before = capture.at(Level::Warn).size();
        failing.feed("dev", voltages, 6);
        if (capture.at(Level::Warn).size() > before) warned_at.push_back(call);
    }
    EXPECT_EQ(warned_at, (std::vector<int>{31, 39, 47}));
    EXPECT_EQ(capture.at(Level::Warn).front().rfind("Attention prediction error: ", 0), 0u);
    EXPECT_TRUE(calls_of("attention").empty());
    EXPECT_EQ(calls_of("meditation"), (std::vector<int>{31, 39, 47}));  // the other stages carry on
}

TEST_F(EngineFixture, NonFiniteVoltagesPoisonNothingOnceTheyLeaveTheWindow) {
    engine.initialize();
    // NaN samples in call 24, an infinity in call 30: every window up to
    // call 53 holds one, and the stand-in models then output NaN.
    for (int i = 1; i <= 80; ++i) {
        float value = 0.4f;
        if (i == 24) value = std::numeric_limits<float>::quiet_NaN();
        if (i == 30) value = std::numeric_limits<float>::infinity();
        packet("dev", value);
    }
    int stress_errors = 0;
    for (const auto& line : capture.at(Level::Warn))
        stress_errors += line == "Stress prediction error: stress model output is not a number";
    EXPECT_EQ(stress_errors, 6);  // calls 28, 33, ..., 53
    EXPECT_EQ(calls_of("stress"), (std::vector<int>{58, 63, 68, 73, 78}));
    EXPECT_EQ(calls_of("attention"), (std::vector<int>{55, 63, 71, 79}));
    EXPECT_EQ(calls_of("emotion"), (std::vector<int>{78}));
    for (const auto& e : events)
        for (float v : e.values)
            EXPECT_NEAR(v, e.kind == "emotion" ? 60.0f : 40.0f, 1e-3) << e.kind << " at " << e.call;
}

TEST_F(EngineFixture, ACallbackMayFeedTheEngineAgain) {
    engine.initialize();
    int nested = 0;
    engine.stress_callback().set([&](const std::string&, float) {
        if (nested++ == 0) engine.feed("other", std::vector<float>(300, 0.1f), 6);
    });
    for (int i = 0; i < 28; ++i) packet("dev", 0.5f);
    EXPECT_EQ(nested, 1);
}

TEST_F(EngineFixture, ConcurrentFeedersEachGetTheirScores) {
    engine.initialize();
    std::vector<std::thread> feeders;
    for (const char* device : {"a", "b", "c"})
        feeders.emplace_back([this, device] {
            std::vector<float> voltages(300, 0.5f);
            for (int i = 0; i < 100; ++i) engine.feed(device, voltages, 6);
        });
    for (auto& t : feeders) t.join();
    // 300 calls, 3 x 23 of them before the windows filled: 231 full-window feeds.
    EXPECT_EQ(calls_of("stress").size(), 231u / 5);
    EXPECT_EQ(calls_of("attention").size(), 231u / 8);
}

}  // namespace
