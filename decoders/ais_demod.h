// AIS GMSK demodulator: complex baseband of one channel in, bits with the
// carrier offset out to HDLC deframers, checked frames out.
//
// Chain per sample: channel low-pass, phase-difference discriminator,
// Gaussian-matched shaping, carrier-offset removal, then one hard-decision
// slicer per sample phase of the symbol, each with its own deframer. A burst
// is short enough (at most 5 slots) that its symbol clock does not drift off
// the best phase, so the slicer at that phase finds the frame without a
// timing loop to acquire or lose; the same frame from a neighbouring phase is
// dropped. Every stage is a stream with its own history, so blocks of any
// size give the same bits.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "decoders/ais_frame.h"

// Running mean over the last N values (values before the first count as 0).
class moving_averager_c {
public:
    explicit moving_averager_c(int N);
    float filter(float x);
    void reset();

private:
    int N_;
    float sum_ = 0.0f;
    std::vector<float> window_; // the last N values, oldest at pos_
    int pos_ = 0;
};

class AisGMSKDemod {
public:
    AisGMSKDemod(int sampleRate, int bitRate);
    ~AisGMSKDemod();
    AisGMSKDemod(const AisGMSKDemod&) = delete;
    AisGMSKDemod& operator=(const AisGMSKDemod&) = delete;

    // Demodulates count samples; 1 when at least a symbol's worth of samples
    // has come in since the last 1, else 0.
    int process(const TYPECPX* samples, int count);
    // Offset estimate in radians per sample; reset zeroes it.
    float getEstimatedShift(bool reset);
    // Oldest sentence of a checked frame, or null; the caller deletes it.
    AISMsg* nextFrame();

    int samplesPerSymbol() const { return sps_; }
    // Checked frames so far (each once, whatever number of phases found it).
    uint64_t frames() const { return frames_; }

    // Phase of re + j im in (-pi, pi], table-driven; 0 for a value that is
    // no number.
    static float phaseOf(float re, float im);

private:
    // Filtered a piece at a time, so the scratch stays small and in cache.
    static constexpr int kPiece = 1024;

    void collect(int phase);

    int bitRate_;
    int sps_;
    float sampleRate_;

    // Channel low-pass on I and Q (real taps) into outI_/outQ_ from index 1;
    // index 0 holds the previous piece's last output for the discriminator.
    // lineI_/lineQ_: the last taps - 1 inputs followed by the current piece.
    void channelFilter(const TYPECPX* samples, int count);
    // The rest of the chain on the filtered piece, slicers and deframers
    // included: one loop, so the slicers' work fills the time the offset
    // estimate's carried chain leaves idle.
    void demodulate(int count);
    std::vector<float> chanTaps_;
    std::vector<float> lineI_, lineQ_;
    std::vector<float> outI_, outQ_;
    std::vector<float> dre_, dim_;    // discriminator products of the piece

    // Shaping filter on the phase differences: the last taps - 1 of them
    // followed by the piece's, and its outputs.
    std::vector<float> shapeTaps_;
    std::vector<float> shapeLine_;
    std::vector<float> shaped_;      // the last delay_ outputs, then the piece's

    // Offset: running means over dcWin_ samples of the signal less its decided
    // level (so unequal numbers of ones and zeros do not pull it) and of its
    // magnitude; the signal waits half the window to be centred on them.
    int dcWin_;
    double dcScale_;                  // 1 / dcWin_
    std::vector<double> dcErrRing_, dcMagRing_; // float values, widened once on the way in
    double dcErrSum_ = 0, dcMagSum_ = 0;
    int dcPos_ = 0;                   // sampleCount_ modulo dcWin_
    int delay_;                       // dcWin_ / 2
    double estimate_ = 0.0;   // radians per sample
    // Shaped samples as sliced, to measure a frame's offset: the last yHeld_
    // of them, and room for the piece written ahead of the slicers.
    int yHeld_;
    std::vector<float> yRing_;
    int yPos_ = 0;               // samples written modulo its size
    float scale_;             // 1 / nominal deviation in radians per sample

    int64_t undecided_ = 0;           // samples in since process() last gave 1
    int64_t sampleCount_ = 0;         // samples that reached the slicers
    int phase_ = 0;                   // sampleCount_ modulo sps_
    std::unique_ptr<HDLCDeframer[]> deframers_; // one per sample phase and variant
    struct Recent {
        std::string sentence;
        int64_t at;
    };
    std::deque<Recent> recent_;       // frames kept, to drop the same from another phase
    std::deque<AISMsg*> out_;
    uint64_t frames_ = 0;
};
