// Our engine against TensorFlow's reference interpreter: every model under
// tests/data/nn (made by tools/nn_testdata.py) on the inputs stored beside it.
#include "algo/nn/model.hpp"
#include "nn_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

using vorna::nn::Model;
using namespace vorna::test;

namespace {

struct DataCase {
    std::string name;
    bool runs = true;
    int samples = 0;
    std::vector<std::string> ops;  // TFLite's operators, in execution order
    std::string error;             // for refused files
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

std::vector<DataCase> read_cases() {
    std::vector<DataCase> cases;
    std::ifstream in(nn_data_dir() / "cases.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        DataCase c;
        std::string kind;
        fields >> c.name >> kind;
        if (kind == "run") {
            std::string ops;
            fields >> c.samples >> ops;
            std::istringstream list(ops);
            for (std::string op; std::getline(list, op, ',');) c.ops.push_back(op);
        } else {
            c.runs = false;
            std::getline(fields >> std::ws, c.error);
        }
        cases.push_back(c);
    }
    return cases;
}

// Within 1e-5 relative or 1e-6 absolute, the absolute part scaled by the
// sample's largest value when that is above 1: a sum that cancels to near
// zero keeps the rounding of its large terms (FMA and the reference round
// them differently), and an error below a millionth of the values around it
// is that rounding, not a fault.
bool close(float ours, float reference, float largest) {
    const float diff = std::fabs(ours - reference);
    return diff <= 1e-6f * std::max(1.0f, largest) || diff <= 1e-5f * std::fabs(reference);
}

class NnReference : public testing::TestWithParam<DataCase> {};

void check_against_reference(const DataCase& c);

// Once per vector instruction set this CPU has: each plans its own kernels.
TEST_P(NnReference, MatchesTheReferenceInterpreter) {
    for (SimdLevel level : supported_simd_levels()) {
        SCOPED_TRACE(std::string(simd_level_name(level)));
        ScopedSimdLevel scoped(level);
        check_against_reference(GetParam());
    }
}

void check_against_reference(const DataCase& c) {
    const auto bytes = read_bytes(nn_data_dir() / (c.name + ".tflite"));
    auto model = Model::load(bytes);
    if (!c.runs) {
        ASSERT_FALSE(model.ok()) << c.name << " loaded";
        EXPECT_NE(model.error().find(c.error), std::string::npos) << model.error();
        return;
    }
    ASSERT_TRUE(model.ok()) << model.error();

    // The plan runs TFLite's operators in TFLite's order, less the
    // DEQUANTIZE of constants that load has already done.
    std::vector<std::string> expected_steps;
    for (const std::string& op : c.ops)
        if (op != "DEQUANTIZE") expected_steps.push_back(op);
    EXPECT_EQ(model->steps(), expected_steps);

    const auto inputs = read_floats(nn_data_dir() / (c.name + ".inputs.f32"));
    const auto outputs = read_floats(nn_data_dir() / (c.name + ".outputs.f32"));
    const size_t n_in = model->input().elements(), n_out = model->output().elements();
    ASSERT_EQ(inputs.size(), n_in * static_cast<size_t>(c.samples));
    ASSERT_EQ(outputs.size(), n_out * static_cast<size_t>(c.samples));

    std::vector<float> result(n_out);
    for (int s = 0; s < c.samples; ++s) {
        auto ran = model->run({inputs.data() + s * n_in, n_in}, result);
        ASSERT_TRUE(ran.ok()) << ran.error();
        int mismatches = 0;
        float largest = 0.0f;
        for (size_t i = 0; i < n_out; ++i) largest = std::max(largest, std::fabs(outputs[s * n_out + i]));
        for (size_t i = 0; i < n_out; ++i) {
            const float reference = outputs[s * n_out + i];
            if (!close(result[i], reference, largest) && ++mismatches <= 5)
                ADD_FAILURE() << "sample " << s << " value " << i << ": ours " << result[i] << ", reference "
                              << reference;
        }
        EXPECT_EQ(mismatches, 0) << "sample " << s;
    }
}

std::string case_name(const testing::TestParamInfo<DataCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Data, NnReference, testing::ValuesIn(read_cases()), case_name);

// Guards against a missing or truncated data directory passing silently.
TEST(NnReferenceData, CoversEveryKernel) {
    std::set<std::string> seen;
    for (const DataCase& c : read_cases()) seen.insert(c.ops.begin(), c.ops.end());
    for (const char* op : {"ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEQUANTIZE", "FULLY_CONNECTED",
                           "LOGISTIC", "MAX_POOL_2D", "MEAN", "MUL", "RESHAPE", "TANH"})
        EXPECT_TRUE(seen.count(op)) << op;
}

}  // namespace
