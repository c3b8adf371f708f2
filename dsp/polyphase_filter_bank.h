// Critically sampled polyphase FFT channelizer: M new samples in, one sample
// out for each of M equally spaced channels covering the input band.
#pragma once

#include <fftw3.h>
#include <vector>

#include "base/cpxblock.h"

class PolyphaseFilterBank {
public:
    // channels: M, > 0; tapsPerChannel: P, > 0. Throws std::invalid_argument
    // carrying "channels>0" or "taps_per_channel>0" when refused.
    PolyphaseFilterBank(int channels, int tapsPerChannel);
    // P = the smallest even value of at least 16 with M x P >= 1024.
    explicit PolyphaseFilterBank(int channels);
    ~PolyphaseFilterBank();

    PolyphaseFilterBank(const PolyphaseFilterBank&) = delete;
    PolyphaseFilterBank& operator=(const PolyphaseFilterBank&) = delete;

    // Takes M samples (sample i feeds branch i) and runs the bank; the M channel
    // outputs are then in getOutput(). Null is ignored.
    void put(const TYPECPX* samples);
    // Only the delay-line update of put.
    void moveSamplesToDelayLine(const TYPECPX* samples);
    // Runs the bank on the current delay lines.
    void applyFilter();

    // M channel outputs of the last run, channel k at index k: channel 0 holds
    // 0 Hz, channel k the band around +k/M of the input rate (aliased, so the
    // upper half holds the negative frequencies).
    const TYPECPX* getOutput() const { return output_.data(); }
    int getChannelCount() const { return M_; }
    int getTapsPerChannel() const { return P_; }

    // Diagnostic: writes the branch filters (M x P doubles, branch after branch)
    // to path, /tmp/filter_taps.dat unless told otherwise.
    void saveFilterShape(const char* path = "/tmp/filter_taps.dat") const;

private:
    void build();

    int M_;
    int P_;
    int head_ = 0;               // ring position of the newest delay-line entry
    std::vector<TYPECPX> delay_; // per branch 2P entries, the window doubled
    std::vector<double> taps_;   // per branch P taps, newest-first, each twice
    int halfOrder_;
    std::vector<TYPECPX> output_;
    std::vector<double> sums_;   // per branch re, im of the last run
    fftwf_complex* fftBuf_ = nullptr;
    fftwf_plan plan_ = nullptr;
};
