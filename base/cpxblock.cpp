#include "base/cpxblock.h"
#include "base/clock.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <vector>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAVEX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TAVEX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TAVEX_POISON(p, n) ((void)(p), (void)(n))
#define TAVEX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// ---------------------------------------------------------------------------
// Block ids and the pool of sample buffers

namespace {
std::atomic<int32_t> blkid{0};

// Large buffers start on a huge-page boundary, span whole huge pages and ask
// for huge pages: fresh memory is then faulted in 2 MiB at a time instead of
// 4 KiB, and on a virtual machine 512 small faults cost some fifty times more
// than filling the page (a 2 MS/s receiver's 200 ms block: 10 ms against
// 0.2 ms). At most half of a buffer is padding.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = kHugePage;

// Large sample buffers freed by one thread and asked for again by another
// (a receiver's blocks, freed by their consumer). The allocator hands such
// buffers back to the kernel and faults fresh zeroed pages in for the next
// block, which costs more than the samples themselves; kept here they are
// reused as they are. Bounded: the newest buffers stay, the oldest go. A
// running stream reserves room for its own blocks (200 ms of a fast receiver
// are larger than the base room), within the pool's limit.
// Smaller buffers are only kept while a stream of their size runs: the
// allocator reuses them well within one thread, but not a 64-byte aligned
// block freed by the consumer's thread (an aligned request asks for more
// than the freed piece), so a slow stream's blocks would be fresh pages
// until its heap settles.
class BufferPool {
public:
    static constexpr size_t kMinBytes = 256 * 1024;
    static constexpr size_t kBaseBuffers = 8;
    static constexpr uint64_t kBaseBytes = uint64_t(64) << 20;
    static constexpr size_t kMapSlack = 64 * 1024;  // a mapping's page rounding and header

    // A buffer of at least `bytes` (a quarter more at most), or null.
    void* take(size_t bytes) {
        if (bytes < kMinBytes && small_streams_.load(std::memory_order_relaxed) == 0) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes < kMinBytes && !streamSizeLocked(bytes)) return nullptr;
        // A buffer aligned to a huge page spans whole huge pages, and one the
        // allocator mapped for it keeps up to the alignment beyond that
        // (plus its bookkeeping page): such a buffer is the one this request
        // would get anew.
        size_t most = bytes + bytes / 4;
        if (bytes >= kHugeFrom)
            most = std::max(most, ((bytes + kHugePage - 1) & ~(kHugePage - 1)) + kHugePage + kMapSlack);
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->bytes < bytes || it->bytes > most) continue;
            void* p = it->p;
            total_ -= it->bytes;
            kept_.erase(std::next(it).base());
            reused_++;
            TAVEX_UNPOISON(p, bytes);
            return p;
        }
        fresh_++;
        return nullptr;
    }

    // Keeps a 64-byte aligned buffer of kMinBytes or more, else frees it.
    void give(void* p) {
        if (!p) return;
        const size_t bytes = malloc_usable_size(p);
        const bool small = bytes < kMinBytes;
        if ((small && small_streams_.load(std::memory_order_relaxed) == 0) ||
            (reinterpret_cast<uintptr_t>(p) & 63) != 0) {
            free(p);
            return;
        }
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes > limitBytes() || (small && !streamSizeLocked(bytes))) {
                evicted.push_back(p);
            } else {
                TAVEX_POISON(p, bytes);
                kept_.push_back({p, bytes});
                total_ += bytes;
                evictLocked(evicted);
            }
        }
        for (void* q : evicted) free(q);
    }

    // `buffers` buffers of `buffer_bytes` each.
    void reserve(uint64_t buffer_bytes, size_t buffers) {
        std::lock_guard<std::mutex> lock(mutex_);
        reserved_bytes_ += buffer_bytes * buffers;
        reserved_buffers_ += buffers;
        if (buffer_bytes < kMinBytes) {
            small_sizes_.insert(roundedSize(buffer_bytes));
            small_streams_++;
        }
    }
    void unreserve(uint64_t buffer_bytes, size_t buffers) {
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reserved_bytes_ -= std::min(buffer_bytes * buffers, reserved_bytes_);
            reserved_buffers_ -= std::min(buffers, reserved_buffers_);
            if (buffer_bytes < kMinBytes) {
                auto it = small_sizes_.find(roundedSize(buffer_bytes));
                if (it != small_sizes_.end()) {
                    small_sizes_.erase(it);
                    small_streams_--;
                }
                // Small buffers no running stream uses go back to the allocator.
                for (auto k = kept_.begin(); k != kept_.end();) {
                    if (k->bytes >= kMinBytes || streamSizeLocked(k->bytes)) {
                        ++k;
                        continue;
                    }
                    total_ -= k->bytes;
                    TAVEX_UNPOISON(k->p, k->bytes);
                    evicted.push_back(k->p);
                    k = kept_.erase(k);
                }
            }
            evictLocked(evicted);
        }
        for (void* q : evicted) free(q);
    }

    void setLimit(uint64_t bytes) {
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            limit_ = bytes;
            evictLocked(evicted);
        }
        for (void* q : evicted) free(q);
    }
    uint64_t limit() {
        std::lock_guard<std::mutex> lock(mutex_);
        return limit_;
    }

    SampleBufferPoolStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        SampleBufferPoolStats s;
        s.kept_bytes = total_;
        s.kept_buffers = kept_.size();
        s.room_bytes = limitBytes();
        s.reused = reused_;
        s.fresh = fresh_;
        return s;
    }

private:
    struct Kept {
        void* p;
        size_t bytes;
    };

    uint64_t limitBytes() const { return std::min(limit_, kBaseBytes + reserved_bytes_); }

    static size_t roundedSize(uint64_t bytes) { return size_t((bytes + 63) & ~uint64_t(63)); }
    // Whether a running stream's blocks are buffers of `bytes` (as asked for,
    // or as the allocator made them: a quarter more at most).
    bool streamSizeLocked(size_t bytes) const {
        auto it = small_sizes_.upper_bound(bytes);
        if (it == small_sizes_.begin()) return false;
        --it;
        return bytes <= *it + *it / 4;
    }

    void evictLocked(std::vector<void*>& evicted) {
        while (!kept_.empty() && (kept_.size() > kBaseBuffers + reserved_buffers_ || total_ > limitBytes())) {
            total_ -= kept_.front().bytes;
            evicted.push_back(kept_.front().p);
            TAVEX_UNPOISON(kept_.front().p, kept_.front().bytes);
            kept_.pop_front();
        }
    }

    std::mutex mutex_;
    std::deque<Kept> kept_;
    uint64_t total_ = 0;
    uint64_t reserved_bytes_ = 0;
    size_t reserved_buffers_ = 0;
    uint64_t limit_ = defaultSampleBufferPoolLimit();
    uint64_t reused_ = 0;
    uint64_t fresh_ = 0;
    std::multiset<size_t> small_sizes_;     // block sizes of running streams, below kMinBytes
    std::atomic<size_t> small_streams_{0};  // their count, read without the lock
};

// Never destroyed: blocks are freed by threads and statics that may outlive it.
BufferPool& pool() {
    static BufferPool* p = new BufferPool;
    return *p;
}
}  // namespace

namespace {
// The machine's memory divided by `part`, at most cap (cap when unknown).
uint64_t shareOfMemory(uint64_t cap, uint64_t part) {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return cap;
    return std::min<uint64_t>(cap, uint64_t(pages) * uint64_t(page) / part);
}
}  // namespace

// ---------------------------------------------------------------------------
// Buffer limits

uint64_t defaultSampleBufferPoolLimit() {
    static const uint64_t limit = shareOfMemory(uint64_t(512) << 20, 4);
    return limit;
}

void setSampleBufferPoolLimit(uint64_t bytes) { pool().setLimit(bytes); }

uint64_t sampleBufferPoolLimit() { return pool().limit(); }

SampleBufferPoolStats sampleBufferPoolStats() { return pool().stats(); }

SampleBufferReservation::SampleBufferReservation(uint64_t buffer_bytes, size_t buffers)
    : bytes_(buffers > 0 ? buffer_bytes : 0), buffers_(bytes_ ? buffers : 0) {
    if (bytes_) pool().reserve(bytes_, buffers_);
}

void SampleBufferReservation::warm(uint64_t buffer_bytes, size_t buffers) {
    std::vector<void*> made;
    for (size_t k = 0; k < buffers; k++) {
        const uint64_t reused = pool().stats().reused;
        char* p = static_cast<char*>(alignedAlloc(buffer_bytes));
        if (!p) break;
        made.push_back(p);
        if (pool().stats().reused != reused) continue;  // touched before
        const long page = sysconf(_SC_PAGESIZE);
        const size_t step = page > 0 ? size_t(page) : 4096;
        for (uint64_t at = 0; at < buffer_bytes; at += step) p[at] = 0;
    }
    for (void* p : made) releaseSampleBuffer(p);
}

SampleBufferReservation::~SampleBufferReservation() {
    if (bytes_) pool().unreserve(bytes_, buffers_);
}

void releaseSampleBuffer(void* p) { pool().give(p); }

int32_t nextBlockId() { return ++blkid; }

size_t iqSampleWidth(int type) {
    switch (type) {
    case CF32: return sizeof(TYPECPX);
    case CS16T: return sizeof(CS16);
    case CS8T: return sizeof(CS8b);
    default: return 0;
    }
}

uint64_t defaultSampleBufferLimit() {
    static const uint64_t limit = shareOfMemory(uint64_t(4) << 30, 2);
    return limit;
}

namespace {
std::atomic<uint64_t> g_buffer_limit{0};  // 0: the default
}

uint64_t sampleBufferLimit() {
    const uint64_t set = g_buffer_limit.load(std::memory_order_relaxed);
    return set ? set : defaultSampleBufferLimit();
}

void setSampleBufferLimit(uint64_t bytes) { g_buffer_limit.store(bytes, std::memory_order_relaxed); }

bool sampleBytesFit(uint64_t bytes) { return bytes <= uint64_t(SIZE_MAX) && bytes <= sampleBufferLimit(); }

namespace {
void adviseHugePages(void* p, size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
}  // namespace

void* alignedAlloc(size_t bytes) {
    if (!sampleBytesFit(bytes)) return nullptr;
    size_t rounded = (bytes + 63) & ~size_t(63);
    if (rounded == 0) rounded = 64;
    if (void* kept = pool().take(rounded)) return kept;
    const bool huge = rounded >= kHugeFrom;
    // A huge page is only used where all of it lies inside the advised range.
    if (huge) rounded = (rounded + kHugePage - 1) & ~(kHugePage - 1);
    void* p = nullptr;
    if (posix_memalign(&p, huge ? kHugePage : 64, rounded) != 0) return nullptr;
    if (huge) adviseHugePages(p, rounded);
    return p;
}

void* alignedZeroAlloc(size_t bytes) {
    void* p = alignedAlloc(bytes);
    if (p) memset(p, 0, (bytes + 63) & ~size_t(63));
    return p;
}

// ---------------------------------------------------------------------------
// Blocks

CpxBlock* CpxBlockCopy(const CpxBlock* b) {
    size_t width = iqSampleWidth(b->type);
    if (width == 0 || b->channels < 1 || b->channels > 16) return nullptr;
    CpxBlock* c = static_cast<CpxBlock*>(malloc(sizeof(CpxBlock)));
    if (!c) return nullptr;
    *c = *b;
    c->reserved = 0;
    c->capacity = int32_t(b->length);
    c->data = nullptr;
    c->attributes = nullptr;
    size_t bytes = size_t(b->length) * b->channels * width;
    if (bytes > 0) {
        c->data = b->data ? alignedAlloc(bytes) : alignedZeroAlloc(bytes);
        if (!c->data) {
            free(c);
            return nullptr;
        }
        if (b->data) memcpy(c->data, b->data, bytes);
    }
    if (b->attributes) {
        c->attributes = strdup(b->attributes);
        if (!c->attributes) {
            CpxBlockFree(c);
            return nullptr;
        }
    }
    return c;
}

CpxBlock* CpxBlockAlloc(int samples, int channels, IQSampleType type, bool zero_fill) {
    size_t width = iqSampleWidth(type);
    if (width == 0 || channels < 1 || channels > 16 || samples < 0) return nullptr;
    CpxBlock* b = static_cast<CpxBlock*>(calloc(1, sizeof(CpxBlock)));
    if (!b) return nullptr;
    b->id = nextBlockId();
    b->type = type;
    b->from_stream = 1;
    b->channels = static_cast<uint16_t>(channels);
    b->capacity = samples;
    b->scale = 1.0f;
    if (samples > 0) {
        const uint64_t bytes = uint64_t(samples) * uint64_t(channels) * width;
        b->data = !sampleBytesFit(bytes) ? nullptr
                  : zero_fill            ? alignedZeroAlloc(size_t(bytes))
                                         : alignedAlloc(size_t(bytes));
        if (!b->data) {
            free(b);
            return nullptr;
        }
    }
    return b;
}

void CpxBlockCopyMetadata(CpxBlock* dst, const CpxBlock* src) {
    dst->timestamp = src->timestamp;
    dst->center_freq = src->center_freq;
    dst->samplerate = src->samplerate;
    dst->gps_fix = src->gps_fix;
    dst->latitude = src->latitude;
    dst->longitude = src->longitude;
    dst->altitude = src->altitude;
}

void CpxBlockFree(CpxBlock* block) {
    if (!block) return;
    if (block->type == CF32 || block->type == CS16T || block->type == CS8T) releaseSampleBuffer(block->data);
    free(block->attributes);
    free(block);
}

// ---------------------------------------------------------------------------
// Integer samples to floats

// SSE2 (the x86-64 baseline) eight or sixteen values at a time, in the same
// single-precision steps as the scalar tail.
void intToFloat(const int16_t* in, size_t values, float offset, float factor, float* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 off = _mm_set1_ps(offset), f = _mm_set1_ps(factor);
    for (; k + 8 <= values; k += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        _mm_storeu_ps(out + k, _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(lo), off), f));
        _mm_storeu_ps(out + k + 4, _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(hi), off), f));
    }
#endif
    for (; k < values; k++) out[k] = (float(in[k]) - offset) * factor;
}

void intToFloat(const int8_t* in, size_t values, float offset, float factor, float* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 off = _mm_set1_ps(offset), f = _mm_set1_ps(factor);
    for (; k + 16 <= values; k += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        const __m128i w[2] = {_mm_unpacklo_epi8(x, x), _mm_unpackhi_epi8(x, x)};
        for (int h = 0; h < 2; h++) {
            __m128i a = _mm_srai_epi32(_mm_unpacklo_epi16(w[h], w[h]), 24);
            __m128i b = _mm_srai_epi32(_mm_unpackhi_epi16(w[h], w[h]), 24);
            _mm_storeu_ps(out + k + 8 * h, _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(a), off), f));
            _mm_storeu_ps(out + k + 8 * h + 4, _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(b), off), f));
        }
    }
#endif
    for (; k < values; k++) out[k] = (float(in[k]) - offset) * factor;
}

namespace {

// Each 16-bit value over the scale as float(v) / scale bit for bit. The
// product by the rounded inverse is within an ulp of the quotient; its error
// x - q * scale is exact in one fused step, and one more step rounds q to
// the quotient itself for every scale the constructor lets through. Blocks
// of inputs are loaded before their results are stored, front to back, so
// a store never reaches input not yet read when `in` lies in the upper half
// of `out`: out[k..k+W) ends at byte 4k+4W, the unread input starts at byte
// 2*values+2k+2W, and k+W <= values.
struct Quotient {
    float scale, inverse;
};

#if defined(__x86_64__)
// GCC 12's headers start the widening intrinsics from a deliberately
// undefined register and then warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 quotient16(__m512 x, Quotient d, bool fma) {
    if (!fma) return _mm512_div_ps(x, _mm512_set1_ps(d.scale));
    const __m512 r = _mm512_set1_ps(d.inverse), q = _mm512_mul_ps(x, r);
    return _mm512_fmadd_ps(_mm512_fnmadd_ps(q, _mm512_set1_ps(d.scale), x), r, q);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 load16(const int16_t* in) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))));
}

// Two blocks of sixteen per step (with one, the loop waits on the widening
// and the arithmetic in turn), the last few under a mask.
template <bool kFma>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void int16QuotientsAvx512(const int16_t* in, size_t values,
                                                                               Quotient d, float* out) {
    size_t k = 0;
    for (; k + 32 <= values; k += 32) {
        const __m512 a = load16(in + k), b = load16(in + k + 16);
        _mm512_storeu_ps(out + k, quotient16(a, d, kFma));
        _mm512_storeu_ps(out + k + 16, quotient16(b, d, kFma));
    }
    for (; k < values; k += 16) {
        const __mmask16 m = values - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (values - k)) - 1);
        const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(m, in + k)));
        _mm512_mask_storeu_ps(out + k, m, quotient16(x, d, kFma));
    }
}
#pragma GCC diagnostic pop

// Eight at a time; the next value left.
template <bool kFma>
__attribute__((target("avx2,fma"))) size_t int16QuotientsAvx2(const int16_t* in, size_t values, Quotient d,
                                                               float* out) {
    const __m256 s = _mm256_set1_ps(d.scale), r = _mm256_set1_ps(d.inverse);
    size_t k = 0;
    for (; k + 8 <= values; k += 8) {
        const __m256 x =
            _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k))));
        if (kFma) {
            const __m256 q = _mm256_mul_ps(x, r);
            _mm256_storeu_ps(out + k, _mm256_fmadd_ps(_mm256_fnmadd_ps(q, s, x), r, q));
        } else {
            _mm256_storeu_ps(out + k, _mm256_div_ps(x, s));
        }
    }
    return k;
}

// Whether the fused steps give float(v) / scale for every 16-bit v. Only
// asked where the vectors have FMA.
__attribute__((target("fma"))) bool quotientByFma(Quotient d) {
    for (int v = -32768; v <= 32767; v++) {
        const float x = float(v), q = x * d.inverse, e = std::fma(-q, d.scale, x), a = std::fma(e, d.inverse, q);
        const float b = x / d.scale;
        if (memcmp(&a, &b, sizeof a) != 0) return false;
    }
    return true;
}
#endif

// Eight at a time by division, which SSE2 (the x86-64 baseline) does faster
// than a product in double precision; the next value left.
size_t int16QuotientsSse2(const int16_t* in, size_t values, float scale, float* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 s = _mm_set1_ps(scale);
    for (; k + 8 <= values; k += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
        const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16));
        _mm_storeu_ps(out + k, _mm_div_ps(lo, s));
        _mm_storeu_ps(out + k + 4, _mm_div_ps(hi, s));
    }
#else
    (void)in, (void)values, (void)scale, (void)out;
#endif
    return k;
}

}  // namespace

Int16Scaler::Level Int16Scaler::bestLevel() {
#if defined(__x86_64__)
    static const Level best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                      __builtin_cpu_supports("avx512vl")
                                  ? Level::Avx512
                              : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Level::Avx2
                                                                                                 : Level::Sse2;
    return best;
#elif defined(__SSE2__)
    return Level::Sse2;
#else
    return Level::Scalar;
#endif
}

Int16Scaler::Int16Scaler(float scale) : scale_(scale), inverse_(1.0f / scale), by_fma_(false) {
#if defined(__x86_64__)
    // Zero, infinite and NaN scales divide: the fused steps would only give
    // NaN where the quotient is not.
    if (bestLevel() >= Level::Avx2 && std::isfinite(scale) && scale != 0.0f)
        by_fma_ = quotientByFma({scale_, inverse_});
#endif
}

void Int16Scaler::convert(const int16_t* in, size_t values, float* out, Level level) const {
    level = std::min(level, bestLevel());
    size_t k = 0;
#if defined(__x86_64__)
    const Quotient d{scale_, inverse_};
    if (level == Level::Avx512) {
        by_fma_ ? int16QuotientsAvx512<true>(in, values, d, out) : int16QuotientsAvx512<false>(in, values, d, out);
        return;
    }
    if (level == Level::Avx2)
        k = by_fma_ ? int16QuotientsAvx2<true>(in, values, d, out) : int16QuotientsAvx2<false>(in, values, d, out);
#endif
    if (level == Level::Sse2) k = int16QuotientsSse2(in, values, scale_, out);
    for (; k < values; k++) out[k] = float(in[k]) / scale_;
}

void intToFloatDivided(const int16_t* in, size_t values, float divisor, float* out) {
    // The file readers' divisor is checked once for the process.
    static const Int16Scaler kFullScale(32767.0f);
    if (divisor == 32767.0f) kFullScale.convert(in, values, out);
    else Int16Scaler(divisor).convert(in, values, out);
}

void do_cs16_to_f32(CpxBlock* block) {
    size_t n = size_t(block->channels) * block->length;
    TYPECPX* out = static_cast<TYPECPX*>(alignedAlloc(n * sizeof(TYPECPX)));
    if (!out) return;
    const float factor = block->scale < 1.0f ? 1.0f : 1.0f / block->scale;
    intToFloat(static_cast<const int16_t*>(block->data), 2 * n, block->offset, factor,
               reinterpret_cast<float*>(out));
    releaseSampleBuffer(block->data);
    block->data = out;
    block->type = CF32;
    block->scale = 1.0f;
    block->offset = 0.0f;
}

// ---------------------------------------------------------------------------
// Real-valued blocks and receiver requests

void tuneAllocatorForSampleBlocks() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);   // the largest value glibc accepts
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

FloatBlock* FloatBlockAlloc(uint32_t samples) {
    FloatBlock* b = static_cast<FloatBlock*>(calloc(1, sizeof(FloatBlock)));
    if (!b) return nullptr;
    b->id = nextBlockId();
    b->capacity = samples;
    if (samples > 0) {
        b->data = sampleBytesFit(uint64_t(samples) * sizeof(float))
                      ? static_cast<float*>(calloc(samples, sizeof(float)))
                      : nullptr;
        if (!b->data) {
            free(b);
            return nullptr;
        }
    }
    return b;
}

void FloatBlockFree(FloatBlock* block) {
    if (!block) return;
    free(block->data);
    free(block);
}

tune_request* makeTuneRequest(uint16_t type) {
    tune_request* r = static_cast<tune_request*>(calloc(1, sizeof(tune_request)));
    if (!r) return nullptr;
    r->type = type;
    r->timestamp = getTimeStamp();
    return r;
}

void TRDump(tune_request* request, bool enabled) {
    if (!enabled || !request) return;
    const char* name = "??";
    switch (request->type) {
    case TR_TYPE_SETRXCENTER: name = "TR_TYPE_SETRXCENTER"; break;
    case TR_TYPE_SETGAINV: name = "TR_TYPE_SETGAINV"; break;
    case TR_TYPE_SETRATE: name = "TR_TYPE_SETRATE"; break;
    case TR_TYPE_SHUTDOWN: name = "TR_TYPE_SHUTDOWN"; break;
    case TR_TYPE_SUSPEND: name = "TR_TYPE_SUSPEND"; break;
    case TR_TYPE_START_RX: name = "TR_TYPE_START_RX"; break;
    case TR_TYPE_START_TRX: name = "TR_TYPE_START_TRX"; break;
    }
    const char* dashes = "--------------------------------------------------------------";
    printf("%s\n", dashes);
    printf("request_type : %d %s \n", request->type, name);
    printf("center_freq  : %.3f\n", request->center_freq * 1e-6);
    printf("samples  : %lld\n", (long long)request->samples);
    printf("all channels: %s\n", request->all_channels ? "YES" : "NO");
    printf("samplerate  : %lld\n", (long long)request->samplerate);
    printf("%s\n", dashes);
    fflush(stdout);
}
