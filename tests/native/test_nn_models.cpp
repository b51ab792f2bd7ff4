// The three embedded models on our engine against their golden vectors
// (tests/data/models, made with TensorFlow Lite's reference kernels).
#include "algo/nn/model.hpp"
#include "nn_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

using vorna::nn::Model;
using namespace vorna::test;

namespace {

struct GoldenCase {
    std::string name;
    std::vector<float> input, output;
};

struct GoldenFile {
    double relative = 0, absolute = 0;
    std::vector<GoldenCase> cases;
};

// Just enough JSON for the golden files' fixed layout.
class Scanner {
public:
    explicit Scanner(std::string text) : text_(std::move(text)) {}

    bool seek(std::string_view key) {
        const size_t at = text_.find(key, pos_);
        if (at == std::string::npos) return false;
        pos_ = at + key.size();
        return true;
    }
    double number() {
        char* end = nullptr;
        const double v = std::strtod(text_.c_str() + pos_, &end);
        pos_ = static_cast<size_t>(end - text_.c_str());
        return v;
    }
    std::string string() {  // after the opening quote
        const size_t end = text_.find('"', pos_);
        std::string s = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return s;
    }
    std::vector<float> floats() {  // after the opening bracket
        std::vector<float> values;
        while (text_[pos_] != ']') {
            char* end = nullptr;
            values.push_back(std::strtof(text_.c_str() + pos_, &end));
            pos_ = static_cast<size_t>(end - text_.c_str());
            while (text_[pos_] == ',' || text_[pos_] == ' ' || text_[pos_] == '\n') ++pos_;
        }
        ++pos_;
        return values;
    }

private:
    std::string text_;
    size_t pos_ = 0;
};

std::filesystem::path repo_root() { return nn_data_dir().parent_path().parent_path().parent_path(); }

GoldenFile read_golden(const std::string& model) {
    const auto bytes = read_bytes(repo_root() / "tests" / "data" / "models" / (model + ".json"));
    Scanner s(std::string(bytes.begin(), bytes.end()));
    GoldenFile g;
    if (s.seek("\"relative\":")) g.relative = s.number();
    if (s.seek("\"absolute\":")) g.absolute = s.number();
    s.seek("\"cases\"");
    while (s.seek("\"name\":\"")) {
        GoldenCase c;
        c.name = s.string();
        if (!s.seek("\"input\":[")) break;
        c.input = s.floats();
        if (!s.seek("\"output\":[")) break;
        c.output = s.floats();
        g.cases.push_back(std::move(c));
    }
    return g;
}

struct Embedded {
    const char* name;
    size_t outputs;
};

class NnEmbeddedModel : public testing::TestWithParam<Embedded> {};

void check_golden_vectors(const Embedded& m);

// Once per vector instruction set this CPU has: each plans its own kernels.
TEST_P(NnEmbeddedModel, MatchesItsGoldenVectors) {
    for (SimdLevel level : supported_simd_levels()) {
        SCOPED_TRACE(std::string(simd_level_name(level)));
        ScopedSimdLevel scoped(level);
        check_golden_vectors(GetParam());
    }
}

void check_golden_vectors(const Embedded& m) {
    auto model = Model::load(read_bytes(repo_root() / "sdk" / "models" / (std::string(m.name) + ".tflite")));
    ASSERT_TRUE(model.ok()) << model.error();
    EXPECT_EQ(model->input().shape, (std::vector<int32_t>{1, 1, 1200, 1}));
    EXPECT_EQ(model->input().signature, (std::vector<int32_t>{-1, 1, 1200, 1}));
    EXPECT_EQ(model->output().elements(), m.outputs);

    const GoldenFile golden = read_golden(m.name);
    ASSERT_GE(golden.cases.size(), 10u);
    ASSERT_GT(golden.relative, 0.0);
    std::vector<float> out(m.outputs);
    for (const GoldenCase& c : golden.cases) {
        ASSERT_EQ(c.input.size(), 1200u) << c.name;
        ASSERT_EQ(c.output.size(), m.outputs) << c.name;
        auto ran = model->run(c.input, out);
        ASSERT_TRUE(ran.ok()) << ran.error();
        for (size_t i = 0; i < m.outputs; ++i) {
            const double g = c.output[i];
            EXPECT_LE(std::fabs(out[i] - g), std::max(golden.absolute, golden.relative * std::fabs(g)))
                << c.name << " output " << i << ": ours " << out[i] << ", reference " << g;
        }
    }
}

// A score stands for a band-power ratio, which neither an electrode offset nor the
// window's gain (a loose or a noisy electrode) changes; models trained to be blind to
// both must stay so on our engine. Checked on the hand-made golden windows, in score
// units (clamped to [0, 1]): offsets cancel in the zero-sum front end, so they may move
// a score by rounding alone; gain is divided out by a normaliser that is exact only to a
// few percent.
class NnScoreInvariance : public testing::TestWithParam<Embedded> {};

TEST_P(NnScoreInvariance, ScoresIgnoreOffsetAndGain) {
    const Embedded& m = GetParam();
    auto model = Model::load(read_bytes(repo_root() / "sdk" / "models" / (std::string(m.name) + ".tflite")));
    ASSERT_TRUE(model.ok()) << model.error();
    struct Change {
        float gain, offset, tolerance;
    };
    const Change changes[] = {
        {1.0f, 5000.0f, 1e-3f}, {1.0f, -5000.0f, 1e-3f}, {0.125f, 0.0f, 0.03f},
        {8.0f, 0.0f, 0.03f},    {8.0f, -4000.0f, 0.03f},
    };
    const auto score = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    std::vector<float> base(m.outputs), out(m.outputs), changed(1200);
    size_t checked = 0;
    for (const GoldenCase& c : read_golden(m.name).cases) {
        if (c.name.rfind("synthetic_", 0) == 0) continue;
        ASSERT_TRUE(model->run(c.input, base).ok());
        for (const Change& k : changes) {
            if (k.gain != 1.0f && c.name == "loud_noise_10000uv") continue;  // already beyond the normaliser's range
            for (size_t i = 0; i < changed.size(); ++i) changed[i] = c.input[i] * k.gain + k.offset;
            ASSERT_TRUE(model->run(changed, out).ok());
            for (size_t i = 0; i < m.outputs; ++i) {
                EXPECT_NEAR(score(out[i]), score(base[i]), k.tolerance)
                    << c.name << " times " << k.gain << " plus " << k.offset << " uV, output " << i;
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 10u);
}

// The models trained with the offset-blind front end and the gain normaliser.
INSTANTIATE_TEST_SUITE_P(Models, NnScoreInvariance,
                         testing::Values(Embedded{"attention", 1}, Embedded{"meditation", 2}, Embedded{"stress", 1}),
                         [](const testing::TestParamInfo<Embedded>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Models, NnEmbeddedModel,
                         testing::Values(Embedded{"attention", 1}, Embedded{"meditation", 2}, Embedded{"stress", 1}),
                         [](const testing::TestParamInfo<Embedded>& info) { return std::string(info.param.name); });

}  // namespace
