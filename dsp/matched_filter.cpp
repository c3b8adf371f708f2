#include "dsp/matched_filter.h"
#include "dsp/conv_fft.h"
#include "dsp/fftwmt.h"
#include "dsp/simd_dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex> // before liquid.h, so its complex type is std::complex
#include <cstdlib>
#include <cstring>
#include <new>

#include <liquid/liquid.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// First-channel samples [offset, offset + count) of a block as CF32.
void readSamples(const CpxBlock* b, int64_t offset, int count, fftwf_complex* dst) {
    if (b->type == CF32) {
        memcpy(dst, static_cast<const TYPECPX*>(b->data) + offset, size_t(count) * sizeof(TYPECPX));
        return;
    }
    const float factor = b->scale < 1.0f ? 1.0f : 1.0f / b->scale;
    if (b->type == CS16T) {
        const CS16* s = static_cast<const CS16*>(b->data) + offset;
        for (int i = 0; i < count; i++) {
            dst[i][0] = (s[i].i - b->offset) * factor;
            dst[i][1] = (s[i].q - b->offset) * factor;
        }
    } else if (b->type == CS8T) {
        const CS8b* s = static_cast<const CS8b*>(b->data) + offset;
        for (int i = 0; i < count; i++) {
            dst[i][0] = (s[i].i - b->offset) * factor;
            dst[i][1] = (s[i].q - b->offset) * factor;
        }
    } else {
        memset(dst, 0, size_t(count) * sizeof(fftwf_complex));
    }
}

bool usable(const CpxBlock* b) { return b && b->data && b->length > 0 && iqSampleWidth(b->type) > 0; }

// First index in [from, n) whose |x|^2 (re*re + im*im, single precision, not
// fused) reaches thr; n when none does.
size_t nextAtLeastPlain(const fftwf_complex* x, size_t from, size_t n, float thr) {
    for (size_t i = from; i < n; i++)
        if (x[i][0] * x[i][0] + x[i][1] * x[i][1] >= thr) return i;
    return n;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) size_t nextAtLeastAvx2(const fftwf_complex* x, size_t from, size_t n,
                                                              float thr) {
    const __m256 t = _mm256_set1_ps(thr);
    size_t i = from;
    for (; i + 4 <= n; i += 4) {
        const __m256 v = _mm256_loadu_ps(&x[i][0]);
        const __m256 sq = _mm256_mul_ps(v, v);
        // Lanes 0, 2, 4, 6: re^2 + im^2 of the four samples.
        const __m256 m2 = _mm256_add_ps(sq, _mm256_permute_ps(sq, 0xB1));
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(m2, t, _CMP_GE_OQ)) & 0x55;
        if (hit) return i + size_t(__builtin_ctz(unsigned(hit))) / 2;
    }
    return nextAtLeastPlain(x, i, n, thr);
}
#endif

size_t nextAtLeast(const fftwf_complex* x, size_t from, size_t n, float thr) {
#if defined(__x86_64__)
    static const auto fn = cpuHasAvx2Fma() ? nextAtLeastAvx2 : nextAtLeastPlain;
#else
    static const auto fn = nextAtLeastPlain;
#endif
    return fn(x, from, n, thr);
}

} // namespace

// ---------------------------------------------------------------------------
// Peak picking
//
// Positions arrive in increasing order, each once. A position whose level
// reaches the threshold becomes the candidate unless a stronger one lies less
// than a reference length before it; a candidate is final once the scan is a
// reference length past it. So the side lobes around a match never count as
// matches of their own, and occurrences a reference length apart all do.

struct MatchedFilter::Picker {
    MatchedFilter& mf;
    double threshold_mag2;
    int added = 0;
    bool pending = false;
    int64_t position = 0;
    float mag2 = 0.0f;
    float freq_offset_hz = 0.0f;

    void offer(int64_t pos, float m2, float offset_hz) {
        if (pending && pos < position + mf.ref_len_) {
            if (m2 > mag2) take(pos, m2, offset_hz);
            return;
        }
        flush();
        take(pos, m2, offset_hz);
    }
    void take(int64_t pos, float m2, float offset_hz) {
        pending = true;
        position = pos;
        mag2 = m2;
        freq_offset_hz = offset_hz;
    }
    void flush() {
        if (!pending) return;
        mf.record(position, mag2, freq_offset_hz);
        pending = false;
        added++;
    }
};

// ---------------------------------------------------------------------------
// Set-up

MatchedFilter::MatchedFilter(CpxBlock* reference) : reference_(reference), original_(reference) { configure(); }

MatchedFilter::~MatchedFilter() {
    release();
    if (owned_) CpxBlockFree(reference_);
    clearDetections();
}

void MatchedFilter::release() {
    plain_.reset();
    fftwf_free(plainSpec_);
    fftwf_free(plainCorr_);
    plainSpec_ = plainCorr_ = nullptr;
    FFTWMT::getInstance()->planFree(forward_);
    FFTWMT::getInstance()->planFree(backward_);
    forward_ = backward_ = nullptr;
    fftwf_free(in_);
    fftwf_free(out_);
    fftwf_free(spec_);
    in_ = out_ = spec_ = nullptr;
    ref_len_ = nfft_ = 0;
    energy_ = 1.0f;
}

bool MatchedFilter::configure() {
    release();
    if (!usable(reference_)) return false;
    ref_len_ = int(reference_->length);
    nfft_ = 2 * ref_len_;
    const size_t bytes = sizeof(fftwf_complex) * size_t(nfft_);
    in_ = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    out_ = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    spec_ = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    forward_ = FFTWMT::getInstance()->planAlloc(nfft_, in_, out_, FFTW_FORWARD);
    backward_ = FFTWMT::getInstance()->planAlloc(nfft_, in_, out_, FFTW_BACKWARD);

    memset(in_, 0, bytes);
    readSamples(reference_, 0, ref_len_, in_);
    double sum = 0.0;
    for (int i = 0; i < ref_len_; i++) sum += double(in_[i][0]) * in_[i][0] + double(in_[i][1]) * in_[i][1];
    energy_ = sum < 1e-6 ? 1.0f : float(sum);

    fftwf_execute(forward_);
    const float inv = 1.0f / float(nfft_);
    for (int k = 0; k < nfft_; k++) {
        spec_[k][0] = out_[k][0] * inv;
        spec_[k][1] = -out_[k][1] * inv;
    }
    return true;
}

bool MatchedFilter::preparePlain() {
    if (plain_) return true;
    const int M = ConvFft::sizeFor(ref_len_);
    if (M == 0) return false;
    const size_t bytes = sizeof(fftwf_complex) * size_t(M);
    try {
        plain_.reset(new ConvFft(M));
    } catch (const std::bad_alloc&) {
        return false;
    }
    plainSpec_ = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    plainCorr_ = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    if (!plainSpec_ || !plainCorr_) {
        release();
        return false;
    }
    memset(plainCorr_, 0, bytes);
    readSamples(reference_, 0, ref_len_, plainCorr_);
    plain_->forward(reinterpret_cast<TYPECPX*>(plainCorr_), reinterpret_cast<TYPECPX*>(plainSpec_));
    const float inv = 1.0f / float(M);
    for (int k = 0; k < M; k++) {
        plainSpec_[k][0] = plainSpec_[k][0] * inv;
        plainSpec_[k][1] = -plainSpec_[k][1] * inv;
    }
    return true;
}

// The reference at the input's rate, resampled from the caller's original.
bool MatchedFilter::matchRate(const CpxBlock* input) {
    const int64_t in_rate = input->samplerate;
    // Without both rates there is nothing to match.
    if (in_rate <= 0 || original_->samplerate <= 0 || reference_->samplerate == in_rate) return true;

    if (owned_) {
        CpxBlockFree(reference_);
        owned_ = false;
    }
    reference_ = original_;
    if (original_->samplerate == in_rate) return configure();

    // Until a copy exists the filter works on the original, whatever happens below.
    configure();
    const int n = int(original_->length);
    const double ratio = double(in_rate) / double(original_->samplerate);
    msresamp_crcf q = msresamp_crcf_create(float(ratio), 80.0f);
    if (!q) return false;
    // Zeros after the reference push its tail out of the filters; the
    // filter delay is cut from the front so the copy starts where the original does.
    // The resampler reports its delay in input samples.
    const double delay_in = msresamp_crcf_get_delay(q);
    const double delay_out = delay_in * ratio;
    const int flush = int(std::ceil(delay_in)) + 16;
    const int total_in = n + flush;
    std::vector<std::complex<float>> x(size_t(total_in), {0.0f, 0.0f});
    readSamples(original_, 0, n, reinterpret_cast<fftwf_complex*>(x.data()));
    std::vector<std::complex<float>> y(size_t(std::ceil(2.0 * ratio * total_in)) + 64);
    unsigned int produced = 0;
    msresamp_crcf_execute(q, x.data(), unsigned(total_in), y.data(), &produced);
    msresamp_crcf_destroy(q);

    const long skip = std::lround(delay_out);
    const long want = std::lround(n * ratio);
    const long have = long(produced) - skip;
    const long len = have < want ? have : want;
    if (len < 1) return false;

    CpxBlock* copy = CpxBlockAlloc(int(len), 1, CF32);
    if (!copy) return false;
    memcpy(copy->data, y.data() + skip, size_t(len) * sizeof(TYPECPX));
    copy->length = uint32_t(len);
    copy->from_stream = original_->from_stream;
    copy->timestamp = original_->timestamp;
    copy->center_freq = original_->center_freq;
    copy->samplerate = in_rate;
    reference_ = copy;
    owned_ = true;
    return configure();
}

// ---------------------------------------------------------------------------
// Searching
//
// Window at offset o: N input samples (zero-padded at the block's end).
// Circular correlation with the zero-padded reference is exact for lags
// 0..N-L, so each window settles positions o..o+N-L and the next starts at
// o+N-L+1. The span search works on N = 2L; the plain search on its own,
// longer transform.
//
//   input   |o ........................ o+N|
//   ref     |<--- L --->|  lag 0
//                      |<--- L --->|  lag N-L

void MatchedFilter::loadWindow(const CpxBlock* input, int64_t offset, int count) {
    readSamples(input, offset, count, in_);
    if (count < nfft_) memset(in_ + count, 0, sizeof(fftwf_complex) * size_t(nfft_ - count));
}

void MatchedFilter::record(int64_t position, float mag2, float freq_offset_hz) {
    auto* d = static_cast<MatchedFilterDetection*>(malloc(sizeof(MatchedFilterDetection)));
    if (!d) return;
    d->position = position;
    d->level_db = float(10.0 * std::log10(double(mag2)) - 20.0 * std::log10(double(energy_)));
    d->freq_offset_hz = freq_offset_hz;
    detections_.push_back(d);
}

int MatchedFilter::search(CpxBlock* input, int span, float thresholdDb) {
    if (!usable(input) || span < 0 || nfft_ == 0) return -1;
    if (!matchRate(input)) return -1;
    if (span != 0) return spanSearch(input, span, thresholdDb);

    if (!preparePlain()) return -1;

    const int64_t len = input->length;
    const int L = ref_len_;
    const int M = plain_->size();
    // Positions settled per window; an even count keeps every window of CF32
    // input aligned as the transform's plans were made.
    const int S = M - L + 1 > 1 ? (M - L + 1) & ~1 : 1;
    Picker picker{*this, double(energy_) * energy_ * std::pow(10.0, thresholdDb / 10.0)};
    const float thr = float(picker.threshold_mag2);
    const auto* samples = static_cast<const TYPECPX*>(input->data);

    for (int64_t o = 0; o + L <= len; o += S) {
        const int count = int(std::min<int64_t>(M, len - o));
        const int lags = std::min(S, count - L + 1);
        // Windows that are not whole CF32 runs of the input are staged in the
        // correlation buffer (the transform reads them before it writes).
        const TYPECPX* window = samples + o;
        if (input->type != CF32 || count < M) {
            readSamples(input, o, count, plainCorr_);
            if (count < M) memset(plainCorr_ + count, 0, sizeof(fftwf_complex) * size_t(M - count));
            window = reinterpret_cast<const TYPECPX*>(plainCorr_);
        }
        plain_->convolve(window, reinterpret_cast<const TYPECPX*>(plainSpec_), reinterpret_cast<TYPECPX*>(plainCorr_));
        for (size_t m = nextAtLeast(plainCorr_, 0, size_t(lags), thr); m < size_t(lags);
             m = nextAtLeast(plainCorr_, m + 1, size_t(lags), thr))
            picker.offer(o + int64_t(m), plainCorr_[m][0] * plainCorr_[m][0] + plainCorr_[m][1] * plainCorr_[m][1],
                         0.0f);
    }
    picker.flush();
    return picker.added;
}

int MatchedFilter::spanSearch(CpxBlock* input, int span, float thresholdDb) {
    if (!usable(input) || span < 0 || nfft_ == 0) return -1;
    if (!matchRate(input)) return -1;
    // Shifts beyond half the transform would repeat others.
    if (span > (nfft_ - 1) / 2) span = (nfft_ - 1) / 2;

    const int64_t len = input->length;
    const int L = ref_len_;
    const int N = nfft_;
    Picker picker{*this, double(energy_) * energy_ * std::pow(10.0, thresholdDb / 10.0)};
    const float thr = float(picker.threshold_mag2);
    const double bin_hz = double(input->samplerate) / N;

    auto* spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size_t(N)));
    std::vector<float> best_m2(static_cast<size_t>(L));
    std::vector<int> best_shift(static_cast<size_t>(L));

    for (int64_t o = 0; o + L <= len; o += L) {
        const int count = int(std::min<int64_t>(N, len - o));
        const int lags = std::min(L, count - L + 1);
        loadWindow(input, o, count);
        fftwf_execute(forward_);
        memcpy(spectrum, out_, sizeof(fftwf_complex) * size_t(N));
        std::fill(best_m2.begin(), best_m2.end(), -1.0f);

        for (int shift = -span; shift <= span; shift++) {
            // Reference moved up by shift bins: S_k[j] = S[(j - shift) mod N].
            for (int j = 0; j < N; j++) {
                int s = j - shift;
                if (s < 0) s += N;
                if (s >= N) s -= N;
                const float re = spectrum[j][0] * spec_[s][0] - spectrum[j][1] * spec_[s][1];
                const float im = spectrum[j][0] * spec_[s][1] + spectrum[j][1] * spec_[s][0];
                in_[j][0] = re;
                in_[j][1] = im;
            }
            fftwf_execute(backward_);
            for (int m = 0; m < lags; m++) {
                const float m2 = out_[m][0] * out_[m][0] + out_[m][1] * out_[m][1];
                if (m2 > best_m2[size_t(m)]) {
                    best_m2[size_t(m)] = m2;
                    best_shift[size_t(m)] = shift;
                }
            }
        }
        for (int m = 0; m < lags; m++) {
            if (best_m2[size_t(m)] < thr) continue;
            picker.offer(o + m, best_m2[size_t(m)], float(best_shift[size_t(m)] * bin_hz));
        }
    }
    picker.flush();
    fftwf_free(spectrum);
    return picker.added;
}

MatchedFilterDetection* MatchedFilter::popDetection() {
    if (detections_.empty()) return nullptr;
    MatchedFilterDetection* d = detections_.front();
    detections_.erase(detections_.begin());
    return d;
}

void MatchedFilter::clearDetections() {
    for (MatchedFilterDetection* d : detections_) free(d);
    detections_.clear();
}
