// Matched filter: finds a known complex waveform in a recording by FFT
// correlation, optionally at an unknown whole-bin frequency offset.
#pragma once

#include "base/cpxblock.h"

#include <fftw3.h>
#include <cstdint>
#include <memory>
#include <vector>

class ConvFft;

// One match; malloc'ed, the caller of popDetection frees it.
struct MatchedFilterDetection {
    int64_t position;     // input sample index where the reference starts
    float level_db;       // correlation peak against a perfect match (0 dB: input equals reference)
    float freq_offset_hz; // input above the reference's frequency (span search), else 0
};

class MatchedFilter {
public:
    // The reference is borrowed (its first channel is used): keep it alive
    // while the filter exists. An empty or missing reference makes every
    // search return -1.
    explicit MatchedFilter(CpxBlock* reference);
    ~MatchedFilter();
    MatchedFilter(const MatchedFilter&) = delete;
    MatchedFilter& operator=(const MatchedFilter&) = delete;

    // Rebuilds buffers, plans and the reference spectrum; false without a usable reference.
    bool configure();

    // Records one detection for every position of the input's first channel
    // where the whole reference fits and its correlation peak reaches
    // thresholdDb (occurrences are taken to be at least one reference length
    // apart). span > 0 also tries the reference moved by -span..+span FFT bins
    // (bin = input rate / (2 x reference length)). When the rates differ the
    // reference is resampled to the input's rate first.
    // Returns the detections added, or -1 for a missing or empty input, a
    // negative span, no usable reference or a failed resampling.
    int search(CpxBlock* input, int span, float thresholdDb);
    int spanSearch(CpxBlock* input, int span, float thresholdDb);

    MatchedFilterDetection* popDetection(); // oldest first; null when none
    void clearDetections();

    const CpxBlock* getReference() const { return reference_; } // the resampled copy once made
    int getReferenceLength() const { return ref_len_; }
    int getTransformSize() const { return nfft_; }

private:
    struct Picker;

    void release();
    bool preparePlain();
    bool matchRate(const CpxBlock* input);
    // Loads input samples [offset, offset + count) into the transform input, zero-padded.
    void loadWindow(const CpxBlock* input, int64_t offset, int count);
    void record(int64_t position, float mag2, float freq_offset_hz);

    bool owned_ = false;
    int ref_len_ = 0;        // L, reference samples
    int nfft_ = 0;           // N = 2L
    CpxBlock* reference_;    // borrowed unless owned_
    CpxBlock* original_;     // the caller's reference, source of every resampling
    float energy_ = 1.0f;    // sum of |reference|^2, 1 when tiny
    fftwf_complex* in_ = nullptr;
    fftwf_complex* out_ = nullptr;
    fftwf_complex* spec_ = nullptr; // conj(reference spectrum) / N
    fftwf_plan forward_ = nullptr;
    fftwf_plan backward_ = nullptr;
    // The plain search's own transform, longer than 2L so that each window
    // settles more positions; made on the first plain search.
    std::unique_ptr<ConvFft> plain_;
    fftwf_complex* plainSpec_ = nullptr; // conj(reference spectrum) / size, in ConvFft's order
    fftwf_complex* plainCorr_ = nullptr;
    std::vector<MatchedFilterDetection*> detections_;
};
