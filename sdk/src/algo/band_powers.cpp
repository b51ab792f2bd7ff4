/*
 * Computes band powers and indices for one or many EEG windows. Every public overload funnels into
 * reports, which checks rate, window split, segment length and finiteness in that order and stops
 * at the first error. It then runs a per-thread cached WelchSpectrum over each window and sums its
 * 1 Hz bins into the four bands. The single-window form is the batch form with one window spanning
 * the whole input.
 */
#include "algo/band_powers.hpp"

#include "algo/welch_spectrum.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vorna::algo {

namespace {

struct Band {
    int lo, hi;  // [lo, hi) Hz
};
constexpr Band kTheta{4, 8}, kAlpha{8, 13}, kBeta{13, 30}, kTotal{1, 45};
// kTopBin is 44, the highest bin any band sums; it is handed to WelchSpectrum when the tables are
// built.
constexpr int kTopBin = kTotal.hi - 1;

// Resting values R0 (the index value that maps to 0.5).
constexpr double kEngagementRef = 0.4;
constexpr double kRelativeAlphaRef = 0.15;
constexpr double kRelativeThetaRef = 0.15;
constexpr double kBetaAlphaRef = 1.0;

// Keeps a ratio of empty bands at 0 rather than 0 / 0.
constexpr double kTiny = 1e-30;

// Maps r >= 0 into [0, 1), giving 0.5 when r equals ref; e.g. r = 0.8, ref = 0.4 gives 0.8 / 1.2 =
// 0.667.
double ratio_map(double r, double ref) { return r / (r + ref); }

// A relative power part / total, mapped through its odds.
double odds_map(double part, double total, double ref) {
    // Both the fraction and the reference become odds, so 0.5 still falls at part / total = ref;
    // e.g. alpha 3, total 20 (0.15) gives 3/17 against 0.15/0.85 = 3/17, so 0.5.
    return ratio_map(part / std::max(total - part, kTiny), ref / (1.0 - ref));
}

// The spectrum tables of the last rate this thread asked for; built once per
// rate, kept without a lock.
const WelchSpectrum& spectrum_for(int sample_rate) {
    thread_local std::unique_ptr<WelchSpectrum> cached;
    // Each thread builds its own tables, and a thread alternating between two rates rebuilds them
    // on every switch.
    if (!cached || cached->sample_rate() != sample_rate) cached = std::make_unique<WelchSpectrum>(sample_rate, kTopBin);
    return *cached;
}

std::string check_rate(int sample_rate) {
    if (sample_rate < kBandPowersMinSampleRate || sample_rate > kBandPowersMaxSampleRate)
        return fmt::format("sample_rate must be from {} to {} Hz, got {}", kBandPowersMinSampleRate,
                           kBandPowersMaxSampleRate, sample_rate);
    return {};
}

std::string check_length(size_t length, int sample_rate) {
    // One whole 1 s segment is the minimum; e.g. 250 Hz needs at least 250 samples.
    if (length < size_t(sample_rate))
        return fmt::format("a window of {} samples is shorter than one 1 s segment ({} samples at {} Hz)", length,
                           sample_rate, sample_rate);
    return {};
}

// The first sample that is NaN or infinite, as an error text naming it.
template <class T>
std::string check_finite(std::span<const T> samples, size_t window_length) {
    const auto bad = std::find_if(samples.begin(), samples.end(), [](T v) { return !std::isfinite(v); });
    if (bad == samples.end()) return {};
    const size_t i = size_t(bad - samples.begin());
    if (window_length == samples.size()) return fmt::format("sample {} is not finite ({})", i, *bad);
    // In a batch the flat index is split back into window and position; e.g. i = 1300 with windows
    // of 1200 is sample 100 of window 1.
    return fmt::format("sample {} of window {} is not finite ({})", i % window_length, i / window_length, *bad);
}

BandReport report(const WelchSpectrum& spectrum, std::span<const double> density) {
    auto sum = [&](Band b) {
        double s = 0;
        // Stopping at spectrum.bins() keeps the sum inside the bins this rate produced; a band
        // lying wholly above them sums to 0.
        for (size_t k = size_t(b.lo); k < std::min(size_t(b.hi), spectrum.bins()); ++k) s += density[k];
        return s;
    };
    BandReport r;
    r.powers = {sum(kTheta), sum(kAlpha), sum(kBeta), sum(kTotal)};
    r.indices = band_indices(r.powers);
    return r;
}

template <class T>
Result<std::vector<BandReport>, std::string> reports(std::span<const T> windows, size_t window_length,
                                                     int sample_rate) {
    std::string error = check_rate(sample_rate);
    // window_length 0 is rejected here first so the modulo never divides by zero.
    if (error.empty() && (window_length == 0 || windows.size() % window_length != 0))
        error = fmt::format("{} samples do not split into windows of {} samples", windows.size(), window_length);
    if (error.empty()) error = check_length(window_length, sample_rate);
    if (error.empty()) error = check_finite(windows, window_length);
    if (!error.empty()) return Err(std::move(error));

    const WelchSpectrum& spectrum = spectrum_for(sample_rate);
    std::vector<double> density(spectrum.bins());
    std::vector<BandReport> out;
    out.reserve(windows.size() / window_length);
    for (size_t start = 0; start < windows.size(); start += window_length) {
        spectrum.density(windows.subspan(start, window_length), density);
        out.push_back(report(spectrum, density));
    }
    return out;
}

template <class T>
Result<BandReport, std::string> one_report(std::span<const T> window, int sample_rate) {
    std::string error = check_rate(sample_rate);
    // Checking the length here first reports an empty or short window by its length rather than as
    // a failed split of 0 samples.
    if (error.empty()) error = check_length(window.size(), sample_rate);
    if (!error.empty()) return Err(std::move(error));
    auto all = reports(window, window.size(), sample_rate);
    if (!all) return Err(all.error());
    return all.value().front();
}

}  // namespace

BandIndices band_indices(const BandPowers& p) {
    BandIndices i;
    // With alpha + theta at 0 the denominator becomes 1e-30, so a flat window gives 0, not NaN;
    // beta over empty alpha and theta gives a huge ratio that maps near 1.
    i.engagement = p.beta / std::max(p.alpha + p.theta, kTiny);
    i.relative_alpha = p.alpha / std::max(p.total, kTiny);
    i.relative_theta = p.theta / std::max(p.total, kTiny);
    i.beta_alpha = p.beta / std::max(p.alpha, kTiny);
    i.attention = ratio_map(i.engagement, kEngagementRef);
    i.relaxation = odds_map(p.alpha, p.total, kRelativeAlphaRef);
    i.awareness = odds_map(p.theta, p.total, kRelativeThetaRef);
    i.stress = ratio_map(i.beta_alpha, kBetaAlphaRef);
    return i;
}

Result<BandReport, std::string> band_powers(std::span<const double> window, int sample_rate) {
    return one_report(window, sample_rate);
}

Result<BandReport, std::string> band_powers(std::span<const float> window, int sample_rate) {
    return one_report(window, sample_rate);
}

Result<std::vector<BandReport>, std::string> band_powers(std::span<const double> windows, size_t window_length,
                                                         int sample_rate) {
    return reports(windows, window_length, sample_rate);
}

Result<std::vector<BandReport>, std::string> band_powers(std::span<const float> windows, size_t window_length,
                                                         int sample_rate) {
    return reports(windows, window_length, sample_rate);
}

}  // namespace vorna::algo
