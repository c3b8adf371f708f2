/*
 * Computes on whole sample blocks, with each function running on its own and leaving results in
 * caller memory or a returned value. The frequency search and the channel splitter both mix with
 * the recursive oscillator, while the two spectrum functions share one path: a window kept per
 * thread, an FFT buffer set, and one dB row at a time. Long inputs to the resampler and the filter
 * go through in pieces, with one stateful object carried across them so that the joins leave no
 * seam. State that outlives a call is the thread's window and the FFT plans kept by the planning
 * guard.
 */
#include "dsp/dsp_functions.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/stop_query.h"
#include "dsp/fftwmt.h"
#include "dsp/fractional_resampler.h"
#include "dsp/noise_test_vector.h"
#include "dsp/overlap_save_fir.h"
#include "dsp/polyphase_filter_bank.h"
#include "dsp/windows.h"

namespace dspfn {

// ---------------------------------------------------------------------------
// Mixing

void RecursiveOscillator::setAngle(float theta) {
    cr_ = std::cos(theta);
    ci_ = std::sin(theta);
}

void RecursiveOscillator::rotate(const TYPECPX* in, TYPECPX* out, size_t n) {
    // The state is worked on in locals and written back at the end, so the next call continues the
    // phase. decompose depends on this, as it mixes frame by frame.
    float qr = qr_, qi = qi_, pr = pr_, pi = pi_;
    const float cr = cr_, ci = ci_;
    for (size_t i = 0; i < n; i++) {
        // Both parts are read before either is written, which is what lets out be the same array
        // as in.
        const float xr = in[i].re, xi = in[i].im;
        out[i].re = xr * qr - xi * qi;
        out[i].im = xr * qi + xi * qr;
        // The length m of p becomes m (1.95 - m^2) at each sample: 1, 0.95, 0.995, 0.955 and so
        // on, swinging in towards the value where the factor is 1. Rounding errors are pulled back
        // the same way, so the amplitude neither dies out nor grows.
        const float g = 1.95f - (pr * pr + pi * pi);
        qr = pr * cr - pi * ci;
        qi = pr * ci + pi * cr;
        pr = qr * g;
        pi = qi * g;
    }
    qr_ = qr;
    qi_ = qi;
    pr_ = pr;
    pi_ = pi;
}

void tone(TYPECPX* out, size_t count, float freq, double rate, float amplitude, double phase_rad) {
    if (std::fabs(freq) > 0) {
        const double w = 2.0 * M_PI * double(freq) / rate;
        for (size_t i = 0; i < count; i++) {
            // The angle comes from the index rather than from a running sum, so its error does not
            // pile up over a long tone. 1000 Hz at a rate of 48000 repeats after 48 samples.
            const double a = w * double(i) + phase_rad;
            out[i].re = float(double(amplitude) * std::cos(a));
            out[i].im = float(double(amplitude) * std::sin(a));
        }
        return;
    }
    // The phase plays no part here. A frequency that is not a number also ends up in this branch,
    // since its comparison with 0 fails.
    const TYPECPX v{amplitude > 0 ? amplitude : 0.0f, 0.0f};
    std::fill(out, out + count, v);
}

void square(const TYPECPX* in, TYPECPX* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const float re = in[i].re, im = in[i].im;
        out[i] = TYPECPX{re * re - im * im, 2.0f * re * im};
    }
}

void quadric(const TYPECPX* in, TYPECPX* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const float re = in[i].re, im = in[i].im;
        // Squares twice: (1, 1) gives a = 0 and b = 2, then (-4, 0). Each squaring doubles the
        // phase, so a carrier at f comes out at 4 f, modulo the rate.
        const float a = re * re - im * im, b = 2.0f * re * im;
        out[i] = TYPECPX{a * a - b * b, 2.0f * a * b};
    }
}

void fmdemod(const TYPECPX* in, float* out, size_t n) {
    const float pi = float(M_PI);
    const float two_pi = float(2.0 * M_PI);
    float prev = 0.0f;
    for (size_t i = 0; i < n; i++) {
        const float phi = std::atan2(in[i].im, in[i].re);
        // Previous minus current, hence the negative reading for a rising phase. From 3.0 to -3.0
        // rad, d is 6.0, wraps to -0.283 and is written as about -0.045.
        float d = prev - phi;
        // A step across the negative real axis is a small step, not a full turn.
        if (d > pi)
            d -= two_pi;
        else if (d <= -pi)
            d += two_pi;
        out[i] = d / two_pi;
        prev = phi;
    }
}

// ---------------------------------------------------------------------------
// Offset estimate

namespace {

// Mean of Im(conj(y[k-1]) y[k]): positive for a carrier above 0 Hz.
double meanCross(const TYPECPX* y, size_t n) {
    // Needs n of at least 2, which offset checks, as there are n - 1 pairs. A unit carrier at f
    // gives sin(2 pi f / rate). The products are single precision, so huge samples can become
    // infinite; offset tests for that.
    double sum = 0.0;
    for (size_t k = 1; k < n; k++) {
        const float v = y[k - 1].re * y[k].im - y[k - 1].im * y[k].re;
        sum += double(v);
    }
    return sum / double(n - 1);
}

} // namespace

double offset(const TYPECPX* in, size_t n, double rate, const StopQuery* stop) {
    if (n < 2 || !(rate > 0)) return 0.0;
    constexpr double kZero = 1e-8;
    const double none = std::numeric_limits<double>::quiet_NaN();
    double step = double(0.1f) * rate;
    double m = meanCross(in, n);
    // A measure that is no number never changes sign: the search would not end.
    if (!std::isfinite(m)) return none;
    // The limit is absolute and the measure grows with the square of the amplitude, so a carrier
    // of amplitude 0.0001 or less counts as 0 Hz wherever it lies.
    if (std::fabs(m) <= kZero) return 0.0;
    // The measure is a sinusoid in the mixing phase, so each halving of the
    // step comes within a few passes; the bound only guards against rounding.
    const int max_passes = 64 + 8 * int(std::ceil(std::log2(step)));
    std::vector<TYPECPX> y(n);
    RecursiveOscillator osc;
    double f = 0.0;
    for (int pass = 0; step > 1.0; pass++) {
        if (pass == max_passes || (stop && stop->shouldStop())) return none;
        // Steps against the remaining offset and halves the step once the sign turns. At rate 1000
        // with a carrier at +130 Hz, f runs -100, -200 (turned, step 50), -150, -100 (turned, step
        // 25), -125, closing in on -130. The search ends when the step is 1 Hz or less.
        f += m > 0 ? -step : step;
        osc.setAngle(float(2.0 * M_PI * f / rate));
        // Mixes the untouched input in each pass, so rounding does not compound. The oscillator's
        // phase runs on from the pass before, which is harmless because the measure depends on
        // phase differences.
        osc.rotate(in, y.data(), n);
        const double m2 = meanCross(y.data(), n);
        if (!std::isfinite(m2)) return none;
        if ((m2 > 0) != (m > 0)) step *= 0.5;
        if (std::fabs(m2) <= kZero) break;
        m = m2;
    }
    return -f;
}

// ---------------------------------------------------------------------------
// Level, resampling, noise

std::vector<float> rmsProfile(const TYPECPX* in, size_t n, size_t window) {
    std::vector<float> out;
    if (window < 1) return out;
    // An incomplete last window is left out: 2500 samples with a window of 1000 give two values.
    const size_t count = n / window;
    out.reserve(count);
    for (size_t i = 0; i < count; i++) {
        double s = 0.0;
        const TYPECPX* x = in + i * window;
        for (size_t k = 0; k < window; k++) s += double(x[k].re * x[k].re + x[k].im * x[k].im);
        out.push_back(s > 0 ? float(20.0 * std::log10(std::sqrt(s / double(window)))) : kSilenceDb);
    }
    return out;
}

size_t resample(const TYPECPX* in, size_t n, double ratio, TYPECPX* out, size_t capacity) {
    if (n == 0 || !(ratio > 0)) return 0;
    constexpr size_t kPiece = 10000;
    const size_t piece_max = std::min(n, kPiece);
    CFractResampler r;
    r.Init(unsigned(piece_max));
    // Input samples per output sample, the inverse of ratio. At ratio 0.5 the step is 2, and a
    // full piece of 10000 needs room for 5002 with the two spare samples.
    const float step = float(1.0 / ratio);
    std::vector<TYPECPX> tmp(size_t(double(piece_max) / double(step)) + 2);
    size_t written = 0;
    for (size_t pos = 0; pos < n && written < capacity; pos += piece_max) {
        const size_t len = std::min(piece_max, n - pos);
        const int got = r.Resample(unsigned(len), step, in + pos, tmp.data());
        // A negative count is taken as none, and the last piece is cut to the room left in out.
        const size_t take = std::min(size_t(std::max(0, got)), capacity - written);
        std::copy(tmp.begin(), tmp.begin() + long(take), out + written);
        written += take;
    }
    return written;
}

float noiseTest(const TYPECPX* in, size_t n) {
    // The vector's size is an int, so samples past 2147483647 are not looked at.
    NoiseTestVector v(int(std::min<size_t>(n, 0x7fffffff)));
    for (size_t i = 0; i < size_t(v.size()); i++) v.put(in[i].re, in[i].im);
    return v.test();
}

// ---------------------------------------------------------------------------
// Spectra

void blackman_window(float* values, int count) {
    if (!values || count <= 0) return;
    for (int k = 0; k < count; k++) values[k] = float(exactBlackman(k, count));
}

size_t powerSpectrumCount(size_t length, int size, size_t start, int overlap) {
    if (size < 1 || overlap < 0 || overlap >= size) return 0;
    const size_t hop = size_t(size - overlap);
    // Tested before the subtraction below, which would wrap around in unsigned arithmetic. For
    // length 4096, size 1024 and overlap 512 the result is 3071 / 512 + 1 = 6; a seventh window
    // would end on the last sample and does not count.
    if (start + size_t(size) >= length) return 0;
    return (length - 1 - start - size_t(size)) / hop + 1;
}

namespace {

// One single-precision FFT plan and its aligned buffers, released through
// the planning guard.
struct FFTBuffers {
    explicit FFTBuffers(int n) : size(n) {
        in = fftwf_alloc_complex(size_t(n));
        out = fftwf_alloc_complex(size_t(n));
        if (!in || !out) {
            // The destructor does not run for an object whose constructor throws, so everything
            // obtained so far is released here. The members start as null, which makes release
            // work at either failure.
            release();
            throw std::bad_alloc();
        }
        plan = FFTWMT::getInstance()->planAlloc(n, in, out, FFTW_FORWARD);
        if (!plan) {
            release();
            throw std::runtime_error("FFT plan failed");
        }
    }
    ~FFTBuffers() { release(); }
    FFTBuffers(const FFTBuffers&) = delete;
    FFTBuffers& operator=(const FFTBuffers&) = delete;
    void release() {
        if (plan) FFTWMT::getInstance()->planFree(plan);
        plan = nullptr;
        fftwf_free(in);
        fftwf_free(out);
        in = out = nullptr;
    }
    int size;
    fftwf_complex* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
};

// The forward plan of a power-of-two size up to 65536, made once for the
// process through the planning guard and run on any aligned buffers (new-array
// execution is thread-safe); null for other sizes.
fftwf_plan sharedForwardPlan(int n) {
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is
    // 992.
    if (n > 65536 || (n & (n - 1)) != 0) return nullptr;
    FFTWMT* guard = FFTWMT::getInstance();
    const std::string name = "dspfn.forward." + std::to_string(n);
    if (fftwf_plan p = guard->getPlan(name)) return p;
    fftwf_complex* a = fftwf_alloc_complex(size_t(n));
    fftwf_complex* b = fftwf_alloc_complex(size_t(n));
    fftwf_plan p = a && b ? guard->planAlloc(name, n, a, b, FFTW_FORWARD) : nullptr;
    // The plan outlives these buffers. They served planning alone; run hands it other arrays from
    // the same allocator, which have the alignment the plan expects.
    fftwf_free(a);
    fftwf_free(b);
    return p ? p : guard->getPlan(name);  // null: another thread made it meanwhile
}

// Aligned buffers for a shared plan, or a plan of their own.
struct SpectrumBuffers {
    explicit SpectrumBuffers(int n) : shared(sharedForwardPlan(n)) {
        if (!shared) {
            // in and out are borrowed from own here, and own frees them. The destructor therefore
            // frees the arrays in the shared case alone, and leaves the shared plan to the guard.
            own = std::make_unique<FFTBuffers>(n);
            in = own->in;
            out = own->out;
            return;
        }
        in = fftwf_alloc_complex(size_t(n));
        out = fftwf_alloc_complex(size_t(n));
        if (!in || !out) {
            fftwf_free(in);
            fftwf_free(out);
            throw std::bad_alloc();
        }
    }
    ~SpectrumBuffers() {
        if (shared) {
            fftwf_free(in);
            fftwf_free(out);
        }
    }
    SpectrumBuffers(const SpectrumBuffers&) = delete;
    SpectrumBuffers& operator=(const SpectrumBuffers&) = delete;
    void run() {
        if (shared)
            fftwf_execute_dft(shared, in, out);
        else
            fftwf_execute(own->plan);
    }
    fftwf_plan shared;
    std::unique_ptr<FFTBuffers> own;
    fftwf_complex* in = nullptr;
    fftwf_complex* out = nullptr;
};

} // namespace

namespace {

// The exact-Blackman window of the last size this thread used: series of
// calls on short blocks would otherwise spend their time on cosines.
const float* threadWindow(int size) {
    // The pointer returned stays valid until the same thread asks for another size, so it must not
    // be kept beyond the calling function.
    thread_local std::vector<float> w;
    if (w.size() != size_t(size)) {
        w.assign(size_t(size), 0.0f);
        blackman_window(w.data(), size);
    }
    return w.data();
}

// One windowed spectrum of x[0..size) in dB (negative frequencies first)
// into row.
void spectrumRowDb(SpectrumBuffers& fft, const float* w, const TYPECPX* x, int size, float* row) {
    for (int k = 0; k < size; k++) {
        fft.in[k][0] = x[k].re * w[k];
        fft.in[k][1] = x[k].im * w[k];
    }
    fft.run();
    const int half = size / 2;
    // 20 log10(|X| / size) as 10 log10(|X|^2 / size^2): no square root.
    const float inv2 = 1.0f / (float(size) * float(size));
    for (int k = 0; k < size; k++) {
        // Rotates the FFT order by half: for size 8, rows 0 to 3 take bins 4 to 7, the negative
        // frequencies, and rows 4 to 7 take bins 0 to 3, so 0 Hz sits at row 4.
        const int b = k < size - half ? k + half : k + half - size;
        const float p = (fft.out[b][0] * fft.out[b][0] + fft.out[b][1] * fft.out[b][1]) * inv2;
        row[k] = p > 0 ? 10.0f * std::log10(p) : kSilenceDb;
    }
}

} // namespace

void powerSpectra(const TYPECPX* in, size_t length, int size, size_t start, int overlap, float* out) {
    const size_t count = powerSpectrumCount(length, size, start, overlap);
    if (count == 0) return;
    const float* w = threadWindow(size);
    SpectrumBuffers fft(size);
    const size_t hop = size_t(size - overlap);
    for (size_t s = 0; s < count; s++) spectrumRowDb(fft, w, in + start + s * hop, size, out + s * size_t(size));
}

void averageSpectrumDb(const TYPECPX* in, int n, int rows, float* out) {
    if (!in || !out || n < 1 || rows < 1) return;
    const float* w = threadWindow(n);
    SpectrumBuffers fft(n);
    std::vector<float> row(static_cast<size_t>(n));
    std::fill(out, out + n, 0.0f);
    for (int r = 0; r < rows; r++) {
        spectrumRowDb(fft, w, in + size_t(r) * size_t(n), n, row.data());
        // Averages decibels, not powers: bins at 0 and -20 dB give -10, where the mean power would
        // give about -3. A single strong row therefore counts for less, and a silent one pulls the
        // mean down.
        for (int k = 0; k < n; k++) out[k] += row[size_t(k)];
    }
    for (int k = 0; k < n; k++) out[k] /= float(rows);
}

// ---------------------------------------------------------------------------
// Filtering and channel decomposition

size_t filter(TYPECPX* in, size_t n, double rate, float cutoff_hz, int decimation, float lo_hz, TYPECPX* out,
              size_t capacity) {
    constexpr unsigned kPiece = 32768;
    if (!(rate > 0)) return 0;
    decimation = std::max(1, decimation);
    OverlapSaveFir fir(float(double(cutoff_hz) / rate), kPiece, kPiece, 2048);
    if (lo_hz != 0.0f) fir.setLO(lo_hz, rate);
    std::vector<TYPECPX> buf(kPiece);
    size_t written = 0;
    uint64_t phase = 0;  // position in the continuous filtered stream
    for (size_t pos = 0; pos < n; pos += kPiece) {
        const unsigned len = unsigned(std::min<size_t>(kPiece, n - pos));
        if (fir.append(in + pos, len) < 0) break;
        // The filter is emptied before the next piece goes in. One read may return less than what
        // is waiting, so reading repeats until nothing is left.
        for (;;) {
            const int avail = fir.getAvailable();
            if (avail <= 0) break;
            const int got = fir.get(buf.data(), unsigned(std::min<int>(avail, int(kPiece))));
            if (got <= 0) break;
            for (int k = 0; k < got; k++, phase++) {
                // phase counts filtered samples across reads and pieces, so the kept ones stay
                // evenly spaced. With decimation 3 and a read ending at sample 32767, the last
                // kept is 32766 and the next is 32769, the second of the following read.
                if (phase % uint64_t(decimation) != 0) continue;
                if (written < capacity) out[written++] = buf[size_t(k)];
            }
        }
    }
    return written;
}

int decomposeTaps(int channels) {
    if (channels >= 40) return 8;
    // Raises an even count until the prototype has at least 320 taps: 16 channels end at 20, 39
    // channels stay at 10. channels must be at least 1 for the loop to end, which decompose checks
    // before calling.
    int p = 10;
    while (p * channels < 320) p += 2;
    return p;
}

size_t decompose(const TYPECPX* in, size_t n, int channels, bool mix, float shift_hz, double rate,
                 TYPECPX* const* out) {
    if (channels < 1) return 0;
    const size_t m = size_t(channels);
    const int taps = decomposeTaps(channels);
    const size_t frames = n / m;
    if (frames <= size_t(taps)) return 0;
    PolyphaseFilterBank bank(channels, taps);
    // With an even M the bank's bands sit half a channel below the centres
    // the blocks report (centre - rate / 2 + (k + 1/2) rate / M): the input
    // moves down by that half channel so each block holds its own band at DC.
    const bool even = m % 2 == 0;
    const double half = even ? rate / double(m) / 2.0 : 0.0;
    // With an even count the oscillator is needed even when mix is off, and shift_hz then counts
    // as 0. Four channels at a rate of 48000 move down by 6000 Hz. With an odd count and mix off
    // the oscillator stays unused.
    RecursiveOscillator osc(even ? float(2.0 * M_PI * (double(mix ? shift_hz : 0.0f) - half) / rate)
                                 : float(2.0 * M_PI * double(shift_hz) / rate));
    mix = mix || even;
    std::vector<TYPECPX> frame(m);
    // The bank's first output for a negative frequency. Four channels are taken in the order 2, 3,
    // 0, 1 and five in the order 3, 4, 0, 1, 2, which puts the bands in rising frequency.
    const size_t first = (m + 1) / 2;
    size_t written = 0;
    for (size_t i = 0; i < frames; i++) {
        const TYPECPX* x = in + i * m;
        if (mix) {
            osc.rotate(x, frame.data(), m);
            x = frame.data();
        }
        bank.put(x);
        // The bank must still be fed during priming. With 1000 samples and 16 channels there are
        // 62 frames and 20 taps, leaving 42 samples per channel.
        if (i < size_t(taps)) continue;
        const TYPECPX* y = bank.getOutput();
        for (size_t k = 0; k < m; k++) out[k][written] = y[(first + k) % m];
        written++;
    }
    return written;
}

std::vector<TYPECPX> matchedTaps(const std::vector<TYPECPX>& ref) {
    double energy = 0.0;
    for (const TYPECPX& x : ref) energy += double(x.re) * x.re + double(x.im) * x.im;
    if (!(energy > 0)) energy = 1.0;
    const size_t n = ref.size();
    std::vector<TYPECPX> taps(n);
    // Dividing by the energy makes the filter peak at 1 when the reference itself passes. For (1,
    // 0), (0, 1) the energy is 2 and the taps are (0, -0.5), (0.5, 0).
    for (size_t i = 0; i < n; i++) taps[n - 1 - i] = TYPECPX{float(ref[i].re / energy), float(-ref[i].im / energy)};
    return taps;
}

void moments(const float* values, size_t n, double& mean, double& sd) {
    mean = sd = 0;
    if (!values || n == 0) return;
    double sum = 0;
    for (size_t i = 0; i < n; i++) sum += values[i];
    mean = sum / double(n);
    double sq = 0;
    // A second pass around the finished mean keeps precision when the values are large and close
    // together. For 1, 2, 3, 4 the mean is 2.5, the squares sum to 5 and the deviation is sqrt(5 /
    // 3), about 1.29.
    for (size_t i = 0; i < n; i++) sq += (values[i] - mean) * (values[i] - mean);
    sd = std::sqrt(sq / double(n - 1));  // one value: 0 / 0, the spread is undefined
}

} // namespace dspfn
