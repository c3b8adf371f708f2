/*
 * Turns a block of complex floats into one zero-padded int16 burst. make() sizes the output with
 * burstLength() and paddedLength(), then filters and converts piece by piece and appends the
 * filter's tail; at ratio 1 it only converts. The filter and scratch buffer are kept between calls
 * without a lock, so calls of make() on one object must not overlap.
 */
#include "radio/tx_upsampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/fir_rate_change.h"

namespace {

constexpr size_t kPiece = 4096;  // inputs filtered at once

// Truncation toward zero of v, inside the int16 range.
inline int16_t toInt16(float v) {
    // The negated test also catches NaN, which becomes 0. Both limits come before the cast because
    // casting an out-of-range float is undefined.
    if (!(v > -32768.0f)) return v != v ? 0 : -32768;
    if (v > 32767.0f) return 32767;
    return int16_t(v);
}

void convert(const TYPECPX* in, size_t n, float scale, int16_t* out) {
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = toInt16(in[i].re * scale);
        out[2 * i + 1] = toInt16(in[i].im * scale);
    }
}

}  // namespace

TxUpsampler::TxUpsampler(uint32_t io_length) : io_length_(std::max<uint32_t>(io_length, 1)) {}

TxUpsampler::~TxUpsampler() = default;

uint64_t TxUpsampler::burstLength(uint64_t length, int ratio) {
    if (length == 0 || ratio < 1) return 0;
    if (ratio == 1) return length;
    static const uint64_t taps = FirInterpolator::transmitTaps(1).size();
    // The last input still rings for the filter's full length: 100 inputs at ratio 4 give 99 * 4 +
    // taps. One count serves every ratio, so transmitTaps() must return the same size for each.
    return (length - 1) * uint64_t(ratio) + taps;
}

uint64_t TxUpsampler::paddedLength(uint64_t length, int ratio) const {
    const uint64_t n = burstLength(length, ratio);
    // A burst of 1000 with writes of 256 gives 1255 / 256 = 4 writes, so 1024 samples.
    return (n + io_length_ - 1) / io_length_ * io_length_;
}

CS16Block* TxUpsampler::make(const CpxBlock* in, int ratio, float scale, std::atomic<uint64_t>* progress) {
    if (!in || in->type != CF32 || !in->data || in->length == 0 || ratio < 1) return nullptr;
    const uint64_t burst = burstLength(in->length, ratio);
    const uint64_t padded = paddedLength(in->length, ratio);
    if (padded > UINT32_MAX || !sampleBytesFit(padded * sizeof(CS16))) return nullptr;
    CS16Block* r = static_cast<CS16Block*>(calloc(1, sizeof(CS16Block)));
    if (!r) return nullptr;
    r->data = static_cast<int16_t*>(alignedAlloc(padded * sizeof(CS16)));
    if (!r->data) {
        free(r);
        return nullptr;
    }
    r->channels = 1;
    r->capacity = uint32_t(padded);
    r->length = uint32_t(padded);
    r->timestamp = in->timestamp;
    r->samplerate = in->samplerate * ratio;
    r->scale = scale;
    memset(r->data + 2 * burst, 0, (padded - burst) * sizeof(CS16));

    const TYPECPX* x = static_cast<const TYPECPX*>(in->data);
    if (ratio == 1) {
        convert(x, in->length, scale, r->data);
        return r;
    }
    try {
        if (!fir_ || ratio_ != ratio) {
            const std::vector<float> h = FirInterpolator::transmitTaps(ratio);
            fir_.reset(new FirInterpolator(h.data(), int(h.size()), ratio));
            // Set only once the new filter exists: if building it throws, fir_ and ratio_ still
            // match each other.
            ratio_ = ratio;
        }
        scratch_.resize(std::max<size_t>(kPiece * size_t(ratio), fir_->tailLength()));
    } catch (const std::exception&) {
        free(r->data);
        free(r);
        return nullptr;
    }
    int16_t* out = r->data;
    // 10000 inputs go through as 4096, 4096 and 1808, the filter carrying its history across the
    // joins.
    for (size_t at = 0; at < in->length; at += kPiece) {
        const size_t n = std::min<size_t>(kPiece, in->length - at);
        fir_->execute(x + at, n, scratch_.data());
        convert(scratch_.data(), n * size_t(ratio), scale, out);
        out += 2 * n * size_t(ratio);
        if (progress) ++*progress;
    }
    fir_->flush(scratch_.data());
    convert(scratch_.data(), fir_->tailLength(), scale, out);
    return r;
}
