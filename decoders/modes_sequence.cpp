// Mode S framer, bits off the sample grid: the preamble's phase fitted, the
// bits decided as a sequence at that phase and the runs it was least sure of.
#include "decoders/modes_framer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "decoders/modes_framer_parts.h"

namespace modes_parts {

// A reply starting a fraction f of a sample after sample j spreads each
// 0.5 us pulse over two samples, amplitudes (1 - f) and f. In amplitude the
// pulses of one reply add up (one carrier), so with bit b[i] and data
// samples e = 2i, o = 2i + 1:
//
//   a[e] = A ((1 - f) b[i] + f (1 - b[i-1]))     the "0" pulse before leaks in
//   a[o] = A (f b[i] + (1 - f) (1 - b[i]))
//
// Near f = 1/2 the odd sample says nothing and the even one depends on two
// bits, so the bits are decided as a sequence (two states: the last bit).
// A reply that starts early (f < 0) is the same picture one sample earlier.

// Magnitudes of the four preamble pulses (amplitude 1) at each phase, as
// the samples integrate them.
struct PreambleTemplates {
    float t[kPhaseLast - kPhaseFirst + 1][kPreLen];
    float norm[kPhaseLast - kPhaseFirst + 1];
    PreambleTemplates() {
        const double pulses[4] = {0, 2, 7, 9};
        for (int ph = kPhaseFirst; ph <= kPhaseLast; ph++) {
            const double f = double(ph) / kPhaseSteps;
            double n = 0;
            for (int k = kPreFirst; k <= kPreLast; k++) {
                double v = 0;
                for (double p : pulses) v += std::max(0.0, std::min(double(k + 1), p + f + 1) - std::max(double(k), p + f));
                t[ph - kPhaseFirst][k - kPreFirst] = float(v);
                n += v * v;
            }
            norm[ph - kPhaseFirst] = float(n);
        }
    }
};

const PreambleTemplates& preambleTemplates() {
    static const PreambleTemplates t;
    return t;
}

// Least-squares fit of the magnitudes a[] of preamble samples -1..15: the
// phase that fits best and its pulse amplitude.
PhaseFit fitPreamble(const float* a) {
    const PreambleTemplates& T = preambleTemplates();
    PhaseFit best{0, 0};
    float bestScore = -1;
    for (int ph = kPhaseFirst; ph <= kPhaseLast; ph++) {
        const float* t = T.t[ph - kPhaseFirst];
        float c = 0;
        for (int k = 0; k < kPreLen; k++) c += a[k] * t[k];
        const float score = c * c / T.norm[ph - kPhaseFirst];
        if (c > 0 && score > bestScore) {
            bestScore = score;
            best = {c / T.norm[ph - kPhaseFirst], ph};
        }
    }
    return best;
}

// Expected magnitudes of a level plus noise (the noise alone is not 0),
// no higher than the converter's ceiling: pulses that overlap in one
// sample clip there first.
SequenceModel sequenceModel(float level, float f, float noise, float ceiling) {
    const float n = 0.785f * noise;
    auto mag = [n, ceiling](float v) {
        v = std::min(v, ceiling);
        return std::sqrt(v * v + n);
    };
    return {{{mag(level * f), mag(level)}, {mag(0.0f), mag(level * (1 - f))}},
            {mag(level * (1 - f)), mag(level * f)},
            {mag(level * f), mag(0.0f)}};
}

// Viterbi over the two states "last bit"; a[] holds the data samples
// starting at the sample the first pulse begins in, one past the longest
// frame included. The frame ends in silence: its last "0" pulse leaks into
// the sample after it and nothing else does. Bits are decided for the short
// length first and, when the format asks for it, for the long one.
void decideSequence(const float* a, const SequenceModel& M, uint8_t* bytes) {
    const auto& E = M.E;
    const auto& O = M.O;
    const auto& tail = M.tail;
    float cost[2] = {1e30f, 0.0f}; // nothing precedes the first bit: as after a 1
    uint8_t from[kModesLongBits];   // bit s: the state before state s
    int i = 0;
    for (int bits : {kModesShortBits, kModesLongBits}) {
        for (; i < bits; i++) {
            const float e = a[2 * i], o = a[2 * i + 1];
            float next[2];
            uint8_t fr = 0;
            for (int cur = 0; cur < 2; cur++) {
                const float d0 = e - E[0][cur], d1 = e - E[1][cur];
                const float c0 = cost[0] + d0 * d0, c1 = cost[1] + d1 * d1;
                const float dO = o - O[cur];
                if (c1 < c0) {
                    next[cur] = c1 + dO * dO;
                    fr |= uint8_t(1 << cur);
                } else {
                    next[cur] = c0 + dO * dO;
                }
            }
            from[i] = fr;
            cost[0] = next[0];
            cost[1] = next[1];
        }
        const float t0 = a[2 * bits] - tail[0], t1 = a[2 * bits] - tail[1];
        int s = cost[1] + t1 * t1 < cost[0] + t0 * t0 ? 1 : 0;
        memset(bytes, 0, kModesLongBits / 8);
        for (int k = bits - 1; k >= 0; k--) {
            if (s) bytes[k / 8] |= uint8_t(0x80 >> (k % 8));
            s = (from[k] >> s) & 1;
        }
        if (modesMessageLenByType(bytes[0] >> 3) == bits) return;
    }
}

// The cheapest other paths than the decided one: runs of equal bits flipped
// together. Inside such a run the samples look alike either way (fully so
// mid-sample), so only its edges tell; these are the likely errors.
void findWeakRuns(const float* a, const SequenceModel& M, const uint8_t* bytes, ModesWeakRuns* weak) {
    const auto& E = M.E;
    const auto& O = M.O;
    const int bits = modesMessageLenByType(bytes[0] >> 3);
    uint8_t v[kModesLongBits];
    for (int k = 0; k < bits; k++) v[k] = bytes[k / 8] >> (7 - k % 8) & 1;
    auto expectE = [&](int k, int prev, int cur) { return k < bits ? E[prev][cur] : M.tail[prev]; };
    weak->count = 0;
    for (int i = kFormatBits; i < bits; i++) {
        const int b = v[i], nb = b ^ 1;
        const int prev = i > 0 ? v[i - 1] : 1;
        const float s0 = a[2 * i] - E[prev][b], s1 = a[2 * i] - E[prev][nb];
        float inner = s1 * s1 - s0 * s0; // the run's samples, flipped minus kept
        for (int j = i; j < bits && j < i + kMaxRun && v[j] == b; j++) {
            const float dO0 = a[2 * j + 1] - O[b], dO1 = a[2 * j + 1] - O[nb];
            inner += dO1 * dO1 - dO0 * dO0;
            if (j > i) {
                const float d0 = a[2 * j] - E[b][b], d1 = a[2 * j] - E[nb][nb];
                inner += d1 * d1 - d0 * d0;
            }
            const int next = j + 1 < bits ? v[j + 1] : 0;
            const float t0 = a[2 * j + 2] - expectE(j + 1, b, next);
            const float t1 = a[2 * j + 2] - expectE(j + 1, nb, next);
            weak->add(i, j, inner + t1 * t1 - t0 * t0);
        }
    }
}

}  // namespace modes_parts
