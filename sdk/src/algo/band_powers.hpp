// Band powers of an EEG window and the four indices the scoring models were
// trained to follow, so that a score can be set beside the index it stands for.
//
// Powers come from WelchSpectrum (1 s Hann segments, half overlap, linear
// detrend, density scaling): a band [lo, hi) sums the bins lo <= f < hi, each
// 1 Hz wide, so a power is in the input unit squared (uV^2 for EEG in uV).
// Bands: theta 4-8 Hz, alpha 8-13 Hz, beta 13-30 Hz, total 1-45 Hz.
#pragma once

#include "utils/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vorna::algo {

struct BandPowers {
    double theta = 0, alpha = 0, beta = 0, total = 0;
};

// The indices, and each one mapped by R / (R + R0) into [0, 1) (0.5 at the
// index's typical resting value R0); a relative power p maps through its odds
// p / (1 - p), against R0 / (1 - R0). A ratio's denominator is kept at least
// 1e-30, so empty bands (a flat window) give 0, never NaN.
struct BandIndices {
    double engagement = 0;      // beta / (alpha + theta)
    double relative_alpha = 0;  // alpha / total
    double relative_theta = 0;  // theta / total
    double beta_alpha = 0;      // beta / alpha
    double attention = 0;       // engagement mapped, R0 = 0.4
    double relaxation = 0;      // relative alpha mapped, R0 = 0.15
    double awareness = 0;       // relative theta mapped, R0 = 0.15
    double stress = 0;          // beta / alpha mapped, R0 = 1: beta / (alpha + beta)
};

struct BandReport {
    BandPowers powers;
    BandIndices indices;
};

// Sample rates accepted: a segment has at least two samples (the Hann window
// of one is zero), and the spectrum's tables grow with the rate.
inline constexpr int kBandPowersMinSampleRate = 2;
inline constexpr int kBandPowersMaxSampleRate = 10000;

// One window of at least sample_rate samples (one segment), all finite.
Result<BandReport, std::string> band_powers(std::span<const double> window, int sample_rate);
Result<BandReport, std::string> band_powers(std::span<const float> window, int sample_rate);

// Consecutive windows of window_length samples each, stored one after another.
Result<std::vector<BandReport>, std::string> band_powers(std::span<const double> windows, size_t window_length,
                                                         int sample_rate);
Result<std::vector<BandReport>, std::string> band_powers(std::span<const float> windows, size_t window_length,
                                                         int sample_rate);

// The indices of given band powers.
BandIndices band_indices(const BandPowers& powers);

}  // namespace vorna::algo
