/*
 * Reads, converts, edits and measures sample blocks that hold CF32, CS16 or CS8 values, and hands
 * them to a queue. readCF32 is the common reader for code that needs levels; toCF32 uses it to
 * rebuild a block's buffer, after which the single-sample, component, level and copy functions
 * work on plain floats. Functions that take the slot by reference may replace, free or give away
 * the block, while those that take a plain pointer change it in place, so even a read can convert
 * it. Channels lie one after another at a distance of the block's length, so a change of length
 * means moving them.
 */
#include "base/iq_block_ops.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/kill_signal.h"
#include "base/stop_query.h"

namespace iqblock {

namespace {

// Channel arguments below 1 select channel 0.
size_t channelOf(int channel) { return channel > 0 ? size_t(channel) : 0; }

// Scale is a divisor, so 32767 gives a factor of 1/32767. Anything below 1 gives factor 1, which
// also keeps a scale of 0 from dividing by zero.
float intFactor(const CpxBlock* b) { return b->scale < 1.0f ? 1.0f : 1.0f / b->scale; }

// For a destination without attribute text of its own, because the pointer is overwritten and not
// freed. Scale and offset go along since raw integer samples cannot be turned into levels without
// them. The text is duplicated so that each block owns its copy.
void copyMetadata(CpxBlock* dst, const CpxBlock* src) {
    CpxBlockCopyMetadata(dst, src);
    dst->scale = src->scale;
    dst->offset = src->offset;
    dst->attributes = src->attributes ? strdup(src->attributes) : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading and converting samples

void readCF32(const CpxBlock* b, size_t ch, size_t first, size_t n, TYPECPX* out) {
    // An empty block may have no buffer, so leave before anything is computed from its data
    // pointer.
    if (n == 0) return;
    float* f = reinterpret_cast<float*>(out);
    switch (b->type) {
    case CF32: memcpy(out, static_cast<const TYPECPX*>(channelData(b, ch)) + first, n * sizeof(TYPECPX)); break;
    case CS16T:
        // `first` is added while the pointer still counts I/Q pairs; after the cast it counts
        // single integers, hence 2 * n values.
        intToFloat(reinterpret_cast<const int16_t*>(static_cast<const CS16*>(channelData(b, ch)) + first), 2 * n,
                   b->offset, intFactor(b), f);
        break;
    case CS8T:
        intToFloat(reinterpret_cast<const int8_t*>(static_cast<const CS8b*>(channelData(b, ch)) + first), 2 * n,
                   b->offset, intFactor(b), f);
        break;
    // An unknown type reads as silence, so the output is filled whatever the type.
    default: memset(out, 0, n * sizeof(TYPECPX)); break;
    }
}

namespace {

// Finishes the values left over when fewer than a full vector step remain. It uses the scalar
// conversion, which the vector loops have to match value for value.
void toCS16Tail(const float* in, size_t from, size_t values, int16_t* out) {
    for (size_t k = from; k < values; k++) out[k] = toCS16Value(in[k]);
}

// Without SSE2 the loop is compiled out, k stays 0 and the tail function converts everything.
void toCS16Baseline(const float* in, size_t values, int16_t* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 full = _mm_set1_ps(32767.0f), hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32767.0f);
    for (; k + 8 <= values; k += 8) {
        __m128 a = _mm_mul_ps(_mm_loadu_ps(in + k), full);
        __m128 b = _mm_mul_ps(_mm_loadu_ps(in + k + 4), full);
        // This has to come before the clamp: max and min hand on a NaN in their second operand,
        // and its conversion would end up as -32768.
        a = _mm_and_ps(a, _mm_cmpord_ps(a, a));  // NaN -> 0
        b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
        a = _mm_min_ps(hi, _mm_max_ps(lo, a));
        b = _mm_min_ps(hi, _mm_max_ps(lo, b));
        // The conversion truncates toward zero like the scalar cast: 0.5 becomes 16383.5 and is
        // stored as 16383, -0.5 as -16383. After the clamp the saturating pack alters nothing.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
    }
#endif
    toCS16Tail(in, k, values, out);
}

#if defined(__x86_64__)
// Sixteen values a step. min(hi, v) and max(lo, v) return v when it is NaN
// (the second operand wins), so a NaN reaches the conversion, gives
// INT32_MIN and packs to -32768, which no clamped value can give: that lane
// is cleared after packing, one compare for sixteen values.
__attribute__((target("avx2"))) void toCS16Avx2(const float* in, size_t values, int16_t* out) {
    size_t k = 0;
    const __m256 full = _mm256_set1_ps(32767.0f), hi = _mm256_set1_ps(32767.0f), lo = _mm256_set1_ps(-32767.0f);
    const __m256i nan_lane = _mm256_set1_epi16(INT16_MIN);
    for (; k + 16 <= values; k += 16) {
        __m256 a = _mm256_mul_ps(_mm256_loadu_ps(in + k), full);
        __m256 b = _mm256_mul_ps(_mm256_loadu_ps(in + k + 8), full);
        a = _mm256_max_ps(lo, _mm256_min_ps(hi, a));
        b = _mm256_max_ps(lo, _mm256_min_ps(hi, b));
        // packs works per 128-bit lane: put the four quarters back in order.
        __m256i r = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
        // With a and b cut into halves, packs yields a-low, b-low, a-high, b-high. 0xD8 picks
        // quarters 0, 2, 1, 3, which gives a-low, a-high, b-low, b-high.
        r = _mm256_permute4x64_epi64(r, 0xD8);
        r = _mm256_andnot_si256(_mm256_cmpeq_epi16(r, nan_lane), r);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), r);
    }
    toCS16Tail(in, k, values, out);
}

// NaN lanes are masked out of the conversion; the narrowing saturates.
// GCC 12's headers start these intrinsics from a deliberately undefined
// register and then warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void toCS16Avx512(const float* in, size_t values, int16_t* out) {
    size_t k = 0;
    const __m512 full = _mm512_set1_ps(32767.0f), hi = _mm512_set1_ps(32767.0f), lo = _mm512_set1_ps(-32767.0f);
    for (; k + 32 <= values; k += 32) {
        __m512 a = _mm512_mul_ps(_mm512_loadu_ps(in + k), full);
        __m512 b = _mm512_mul_ps(_mm512_loadu_ps(in + k + 16), full);
        // The masks are taken before the clamp, so zeroing a NaN does not depend on which operand
        // min and max return for it.
        const __mmask16 a_ok = _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q), b_ok = _mm512_cmp_ps_mask(b, b, _CMP_ORD_Q);
        a = _mm512_max_ps(lo, _mm512_min_ps(hi, a));
        b = _mm512_max_ps(lo, _mm512_min_ps(hi, b));
        // Each half is narrowed and stored separately with an AVX-512F instruction. A 512-bit
        // packs would need AVX-512BW, which cs16KernelList does not ask about, and would leave the
        // lanes to be reordered.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm512_cvtsepi32_epi16(_mm512_maskz_cvttps_epi32(a_ok, a)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 16),
                            _mm512_cvtsepi32_epi16(_mm512_maskz_cvttps_epi32(b_ok, b)));
    }
    toCS16Tail(in, k, values, out);
}
#pragma GCC diagnostic pop
#endif

// Best first. A plain list checked once, not an ifunc resolver: resolvers
// run before the sanitizer runtimes start.
std::vector<CS16Kernel> cs16KernelList() {
    std::vector<CS16Kernel> list;
#if defined(__x86_64__)
    // Makes sure the CPU feature data is filled in before it is queried, even when the first call
    // comes very early in start-up.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) list.push_back({"avx512", toCS16Avx512});
    if (__builtin_cpu_supports("avx2")) list.push_back({"avx2", toCS16Avx2});
#endif
    // Added on every CPU, so the list is never empty and toCS16Values can take its front element
    // unchecked. It must stay last to keep the best-first order.
    list.push_back({"baseline", toCS16Baseline});
    return list;
}

} // namespace

const std::vector<CS16Kernel>& cs16Kernels() {
    // Built once, on the first call; C++ makes that initialisation thread-safe, and the returned
    // reference stays valid afterwards.
    static const std::vector<CS16Kernel> list = cs16KernelList();
    return list;
}

void toCS16Values(const float* in, size_t values, int16_t* out) {
    // The choice is made on the first call and kept, so later calls cost one indirect jump. The
    // kernels load and store unaligned, so the buffers need no special alignment.
    static const CS16Kernel::Fn best = cs16Kernels().front().fn;
    best(in, values, out);
}

void toCS8Values(const float* in, size_t values, int8_t* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 full = _mm_set1_ps(127.0f), hi = _mm_set1_ps(127.0f), lo = _mm_set1_ps(-127.0f);
    for (; k + 16 <= values; k += 16) {
        // Sixteen bytes of output need four vectors of four floats. The two pack stages keep their
        // order, as 128-bit packs have no lanes to mix: 0.5 * 127 = 63.5 is stored as 63.
        __m128i q[4];
        for (int j = 0; j < 4; j++) {
            __m128 a = _mm_mul_ps(_mm_loadu_ps(in + k + 4 * j), full);
            a = _mm_and_ps(a, _mm_cmpord_ps(a, a));  // NaN -> 0
            q[j] = _mm_cvttps_epi32(_mm_min_ps(hi, _mm_max_ps(lo, a)));
        }
        // Every value is within +-127: the narrowing packs change none.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
    }
#endif
    for (; k < values; k++) out[k] = toCS8Value(in[k]);
}

void copyFrom(CpxBlock*& held, const CpxBlock* src, unsigned first, unsigned count, int src_channel,
              int dst_channel) {
    // `first` equal to the length passes: the count then becomes 0, and an empty slot receives an
    // empty block that still carries the source's metadata. With length 1000, first 900 and count
    // 500, the limit below leaves 100.
    if (!src || src->length < first || !sane(src)) return;
    // Never read past the source: the count is what the source still holds.
    count = std::min<uint64_t>(count, uint64_t(src->length) - first);
    // Block allocation and capacity use signed 32-bit counts, so a larger count cannot be
    // represented.
    if (count > uint64_t(INT32_MAX)) return;
    if (count > 0 && !src->data) return;
    const size_t width = iqSampleWidth(src->type);
    const size_t s_ch = channelOf(src_channel);
    if (s_ch >= src->channels) return;

    if (!held) {
        // A selected source channel becomes channel 0 of a one-channel block, and dst_channel
        // plays no part here. Source channel 2 of a four-channel block thus gives a mono copy.
        const int channels = src_channel > 0 ? 1 : src->channels;
        CpxBlock* b = CpxBlockAlloc(int(count), channels, src->type);
        if (!b) return;
        // Raw bytes are copied without conversion, each channel starting `count` samples after the
        // previous one, because `count` becomes the new block's length.
        for (int c = 0; c < channels && count > 0; c++) {
            const char* in = static_cast<const char*>(channelData(src, src_channel > 0 ? s_ch : size_t(c)));
            memcpy(static_cast<char*>(b->data) + size_t(c) * count * width, in + size_t(first) * width,
                   size_t(count) * width);
        }
        b->length = count;
        // The slot is filled last, so a failed allocation above leaves it empty.
        copyMetadata(b, src);
        held = b;
        return;
    }

    CpxBlock* b = held;
    if (!validChannels(b->channels)) return;
    const size_t d_ch = channelOf(dst_channel);
    if (d_ch >= b->channels || count == 0) return;
    // The source may be the held block itself: read it before anything moves.
    TYPECPX* tmp = static_cast<TYPECPX*>(alignedZeroAlloc(size_t(count) * sizeof(TYPECPX)));
    if (!tmp) return;
    readCF32(src, s_ch, first, count, tmp);
    // A held block too short for `count` samples per channel gets a new
    // buffer; writing into the old one would run into the next channel.
    if (!b->data || b->length < count) {
        // Allocated before the old buffer is given up, so running out of memory leaves the held
        // block as it was. The old samples are not carried over: the other channels are zero
        // afterwards.
        void* fresh = alignedZeroAlloc(size_t(count) * b->channels * sizeof(TYPECPX));
        if (!fresh) {
            free(tmp);
            return;
        }
        // The old buffer can go even when the source is the held block, because tmp already has
        // the samples.
        free(b->data);
        b->data = fresh;
        b->type = CF32;
        b->capacity = int32_t(count);
        b->length = count;
    } else if (b->type != CF32 && !toCF32(b, 0)) {
        free(tmp);
        return;
    }
    // Only the first `count` samples of this channel are replaced. With 1000 held and 200 copied,
    // samples 200 to 999 keep their values, as do the other channels.
    memcpy(channelData(b, d_ch), tmp, size_t(count) * sizeof(TYPECPX));
    free(tmp);
}

// The converted buffer is complete before the old one is freed, so a false return leaves the block
// untouched. Success on an integer block invalidates pointers into its old data. A block that is
// CF32 already returns at once, without being cut to `keep`.
bool toCF32(CpxBlock* b, unsigned keep) {
    if (!b) return false;
    if (b->type == CF32) return true;
    if (!sane(b)) return false;
    const size_t e = (keep == 0 || keep >= b->length) ? b->length : keep;
    const size_t ch = b->channels;
    TYPECPX* out = nullptr;
    if (e > 0) {
        if (!b->data) return false;
        out = static_cast<TYPECPX*>(alignedAlloc(e * ch * sizeof(TYPECPX)));
        if (!out) return false;
        // The channel distance is the new length: keeping 300 of 1000 samples puts channel 1 at
        // element 300.
        for (size_t c = 0; c < ch; c++) readCF32(b, c, 0, e, out + c * e);
    }
    free(b->data);
    b->data = out;
    b->type = CF32;
    b->length = uint32_t(e);
    b->capacity = int32_t(e);
    return true;
}

// A block that is not CF32, or has no buffer, is left as it is, and so is one whose new buffer
// cannot be allocated; the caller can tell from the type.
void toCS16(CpxBlock* b) {
    if (!b || b->type != CF32 || !b->data || !validChannels(b->channels)) return;
    const size_t values = 2 * size_t(b->length) * b->channels;
    // Spare room in the old buffer is kept, since the capacity field is not changed: capacity 4096
    // with length 1000 allocates 4096 samples per channel. Only `length` samples per channel are
    // converted, in one run, as the channels are contiguous.
    const size_t room = std::max<size_t>(b->capacity > 0 ? size_t(b->capacity) : 0, b->length);
    int16_t* out = static_cast<int16_t*>(alignedZeroAlloc(room * b->channels * sizeof(CS16)));
    if (!out) return;
    const float* in = static_cast<const float*>(b->data);
    toCS16Values(in, values, out);
    free(b->data);
    b->data = out;
    b->type = CS16T;
    // The values now count in steps of 1/32767 of full scale, as a
    // receiver's CS16 blocks do: readers divide by the scale again. The
    // offset was taken off when the block became CF32.
    b->scale = kCS16FullScale;
    b->offset = 0.0f;
}

// ---------------------------------------------------------------------------
// Editing blocks

bool setLength(CpxBlock*& held, long n, int channels) {
    if (n < 0 || n > INT32_MAX) return false;
    if (!held) {
        // An empty slot already has length 0, so this succeeds whatever the channel count.
        if (n == 0) return true;
        if (!validChannels(channels)) return false;
        CpxBlock* b = CpxBlockAlloc(int(n), channels, CF32);
        if (!b) return false;
        b->length = uint32_t(n);
        b->timestamp = getTimeStamp();
        held = b;
        return true;
    }
    CpxBlock* b = held;
    if (!validChannels(b->channels)) return false;
    if (n == 0) {
        CpxBlockFree(b);
        held = nullptr;
        return true;
    }
    // Conversion and cut happen in one step here, without first converting samples that would be
    // dropped.
    if (b->type != CF32) return toCF32(b, unsigned(n));
    const size_t ch = b->channels;
    const size_t len = b->length;
    const size_t nn = size_t(n);
    if (b->data && nn < len) {
        TYPECPX* d = static_cast<TYPECPX*>(b->data);
        // Channels move in ascending order, each to an equal or lower place, so none is
        // overwritten before its turn. Source and target may overlap: cutting 10 to 8 moves
        // elements 10..17 to 8..15, hence memmove. The length changes after the loop because
        // channelData still has to find the old layout.
        for (size_t c = 1; c < ch; c++) memmove(d + c * nn, channelData(b, c), nn * sizeof(TYPECPX));
        b->length = uint32_t(nn);
        return true;
    }
    TYPECPX* fresh = static_cast<TYPECPX*>(alignedZeroAlloc(nn * ch * sizeof(TYPECPX)));
    if (!fresh) return false;
    // Growing two channels from 100 to 150 moves channel 1 from element 100 to 150; elements
    // 100..149 and 250..299 stay zero.
    if (b->data)
        for (size_t c = 0; c < ch; c++) memcpy(fresh + c * nn, channelData(b, c), len * sizeof(TYPECPX));
    free(b->data);
    b->data = fresh;
    b->length = uint32_t(nn);
    b->capacity = int32_t(nn);
    return true;
}

// The first read of an integer block converts all of it, even if the index turns out to be bad;
// later reads find CF32 and go straight to the sample.
TYPECPX getSample(CpxBlock* b, unsigned index, int channel) {
    if (!toCF32(b, 0) || !b->data) return TYPECPX{0, 0};
    size_t ch = channelOf(channel);
    if (ch >= b->channels || index >= b->length) return TYPECPX{0, 0};
    return static_cast<const TYPECPX*>(channelData(b, ch))[index];
}

void setSample(CpxBlock* b, unsigned index, TYPECPX value, int channel) {
    if (!toCF32(b, 0) || !b->data) return;
    size_t ch = channelOf(channel);
    if (ch >= b->channels || index >= b->length) return;
    static_cast<TYPECPX*>(channelData(b, ch))[index] = value;
}

// The arguments are checked before the conversion, so a bad channel leaves the block's format
// alone. The new block takes over id, timestamp and rate.
FloatBlock* component(CpxBlock* b, int channel, bool imag) {
    if (!b || !validChannels(b->channels)) return nullptr;
    size_t ch = channelOf(channel);
    if (ch >= b->channels || !toCF32(b, 0)) return nullptr;
    if (!b->data && b->length > 0) return nullptr;
    FloatBlock* f = FloatBlockAlloc(b->length);
    if (!f) return nullptr;
    f->id = b->id;
    f->length = b->length;
    f->timestamp = b->timestamp;
    f->samplerate = double(b->samplerate);
    // An empty block may have no buffer; the pointer stays null, the loop does not run and the
    // result is an empty FloatBlock.
    const TYPECPX* in = b->length > 0 ? static_cast<const TYPECPX*>(channelData(b, ch)) : nullptr;
    for (size_t i = 0; i < b->length; i++) f->data[i] = imag ? in[i].im : in[i].re;
    return f;
}

// The joined block is complete before the held one is freed, so a failure leaves the slot as it
// was, and `other` may be the held block because it is not read after that.
JoinResult append(CpxBlock*& held, const CpxBlock* other) {
    const CpxBlock* b = other;
    if (!b || b->length == 0) return JoinResult::Done;
    if (!readable(b)) return JoinResult::Failed;
    CpxBlock* a = held;
    if (!a) {
        copyFrom(held, b, 0, b->length, 0, 0);
        return held ? JoinResult::Done : JoinResult::Failed;
    }
    if (!readable(a)) return JoinResult::Failed;
    if (a->channels != b->channels) return JoinResult::ChannelsDiffer;
    // Added in 64 bits, so two blocks of 1.5 billion samples give 3 billion and are refused
    // instead of wrapping.
    const uint64_t total = uint64_t(a->length) + b->length;
    if (total > uint64_t(INT32_MAX)) return JoinResult::Failed;
    CpxBlock* joined = CpxBlockAlloc(int(total), a->channels, CF32);
    if (!joined) return JoinResult::Failed;
    TYPECPX* out = static_cast<TYPECPX*>(joined->data);
    for (size_t c = 0; c < a->channels; c++) {
        // With 100 held and 50 new samples, channel 1 starts at element 150: the held part fills
        // 150..249 and the new part 250..299.
        readCF32(a, c, 0, a->length, out + c * total);
        readCF32(b, c, 0, b->length, out + c * total + a->length);
    }
    joined->length = uint32_t(total);
    CpxBlockCopyMetadata(joined, a);
    joined->from_stream = a->from_stream;
    joined->attributes = a->attributes;
    // The text was moved, not copied; clearing the pointer leaves the joined block as its one
    // owner when the old block is freed.
    a->attributes = nullptr;
    CpxBlockFree(a);
    held = joined;
    return JoinResult::Done;
}

// ---------------------------------------------------------------------------
// Measures, copies and queues

double rmsDb(CpxBlock* b, int channel) {
    // A negative channel gives 0 here and does not select channel 0 as in getSample. The
    // conversion comes after the cheap checks, so a refused call does not alter the block.
    if (!b || b->length == 0 || channel < 0 || channel >= b->channels || !toCF32(b, 0) || !b->data) return 0;
    const TYPECPX* x = static_cast<const TYPECPX*>(channelData(b, size_t(channel)));
    double sum = 0;
    for (uint32_t i = 0; i < b->length; i++) sum += double(x[i].re * x[i].re + x[i].im * x[i].im);
    // Samples of magnitude 0.1 have a mean power of 0.01 and a root of 0.1, which gives -20 dB. A
    // block of zeros gives minus infinity.
    return 20.0 * std::log10(std::sqrt(sum / double(b->length)));
}

uint64_t copySamples(CpxBlock* b, int64_t start, void* buf, uint64_t n, bool write) {
    if (!b || n < 1 || start < 0 || uint64_t(start) + n > b->length || !toCF32(b, 0) || !b->data) return 0;
    // Channel 0 starts at the front of the buffer, so `start` can be added directly. The address
    // is taken after toCF32, which may have replaced the buffer.
    TYPECPX* d = static_cast<TYPECPX*>(b->data) + start;
    if (write)
        memcpy(d, buf, size_t(n) * sizeof(TYPECPX));
    else
        memcpy(buf, d, size_t(n) * sizeof(TYPECPX));
    return n;
}

double durationSeconds(const CpxBlock* b) {
    if (!b || b->samplerate <= 0) return 0;
    // 1000 samples at 48000 Hz last 0.020833 s; times 1000 and truncated that is 20, so the result
    // is 0.02.
    float q = float(double(b->length) / double(b->samplerate));
    return double(std::trunc(q * 1000.0f)) / 1000.0;
}

// With no queue or an empty slot there is nothing to hand over, and that counts as success.
// Otherwise one attempt without waiting comes first, and the wait starts only if the queue is full
// and still open.
bool enqueue(CpxBlock*& held, CpxSampleQueue* queue, StopQuery* stop) {
    if (!queue || !held) return true;
    CpxBlock* b = held;
    // Once the queue has the block, a consumer may take and free it at any moment, so the slot
    // must not point to it any longer.
    held = nullptr;
    bool added = queue->tryAdd(b);
    if (!added && !queue->isClosed()) {
        if (KillSignal* signal = stop ? stop->stopSignal() : nullptr) {
            // Each removal from the queue, and its closing, notifies the
            // signal: nothing polls, and a kill ends the wait at once.
            SignalList::Entry entry(queue->roomWaiters(), signal);
            // The predicate adds the block itself, so no other producer can take the room between
            // a check and the add. The wait's own result is not used: `added` alone tells whether
            // the block has moved.
            signal->waitFor(KillSignal::kForeverMs, [&] { return (added = queue->tryAdd(b)) || queue->isClosed(); });
        } else {
            // Nothing to block on: bounded steps that ask between them.
            while (!(added = queue->addTimed(b, 100)) && !queue->isClosed() && !(stop && stop->shouldStop())) {
            }
        }
    }
    // After a stop or a close the block goes back to the slot, so the holder owns it again and can
    // retry or free it.
    if (!added) held = b;
    return added;
}

// The first pass finds the peak, the second scales to it. Values 0.25 and -0.5 have peak 0.5,
// which gives scale 500 and integers 500 and -1000; integer * scale / 1e6 leads back to the level,
// less the truncation.
void scaledComponent(const TYPECPX* x, size_t n, bool imag, float& scale, std::vector<int32_t>& out) {
    float m = 0;
    for (size_t k = 0; k < n; k++) m = std::max(m, std::fabs(imag ? x[k].im : x[k].re));
    // Avoids dividing by zero or a vanishing peak. The integers then all come out as 0, and empty
    // input gives an empty vector with scale 1000.
    const bool tiny = m < 1e-9f;
    scale = tiny ? 1000.0f : 1000.0f * m;
    const float div = tiny ? 1.0f : m;
    out.resize(n);
    for (size_t k = 0; k < n; k++) out[k] = int32_t(std::trunc((imag ? x[k].im : x[k].re) / div * 1000.0f));
}

// Each line is formatted in one fixed buffer, so text past 1023 characters, such as long
// attributes, is cut. A null block is described with zeros and one channel.
std::vector<std::string> describe(const CpxBlock* b, const std::string& name) {
    std::vector<std::string> out;
    char buf[1024];
    auto line = [&](const char* fmt, auto... args) {
        snprintf(buf, sizeof buf, fmt, args...);
        out.emplace_back(buf);
    };
    const int64_t rate = b ? b->samplerate : 0;
    const int64_t ts = b ? b->timestamp : 0;
    const uint32_t length = b ? b->length : 0;
    const int64_t centre = b ? b->center_freq : 0;
    line("%s", "IQData object dump:");
    line(" name       : %s", name.c_str());
    if (rate <= 1000000)
        line(" sample rate: %ld Hz", long(rate));
    else if (rate < 1000000000)
        line(" sample rate: %.3f MHz", double(rate) * 1e-6);
    else
        line(" sample rate: %.3f GHz", double(rate) * 1e-9);
    // The timestamp counts milliseconds: 5250 splits into 5 s for the calendar time and 250 ms
    // printed after it.
    time_t secs = time_t(ts / 1000);
    struct tm tmv;
    char when[64] = "";
    // localtime_r writes to the local tmv, so concurrent dumps do not share a result. If it fails,
    // the time text stays empty.
    if (localtime_r(&secs, &tmv)) strftime(when, sizeof when, "%d/%m/%Y - %H:%M:%S", &tmv);
    line(" Timestamp  : %s +%03d ms", when, int(ts % 1000));
    line(" length     : %d samples", int(length));
    if (centre >= 1000000000)
        line(" Center Frq : %.6f GHz", double(centre) / 1e9);
    else if (centre >= 1000000)
        line(" Center Frq : %.3f MHz", double(centre) / 1e6);
    else if (centre >= 1000)
        line(" Center Frq : %.3f kHz", double(centre) / 1000.0);
    else
        line(" Center Frq : %ld Hz", long(centre));
    line(" Channels   : %d", b ? int(b->channels) : 1);
    if (b && rate > 0)
        line(" duration   : %.3f secs. [%.1f msecs]", double(length) / double(rate),
             double(length) * 1000.0 / double(rate));
    else
        line("%s", " duration   : 0 secs.");
    if (b) {
        line(" From stream: %s", b->from_stream ? "Yes" : "No");
        switch (b->type) {
        case CF32: line("%s", " Internal format : CF32"); break;
        case CS16T: line("%s", " Internal format : CS16"); break;
        case CS8T: line("%s", " Internal format : CS8"); break;
        default: break;
        }
        if (b->gps_fix) {
            line("%s", " GPS status : FIX");
            line(" Latitude   : %.7f degs N", b->latitude);
            line(" Longitude  : %.7f degs E", b->longitude);
            line(" Altitude   : %.1f meters", b->altitude);
        } else {
            line("%s", " GPS status : NO fix");
        }
    }
    if (b && b->attributes) {
        line("%s", " Attribute  :");
        line("%s", b->attributes);
    } else {
        line("%s", " Attribute  : not set");
    }
    return out;
}

} // namespace iqblock
