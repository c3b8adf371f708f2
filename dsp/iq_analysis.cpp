/*
 * Measures and changes one held block of complex samples: dB spectra with peaks and a CSV log,
 * autocorrelation with its dips, FIR filtering and frequency shifting. The functions that work on
 * a block's samples reach them through channelSamples(), which checks the block and converts
 * integer samples in place. Both spectral analyses then call FFTCache::prepare() before filling
 * its input buffer, since a new size replaces buffers, plans and window. The resulting arrays feed
 * plain-array steps such as findPeaks(), summarizeSpectrum() and acPeaks(), which need neither
 * block nor cache.
 */
#include "dsp/iq_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/clock.h"
#include "base/iq_block_ops.h"
#include "dsp/dsp_functions.h"
#include "dsp/fftwmt.h"
#include "dsp/simd_dispatch.h"
#include "dsp/windows.h"

namespace iqanalysis {

namespace {

// The CF32 samples of channel `channel` (below 1: 0) of a block holding at
// least `min_length` samples per channel, converting an integer block;
// null when there are none or the channel does not exist.
TYPECPX* channelSamples(CpxBlock* b, int channel, uint64_t min_length) {
    if (!iqblock::readable(b) || b->length < min_length || b->length == 0) return nullptr;
    if (channel > 0 && channel >= b->channels) return nullptr;
    // The conversion comes before the cast below, which would otherwise read integer samples as
    // floats. It changes the block itself, so later calls find CF32.
    if (!iqblock::toCF32(b, 0) || !b->data) return nullptr;
    return static_cast<TYPECPX*>(channelData(b, size_t(channel > 0 ? channel : 0)));
}

constexpr double kTau = 6.283185307179586;

} // namespace

// ---------------------------------------------------------------------------
// FFT cache

FFTCache::~FFTCache() { release(); }

// Also cleans up after a failed prepare(), when some pointers are still null. Resetting n_
// matters: prepare() trusts it, and a stale size would hand out null buffers.
void FFTCache::release() {
    if (fwd_) FFTWMT::getInstance()->planFree(fwd_);
    if (bwd_) FFTWMT::getInstance()->planFree(bwd_);
    fwd_ = bwd_ = nullptr;
    fftwf_free(in_);
    fftwf_free(out_);
    in_ = out_ = nullptr;
    window_.clear();
    window_.shrink_to_fit();
    n_ = 0;
}

bool FFTCache::prepare(int n) {
    if (n < 1) return false;
    if (n == n_) return true;
    release();
    if (!sampleBytesFit(size_t(n) * sizeof(fftwf_complex))) return false;
    in_ = static_cast<fftwf_complex*>(fftwf_malloc(size_t(n) * sizeof(fftwf_complex)));
    out_ = static_cast<fftwf_complex*>(fftwf_malloc(size_t(n) * sizeof(fftwf_complex)));
    if (!in_ || !out_) {
        release();
        return false;
    }
    // The pair runs in_ to out_ and back, so the backward transform overwrites the input buffer.
    // FFTW scales neither direction: a round trip multiplies the data by n.
    fwd_ = FFTWMT::getInstance()->planAlloc(n, in_, out_, FFTW_FORWARD);
    bwd_ = FFTWMT::getInstance()->planAlloc(n, out_, in_, FFTW_BACKWARD);
    if (!fwd_ || !bwd_) {
        release();
        return false;
    }
    try {
        window_.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    blackmanWindow(window_.data(), n);
    // Set last, so that a build that failed halfway is never taken for a ready cache by the size
    // test above.
    n_ = n;
    return true;
}

void blackmanWindow(double* values, int n) {
    if (!values || n <= 0) return;
    for (int i = 0; i < n; i++) values[i] = exactBlackman(i, n);
}

// ---------------------------------------------------------------------------
// Power spectrum

bool powerSpectrum(FFTCache& cache, CpxBlock* b, double* average, float* max_hold, float* min_hold, int n,
                   int* segments, int64_t samples, int channel) {
    if (n < 1 || !average) return false;
    const TYPECPX* x = channelSamples(b, channel, uint64_t(n));
    if (!x || !cache.prepare(n)) return false;
    const int64_t length = b->length;
    // A limit of 0, below 0 or beyond the block means the whole block.
    const int64_t used = samples > 0 && samples < length ? samples : length;
    for (int i = 0; i < n; i++) {
        average[i] = 0;
        if (max_hold) max_hold[i] = -200;
        if (min_hold) min_hold[i] = 200;
    }
    fftwf_complex* in = cache.in();
    const fftwf_complex* out = cache.out();
    const double* w = cache.window();
    const int half = n / 2;
    // 20 log10(|X| / n) as (10 / ln 10) ln(|X|^2) - 20 log10(n): the natural
    // logarithm is several times faster than log10, the value the same.
    const double db_per_neper = 10.0 / std::log(10.0);
    const double offset = -20.0 * std::log10(double(n));
    int count = 0;
    // 2500 samples at n = 1024 make three segments; the last takes 452 samples and 572 zeros. The
    // length check above guarantees at least one segment, so the division by count below is
    // defined.
    for (int64_t start = 0; start < used; start += n, count++) {
        const int take = int(std::min<int64_t>(n, used - start));
        const TYPECPX* seg = x + start;
        for (int i = 0; i < take; i++) {
            in[i][0] = float(double(seg[i].re) * w[i]);
            in[i][1] = float(double(seg[i].im) * w[i]);
        }
        for (int i = take; i < n; i++) in[i][0] = in[i][1] = 0;
        fftwf_execute(cache.forward());
        // Bins n/2 .. n-1 go first, then 0 .. n/2-1.
        for (int part = 0; part < 2; part++) {
            // For n = 8, bins 4 to 7 land at 0 to 3 and bins 0 to 3 at 4 to 7, which puts zero
            // frequency at index 4.
            const int k0 = part == 0 ? half : 0, k1 = part == 0 ? n : half, shift = part == 0 ? -half : n - half;
            for (int k = k0; k < k1; k++) {
                const double re = out[k][0], im = out[k][1];
                const double power = re * re + im * im;
                // A bin without power reads the silence floor, not full scale.
                const double d = power > 0 ? db_per_neper * std::log(power) + offset : double(dspfn::kSilenceDb);
                const int p = k + shift;
                if (max_hold && d > max_hold[p]) max_hold[p] = float(d);
                if (min_hold && d < min_hold[p]) min_hold[p] = float(d);
                // The mean is taken over dB values, not over power: segments at 0 and -20 dB
                // average to -10 dB. Rounding to float first keeps it on the same values as the
                // holds.
                average[p] += double(float(d));
            }
        }
    }
    for (int i = 0; i < n; i++) average[i] /= count;
    if (segments) *segments = count;
    return true;
}

std::vector<Peak> findPeaks(const double* x, int n, float start, float step, float factor) {
    std::vector<Peak> peaks;
    if (!x || n < 7) return peaks;  // no position has three neighbours each side
    std::vector<float> s(size_t(n), 0.0f);
    s[0] = float(x[0]);
    s[1] = float((x[0] + x[1] + x[2]) / 3.0);
    for (int i = 2; i <= n - 3; i++) s[size_t(i)] = float((x[i - 2] + x[i - 1] + x[i] + x[i + 1] + x[i + 2]) / 5.0);
    double sum = 0;
    for (int i = 2; i <= n - 3; i++) sum += float(std::fabs(x[i] - s[size_t(i)]));
    // The residuals run from index 2 to n - 3, which makes n - 4 of them.
    const double mean = sum / (n - 4);
    double sq = 0;
    for (int i = 2; i <= n - 3; i++) {
        const float r = float(std::fabs(x[i] - s[size_t(i)]));
        const float dev = float(std::fabs(r - mean));
        sq += double(dev) * dev;
    }
    const double threshold = 2.5 * std::sqrt(sq / (n - 3));
    for (int e = 3; e <= n - 4; e++) {
        // A value on its smoothed curve stands out of nothing: a flat
        // spectrum (threshold 0) has no peak.
        const double rise = std::fabs(x[e] - s[size_t(e)]);
        // Written as a negation so that a NaN is skipped too; it would otherwise upset the
        // ordering of the sort below.
        if (!(rise >= threshold) || !(rise > 0)) continue;
        if (x[e] >= x[e - 1] && x[e] >= x[e + 1]) peaks.push_back(Peak{e, x[e], 0});
    }
    // Stable, so among equal values the lowest bin comes first and is the one unique() keeps: of
    // two peaks at exactly -30 dB in bins 10 and 40, bin 10 stays. Equality is tested before
    // rounding, so two listed values can still read the same.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.value > b.value; });
    peaks.erase(std::unique(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.value == b.value; }),
                peaks.end());
    for (Peak& p : peaks) {
        p.frequency = round5(double(float(start + float(p.index) * step)) / factor);
        p.value = round5(p.value);
    }
    return peaks;
}

// ---------------------------------------------------------------------------
// Autocorrelation

bool autocorrelation(FFTCache& cache, CpxBlock* b, float* out, int size, int* iterations, float* factor,
                     int channel) {
    if (iterations) *iterations = 0;
    // The upper limit keeps 2 * size within an int.
    if (!out || size < 5 || size > INT_MAX / 2) return false;
    const TYPECPX* x = channelSamples(b, channel, uint64_t(size));
    // Twice the window, the second half zero: the FFT correlates circularly, and without this
    // padding the end of a window would wrap round onto its start.
    const int n = 2 * size;
    if (!x || !cache.prepare(n)) return false;
    std::fill(out, out + size, 0.0f);
    fftwf_complex* in = cache.in();
    fftwf_complex* spec = cache.out();
    int count = 0;
    // Only full windows count: 2500 samples at size 1000 give two, and the last 500 are not used.
    for (uint64_t pos = 0; pos + uint64_t(size) <= b->length; pos += uint64_t(size), count++) {
        // Cleared for each window because the backward transform has left its result in this
        // buffer.
        memset(in, 0, sizeof(fftwf_complex) * size_t(n));
        memcpy(in, x + pos, sizeof(TYPECPX) * size_t(size));
        fftwf_execute(cache.forward());
        for (int k = 0; k < n; k++) {
            // The squared magnitude of the spectrum is the transform of the autocorrelation. The
            // real part is written first since it still needs the imaginary one.
            spec[k][0] = spec[k][0] * spec[k][0] + spec[k][1] * spec[k][1];
            spec[k][1] = 0;
        }
        fftwf_execute(cache.backward());
        // Magnitudes are summed, so windows whose results differ in phase do not cancel each
        // other.
        for (int i = 0; i < size; i++) out[i] += std::sqrt(in[i][0] * in[i][0] + in[i][1] * in[i][1]);
    }
    if (iterations) *iterations = count;
    const float f = out[0];
    if (factor) *factor = f;
    // By now iterations and factor are set, and out holds the sums without normalisation. The
    // negated test also refuses NaN.
    if (!(f > 0) || !std::isfinite(f)) return false;
    for (int i = 0; i < size; i++) out[i] /= f;
    return true;
}

std::vector<ACPeak> acPeaks(const float* ac, int size, double time_res_us) {
    std::vector<ACPeak> peaks;
    if (!ac || size < 5) return peaks;
    std::vector<float> s(ac, ac + size);  // the last two lags have no smoothed value: no dip
    s[1] = (ac[0] + ac[1] + ac[2]) / 3.0f;
    for (int i = 2; i <= size - 3; i++) s[size_t(i)] = (ac[i - 2] + ac[i - 1] + ac[i] + ac[i + 1] + ac[i + 2]) / 5.0f;
    std::vector<float> d(static_cast<size_t>(size));
    // Values above the smoothed curve are clamped to 0, so only dips have a depth.
    for (int i = 0; i < size; i++) d[size_t(i)] = std::max(0.0f, s[size_t(i)] - ac[i]);
    std::vector<int> order(static_cast<size_t>(size));
    for (int i = 0; i < size; i++) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d[size_t(a)] > d[size_t(b)]; });
    // Equal depths collapse to their lowest lag. All lags without a dip thus become one entry, lag
    // 0, whose smoothed value is the value itself.
    order.erase(std::unique(order.begin(), order.end(), [&](int a, int b) { return d[size_t(a)] == d[size_t(b)]; }),
                order.end());
    const float first = d[size_t(order[0])];
    for (int i : order) {
        // The reported lag lies three after the dip: a dip at lag 97 gives index 100, at 0.5 us
        // per lag a time of 50 us.
        const int k = i + 3;
        if (k < size) peaks.push_back(ACPeak{round3(k * time_res_us), round3(ac[k]), k});
        // Tested after the push, so the first dip below a tenth of the deepest is still listed.
        // Without any dip the list is the single lag 3, and the test on first avoids dividing 0 by
        // 0.
        if (!(first > 0) || d[size_t(i)] / first < 0.1f) break;
    }
    return peaks;
}

// ---------------------------------------------------------------------------
// FIR filter

namespace {

// Outputs m0 .. m1 - 1 of the valid convolution with reversed taps hr.
void firScalar(const float* xf, const float* hr, int count, size_t m0, size_t m1, float* of) {
    // Starting at m0 lets this loop finish what the vector version left over; with m0 = 0 it does
    // all the work.
    for (size_t m = m0; m < m1; m++) {
        float re = 0, im = 0;
        const float* p = xf + 2 * m;
        for (int j = 0; j < count; j++) {
            re += hr[j] * p[2 * j];
            im += hr[j] * p[2 * j + 1];
        }
        of[2 * m] = re;
        of[2 * m + 1] = im;
    }
}

#if defined(__x86_64__)
// 16 outputs (32 floats) per step, kept in registers over every tap.
TAVEX_TARGET_V3 size_t firAvx2(const float* xf, const float* hr, int count, size_t outputs, float* of) {
    size_t m = 0;
    // Stops at a multiple of 16: of 100 outputs it makes 96 and returns 96. The widest load ends
    // at sample m + count + 14, which is still inside the input.
    for (; m + 16 <= outputs; m += 16) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        const float* p = xf + 2 * m;
        for (int j = 0; j < count; j++, p += 2) {
            // A real tap scales real and imaginary parts alike, so the interleaved floats need no
            // shuffling.
            const __m256 h = _mm256_broadcast_ss(hr + j);
            a0 = _mm256_fmadd_ps(h, _mm256_loadu_ps(p), a0);
            a1 = _mm256_fmadd_ps(h, _mm256_loadu_ps(p + 8), a1);
            a2 = _mm256_fmadd_ps(h, _mm256_loadu_ps(p + 16), a2);
            a3 = _mm256_fmadd_ps(h, _mm256_loadu_ps(p + 24), a3);
        }
        float* o = of + 2 * m;
        _mm256_storeu_ps(o, a0);
        _mm256_storeu_ps(o + 8, a1);
        _mm256_storeu_ps(o + 16, a2);
        _mm256_storeu_ps(o + 24, a3);
    }
    return m;
}
#endif

} // namespace

void firValid(const TYPECPX* x, size_t n, const float* taps, int count, TYPECPX* out) {
    if (!x || !out || !taps || count < 1 || n < size_t(count)) return;
    std::vector<float> hr(taps, taps + count);
    // With the taps reversed both loops walk forward: for three taps, output 0 is taps[2] * x[0] +
    // taps[1] * x[1] + taps[0] * x[2].
    std::reverse(hr.begin(), hr.end());
    const size_t outputs = n - size_t(count) + 1;
    const float* xf = reinterpret_cast<const float*>(x);
    float* of = reinterpret_cast<float*>(out);
    size_t done = 0;
#if defined(__x86_64__)
    // The check has to come first, since a processor without AVX2 and FMA faults on these
    // instructions.
    if (cpuHasV3()) done = firAvx2(xf, hr.data(), count, outputs, of);
#endif
    firScalar(xf, hr.data(), count, done, outputs, of);
}

bool firFilter(CpxBlock* b, const float* taps, int count) {
    if (!taps || count < 1) return false;
    if (!channelSamples(b, 0, uint64_t(count))) return false;
    const size_t n = b->length, ch = b->channels;
    // Zeroed memory supplies the last count - 1 outputs of each channel, which firValid() does not
    // write. The old samples are freed only after the filter has read them.
    TYPECPX* fresh = static_cast<TYPECPX*>(alignedZeroAlloc(n * ch * sizeof(TYPECPX)));
    if (!fresh) return false;
    const TYPECPX* x = static_cast<const TYPECPX*>(b->data);
    for (size_t c = 0; c < ch; c++) firValid(x + c * n, n, taps, count, fresh + c * n);
    free(b->data);
    b->data = fresh;
    b->capacity = int32_t(n);
    return true;
}

// ---------------------------------------------------------------------------
// Frequency shift

void shiftBy(CpxBlock* b, float hz, int channel) {
    if (!b || b->samplerate == 0 || b->length == 0) return;
    TYPECPX* x = channelSamples(b, channel, 1);
    if (!x) return;
    const float w = float(double(hz) * kTau / double(b->samplerate));
    const float c = std::cos(w), s = std::sin(w);
    // The phase starts at 0 on each call, so two blocks shifted one after the other do not
    // continue one oscillation. pr and pi mix the sample; qr and qi carry the recursion.
    float pr = 1, pi = 0, qr = 1, qi = 0;
    for (uint32_t k = 0; k < b->length; k++) {
        const float xr = x[k].re, xi = x[k].im;
        x[k].re = xr * pr - xi * pi;
        x[k].im = xr * pi + xi * pr;
        const float nr = qr * c - qi * s;
        const float ni = qr * s + qi * c;
        // Pulls the length of the phasor back against rounding drift. It settles where the gain is
        // 1, at a squared length of 0.95, so samples come out at about 0.975 of their size.
        const float g = float(1.95 - (double(qr) * qr + double(qi) * qi));
        pr = nr;
        pi = ni;
        qr = nr * g;
        qi = ni * g;
    }
    const double centre = double(b->center_freq) + double(hz);
    // Converting a double beyond the int64_t range is undefined, so such a centre is not stored,
    // though the samples have been mixed.
    if (std::isfinite(centre) && std::fabs(centre) < 9.2e18) b->center_freq = int64_t(centre);
}

// ---------------------------------------------------------------------------
// Rounding and CSV

namespace {

// 1.2349 at scale 1000 gives 1.234, and -1.2349 gives -1.234. Infinity, NaN and values whose
// product overflows a float come back unchanged.
double roundTo(double v, float scale) {
    const float f = float(v) * scale;
    if (!std::isfinite(f)) return v;
    return std::trunc(double(f)) / double(scale);
}

} // namespace

double round3(double v) { return roundTo(v, 1000.0f); }
double round5(double v) { return roundTo(v, 100000.0f); }

bool appendSpectrumCSV(const std::string& path, const CSVMeta& m, const double* average, int n) {
    if (!average || n < 1) return false;
    // Created here (no header yet) or appended to: one open decides.
    bool fresh = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        fresh = false;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        // Reached with an open descriptor when fdopen() failed; on success the stream owns it and
        // fclose() closes it.
        if (fd >= 0) close(fd);
        fprintf(stderr, "Cannot write to file [%s]\n", path.c_str());
        fflush(stderr);
        return false;
    }
    if (fresh) {
        const double start = double(m.center_freq) - double(m.samplerate) / 2.0;
        // The unit follows the lowest frequency, not the centre as in summarizeSpectrum(): a 1.5
        // MHz centre at a 2 MHz rate starts at 0.5 MHz and is written in kHz. An existing header
        // is not compared with n, so one file should keep one bin count and tuning.
        const double g = start < 1000000.0 ? 1000.0 : 1000000.0;
        const double step = double(m.samplerate) / n;
        fputs("datenow,sys_timestamp,timestamp,latitude,longitude,altitude,fix,", f);
        double v = start;
        for (int i = 0; i < n; i++, v += step) fprintf(f, i + 1 < n ? "%0.3f," : "%0.3f\n", v / g);
    }
    const time_t now = time(nullptr);
    struct tm tmv;
    char when[32] = "";
    if (localtime_r(&now, &tmv)) strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tmv);
    // Times in ms since 1970 pass 32 bits: not a long on 32-bit processors.
    fprintf(f, "\"%s\",%llu,%llu,%0.7f,%0.7f,%.1f,%s,", when, (unsigned long long)getTimeStamp(),
            (unsigned long long)m.timestamp, m.latitude, m.longitude, m.altitude, m.gps_fix ? "true" : "false");
    for (int i = 0; i < n; i++) fprintf(f, i + 1 < n ? "%0.3f," : "%0.3f\n", average[i]);
    fflush(f);
    fclose(f);
    return true;
}

SpectrumSummary summarizeSpectrum(const double* bins, int n, int64_t rate_hz, int64_t centre) {
    SpectrumSummary s;
    if (!bins || n < 1) return s;
    s.factor = centre < 1000000 ? 1000.0 : 1000000.0;
    const double rate = double(rate_hz);
    s.frequencies.resize(size_t(n));
    double f = double(centre) - rate / 2.0;
    for (int i = 0; i < n; i++, f += rate / n) s.frequencies[size_t(i)] = round5(f / s.factor);
    const float step = float(rate / n);
    // Starts half a bin up: a rate of 1 MHz over 1000 bins gives -499500 Hz, and peak 700 lies at
    // 200500 Hz from the centre.
    s.peaks = findPeaks(bins, n, float(-rate / 2.0 + (rate / n) / 2.0), step, float(s.factor));
    float sum = 0;
    for (int i = 0; i < n; i++) {
        const float v = float(bins[size_t(i)]);
        if (v < s.min) s.min = v;
        // The strict comparison keeps the first of several equal maxima.
        if (v > s.max) {
            s.max = v;
            s.maxpos = i;
        }
        sum += v;
    }
    s.average = double(sum) / n;
    return s;
}

} // namespace iqanalysis
