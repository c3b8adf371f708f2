// Mode S framer: preamble search, bit decisions, parity checks and repair.
// The power values are in modes_power.cpp, field decoding and the address
// cache in modes_frames.cpp.
#include "decoders/modes_framer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "decoders/modes_framer_parts.h"
#include "dsp/simd_dispatch.h"
#include "base/clock.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// ===========================================================================
// Parity tables
//
// The Mode S parity is the remainder of the data bits times x^24 modulo
// G(x) = x^24 + x^23 + ... + x^12 + x^10 + x^3 + 1. Frame bit k of a 112-bit
// frame is the coefficient of x^(111-k), so its share of the checksum is
// x^(111-k) mod G. Short frames use the last 56 rows. Repairs look the
// syndrome (checksum xor received parity) up in tables of every one- and
// two-bit error pattern, which finds the same first match as flipping bits
// one by one but without 6216 checksums per failed frame.

using modes_parts::parityField;
using modes_parts::kPhaseSteps;
using modes_parts::kPreLen;
using modes_parts::PhaseFit;
using modes_parts::fitPreamble;
using modes_parts::preambleTemplates;
using modes_parts::SequenceModel;
using modes_parts::sequenceModel;
using modes_parts::decideSequence;
using modes_parts::kFormatBits;
using modes_parts::flippable;
using modes_parts::findWeakRuns;

namespace {

constexpr uint32_t kGenerator = 0x1FFF409;

struct SyndromeEntry {
    uint32_t syndrome;
    int32_t repair; // position, or first | second << 8
    bool operator<(const SyndromeEntry& o) const { return syndrome < o.syndrome; }
};

struct ParityTables {
    uint32_t coef[kModesLongBits];
    uint32_t byteCoef[kModesLongBits / 8][256];
    std::vector<SyndromeEntry> single[2]; // [0] 56 bits, [1] 112 bits
    std::vector<SyndromeEntry> pair[2];

    ParityTables() {
        // x^24 mod G for the last data bit, then one more x per row upwards.
        const int data = kModesLongBits - kModesParityBits;
        uint32_t r = kGenerator & 0xFFFFFF;
        for (int k = data - 1; k >= 0; k--) {
            coef[k] = r;
            r <<= 1;
            if (r & 0x1000000) r ^= kGenerator;
        }
        for (int k = data; k < kModesLongBits; k++) coef[k] = 0;
        for (int byte = 0; byte < kModesLongBits / 8; byte++)
            for (int v = 0; v < 256; v++) {
                uint32_t c = 0;
                for (int b = 0; b < 8; b++)
                    if (v & (0x80 >> b)) c ^= coef[byte * 8 + b];
                byteCoef[byte][v] = c;
            }
        for (int w = 0; w < 2; w++) {
            const int bits = w ? kModesLongBits : kModesShortBits;
            std::vector<uint32_t> e(bits);
            for (int k = 0; k < bits; k++)
                e[k] = k < bits - kModesParityBits ? coef[k + kModesLongBits - bits]
                                                   : 1u << (bits - 1 - k);
            for (int k = 0; k < bits; k++) single[w].push_back({e[k], k});
            for (int j = 0; j < bits - 1; j++)
                for (int i = j + 1; i < bits; i++) pair[w].push_back({e[j] ^ e[i], j | i << 8});
            // Stable: of equal syndromes the first in flip order wins.
            std::stable_sort(single[w].begin(), single[w].end());
            std::stable_sort(pair[w].begin(), pair[w].end());
        }
    }
};

const ParityTables& tables() {
    static const ParityTables t;
    return t;
}

int repairFrom(const std::vector<SyndromeEntry>& table, uint8_t* bytes, int bits) {
    const uint32_t s = modesChecksum(bytes, bits) ^ parityField(bytes, bits);
    if (s == 0) return -1;
    auto it = std::lower_bound(table.begin(), table.end(), SyndromeEntry{s, 0});
    if (it == table.end() || it->syndrome != s) return -1;
    const int first = it->repair & 0xFF;
    bytes[first >> 3] ^= uint8_t(0x80 >> (first & 7));
    if (it->repair > 0xFF) {
        const int second = it->repair >> 8;
        bytes[second >> 3] ^= uint8_t(0x80 >> (second & 7));
    }
    return it->repair;
}

} // namespace

int modesMessageLenByType(int format) {
    return format >= 16 ? kModesLongBits : kModesShortBits;
}

uint32_t modesParityCoefficient(int k) {
    return k >= 0 && k < kModesLongBits ? tables().coef[k] : 0;
}

uint32_t modesChecksum(const uint8_t* bytes, int bits) {
    const ParityTables& t = tables();
    const int first = (kModesLongBits - bits) / 8;
    const int data = (bits - kModesParityBits) / 8;
    uint32_t c = 0;
    for (int k = 0; k < data; k++) c ^= t.byteCoef[first + k][bytes[k]];
    return c;
}

int fixSingleBitErrors(uint8_t* bytes, int bits) {
    return repairFrom(tables().single[bits == kModesLongBits], bytes, bits);
}

int fixTwoBitsErrors(uint8_t* bytes, int bits) {
    return repairFrom(tables().pair[bits == kModesLongBits], bytes, bits);
}

// ===========================================================================
// Phase correction
//
// A pulse that starts between two samples spreads its energy over both. The
// preamble then shows it as a strong sample after a pulse (late) or before
// one (early); the bit pairs are rebalanced by scaling each sample after a
// "1" half up and after a "0" half down.

int detectOutOfPhase(const uint16_t* m) {
    if (m[3] > m[2] / 3) return 1;
    if (m[10] > m[9] / 3) return 1;
    if (m[6] > m[7] / 3) return -1;
    if (m[-1] > m[1] / 3) return -1;
    return 0;
}

void applyPhaseCorrection(uint16_t* m) {
    for (int k = kModesPreambleSamples; k < kModesLongFrameSamples - 2; k += 2) {
        const uint32_t v = m[k] > m[k + 1] ? uint32_t(m[k + 2]) * 5 / 4 : uint32_t(m[k + 2]) * 4 / 5;
        m[k + 2] = uint16_t(v > 65535 ? 65535 : v); // saturate, a wrap would flip the bit
    }
}

// ===========================================================================
// Set-up

ADSBFramer::ADSBFramer() : queue_(kModesFrameQueueMax) {
    cache_ = static_cast<CacheSlot*>(calloc(kModesAddressCacheSlots, sizeof(CacheSlot)));
    memset(&work_, 0, sizeof(work_));
    memset(&held_, 0, sizeof(held_));
    // The parity tables and preamble templates are built now rather than
    // while the first block is scanned, which would delay its frames.
    tables();
    preambleTemplates();
}

ADSBFramer::~ADSBFramer() {
    free(power_);
    while (modesMessage* m = queue_.tryPop()) free(m);
    free(cache_);
}

void ADSBFramer::setClock(ModesClock clock) { clock_ = std::move(clock); }

int64_t ADSBFramer::clockUs() const { return (clock_ ? clock_() : getTimeStamp()) * 1000; }

// During a scan the time is that of the reply being decoded, so a recording
// keeps addresses as long as its own minute, however fast it is decoded.
uint32_t ADSBFramer::nowSeconds() const {
    const int64_t us = scanUs_ ? scanUs_ : clockUs();
    return uint32_t(uint64_t(us / 1000000));
}

bool ADSBFramer::growPower(uint32_t samples) {
    if (samples <= capacity_) return true;
    const uint64_t want = uint64_t(samples) * 2;
    uint16_t* p = static_cast<uint16_t*>(malloc(size_t(want) * sizeof(uint16_t)));
    if (!p) return false;
    if (carry_) memcpy(p, power_, carry_ * sizeof(uint16_t));
    free(power_);
    power_ = p;
    capacity_ = uint32_t(want);
    return true;
}

// ===========================================================================
// Samples in

int64_t ADSBFramer::streamTimeUs() const {
    if (!anchorUs_) return 0;
    return anchorUs_ + int64_t(stream_ - anchorIndex_) / 2;
}

void ADSBFramer::pushData(const CpxBlock* block, int channel) {
    if (!block || !block->data || block->length == 0) return;
    if (channel < 0 || channel >= block->channels) return;
    const int64_t startUs = block->timestamp >= kModesFirstTimeMs ? block->timestamp * 1000 : 0;
    pushSamples(channelData(block, size_t(channel)), block->type, block->length, startUs);
}

void ADSBFramer::pushSamples(const void* samples, IQSampleType type, uint32_t count, int64_t startUs) {
    if ((type != CF32 && type != CS8T && type != CS16T) || !samples || count == 0) return;
    const size_t width = iqSampleWidth(type);
    const uint8_t* in = static_cast<const uint8_t*>(samples);
    if (startUs > 0) {
        anchorIndex_ = stream_;
        anchorUs_ = startUs;
        untimed_ = false;
    } else {
        // Samples without a time run on from the last ones; the clock sets
        // them at the start, after timed samples, and when it has gone on by
        // more than a second (samples were lost). Decoded faster than real
        // time they keep their own pace.
        const int64_t wall = clockUs();
        if (!anchorUs_ || !untimed_ || wall - streamTimeUs() > 1000000) {
            anchorIndex_ = stream_;
            anchorUs_ = wall;
        }
        untimed_ = true;
    }

    // Samples still inside the last frame found: only their noise counts.
    uint32_t skipped = 0;
    while (skip_ > 0 && skipped < count) {
        const uint32_t toWindow = kModesNoiseWindow - uint32_t(stream_ % kModesNoiseWindow);
        const uint32_t n = std::min({skip_, count - skipped, toWindow});
        takeNoise(in + size_t(skipped) * width, type, n);
        skip_ -= n;
        skipped += n;
        stream_ += n;
        if (stream_ % kModesNoiseWindow == 0) closeWindow();
    }
    if (skipped == count) return;
    in += size_t(skipped) * width;
    count -= skipped;

    if (uint64_t(carry_) + count > 0x7FFFFFFFu || !growPower(carry_ + count)) {
        fprintf(stderr, "ADSBFramer::pushSamples: no memory for %u samples\n", count);
        fflush(stderr);
        stream_ += count;
        return;
    }
    base_ = stream_ - carry_;
    for (uint32_t done = 0; done < count;) {
        const uint32_t toWindow = kModesNoiseWindow - uint32_t(stream_ % kModesNoiseWindow);
        const uint32_t n = std::min(count - done, toWindow);
        const uint8_t* piece = in + size_t(done) * width;
        const float gain = takeNoise(piece, type, n);
        modesPower(piece, type, power_ + carry_ + done, n, gain);
        done += n;
        stream_ += n;
        if (stream_ % kModesNoiseWindow == 0) closeWindow();
    }

    const uint32_t total = carry_ + count;
    timedScan_ = true;
    const uint32_t j = scan(power_, total, resume_);
    timedScan_ = false;

    // Keep everything from the next preamble start on, and the sample before
    // it for the phase check.
    const uint64_t keep = j > 0 ? uint64_t(j) - 1 : 0;
    if (keep >= total) {
        skip_ = uint32_t(keep - total);
        carry_ = 0;
        resume_ = uint32_t(j - keep);
        return;
    }
    carry_ = uint32_t(total - keep);
    memmove(power_, power_ + keep, size_t(carry_) * sizeof(uint16_t));
    resume_ = uint32_t(j - keep);
}

bool ADSBFramer::hasFrames() { return !queue_.isEmpty(); }

// Never waits: null when no frame is queued.
modesMessage* ADSBFramer::pop() { return queue_.isEmpty() ? nullptr : queue_.tryPop(); }

// ===========================================================================
// Scan
//
// The preamble on 2 MHz samples, 0.5 us each (8 us in all):
//
//   sample   0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 | 16 17 | 18 19 ...
//   pulse    #     #              #     #                   |  #  . |  .  #
//                                                             bit 1   bit 0
//
// Pulses at 0, 2, 7 and 9 must stand above their neighbours; the quiet
// samples 4, 5 and 11..14 must lie below a sixth of the four pulses' sum.
// Each bit is a pulse in its first (1) or second (0) half.
//
// Replies come at any time, so a pulse may start anywhere inside a sample
// and share its energy with the next one. Starts with the grid shape get
// the grid look first; starts whose pulses are spread over sample pairs get
// the sequence look (below) only.

void ADSBFramer::detectModeS(uint16_t* power, uint32_t length) { scan(power, length, 0); }

namespace {

inline bool pulseShape(const uint16_t* p) {
    return p[0] > p[1] && p[2] > p[1] && p[2] > p[3] && p[3] < p[0] && p[4] < p[0] && p[5] < p[0] &&
           p[6] < p[0] && p[7] > p[8] && p[9] > p[8] && p[9] > p[6];
}

// The grid shape's quiet samples 4, 5 and 11..14 lie below a sixth of the
// four pulses' sum. For integers q < floor(s / 6) exactly when 6 (q + 1) <= s,
// which the vector code tests without a division.
inline bool quietBetweenPulses(const uint16_t* p) {
    const uint32_t high = (uint32_t(p[0]) + p[2] + p[7] + p[9]) / 6;
    return p[4] < high && p[5] < high && p[11] < high && p[12] < high && p[13] < high && p[14] < high;
}

// A pulse of power P keeps at least P/2 in its pair of samples wherever it
// starts; the weakest reply worth deciding has P = kModesNoiseLevel / 2 (on
// the grid that is its mean bit contrast).
constexpr uint32_t kPairFloor = kModesNoiseLevel / 4;

// A preamble half a sample off the grid puts each pulse into two equal
// samples and fails the comparisons above. It still shows four pulses over
// the pairs (0,1) (2,3) (7,8) (9,10) and silence at 4, 5 and 11..14 from
// half a sample early to a whole sample late; bit pulses never leave such
// gaps (at most 1 us).
// Sums saturate at 65535 as in the vector code: a saturated pair still
// counts as loud, and twice a quiet sample at 32768 or more is never passed.
inline bool pulsePairs(const uint16_t* p) {
    const uint32_t lo = std::min({uint32_t(p[0]) + p[1], uint32_t(p[2]) + p[3], uint32_t(p[7]) + p[8],
                                  uint32_t(p[9]) + p[10], uint32_t(65535)});
    const uint32_t quiet = std::max({p[4], p[5], p[11], p[12], p[13], p[14]});
    return lo > std::min(2 * quiet, uint32_t(65535)) && lo > kPairFloor;
}

// Both shapes for the eight starts p[0..7]: bit k of `grid` set when start k
// has the grid shape and silence between its pulses, of `pairs` when it has
// the pair shape. Noise passes the first comparisons half of the time, so
// the starts are tested side by side without branches.
inline void pulseShapes8(const uint16_t* p, uint32_t* grid, uint32_t* pairs) {
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000)); // unsigned order as signed
    const __m128i floor = _mm_set1_epi16(int16_t(kPairFloor ^ 0x8000));
    __m128i u[15], v[15];
    for (int k = 0; k < 15; k++) {
        u[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        v[k] = _mm_xor_si128(u[k], bias);
    }
    __m128i ok = _mm_and_si128(_mm_cmpgt_epi16(v[0], v[1]), _mm_cmpgt_epi16(v[2], v[1]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[2], v[3]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[0], v[3]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[0], v[4]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[0], v[5]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[0], v[6]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[7], v[8]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[9], v[8]));
    ok = _mm_and_si128(ok, _mm_cmpgt_epi16(v[9], v[6]));
    __m128i lo = _mm_min_epi16(_mm_xor_si128(_mm_adds_epu16(u[0], u[1]), bias),
                               _mm_xor_si128(_mm_adds_epu16(u[2], u[3]), bias));
    lo = _mm_min_epi16(lo, _mm_xor_si128(_mm_adds_epu16(u[7], u[8]), bias));
    lo = _mm_min_epi16(lo, _mm_xor_si128(_mm_adds_epu16(u[9], u[10]), bias));
    __m128i q = _mm_max_epi16(_mm_max_epi16(v[4], v[5]), _mm_max_epi16(v[11], v[12]));
    q = _mm_max_epi16(q, _mm_max_epi16(v[13], v[14]));
    q = _mm_xor_si128(q, bias);
    const __m128i q2 = _mm_xor_si128(_mm_adds_epu16(q, q), bias);
    const __m128i pr = _mm_and_si128(_mm_cmpgt_epi16(lo, q2), _mm_cmpgt_epi16(lo, floor));
    const __m128i zero = _mm_setzero_si128();
    // Quiet between the pulses, in 32-bit lanes: 6 (max quiet + 1) <= sum.
    uint32_t quiet = 0;
    for (int h = 0; h < 2; h++) {
        auto widen = [h, zero](__m128i x) { return h ? _mm_unpackhi_epi16(x, zero) : _mm_unpacklo_epi16(x, zero); };
        const __m128i sum = _mm_add_epi32(_mm_add_epi32(widen(u[0]), widen(u[2])), _mm_add_epi32(widen(u[7]), widen(u[9])));
        const __m128i q1 = _mm_add_epi32(widen(q), _mm_set1_epi32(1));
        const __m128i six = _mm_add_epi32(_mm_slli_epi32(q1, 2), _mm_slli_epi32(q1, 1));
        quiet |= uint32_t(~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(six, sum))) & 0xF) << (4 * h);
    }
    *grid = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(ok, zero))) & quiet;
    *pairs = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(pr, zero)));
#else
    *grid = *pairs = 0;
    for (int k = 0; k < 8; k++) {
        *grid |= uint32_t(pulseShape(p + k) && quietBetweenPulses(p + k)) << k;
        *pairs |= uint32_t(pulsePairs(p + k)) << k;
    }
#endif
}

#if defined(__x86_64__)
// The same for sixteen starts p[0..15] on machines with AVX2.
__attribute__((target("avx2"))) void pulseShapes16(const uint16_t* p, uint32_t* grid, uint32_t* pairs) {
    const __m256i bias = _mm256_set1_epi16(int16_t(0x8000));
    const __m256i floor = _mm256_set1_epi16(int16_t(kPairFloor ^ 0x8000));
    __m256i u[15], v[15];
    for (int k = 0; k < 15; k++) {
        u[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        v[k] = _mm256_xor_si256(u[k], bias);
    }
    __m256i ok = _mm256_and_si256(_mm256_cmpgt_epi16(v[0], v[1]), _mm256_cmpgt_epi16(v[2], v[1]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[2], v[3]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[0], v[3]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[0], v[4]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[0], v[5]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[0], v[6]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[7], v[8]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[9], v[8]));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi16(v[9], v[6]));
    __m256i lo = _mm256_min_epu16(_mm256_adds_epu16(u[0], u[1]), _mm256_adds_epu16(u[2], u[3]));
    lo = _mm256_min_epu16(lo, _mm256_min_epu16(_mm256_adds_epu16(u[7], u[8]), _mm256_adds_epu16(u[9], u[10])));
    __m256i q = _mm256_max_epu16(_mm256_max_epu16(u[4], u[5]), _mm256_max_epu16(u[11], u[12]));
    q = _mm256_max_epu16(q, _mm256_max_epu16(u[13], u[14]));
    lo = _mm256_xor_si256(lo, bias);
    const __m256i q2 = _mm256_xor_si256(_mm256_adds_epu16(q, q), bias);
    const __m256i pr = _mm256_and_si256(_mm256_cmpgt_epi16(lo, q2), _mm256_cmpgt_epi16(lo, floor));
    // Quiet between the pulses, in 32-bit lanes: 6 (max quiet + 1) <= sum.
    const __m256i pulses[4] = {u[0], u[2], u[7], u[9]};
    uint32_t quiet = 0;
    for (int h = 0; h < 2; h++) {
        __m256i w[5];
        for (int k = 0; k < 5; k++) {
            const __m256i x = k < 4 ? pulses[k] : q;
            w[k] = _mm256_cvtepu16_epi32(h ? _mm256_extracti128_si256(x, 1) : _mm256_castsi256_si128(x));
        }
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(w[0], w[1]), _mm256_add_epi32(w[2], w[3]));
        const __m256i q1 = _mm256_add_epi32(w[4], _mm256_set1_epi32(1));
        const __m256i six = _mm256_add_epi32(_mm256_slli_epi32(q1, 2), _mm256_slli_epi32(q1, 1));
        quiet |= uint32_t(~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(six, sum))) & 0xFF) << (8 * h);
    }
    // Packing works within 128-bit halves: starts 0..7 land in bits 0..7,
    // starts 8..15 in bits 16..23.
    const __m256i zero = _mm256_setzero_si256();
    const uint32_t g = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(ok, zero)));
    const uint32_t r = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(pr, zero)));
    *grid = ((g & 0xFF) | (g >> 8 & 0xFF00)) & quiet;
    *pairs = (r & 0xFF) | (r >> 8 & 0xFF00);
}
#endif

} // namespace

uint32_t ADSBFramer::scan(uint16_t* m, uint32_t total, uint32_t j) {
    if (total <= uint32_t(kModesLongFrameSamples)) return j;
    const uint32_t end = total - kModesLongFrameSamples;
#if defined(__x86_64__)
    const uint32_t width = cpuHasAvx2Fma() ? 16 : 8;
#else
    const uint32_t width = 8;
#endif
    while (j < end) {
        const uint32_t n = end - j < width ? end - j : width;
        uint32_t grid = 0, pairs = 0;
        if (n == 16) {
#if defined(__x86_64__)
            pulseShapes16(m + j, &grid, &pairs);
#endif
        } else if (n == 8) {
            pulseShapes8(m + j, &grid, &pairs);
        } else {
            for (uint32_t k = 0; k < n; k++) {
                grid |= uint32_t(pulseShape(m + j + k) && quietBetweenPulses(m + j + k)) << k;
                pairs |= uint32_t(pulsePairs(m + j + k)) << k;
            }
        }
        uint32_t next = j + n;
        for (uint32_t any = grid | pairs; any; any &= any - 1) {
            const uint32_t k = uint32_t(__builtin_ctz(any));
            const int used = tryCandidate(m, j + k, grid >> k & 1);
            if (used) {
                next = j + k + uint32_t(used) + 1; // one past the frame
                break;
            }
        }
        j = next;
    }
    return j;
}

namespace {

// Bits of 112 pairs; pairs closer than kModesRepeatDelta repeat the last bit.
// An exact tie is undecidable (value 2): it counts as an error in the first
// 56 bits, and packing it sets the bit before it in the same byte. Decided a
// few bytes at a time, so noise is dropped after its first byte.
struct PairDecisions {
    int errors = 0;
    int last = 0;
};

void decideBits(const uint16_t* p, uint8_t* bytes, int fromByte, int toByte, PairDecisions& d) {
    for (int byte = fromByte; byte < toByte; byte++) {
        uint32_t v = 0;
        for (int b = 0; b < 8; b++) {
            const int i = byte * 8 + b;
            const int lo = p[2 * i], hi = p[2 * i + 1];
            const int diff = lo - hi;
            int bit;
            if (i > 0 && std::abs(diff) <= kModesRepeatDelta) {
                bit = d.last;
            } else if (diff == 0) {
                bit = 2;
                if (i < kModesShortBits) d.errors++;
            } else {
                bit = diff > 0;
            }
            d.last = bit;
            v |= uint32_t(bit) << (7 - b);
        }
        bytes[byte] = uint8_t(v);
    }
}

// Sum of |first - second| over the pairs of `bits` bits (a multiple of 8).
uint32_t bitContrast(const uint16_t* p, int bits) {
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFFFF);
    __m128i sum = _mm_setzero_si128();
    for (int i = 0; i < bits; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
        const __m128i a = _mm_and_si128(v, low), b = _mm_srli_epi32(v, 16);
        sum = _mm_add_epi32(sum, _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)));
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(sum));
#else
    uint32_t s = 0;
    for (int i = 0; i < bits; i++) s += uint32_t(std::abs(int(p[2 * i]) - int(p[2 * i + 1])));
    return s;
#endif
}

} // namespace

// Takes work_ as just decided. A frame right as received is queued (true);
// the first one that needed a repair is held back while later looks may
// decide it cleanly: errors of our own timing must not keep its sender out
// of the address cache.
bool ADSBFramer::offer(int phaseCorrected) {
    if (!work_.crcValid) return false;
    work_.phaseCorrected = phaseCorrected;
    if (work_.repairedBits == -1) {
        queueFrame(work_);
        return true;
    }
    if (!holding_) {
        held_ = work_;
        holding_ = true;
    }
    return false;
}

// Bits on the sample grid, first as they stand, then phase-corrected.
bool ADSBFramer::decideOnGrid(uint16_t* p, uint32_t j) {
    uint16_t* bits = p + kModesPreambleSamples;
    uint16_t saved[kModesLongFrameSamples - kModesPreambleSamples];
    uint8_t bytes[kModesLongBits / 8];
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt == 1) {
            // Only a preamble off the sample grid gets a different second look.
            if (j == 0 || !detectOutOfPhase(p)) return false;
            memcpy(saved, bits, sizeof(saved));
            applyPhaseCorrection(p);
        }
        PairDecisions d;
        decideBits(bits, bytes, 0, 1, d);
        const int len = modesMessageLenByType(bytes[0] >> 3) / 8;
        // The contrast is that of the values as received. Too little for bits
        // on the grid; off it a strong reply has less, so the sequence look
        // still gets its turn.
        if (bitContrast(attempt ? saved : bits, len * 8) / uint32_t(4 * len) < kModesNoiseLevel) {
            if (attempt) memcpy(bits, saved, sizeof(saved));
            return false;
        }
        decideBits(bits, bytes, 1, kModesLongBits / 8, d);
        if (attempt) memcpy(bits, saved, sizeof(saved));
        if (d.errors >= 3) continue;
        decodeModesMessage(&work_, bytes);
        if (offer(attempt)) return true;
    }
    return false;
}

// Bits decided as a sequence at the phase the preamble shows, then at the
// phases an eighth of a sample either side.
bool ADSBFramer::decideOffGrid(const uint16_t* p, uint32_t j, bool grid) {
    if (grid && !pulsePairs(p)) return false;
    // Pulses more than 0.6 sample late (power after / power at the pulse
    // starts above 1.5^2): the next start gets the first look. It sees them
    // at most 0.4 early, where the pair shape still holds.
    if (4 * (uint32_t(p[1]) + p[3] + p[8] + p[10]) > 9 * (uint32_t(p[0]) + p[2] + p[7] + p[9])) return false;
    float a[kModesLongFrameSamples + 2]; // magnitudes of p[-1] .. p[240]
    a[0] = j > 0 ? std::sqrt(float(p[-1])) : 0.0f;
    for (int k = 0; k < kPreLen - 1; k++) a[k + 1] = std::sqrt(float(p[k]));
    const PhaseFit fit = fitPreamble(a);
    if (fit.phase > kPhaseSteps * 5 / 8) return false;
    // The grid look's floor: on the grid the mean bit contrast is the pulse power.
    const float power = fit.level * fit.level;
    if (power * 2 < float(kModesNoiseLevel)) return false;
    // Each bit is one pulse, at least half of whose power stays in the bit's
    // two samples wherever it starts. Noise that happened to look like a
    // preamble is followed by less.
    uint32_t data = 0;
    for (int k = kModesPreambleSamples; k < kModesPreambleSamples + 2 * kModesShortBits; k++) data += p[k];
    if (float(data) < power * (0.2f * 2 * kModesShortBits)) return false;

    for (int k = kPreLen - 1; k <= kModesLongFrameSamples; k++) a[k + 1] = std::sqrt(float(p[k]));
    const float ceiling = *std::max_element(a + 1, a + kModesLongFrameSamples + 2);
    const float noise = (float(p[4]) + p[5] + p[11] + p[12] + p[13] + p[14]) / 6;
    uint8_t bytes[kModesLongBits / 8];
    uint8_t decided[3][kModesLongBits / 8];
    SequenceModel model[3];
    int firstOf[3];
    int attempt = 0;
    for (int step : {0, -1, 1}) {
        float f = float(fit.phase + step) / kPhaseSteps;
        int first = 1 + kModesPreambleSamples; // a[] index of the first bit's first sample
        if (f < 0) {                           // early: the same picture a sample sooner
            f += 1;
            first -= 1;
        }
        model[attempt] = sequenceModel(fit.level, f, noise, ceiling);
        firstOf[attempt] = first;
        decideSequence(a + first, model[attempt], bytes);
        memcpy(decided[attempt], bytes, sizeof(bytes));
        decodeModesMessage(&work_, bytes);
        if (offer(1)) return true;
        attempt++;
    }
    // Only replies that failed every look pay for this: the bits the
    // sequence was least sure of, flipped in every combination.
    for (int k = 0; k < attempt; k++) {
        const int df = decided[k][0] >> 3;
        if (!flippable(df)) continue;
        ModesWeakRuns weak;
        findWeakRuns(a + firstOf[k], model[k], decided[k], &weak);
        if (flipWeakRuns(decided[k], weak)) break; // held: queued by the caller
    }
    return false;
}

// The least certain runs of a decided frame are flipped in every
// combination; the cheapest combination that makes the parity check (or,
// for address/parity formats, names an address heard lately) is taken.
bool ADSBFramer::flipWeakRuns(const uint8_t* bytes, const ModesWeakRuns& weak) {
    const int df = bytes[0] >> 3;
    const int bits = modesMessageLenByType(df);
    const bool clear = df == 11 || df == 17;
    if (!flippable(df)) return false;
    const int offset = kModesLongBits - bits;
    uint32_t upto[kModesLongBits + 1]; // checksum change of flipping bits 0..k-1
    upto[0] = 0;
    for (int k = 0; k < bits; k++)
        upto[k + 1] = upto[k] ^ (k < bits - kModesParityBits ? modesParityCoefficient(k + offset)
                                                            : 1u << (bits - 1 - k));
    const int n = weak.count;
    uint32_t flip[ModesWeakRuns::kMax];
    for (int w = 0; w < n; w++) flip[w] = upto[weak.last[w] + 1] ^ upto[weak.first[w]];
    const uint32_t syndrome = modesChecksum(bytes, bits) ^ parityField(bytes, bits);
    int best = 0;
    float bestCost = 0;
    for (int mask = 1; mask < (1 << n); mask++) {
        // Any of the addresses heard lately passes for an address/parity
        // reply, so those get fewer tries.
        if (!clear && __builtin_popcount(unsigned(mask)) > 2) continue;
        uint32_t s = syndrome;
        float cost = 0;
        for (int w = 0; w < n; w++)
            if (mask >> w & 1) {
                s ^= flip[w];
                cost += weak.cost[w];
            }
        const bool ok = clear ? s == 0 : ICAOAddressWasRecentlySeen(s) != 0;
        if (ok && (!best || cost < bestCost)) {
            best = mask;
            bestCost = cost;
        }
    }
    if (!best) return false;
    uint8_t fixed[kModesLongBits / 8];
    memcpy(fixed, bytes, sizeof(fixed));
    for (int w = 0; w < n; w++)
        if (best >> w & 1)
            for (int k = weak.first[w]; k <= weak.last[w]; k++) fixed[k / 8] ^= uint8_t(0x80 >> (k % 8));
    // Not a frame as received: it vouches for no address.
    flipped_ = true;
    decodeModesMessage(&work_, fixed);
    flipped_ = false;
    if (!work_.crcValid) return false;
    // Reported like a repair: the first two positions changed.
    int changed[2] = {-1, -1}, c = 0;
    for (int k = kFormatBits; k < bits && c < 2; k++)
        if ((fixed[k / 8] ^ bytes[k / 8]) & (0x80 >> (k % 8))) changed[c++] = k;
    work_.repairedBits = c == 2 ? changed[0] | changed[1] << 8 : changed[0];
    offer(1);
    return true;
}

// Samples the frame at j takes up (preamble included), 0 when there is none.
int ADSBFramer::tryCandidate(uint16_t* m, uint32_t j, bool grid) {
    uint16_t* p = m + j;
    holding_ = false;
    // Two samples per microsecond; a bare power array has no time.
    scanUs_ = timedScan_ ? anchorUs_ + (int64_t(base_ + j) - int64_t(anchorIndex_)) / 2 : 0;
    int used = 0;
    if ((grid && decideOnGrid(p, j)) || decideOffGrid(p, j, grid)) {
        used = (work_.bitCount / 8 + 1) * kModesPreambleSamples;
    } else if (holding_) {
        queueFrame(held_);
        used = (held_.bitCount / 8 + 1) * kModesPreambleSamples;
    }
    scanUs_ = 0;
    return used;
}

void ADSBFramer::queueFrame(const modesMessage& frame) {
    if (queue_.isFull()) return; // full: the frame is lost, the scan skips it anyway
    modesMessage* copy = static_cast<modesMessage*>(malloc(sizeof(modesMessage)));
    if (!copy) return;
    *copy = frame;
    if (!queue_.tryAdd(copy)) free(copy);
}
