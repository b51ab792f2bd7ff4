// Welch spectrum and band powers: against a direct transcription of Welch's
// method, against scipy.signal.welch (a committed table), and the errors.
#include "algo/band_powers.hpp"
#include "algo/welch_spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace vorna::algo;

namespace {

// Frequency in Hz, amplitude in uV and phase in radians for one sine added to a test window.
struct Sine {
    double hz, uv, phase;
};

// A test window: offset, linear drift, uniform noise (an LCG) and sines; the
// same formula as window() in tools/band_powers_golden.py.
std::vector<double> window(int fs, size_t n, double offset, double drift, double noise, std::vector<Sine> sines) {
    std::vector<double> x(n);
    // The fixed seed and 32-bit wraparound make every window reproducible, and they match the
    // Python generator so the golden table applies.
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1); subtracting 0.5 centres the noise on
        // zero, and `noise` scales it to its full width.
        const double u = double(state >> 8) / 16777216.0 - 0.5;
        const double t = double(i) / double(fs);
        double v = offset + drift * t + noise * u;
        for (const Sine& s : sines) v += s.uv * std::sin(2.0 * std::numbers::pi * s.hz * t + s.phase);
        x[i] = v;
    }
    return x;
}

// Welch's method written out: per segment a least-squares line by the normal
// equations, the Hann window, a DFT term by term in long double, density
// scaling with the one-sided doubling, the mean over segments.
std::vector<double> naive_density(const std::vector<double>& x, int fs, size_t bins) {
    // Segments are one second long (n = fs) and advance by ceil(n/2). For fs 7 and 30 samples,
    // step is 4 and count is (30-7)/4+1 = 6, and samples 27 to 29 fall past the last segment.
    const size_t n = size_t(fs), step = n - n / 2;
    const size_t count = (x.size() - n) / step + 1;
    const long double two_pi = 2.0L * std::numbers::pi_v<long double>;
    std::vector<long double> w(n);
    long double energy = 0;
    // Periodic Hann (divided by n, not n-1). The sum of its squares scales the density.
    for (size_t i = 0; i < n; ++i) {
        w[i] = 0.5L - 0.5L * std::cos(two_pi * (long double)i / (long double)n);
        energy += w[i] * w[i];
    }
    std::vector<double> out(bins, 0.0);
    for (size_t s = 0; s < count; ++s) {
        // Running sums of i, i squared, x and i times x feed the normal equations for the
        // per-segment line.
        long double si = 0, sii = 0, sx = 0, six = 0;
        for (size_t i = 0; i < n; ++i) {
            const long double v = x[s * step + i];
            si += i;
            sii += (long double)i * i;
            sx += v;
            six += i * v;
        }
        const long double det = n * sii - si * si;
        // det is n·Σi² − (Σi)², which is positive for any n of 2 or more. The guard only keeps a
        // zero determinant from dividing.
        const long double slope = det > 0 ? (n * six - si * sx) / det : 0;
        const long double intercept = (sx - slope * si) / n;
        for (size_t k = 0; k < bins; ++k) {
            long double re = 0, im = 0;
            for (size_t i = 0; i < n; ++i) {
                const long double y = (x[s * step + i] - intercept - slope * i) * w[i];
                // Reducing k·i modulo n keeps the angle within one turn without changing the
                // cosine or sine.
                const long double angle = two_pi * (long double)((k * i) % n) / (long double)n;
                re += y * std::cos(angle);
                im -= y * std::sin(angle);
            }
            // Since n equals fs, bin k sits at k Hz. DC and, for even n, the Nyquist bin have no
            // mirrored negative frequency, so they are not doubled. With fs 90 the Nyquist bin is
            // at 45 Hz, beyond the 44 Hz cap.
            const bool unpaired = k == 0 || (n % 2 == 0 && k == n / 2);
            // Dividing by count inside the loop accumulates the mean over segments directly.
            out[k] += double((re * re + im * im) * (unpaired ? 1 : 2) / ((long double)fs * energy) / count);
        }
    }
    return out;
}

// The cases cover the smallest rate (2 Hz, one 2-sample segment), odd rates whose segment has no
// Nyquist bin, and lengths that leave samples past the last segment.
TEST(WelchSpectrum, MatchesWelchWrittenOutAtEveryRateAndLength) {
    struct Case {
        int fs;
        size_t samples;
    };
    // Odd and even segments, a Nyquist bin below 45 Hz (fs < 90), one
    // segment exactly, leftover samples, odd and even segment counts.
    for (Case c : {Case{2, 2}, Case{3, 10}, Case{7, 30}, Case{64, 300}, Case{89, 89}, Case{90, 200}, Case{91, 400},
                   Case{250, 1200}, Case{250, 1124}, Case{251, 1000}, Case{256, 1200}, Case{500, 2400}}) {
        SCOPED_TRACE(testing::Message() << "fs " << c.fs << ", " << c.samples << " samples");
        const auto x = window(c.fs, c.samples, 80.0, -30.0, 25.0, {{6.0, 20.0, 0.4}, {11.0, 15.0, 1.0}});
        WelchSpectrum spectrum(c.fs, 44);
        // The second constructor argument caps the top bin. For fs 250 that gives bins 0 to 44;
        // for fs 7, 7/2 = 3 gives bins 0 to 3.
        ASSERT_EQ(spectrum.bins(), size_t(std::min(44, c.fs / 2) + 1));
        const auto expected = naive_density(x, c.fs, spectrum.bins());
        double peak = 0;
        for (double v : expected) peak = std::max(peak, v);

        std::vector<double> got(spectrum.bins());
        spectrum.density(x, got);
        const std::vector<float> xf(x.begin(), x.end());
        // The reference for the float path is built from the float-rounded samples, so only the
        // spectrum code is compared, not the rounding of the input.
        const auto expected_f = naive_density(std::vector<double>(xf.begin(), xf.end()), c.fs, spectrum.bins());
        std::vector<double> got_f(spectrum.bins());
        spectrum.density(xf, got_f);
        for (size_t k = 0; k < spectrum.bins(); ++k) {
            // The relative 1e-10 term covers strong bins, 1e-12 of the peak covers bins near zero,
            // and 1e-20 lets an all-zero bin pass.
            EXPECT_NEAR(got[k], expected[k], 1e-10 * expected[k] + 1e-12 * peak + 1e-20) << "bin " << k;
            EXPECT_NEAR(got_f[k], expected_f[k], 1e-10 * expected_f[k] + 1e-12 * peak + 1e-20)
                << "float input, bin " << k;
        }
    }
}

// Each row compares the four band powers and eight indices computed by band_powers against the
// golden values, to a relative 1e-9.
TEST(BandPowers, MatchScipyWelchAndTheCardIndices) {
    struct Case {
        int fs;
        size_t samples;
        double offset, drift, noise;
        std::vector<Sine> sines;
        // theta, alpha, beta, total; engagement, relative alpha, relative
        // theta, beta/alpha; attention, relaxation, awareness, stress
        double expected[12];
    };
    // Rows printed by tools/band_powers_golden.py (scipy 1.17).
    const Case cases[] = {
        {250,
         1200,
         300.0,
         40.0,
         40.0,
         {{10.0, 30.0, 0.3}, {5.5, 15.0, 1.1}},
         {112.26175953233182, 433.60920762782615, 16.019220759648956, 580.0930273849413, 0.029346167360736246,
          0.7474821919210717, 0.1935237181498418, 0.0369439128086932, 0.06835083108143743, 0.9437380281408332,
          0.57623259207459, 0.03562768665918097}},
        {256,
         1200,
         -1200.0,
         -10.0,
         20.0,
         {{6.0, 20.0, 0.0}, {21.0, 12.0, 2.0}, {12.7, 10.0, 0.5}},
         {198.99620119323905, 19.052947170281048, 105.00181113189771, 328.1831216536983, 0.481551117809661,
          0.05805584112392557, 0.6063572074959466, 5.5110534970506, 0.546254332937769, 0.25885281591194365,
          0.897212265254148, 0.846415023244244}},
        {251,
         1000,
         0.0,
         0.0,
         30.0,
         {{9.3, 25.0, 0.7}},
         {1.5179506842424104, 310.2200574299925, 8.99578448350587, 329.99571692371893, 0.028856874199983368,
          0.9400729813160038, 0.00459991026063316, 0.028998074973072795, 0.06728789005379661, 0.988875638003472,
          0.025518374393291465, 0.028180883597699276}},
        {64,
         300,
         50.0,
         5.0,
         10.0,
         {{31.5, 8.0, 0.2}, {7.0, 10.0, 0.0}},
         {42.089700231273575, 9.376086794419626, 4.690952283592718, 92.50948632719488, 0.09114700376098125,
          0.10135270626471257, 0.4549771261555533, 0.5003102452490773, 0.18557988354406885, 0.3899117956135339,
          0.8254936494803655, 0.33347119159745336}},
        // A loose electrode: a 1 uV rhythm on a 4200 uV offset.
        {250,
         1200,
         4200.0,
         0.0,
         1.5,
         {{10.0, 1.0, 0.0}},
         {0.0035929890181141287, 0.4746346002365656, 0.022526382371762785, 0.5260867932617195, 0.04710389546297459,
          0.9021982804279269, 0.006829650666266918, 0.04746047245720238, 0.1053533550947899, 0.9812290087129749,
          0.037505974491690436, 0.04531003670798808}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fs " << c.fs << ", offset " << c.offset);
        const auto r = band_powers(window(c.fs, c.samples, c.offset, c.drift, c.noise, c.sines), c.fs);
        ASSERT_TRUE(r.ok()) << r.error();
        const BandPowers& p = r->powers;
        const BandIndices& i = r->indices;
        const double got[12] = {p.theta,      p.alpha,          p.beta,           p.total,
                                i.engagement, i.relative_alpha, i.relative_theta, i.beta_alpha,
                                i.attention,  i.relaxation,     i.awareness,      i.stress};
        // The tolerance scales with each expected value, so tiny indices such as the
        // loose-electrode theta are still checked to nine significant digits.
        for (int j = 0; j < 12; ++j) EXPECT_NEAR(got[j], c.expected[j], 1e-9 * c.expected[j]) << "value " << j;
    }
}

TEST(BandPowers, PowerIsInSquaredInputUnits) {
    // A 50 uV sine on bin 10 has a power of 50^2 / 2 uV^2. Hann leakage keeps
    // it in bins 9-11, in alpha; only the detrend (a sine is not orthogonal to
    // a line) moves a trace of it elsewhere.
    const auto r = band_powers(window(250, 1200, 0.0, 0.0, 0.0, {{10.0, 50.0, 0.0}}), 250);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->powers.alpha, 1250.0, 1250.0 * 1e-4);
    // Total gets a looser bound than alpha because the detrend spreads a trace of the sine into
    // other bins.
    EXPECT_NEAR(r->powers.total, 1250.0, 1250.0 * 2e-3);
    EXPECT_GT(r->indices.relaxation, 0.999);
}

TEST(BandPowers, FlatWindowGivesZerosNotNaN) {
    // An all-zero window has zero total power, so every ratio would be 0/0. The expected result is
    // 0 rather than NaN.
    const auto r = band_powers(std::vector<float>(1200, 0.0f), 256);
    ASSERT_TRUE(r.ok()) << r.error();
    const BandIndices& i = r->indices;
    for (double v : {r->powers.total, i.engagement, i.relative_alpha, i.relative_theta, i.beta_alpha, i.attention,
                     i.relaxation, i.awareness, i.stress})
        EXPECT_EQ(v, 0.0);
}

TEST(BandPowers, ManyWindowsGiveWhatEachWindowGivesAlone) {
    const size_t length = 700;
    std::vector<double> windows;
    for (double hz : {5.0, 10.0, 20.0}) {
        const auto w = window(256, length, 10.0, 1.0, 5.0, {{hz, 30.0, 0.0}});
        windows.insert(windows.end(), w.begin(), w.end());
    }
    // The batch overload cuts the flat buffer into 700-sample windows at 256 Hz and must equal
    // each window alone, bit for bit.
    const auto all = band_powers(windows, length, 256);
    ASSERT_TRUE(all.ok()) << all.error();
    ASSERT_EQ(all->size(), 3u);
    for (size_t w = 0; w < 3; ++w) {
        const auto one = band_powers(std::span<const double>(windows).subspan(w * length, length), 256);
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(all.value()[w].powers.theta, one->powers.theta);
        EXPECT_EQ(all.value()[w].powers.beta, one->powers.beta);
        EXPECT_EQ(all.value()[w].indices.attention, one->indices.attention);
    }
    // No samples means no windows, which yields an empty result and not an error.
    EXPECT_TRUE(band_powers(std::span<const double>(), length, 256)->empty());
}

TEST(BandPowers, RefusesBadInputWithAClearError) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> ok(500, 1.0);
    // Copies the 500 valid samples and puts one bad value at `at`, so each error comes from that
    // sample alone.
    auto with = [&](size_t at, double v) {
        auto x = ok;
        x[at] = v;
        return x;
    };
    struct Case {
        std::vector<double> x;
        int fs;
        std::string error;
    };
    const Case single[] = {
        {ok, 1, "sample_rate must be from 2 to 10000 Hz, got 1"},
        {ok, -250, "sample_rate must be from 2 to 10000 Hz, got -250"},
        {ok, 10001, "sample_rate must be from 2 to 10000 Hz, got 10001"},
        {ok, 501, "a window of 500 samples is shorter than one 1 s segment (501 samples at 501 Hz)"},
        {{}, 250, "a window of 0 samples is shorter than one 1 s segment (250 samples at 250 Hz)"},
        {with(7, nan), 250, "sample 7 is not finite (nan)"},
        {with(499, -inf), 250, "sample 499 is not finite (-inf)"},
    };
    for (const Case& c : single) {
        const auto r = band_powers(c.x, c.fs);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Float input reports a non-finite sample the same way. Three samples at 2 Hz are long enough,
    // so only the infinity can fail.
    const auto bad_float = band_powers(std::vector<float>{1.0f, std::numeric_limits<float>::infinity(), 1.0f}, 2);
    ASSERT_FALSE(bad_float.ok());
    EXPECT_EQ(bad_float.error(), "sample 1 is not finite (inf)");

    struct BatchCase {
        std::vector<double> x;
        size_t length;
        std::string error;
    };
    const BatchCase batch[] = {
        {ok, 0, "500 samples do not split into windows of 0 samples"},
        {ok, 300, "500 samples do not split into windows of 300 samples"},
        {ok, 100, "a window of 100 samples is shorter than one 1 s segment (250 samples at 250 Hz)"},
        {with(260, nan), 250, "sample 10 of window 1 is not finite (nan)"},
    };
    for (const BatchCase& c : batch) {
        const auto r = band_powers(c.x, c.length, 250);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
