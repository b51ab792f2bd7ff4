// Every CRC-16 implementation against the definition computed bit by bit,
// over random lengths and alignments, plus the dispatcher's choice.
#include "proto/crc16.hpp"
#include "proto/crc16_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

using namespace vorna::proto;

namespace {

// Reflected polynomial 0x8005, one bit at a time, straight from the definition.
uint16_t crc16_bitwise(uint16_t crc, const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

struct Path {
    const char* name;
    crc16_kernels::Kernel kernel;
};

std::vector<Path> paths_this_cpu_runs() {
    std::vector<Path> paths{{"bytewise", crc16_kernels::bytewise}, {"slice16", crc16_kernels::slice16}};
    if (crc16_kernels::pclmul_supported()) paths.push_back({"pclmul", crc16_kernels::pclmul});
    if (crc16_kernels::vpclmul_supported()) paths.push_back({"vpclmul", crc16_kernels::vpclmul});
    return paths;
}

class Crc16Path : public testing::TestWithParam<Path> {};

TEST_P(Crc16Path, CheckValues) {
    const auto kernel = GetParam().kernel;
    const std::string_view check = "123456789";
    EXPECT_EQ(kernel(0xFFFF, reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B37);
    EXPECT_EQ(kernel(0xFFFF, nullptr, 0), 0xFFFF);
}

// Random bytes at every length up to 600 (all block and stride boundaries and
// tails) and at random lengths up to 5000, each from a random misalignment and
// from a random running state, as when a CRC is continued.
TEST_P(Crc16Path, MatchesBitwiseDefinition) {
    const auto kernel = GetParam().kernel;
    std::mt19937 rng(20261213);
    std::vector<uint8_t> buffer(5000 + 64);
    for (auto& b : buffer) b = uint8_t(rng());

    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (int i = 0; i < 300; ++i) lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 5000)(rng));

    for (std::size_t n : lengths) {
        const std::size_t offset = rng() % 64;
        const uint16_t start = (n % 3 == 0) ? 0xFFFF : uint16_t(rng());
        const uint8_t* p = buffer.data() + offset;
        ASSERT_EQ(kernel(start, p, n), crc16_bitwise(start, p, n))
            << "length " << n << ", offset " << offset << ", start " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(EachPath, Crc16Path, testing::ValuesIn(paths_this_cpu_runs()),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

// crc16() takes the fastest kernel unless VORNA_CPU_BASELINE asks for the
// portable one (this test also runs with it set).
TEST(Crc16Dispatch, PicksFastestUnlessBaselineForced) {
    const char* baseline = std::getenv("VORNA_CPU_BASELINE");
    const bool forced = baseline != nullptr && std::string_view(baseline) == "1";
    const auto expected = forced                               ? "slice-by-16"
                          : crc16_kernels::vpclmul_supported() ? "vpclmul"
                          : crc16_kernels::pclmul_supported()  ? "pclmul"
                                                               : "slice-by-16";
    EXPECT_EQ(crc16_kernels::active().name, expected);

    std::vector<uint8_t> frame(805);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(crc16(frame), crc16_bitwise(0xFFFF, frame.data(), frame.size()));
}

}  // namespace
