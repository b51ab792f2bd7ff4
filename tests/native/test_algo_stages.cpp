// Predictor, back-end, smoothing and the four stages, on stand-in models and
// on the three embedded models.
#include "algo/backend.hpp"
#include "algo/embedded_models.hpp"
#include "algo/moving_average.hpp"
#include "algo/predictor.hpp"
#include "algo/stages.hpp"
#include "log_capture.hpp"
#include "test_algo_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

using namespace vorna;
using namespace vorna::algo;
using vorna::log::Level;
using vorna::test::LogCapture;

namespace {

// A window whose oldest sample is `oldest`, newest `newest`, and 0.5 between.
std::vector<float> window(float oldest, float newest) {
    std::vector<float> w(1200, 0.5f);
    w.front() = oldest;
    w.back() = newest;
    return w;
}

// Scans every captured line and needs an exact match on level, target and whole message, so a
// different indent or trailing text makes it false.
bool has_line(const LogCapture& capture, Level level, const std::string& target, const std::string& message) {
    for (const auto& line : capture.lines())
        if (line.level == level && line.target == target && line.message == message) return true;
    return false;
}

bool has_line_starting(const LogCapture& capture, Level level, const std::string& target, const std::string& prefix) {
    // rfind with start position 0 can only match at the very beginning, which makes this a prefix
    // test without scanning the rest of the message.
    for (const auto& line : capture.lines())
        if (line.level == level && line.target == target && line.message.rfind(prefix, 0) == 0) return true;
    return false;
}

// Until ten values are in, the mean is over the values pushed so far. After that the window
// slides: 7 and 2 give 4.5, and the eleventh push drops the 7.
TEST(MovingAverage, MeansOverWhatWasPushedThenOverTheLastTen) {
    MovingAverage avg;
    EXPECT_FLOAT_EQ(avg.push(7.0f), 7.0f);  // the first push is the value itself
    EXPECT_FLOAT_EQ(avg.push(2.0f), 4.5f);
    for (int v = 3; v <= 10; ++v) avg.push(float(v));
    // Pushed 7, 2, 3 ... 10 (ten values); the eleventh drops the 7.
    EXPECT_FLOAT_EQ(avg.push(11.0f), (2.0f + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11) / 10.0f);
    // Twenty-five ones push out every earlier value, so the ten-value window holds only ones and
    // the next mean is exactly 1.
    for (int i = 0; i < 25; ++i) avg.push(1.0f);
    EXPECT_FLOAT_EQ(avg.push(1.0f), 1.0f);
}

// Each case checks a single run. The first push into a smoother returns the value itself, so the
// score is the model output clamped to 0..1 and times 100. For example, 1.3 clamps to 1 and gives
// 100, -0.2 gives 0, and infinity clamps like any large value.
TEST(AlgoStages, AttentionClampsAndScalesBeforeSmoothing) {
    struct Case {
        float output;
        float score;
    };
    for (Case c :
         {Case{-0.2f, 0.0f}, Case{1.3f, 100.0f}, Case{0.456f, 45.6f}, Case{0.0f, 0.0f}, Case{1.0f, 100.0f},
          Case{std::numeric_limits<float>::infinity(), 100.0f}, Case{-std::numeric_limits<float>::infinity(), 0.0f}}) {
        // A fresh stage per case keeps earlier scores out of this case's smoother.
        auto stage = AttentionAlgo::create(test::newest_sample_model());
        ASSERT_TRUE(stage.ok()) << stage.error();
        auto score = stage->run(window(0.5f, c.output));
        ASSERT_TRUE(score.ok()) << score.error();
        EXPECT_NEAR(*score, c.score, 1e-4) << "output " << c.output;
    }
}

TEST(AlgoStages, AttentionSmoothsOverTheLastTenRuns) {
    auto stage = AttentionAlgo::create(test::newest_sample_model());
    ASSERT_TRUE(stage.ok());
    float last = 0;
    // Run i feeds output i/100, which scores i. After eleven runs the ten-value mean covers scores
    // 2 to 11, which is 6.5.
    for (int i = 1; i <= 11; ++i) last = stage->run(window(0, float(i) / 100.0f)).value();
    EXPECT_NEAR(last, (2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11) / 10.0f, 1e-4);  // outputs 2 to 11
}

TEST(AlgoStages, MeditationTakesRelaxationFromOutputZeroAndAwarenessFromOutputOne) {
    auto stage = MeditationAlgo::create(test::oldest_newest_model());
    ASSERT_TRUE(stage.ok()) << stage.error();
    // Output 0 reads the oldest sample (0.2 gives relaxation 20) and output 1 the newest (0.9
    // gives awareness 90).
    auto scores = stage->run(window(0.2f, 0.9f));
    ASSERT_TRUE(scores.ok()) << scores.error();
    EXPECT_NEAR(scores->awareness, 90.0f, 1e-4);
    EXPECT_NEAR(scores->relaxation, 20.0f, 1e-4);
    // Each has its own smoother.
    scores = stage->run(window(0.4f, 0.1f));
    EXPECT_NEAR(scores->awareness, 50.0f, 1e-4);
    EXPECT_NEAR(scores->relaxation, 30.0f, 1e-4);
}

TEST(AlgoStages, OutputTooShortIsAnError) {
    // The meditation stage needs two outputs, and the error reports the count it got.
    auto stage = MeditationAlgo::create(test::newest_sample_model());  // one output value
    ASSERT_TRUE(stage.ok());
    auto scores = stage->run(window(0, 0.5f));
    ASSERT_FALSE(scores.ok());
    EXPECT_EQ(scores.error(), "meditation model output too short: 1");
}

TEST(AlgoStages, NotANumberIsAnErrorAndNeverReachesTheSmoother) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto attention = AttentionAlgo::create(test::newest_sample_model());
    ASSERT_TRUE(attention.ok());
    // The sequence 20, then NaN, then 40 gives 30 only if the NaN run left the smoother untouched.
    // Had it been pushed, the mean would be NaN.
    EXPECT_NEAR(attention->run(window(0, 0.2f)).value(), 20.0f, 1e-4);
    auto failed = attention->run(window(0, nan));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "attention model output is not a number");
    EXPECT_NEAR(attention->run(window(0, 0.4f)).value(), 30.0f, 1e-4);  // mean of 20 and 40 only

    // Meditation changes neither smoother when one of its two values fails.
    auto meditation = MeditationAlgo::create(test::oldest_newest_model());
    ASSERT_TRUE(meditation.ok());
    // Relaxation (0.6) is finite here but awareness is NaN. The next run returning exactly 20 and
    // 90, the first-push values, shows the 60 never reached the relaxation smoother.
    EXPECT_FALSE(meditation->run(window(0.6f, nan)).ok());
    auto scores = meditation->run(window(0.2f, 0.9f));
    EXPECT_NEAR(scores->relaxation, 20.0f, 1e-4);
    EXPECT_NEAR(scores->awareness, 90.0f, 1e-4);
}

TEST(AlgoStages, StressScoresLikeAttention) {
    auto stage = StressAlgo::create(test::newest_sample_model());
    ASSERT_TRUE(stage.ok()) << stage.error();
    EXPECT_NEAR(stage->run(window(0, 0.456f)).value(), 45.6f, 1e-4);
    // 1.3 clamps to 100, and the smoother averages it with the earlier 45.6.
    EXPECT_NEAR(stage->run(window(0, 1.3f)).value(), (45.6f + 100.0f) / 2, 1e-4);
}

// offer returns a value only on every fifth call, and only that fifth score counts. Its inverse
// (100 minus the score) goes into a smoother, and the smoothed mean comes back.
TEST(AlgoStages, EmotionIsTheInverseOfEveryFifthStressScore) {
    auto emotion = EmotionAlgo::create();
    ASSERT_TRUE(emotion.ok());
    for (float s : {40.0f, 60.0f, 20.0f, 80.0f}) EXPECT_FALSE(emotion->offer(s).has_value());
    EXPECT_EQ(emotion->offer(50.0f), std::optional<float>(50.0f));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(emotion->offer(0.0f).has_value());
    // The four zeros before this call are dropped. The fifth, 100, inverts to 0, and the mean of 0
    // with the earlier 50 is 25.
    EXPECT_EQ(emotion->offer(100.0f), std::optional<float>(25.0f));  // 0 pushed: mean of 50 and 0

    struct Case {
        float fifth;
        float emotion;
    };
    // Each case uses a fresh algo, so the four 50s are discarded and the result is 100 minus the
    // fifth score alone: 37.5 gives 62.5.
    for (Case c : {Case{100.0f, 0.0f}, Case{0.0f, 100.0f}, Case{37.5f, 62.5f}}) {
        auto fresh = EmotionAlgo::create();
        for (int i = 0; i < 4; ++i) fresh->offer(50.0f);
        EXPECT_EQ(fresh->offer(c.fifth), std::optional<float>(c.emotion)) << c.fifth;
    }
}

TEST(AlgoStages, CreationLogsOnTheStageTargets) {
    // The capture collects log lines emitted while it is alive. The backend line keeps the
    // two-space indent it is logged with.
    LogCapture capture;
    ASSERT_TRUE(AttentionAlgo::create(test::newest_sample_model()).ok());
    ASSERT_TRUE(MeditationAlgo::create(test::oldest_newest_model()).ok());
    ASSERT_TRUE(StressAlgo::create(test::newest_sample_model()).ok());
    ASSERT_TRUE(EmotionAlgo::create().ok());
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::attention", "Initializing attention model"));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::attention", "Attention model initialized"));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::meditation", "Initializing meditation model"));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::meditation", "Meditation model initialized"));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::stress", "Initializing stress model"));
    EXPECT_TRUE(
        has_line(capture, Level::Info, "vorna_sdk::algo::backend", "  stress: using the built-in inference backend"));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::stress", "Stress model initialized"));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::emotion",
                         "Initializing emotion algo (placeholder, no dedicated model yet)"));
}

TEST(AlgoBackend, NoFallbackMeansNoBackendForTheModel) {
    LogCapture capture;
    // Sixty-four bytes of 0xAB do not form a model, so the only backend fails and creation must
    // fail as well.
    const std::vector<uint8_t> garbage(64, 0xAB);
    auto stage = StressAlgo::create(garbage);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error().rfind("No backend available for stress model. ", 0), 0u) << stage.error();

    // The warning carries the engine's own load error in parentheses.
    auto direct = Predictor::load(garbage);
    ASSERT_FALSE(direct.ok());
    EXPECT_TRUE(has_line_starting(capture, Level::Warn, "vorna_sdk::algo::backend",
                                  "  stress: built-in inference backend failed (" + direct.error() + ")"));
    EXPECT_FALSE(has_line(capture, Level::Info, "vorna_sdk::algo::stress", "Stress model initialized"));
}

TEST(AlgoPredictor, LogsItsTensorsAndChecksTheWindowLength) {
    LogCapture capture;
    // Outputs are samples 0 and 3 of a 600-sample window. The resolved input shape follows the
    // model, not the 1200 the stages use.
    auto predictor = Predictor::load(test::pick_model({0, 3}, 600));
    ASSERT_TRUE(predictor.ok()) << predictor.error();
    EXPECT_EQ(predictor->input_shape(), (std::vector<size_t>{1, 1, 600, 1}));
    EXPECT_TRUE(has_line_starting(capture, Level::Info, "vorna_sdk::algo::predictor", "  model input[0]: float32 ["));
    EXPECT_TRUE(has_line_starting(capture, Level::Info, "vorna_sdk::algo::predictor", "  model output[0]: float32 ["));
    EXPECT_TRUE(has_line(capture, Level::Info, "vorna_sdk::algo::predictor", "  resolved input shape: [1, 1, 600, 1]"));

    std::vector<float> w(600, 0.0f);
    w[3] = 7.0f;
    auto out = predictor->predict(w);
    ASSERT_TRUE(out.ok()) << out.error();
    // Sample 0 is 0 and sample 3 is 7, in pick order.
    EXPECT_EQ(*out, (std::vector<float>{0.0f, 7.0f}));
    // Both a 1200-sample window and an empty one mismatch the model's 600-sample input and are
    // refused.
    EXPECT_FALSE(predictor->predict(std::vector<float>(1200, 0.0f)).ok());
    EXPECT_FALSE(predictor->predict({}).ok());
}

// The images compiled into the module are the committed files, and each
// loads with the one input and output the stages rely on.
TEST(AlgoEmbeddedModels, AreTheCommittedFilesAndLoad) {
    // VORNA_SOURCE_DIR comes from the build, so the comparison reads the model files in the source
    // tree.
    const auto models_dir = std::filesystem::path(VORNA_SOURCE_DIR) / "sdk" / "models";
    struct Model {
        const char* name;
        std::span<const uint8_t> bytes;
        size_t outputs;
    };
    for (const Model& m : {Model{"attention", embedded::attention(), 1}, Model{"meditation", embedded::meditation(), 2},
                           Model{"stress", embedded::stress(), 1}}) {
        SCOPED_TRACE(m.name);
        const auto file = test::read_bytes(models_dir / (std::string(m.name) + ".tflite"));
        ASSERT_EQ(m.bytes.size(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), m.bytes.begin()));
        // Bytes 4 to 8 of a TFLite flatbuffer hold its file identifier "TFL3".
        EXPECT_EQ(std::string(m.bytes.begin() + 4, m.bytes.begin() + 8), "TFL3");

        LogCapture capture;
        auto predictor = Predictor::load(m.bytes);
        ASSERT_TRUE(predictor.ok()) << predictor.error();
        EXPECT_EQ(predictor->input_shape(), (std::vector<size_t>{1, 1, 1200, 1}));
        EXPECT_TRUE(
            has_line(capture, Level::Info, "vorna_sdk::algo::predictor", "  resolved input shape: [1, 1, 1200, 1]"));
        // A constant window only proves the model runs and yields the expected number of finite
        // outputs, not any particular score.
        auto out = predictor->predict(std::vector<float>(1200, 10.0f));
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_EQ(out->size(), m.outputs);
        for (float v : *out) EXPECT_TRUE(std::isfinite(v));
    }
}

}  // namespace
