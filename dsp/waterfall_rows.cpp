/*
 * Turns a stream of sample blocks into spectrum rows. SpectrumSlices cuts spaced slices of N
 * samples out of a window sized by the first usable block, and SpectrumLevels turns a slice into
 * dB levels in display order. paintRow and centiDb then map levels to palette indices or 16-bit
 * values. The stages share no state: the caller carries each slice from pop to compute and owns it
 * meanwhile.
 */
#include "dsp/waterfall_rows.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "dsp/fftwmt.h"
#include "dsp/sliding_window.h"
#include "dsp/windows.h"

void waterfallPalette(uint8_t rgb[768]) {
    // Each ramp starts at the colour the previous one was heading for (i = 100 gives 60, 125,
    // 255), so the scale shows no jumps. Indices below 20 stay black.
    for (int i = 0; i < 256; i++) {
        int r = 0, g = 0, b = 0;
        if (i < 20) {
        } else if (i < 70) {
            b = 140 * (i - 20) / 50;
        } else if (i < 100) {
            r = 2 * (i - 70);
            g = 125 * (i - 70) / 30;
            b = 140 + 115 * (i - 70) / 30;
        } else if (i < 150) {
            r = 60 + 195 * (i - 100) / 50;
            g = 125 + 130 * (i - 100) / 50;
            b = 255 - 255 * (i - 100) / 50;
        } else if (i < 250) {
            r = 255;
            g = 255 - 255 * (i - 150) / 100;
        } else {
            r = 255;
            g = b = 51 * (i - 250);
        }
        rgb[3 * i] = uint8_t(r);
        rgb[3 * i + 1] = uint8_t(g);
        rgb[3 * i + 2] = uint8_t(b);
    }
}

SpectrumSlices::SpectrumSlices(int fftLength, int perSecond, int64_t maxWindowSamples)
    : n_(fftLength), per_second_(perSecond), max_window_(maxWindowSamples) {
    if (fftLength < 2 || fftLength > 65535) throw std::invalid_argument("FFT length out of range 2..65535");
    if (perSecond < 1) throw std::invalid_argument("spectra per second below 1");
    if (maxWindowSamples < 2 || maxWindowSamples > int64_t(INT_MAX))
        throw std::invalid_argument("window limit out of range 2..INT_MAX samples");
}

SpectrumSlices::~SpectrumSlices() = default;

bool SpectrumSlices::append(const CpxBlock* b) {
    if (!b || b->length == 0 || b->samplerate <= 0) return false;
    if (!window_) {
        rate_ = b->samplerate;
        // One second of signal, within the window limit: the rate is what a
        // block claims (an uploaded record can claim anything) and must not
        // size the memory on its own. Beyond the limit the window holds what
        // one slice and the gaps around it need, or nothing is cut.
        const int64_t gap = std::max<int64_t>(rate_ / per_second_ - n_, 0);
        int64_t capacity = rate_;
        if (rate_ > max_window_) {
            // A capacity of 1 still sets window_, so this decision and its message come only once.
            capacity = 1;
            if (2 * gap + n_ <= max_window_) {
                capacity = max_window_;
            } else {
                fprintf(stderr, "Spectrum of %lld samples/s: beyond the window limit (waterfall/max_window_mib), "
                        "no rows\n", static_cast<long long>(rate_));
                fflush(stderr);
            }
        }
        window_ = std::make_unique<IQWindow>(unsigned(capacity));
        // At 48000 samples/s, 10 spectra per second and N = 1024 the gap is 3776, so slices start
        // 4800 samples apart. The casts fit, as a capacity above 1 keeps the gap within INT_MAX.
        slicing_ = capacity > 1 && window_->configureSlicing(n_, int(gap), 100, false) == 1;
    }
    if (slicing_) window_->append(b);
    return true;
}

int SpectrumSlices::waiting() { return slicing_ ? window_->sliceCount() : 0; }

CpxBlock* SpectrumSlices::pop() { return slicing_ ? window_->popSlice(0) : nullptr; }

SpectrumLevels::SpectrumLevels(int n) : n_(n) {
    if (n < 2 || n > 65535) throw std::invalid_argument("FFT length out of range 2..65535");
    window_.resize(size_t(n));
    for (int k = 0; k < n; k++) window_[size_t(k)] = float(blackmanNuttall(k, n - 1));
    buffer_ = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size_t(n)));
    if (!buffer_) throw std::bad_alloc();
    plan_ = FFTWMT::getInstance()->planAlloc(n, buffer_, buffer_, -1);
    if (!plan_) {
        // A throwing constructor gets no destructor call, so the buffer is freed here.
        fftwf_free(buffer_);
        throw std::bad_alloc();
    }
}

SpectrumLevels::~SpectrumLevels() {
    FFTWMT::getInstance()->planFree(plan_);
    fftwf_free(buffer_);
}

void SpectrumLevels::compute(const CpxBlock* slice, float* levels) {
    if (slice && slice->type == CF32 && slice->data && slice->length >= uint32_t(n_)) {
        compute(static_cast<const TYPECPX*>(slice->data), levels);
        return;
    }
    std::vector<TYPECPX> padded(size_t(n_), TYPECPX{0.0f, 0.0f});
    // A CF32 slice with data gets here only when shorter than n_, so the copy fits.
    if (slice && slice->type == CF32 && slice->data)
        memcpy(padded.data(), slice->data, slice->length * sizeof(TYPECPX));
    compute(padded.data(), levels);
}

// The plan transforms buffer_ in place, so one object serves one call at a time.
void SpectrumLevels::compute(const TYPECPX* x, float* levels) {
    const int n = n_;
    for (int k = 0; k < n; k++) {
        buffer_[k][0] = x[k].re * window_[size_t(k)];
        buffer_[k][1] = x[k].im * window_[size_t(k)];
    }
    fftwf_execute(plan_);
    // The window's gain stays in: a tone of amplitude 1 centred on a bin reads about -8.8 dB for
    // large N.
    const float scale = 1.0f / float(n);
    const int half = n / 2;
    // Display order: bin half + i at i, bin i at n - half + i.
    for (int bin = 0; bin < n; bin++) {
        const float re = buffer_[bin][0], im = buffer_[bin][1];
        const float mag = std::sqrt(re * re + im * im) * scale;
        const int at = bin >= half ? bin - half : n - half + bin;
        // A zero magnitude gives minus infinity, which paintRow paints as 0 and centiDb reports as
        // 20000.
        levels[at] = 20.0f * std::log10(mag);
    }
}

void paintRow(const float* levels, int n, float min, float max, uint8_t* row, float& lo, float& hi) {
    const float scale = 255.0f / (max - min);
    for (int i = 0; i < n; i++) {
        const float l = levels[i];
        // lo and hi are only widened, so the caller must set them beforehand; NaN fails both
        // comparisons and leaves them alone.
        if (l < lo) lo = l;
        if (l > hi) hi = l;
        // NaN paints as the floor.
        const float c = l >= max ? max : l > min ? l : min;
        const float p = (c - min) * scale;
        row[i] = uint8_t(p >= 255.0f ? 255 : p > 0.0f ? int(p) : 0);
    }
}

int16_t centiDb(float level) {
    // The negated test also catches NaN. Accepted levels stay below 20000 in size, so the marker
    // is unambiguous; -73.456 dB becomes -7345.
    if (!(level > -200.0f && level < 200.0f)) return 20000;
    return int16_t(100.0f * level);
}
