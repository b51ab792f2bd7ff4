// Welch power spectral density at the lowest whole-hertz bins of a window:
// segments of one second (sample_rate samples, so bin k sits at k Hz), a
// periodic Hann window, half overlap (a step of sample_rate - sample_rate / 2
// samples), each segment detrended by its least-squares line, one-sided
// density scaling, and the mean over the segments.
//
// Only a few dozen bins are wanted, out of sample_rate / 2, so each bin is a
// direct DFT against tables built once per rate (window folded in): one
// multiply-add per sample and bin, vectorised, and any segment length works,
// where a fast transform would want one of small prime factors.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vorna::algo {

class WelchSpectrum {
public:
    // Bins 0..top_bin, clipped to the Nyquist bin sample_rate / 2.
    // sample_rate >= 2; the tables take about 400 bytes per hertz.
    WelchSpectrum(int sample_rate, int top_bin);

    int sample_rate() const { return n_; }
    // The number of bins density() writes: top_bin + 1, or fewer when clipped.
    size_t bins() const { return bins_; }
    size_t segment_step() const { return size_t(n_ - n_ / 2); }
    // Segments in a window of `samples` samples (0 when shorter than one segment).
    size_t segments(size_t samples) const;

    // Density (input unit squared per hertz) of bins 0..bins()-1 into `out`
    // (bins() values). The window holds at least one segment and only finite
    // values; samples after the last whole segment are not used.
    void density(std::span<const double> window, std::span<double> out) const;
    void density(std::span<const float> window, std::span<double> out) const;

private:
    template <class T>
    void density_of(std::span<const T> window, std::span<double> out) const;

    int n_;                      // segment length = sample rate
    size_t bins_;                // bins wanted
    size_t chunks_;              // bins_ rounded up to whole vector chunks, in chunks
    size_t rows_;                // sample pairs (n, N - n) of a segment: N / 2
    std::vector<double> table_;  // per chunk, per row: w cos, then w sin, of each bin in the chunk
    std::vector<double> scale_;  // per bin: density scale, with the one-sided doubling
};

}  // namespace vorna::algo
