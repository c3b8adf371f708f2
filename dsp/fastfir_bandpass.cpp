/*
 * Runs a stream through a complex band-pass whose kernel can be redesigned between calls. The
 * constructor makes only the window and an all-zero kernel; the first SetupParameters adds the FFT
 * buffers and plans, and until then ProcessData returns 0. design() turns the edges into taps and
 * transforms them into filter_, while filterBlocks() gathers input behind the history in time_in_
 * and multiplies each full block's spectrum by filter_. pos_, the next free index in time_in_,
 * carries the state from one call to the next.
 */
#include "dsp/fastfir_bandpass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/fftwmt.h"
#include "dsp/windows.h"

namespace {
constexpr int N = CFastFIR::CONV_FFT_SIZE;
constexpr int kHistory = CFastFIR::kTaps - 1;  // 2048
}

// ---------------------------------------------------------------------------
// Set-up

CFastFIR::CFastFIR() {
    window_ = static_cast<float*>(alignedZeroAlloc(kTaps * sizeof(float)));
    filter_ = fftwf_alloc_complex(N);
    if (!window_ || !filter_) {
        // The destructor does not run when a constructor throws, so whichever buffer was obtained
        // is released here.
        free(window_);
        fftwf_free(filter_);
        throw std::bad_alloc();
    }
    memset(filter_, 0, sizeof(fftwf_complex) * N);  // silence until a pass band is designed
    // Blackman-Nuttall over the 2049 taps.
    for (int i = 0; i < kTaps; i++) window_[i] = float(blackmanNuttall(i, kHistory));
}

CFastFIR::~CFastFIR() { FreeMemory(); }

void CFastFIR::FreeMemory() {
    FFTWMT* guard = FFTWMT::getInstance();
    if (forward_) guard->planFree(forward_);
    if (backward_) guard->planFree(backward_);
    forward_ = backward_ = nullptr;
    fftwf_free(time_in_);
    fftwf_free(spectrum_);
    fftwf_free(time_out_);
    fftwf_free(filter_);
    free(window_);
    time_in_ = spectrum_ = time_out_ = filter_ = nullptr;
    window_ = nullptr;
    // Stops SetupParameters from allocating again; the null pointers let the destructor repeat
    // this call without harm.
    freed_ = true;
}

void CFastFIR::SetupParameters(float lowCut, float highCut, float offset, float sampleRate) {
    if (lowCut == low_cut_ && highCut == high_cut_ && offset == offset_ && sampleRate == sample_rate_) return;
    if (freed_) {
        fprintf(stderr, "CFastFIR::SetupParameters() after FreeMemory()\n");
        return;
    }
    if (!time_in_) {
        time_in_ = fftwf_alloc_complex(N);
        spectrum_ = fftwf_alloc_complex(N);
        time_out_ = fftwf_alloc_complex(N);
        if (!time_in_ || !spectrum_ || !time_out_) {
            // Left as before: a later call tries again.
            fftwf_free(time_in_);
            fftwf_free(spectrum_);
            fftwf_free(time_out_);
            time_in_ = spectrum_ = time_out_ = nullptr;
            throw std::bad_alloc();
        }
        // The first block then sees silence as its 2048 samples of history.
        memset(time_in_, 0, sizeof(fftwf_complex) * N);
        FFTWMT* guard = FFTWMT::getInstance();
        forward_ = guard->planAlloc(N, time_in_, spectrum_, FFTW_FORWARD);
        backward_ = guard->planAlloc(N, spectrum_, time_out_, FFTW_BACKWARD);
        pos_ = kHistory;
    }
    low_cut_ = lowCut;
    high_cut_ = highCut;
    offset_ = offset;
    sample_rate_ = sampleRate;
    design();
}

bool CFastFIR::design() {
    const float fs = sample_rate_;
    const float f_low = low_cut_ + offset_;
    const float f_high = high_cut_ + offset_;
    const float nyq = fs / 2;
    // Written to pass NaN through to the refusal.
    if (!(f_low < f_high && f_low < nyq && f_low > -nyq && f_high < nyq && f_high > -nyq)) {
        printf("Filter Parameter error\n");
        printf("FLowCut=%f FHiCut=%f SampleRate=%f\n", f_low, f_high, fs);
        fflush(stdout);
        return false;
    }
    if (!forward_ || !backward_) return false;
    // 300..2700 Hz at 12000 Hz with no offset gives half_bw = 0.1 (1200 Hz) and centre = 0.785
    // (1500 Hz).
    const float half_bw = (f_high / fs - f_low / fs) * 0.5f;               // cycles per sample
    const float centre = (f_low / fs + f_high / fs) * float(2 * M_PI) * 0.5f;  // radians per sample
    // Windowed sinc low-pass of half width half_bw, moved to the centre.
    fftwf_complex* taps = time_out_;  // scratch between calls
    memset(taps, 0, sizeof(fftwf_complex) * N);
    for (int i = 0; i < kTaps; i++) {
        const int t = i - kTaps / 2;
        // At t = 0 the sinc would be 0/0; its limit is 2 * half_bw.
        const double h = t == 0 ? 2.0 * half_bw : window_[i] * sin(2 * M_PI * t * half_bw) / (M_PI * t);
        // FFTW's forward and backward transforms together scale by N; dividing the taps by it
        // keeps the multiplication loop free of scaling.
        taps[i][0] = float(h * cos(t * double(centre)) / N);
        taps[i][1] = float(h * sin(t * double(centre)) / N);
    }
    // Runs the plan made for time_in_ and spectrum_ on other arrays, which FFTW permits for
    // equally aligned ones; collected samples are untouched.
    fftwf_execute_dft(forward_, taps, filter_);
    return true;
}

// ---------------------------------------------------------------------------
// Processing

unsigned CFastFIR::outputCount(unsigned n) const {
    if (!time_in_) return 0;
    // With 1000 samples waiting, n = 1500 makes 2500, hence one block and 2048 outputs.
    return unsigned((size_t(pos_ - kHistory) + n) / kBlock * kBlock);
}

int CFastFIR::filterBlocks(unsigned n, const TYPECPX* in, TYPECPX* out) {
    int produced = 0;
    while (n > 0) {
        const unsigned take = std::min(n, unsigned(N - pos_));
        memcpy(time_in_ + pos_, in, take * sizeof(TYPECPX));
        pos_ += int(take);
        in += take;
        n -= take;
        if (pos_ < N) break;
        fftwf_execute(forward_);
        for (int k = 0; k < N; k++) {
            const float a = spectrum_[k][0], b = spectrum_[k][1];
            const float c = filter_[k][0], d = filter_[k][1];
            spectrum_[k][0] = a * c - b * d;
            spectrum_[k][1] = a * d + b * c;
        }
        fftwf_execute(backward_);
        // The first 2048 outputs of the circular convolution wrap around; the
        // rest are the linear convolution of the newest 2048 inputs.
        memcpy(out + produced, time_out_ + kHistory, kBlock * sizeof(TYPECPX));
        produced += kBlock;
        // The newest 2048 inputs become the next history. memcpy is allowed because kBlock equals
        // kHistory, so source and destination meet without overlapping.
        memcpy(time_in_, time_in_ + kBlock, kHistory * sizeof(fftwf_complex));
        pos_ = kHistory;
    }
    return produced;
}

int CFastFIR::ProcessData(unsigned n, const TYPECPX* in, TYPECPX* out) {
    if (n == 0) return 0;
    if (!time_in_) {
        fprintf(stderr, "time_domain_in != nullptr\n");
        return 0;
    }
    // In place, outputs would overtake the input: with 1000 samples waiting, 1048 inputs complete
    // a block, and its 2048 outputs would cover 1000 inputs not yet read.
    if (in == out) {
        fprintf(stderr, "InBuf != OutBuf\n");
        return 0;
    }
    if (!in || !out) return 0;
    return filterBlocks(n, in, out);
}

int CFastFIR::ProcessData(unsigned n, const TYPECPX* in, TYPECPX* out, unsigned out_capacity) {
    if (n == 0) return 0;
    if (time_in_ && outputCount(n) > out_capacity) {
        fprintf(stderr, "CFastFIR::ProcessData() output room %u < %u\n", out_capacity, outputCount(n));
        return 0;
    }
    return ProcessData(n, in, out);
}

void CFastFIR::reset() { pos_ = kHistory; }
