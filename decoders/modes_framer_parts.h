// What the source files of the Mode S framer share; nothing outside them
// includes this.
#pragma once

#include <cstdint>

// The least certain runs of a decided frame, cheapest first.
struct ModesWeakRuns {
    static constexpr int kMax = 6;
    int count = 0;
    uint8_t first[kMax], last[kMax];
    float cost[kMax];
    void add(int i, int j, float c) {
        if (count == kMax && c >= cost[count - 1]) return;
        int at = count < kMax ? count++ : count - 1;
        while (at > 0 && cost[at - 1] > c) {
            first[at] = first[at - 1];
            last[at] = last[at - 1];
            cost[at] = cost[at - 1];
            at--;
        }
        first[at] = uint8_t(i);
        last[at] = uint8_t(j);
        cost[at] = c;
    }
};

namespace modes_parts {

// The 24 parity bits that end a frame of `bits` bits.
inline uint32_t parityField(const uint8_t* b, int bits) {
    const int n = bits / 8;
    return uint32_t(b[n - 3]) << 16 | uint32_t(b[n - 2]) << 8 | b[n - 1];
}

// ---- bits off the sample grid (modes_sequence.cpp) ----

constexpr int kPhaseSteps = 8;                  // phase resolution, steps per sample
constexpr int kPhaseFirst = -4, kPhaseLast = 7; // phases fitted, in steps after the preamble start
constexpr int kPreFirst = -1, kPreLast = 15;    // preamble samples fitted
constexpr int kPreLen = kPreLast - kPreFirst + 1;

struct PhaseFit {
    float level; // pulse amplitude, square root of power units
    int phase;   // start after the preamble start, eighths of a sample
};

// Least-squares fit of the magnitudes a[] of preamble samples -1..15: the
// phase that fits best and its pulse amplitude.
PhaseFit fitPreamble(const float* a);

// Builds the preamble templates fitPreamble uses (once; later calls are free).
struct PreambleTemplates;
const PreambleTemplates& preambleTemplates();

struct SequenceModel {
    float E[2][2]; // even sample by [previous bit][bit]
    float O[2];    // odd sample by bit
    float tail[2]; // the sample after the last bit, by that bit
};

// Expected magnitudes of a pulse level at phase f plus noise, clipped at ceiling.
SequenceModel sequenceModel(float level, float f, float noise, float ceiling);
// The bits of the frame whose data samples start at a[] (see modes_sequence.cpp).
void decideSequence(const float* a, const SequenceModel& M, uint8_t* bytes);

// The few cheapest changes to a decided frame: each flips bits first..last.
constexpr int kFormatBits = 5; // never changed: the frame's length depends on them
constexpr int kMaxRun = 8;
// Formats whose parity field carries the sender's address.
inline bool addressInParity(int df) {
    return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21 || df == 24;
}
// Formats worth changing bits of. Not 24: every frame whose first two bits
// are set claims it, a quarter of what noise decodes to.
inline bool flippable(int df) { return df == 11 || df == 17 || (addressInParity(df) && df != 24); }

// The cheapest other paths than the decided one: runs of equal bits flipped
// together, into weak.
void findWeakRuns(const float* a, const SequenceModel& M, const uint8_t* bytes, ModesWeakRuns* weak);

}  // namespace modes_parts
