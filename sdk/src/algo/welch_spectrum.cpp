#include "algo/welch_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorna::algo {

namespace {

// Compiled for plain x86-64 and for x86-64-v3 (AVX2 with FMA), the loader
// picking one by the CPU. Fused multiply-adds round differently, by far less
// than the spectrum's own rounding. Not under ThreadSanitizer: its runtime is
// not up yet when the loader runs the clone resolvers.
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define VORNA_SPECTRUM_CPU_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define VORNA_SPECTRUM_CPU_CLONES
#endif

// A chunk is eight bins, as two quads: one AVX register each, or two SSE.
constexpr size_t kChunk = 8;
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

#define VORNA_SPECTRUM_INLINE [[gnu::always_inline]] inline

VORNA_SPECTRUM_INLINE void load_quad(Quad& v, const double* p) { __builtin_memcpy(&v, p, sizeof v); }

// A segment reduced to its sample pairs (n, N - n), n = 1..N/2, after the
// detrend: the periodic Hann window is zero at n = 0 and symmetric under
// n -> N - n, so the pair's sum meets w cos and its difference w sin.
struct Pairs {
    const double* sums;
    const double* diffs;
};

// One table row: w cos and w sin of the chunk's eight bins.
struct Row {
    Quad cos_lo, cos_hi, sin_lo, sin_hi;
};

VORNA_SPECTRUM_INLINE void load_row(Row& row, const double* t) {
    load_quad(row.cos_lo, t);
    load_quad(row.cos_hi, t + 4);
    load_quad(row.sin_lo, t + kChunk);
    load_quad(row.sin_hi, t + kChunk + 4);
}

// Real and imaginary parts (up to sign) of a chunk's eight bins for one segment.
struct ChunkSums {
    Quad re_lo{}, re_hi{}, im_lo{}, im_hi{};

    VORNA_SPECTRUM_INLINE void add(const Row& row, double sum, double diff) {
        re_lo += sum * row.cos_lo;
        re_hi += sum * row.cos_hi;
        im_lo += diff * row.sin_lo;
        im_hi += diff * row.sin_hi;
    }
    VORNA_SPECTRUM_INLINE void add_power_to(double* power) const {
        const Quad lo = re_lo * re_lo + im_lo * im_lo, hi = re_hi * re_hi + im_hi * im_hi;
        for (int j = 0; j < 4; ++j) {
            power[j] += lo[j];
            power[4 + j] += hi[j];
        }
    }
};

// Adds |X(k)|^2 of two segments to power[k], for every bin of every chunk.
// The two share each load of the table, and their sums are independent
// chains that keep the adders busy.
VORNA_SPECTRUM_CPU_CLONES void add_power_two(const double* table, size_t rows, size_t chunks, Pairs a, Pairs b,
                                             double* power) {
    for (size_t c = 0; c < chunks; ++c, power += kChunk) {
        const double* t = table + c * rows * 2 * kChunk;
        ChunkSums sa, sb;
        for (size_t r = 0; r < rows; ++r, t += 2 * kChunk) {
            Row row;
            load_row(row, t);
            sa.add(row, a.sums[r], a.diffs[r]);
            sb.add(row, b.sums[r], b.diffs[r]);
        }
        sa.add_power_to(power);
        sb.add_power_to(power);
    }
}

// The same for one segment (the last of an odd count).
VORNA_SPECTRUM_CPU_CLONES void add_power_one(const double* table, size_t rows, size_t chunks, Pairs a, double* power) {
    for (size_t c = 0; c < chunks; ++c, power += kChunk) {
        const double* t = table + c * rows * 2 * kChunk;
        ChunkSums sa;
        for (size_t r = 0; r < rows; ++r, t += 2 * kChunk) {
            Row row;
            load_row(row, t);
            sa.add(row, a.sums[r], a.diffs[r]);
        }
        sa.add_power_to(power);
    }
}

// Removes the least-squares line from the segment x[0..n) and folds it into
// pairs: sums[r] = y[r+1] + y[n-r-1], diffs[r] = y[r+1] - y[n-r-1] (the middle
// sample of an even segment pairs with nothing).
template <class T>
void detrend_into_pairs(const T* x, int n, double* sums, double* diffs) {
    const double centre = 0.5 * double(n - 1);
    double sum = 0, moment = 0;
    for (int i = 0; i < n; ++i) {
        sum += double(x[i]);
        moment += (double(i) - centre) * double(x[i]);
    }
    const double mean = sum / double(n);
    const double spread = double(n) * (double(n) * double(n) - 1.0) / 12.0;  // sum of (i - centre)^2
    const double slope = spread > 0 ? moment / spread : 0.0;
    auto y = [&](int i) { return double(x[i]) - mean - slope * (double(i) - centre); };
    for (int r = 0; r < n / 2; ++r) {
        const int a = r + 1, b = n - r - 1;
        if (a == b) {
            sums[r] = y(a);
            diffs[r] = 0;
        } else {
            sums[r] = y(a) + y(b);
            diffs[r] = y(a) - y(b);
        }
    }
}

}  // namespace

WelchSpectrum::WelchSpectrum(int sample_rate, int top_bin)
    : n_(sample_rate),
      bins_(size_t(std::clamp(top_bin, 0, sample_rate / 2)) + 1),
      chunks_((bins_ + kChunk - 1) / kChunk),
      rows_(size_t(sample_rate / 2)) {
    const int n = n_;
    // Twiddles by exact integer reduction of k * i modulo n.
    const size_t length = size_t(n);
    std::vector<double> cosines(length), sines(length), window(length);
    for (int i = 0; i < n; ++i) {
        const double angle = 2.0 * std::numbers::pi * double(i) / double(n);
        cosines[size_t(i)] = std::cos(angle);
        sines[size_t(i)] = std::sin(angle);
        window[size_t(i)] = 0.5 - 0.5 * std::cos(angle);
    }
    table_.assign(chunks_ * rows_ * 2 * kChunk, 0.0);
    for (size_t c = 0; c < chunks_; ++c)
        for (size_t r = 0; r < rows_; ++r) {
            double* t = table_.data() + (c * rows_ + r) * 2 * kChunk;
            const size_t i = r + 1;
            for (size_t j = 0; j < kChunk; ++j) {
                const size_t k = c * kChunk + j;
                if (k >= bins_) break;
                const size_t m = (k * i) % length;
                t[j] = window[i] * cosines[m];
                t[kChunk + j] = window[i] * sines[m];
            }
        }

    double energy = 0;
    for (double w : window) energy += w * w;
    scale_.resize(bins_);
    for (size_t k = 0; k < bins_; ++k) {
        const bool unpaired = k == 0 || (n % 2 == 0 && k == size_t(n / 2));  // DC and Nyquist have no mirror bin
        scale_[k] = (unpaired ? 1.0 : 2.0) / (double(n) * energy);
    }
}

size_t WelchSpectrum::segments(size_t samples) const {
    const size_t n = size_t(n_);
    return samples < n ? 0 : (samples - n) / segment_step() + 1;
}

void WelchSpectrum::density(std::span<const double> window, std::span<double> out) const { density_of(window, out); }

void WelchSpectrum::density(std::span<const float> window, std::span<double> out) const { density_of(window, out); }

template <class T>
void WelchSpectrum::density_of(std::span<const T> window, std::span<double> out) const {
    const size_t count = segments(window.size());
    std::vector<double> power(chunks_ * kChunk, 0.0);
    std::vector<double> scratch(4 * rows_ + 1);  // two segments' sums and differences
    double* const sa = scratch.data();
    double* const sb = scratch.data() + 2 * rows_;
    const Pairs a{sa, sa + rows_}, b{sb, sb + rows_};
    const T* x = window.data();
    const size_t step = segment_step();
    size_t s = 0;
    for (; s + 2 <= count; s += 2) {
        detrend_into_pairs(x + s * step, n_, sa, sa + rows_);
        detrend_into_pairs(x + (s + 1) * step, n_, sb, sb + rows_);
        add_power_two(table_.data(), rows_, chunks_, a, b, power.data());
    }
    if (s < count) {
        detrend_into_pairs(x + s * step, n_, sa, sa + rows_);
        add_power_one(table_.data(), rows_, chunks_, a, power.data());
    }
    for (size_t k = 0; k < bins_; ++k) out[k] = power[k] * scale_[k] / double(count);
}

}  // namespace vorna::algo
