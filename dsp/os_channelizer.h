// Bank of digital down-converters sharing one forward FFT of a wide-band
// input (overlap-save): every awake channel multiplies the spectrum by its own
// frequency-shifted low-pass, transforms back, keeps every m-th valid sample
// and mixes it down to 0 Hz. The feeding thread calls put(); consumers call
// get() per channel.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/cpxblock.h"

// One channel's wish for OverlapSaveMultichannel::reconfigure; the caller owns it.
struct DDCConfiguration {
    double bandwidth_hz;      // output bandwidth [Hz], > 0
    double center_offset_hz;  // centre within the input band [Hz], 0 = input centre
    bool active;
};

class OverlapSaveChannel {
public:
    // Half-length of every channel's kernel, which has 2*2048+1 taps.
    static const int FILTER_KERNEL_SIZE = 2048;

    // inputRate: R [Hz], > 0; bandwidth: B [Hz], > 0 (decimation g = the least
    // integer >= 2 with R/g <= B); oversampling >= 1 (1 unless it divides g);
    // blockSize >= 1 (output room = blockSize x oversampling samples);
    // fftSize: N, > 4097. Bad values throw std::invalid_argument.
    OverlapSaveChannel(double inputRate, double bandwidth, int oversampling, int blockSize, int fftSize);
    ~OverlapSaveChannel();

    OverlapSaveChannel(const OverlapSaveChannel&) = delete;
    OverlapSaveChannel& operator=(const OverlapSaveChannel&) = delete;

    // Designs the channel again, centred at 0, output and counters cleared.
    // Returns 1, or 0 (nothing changed) for a rate or bandwidth out of range.
    int reconfigure(double inputRate, double bandwidth);
    // Centre offset [Hz]; clamped into the input band with a warning, below one
    // FFT bin it is 0.
    void setCenterOfWindow(double hz);
    double getCenterOfWindow();

    // Up to max waiting samples (all when max <= 0) as a new one-channel CF32
    // block owned by the caller, at the output rate, centre field = the centre
    // offset, time stamp 0. Null when none wait or fewer than min.
    CpxBlock* get(int max, int min);
    bool hasData(int min);

    // Output count += n when the result lies in ]0, capacity[; returns 1, else 0.
    int shiftOutTimeDomain(int n);
    // Stored input shift += n under the same rule (not used by the processing).
    int shiftInTimeDomain(int n);
    void shiftOutPhase(float radians);
    void razOutPhase();
    // Moves the channel's output spectrum up by hz.
    void shiftOutputCenterFrequency(float hz);

    void setSleepingState(bool sleeping);
    bool getSleepingState();
    bool acceptsSamples();
    void setChannelID(int id);
    int getChannelID();
    double getOLASOutSampleRate();
    int getOLASOversampling();
    int getDecimation();

    void setRmsPowerThreshold(float db);
    float getRmsPowerThreshold();
    void clearRmsPowerTreshold();
    float getRmsPowerLevel();
    bool isRmsAboveThreshold();

    // Clears output, decimation grid, input shift, mixing phase and RMS level.
    void reset();

    // One FFT block of the input (N bins, read only): appends this channel's
    // decimated, mixed outputs. The spectrum is that of the N-sample block
    // delayed circularly by FILTER_KERNEL_SIZE samples, which keeps every
    // kernel zero-phase and its spectrum real. Called by the bank under its
    // mutex.
    void processSpectrum(const fftwf_complex* spectrum);

    // Tap design in double precision: see OverlapSaveFir::calc_filter.
    static double* calc_filter(double fs, double fLow, double fHigh, int half, double attenuation, int* length);
    static double bessi0(double x);

private:
    void design(double inputRate, double bandwidth);
    void planBackward();
    void centerLocked(double hz);

    std::mutex mutex_;
    bool sleeping_ = true;
    double center_ = 0.0;        // Hz
    double increment_ = 0.0;     // mixing, radians per input sample
    double phase_ = 0.0;         // mixing, radians
    uint32_t fftSize_;
    int32_t id_ = -1;
    int32_t kernelLength_ = 2 * FILTER_KERNEL_SIZE + 1;
    double inputRate_ = 0.0;
    uint32_t oversampling_ = 1;
    double outputRate_ = 0.0;
    uint64_t outputCapacity_ = 0;
    uint64_t inputShift_ = 0;
    uint64_t discard_ = 2 * FILTER_KERNEL_SIZE;
    int64_t outputCount_ = 0;
    // Offset of the next output sample past the start of the next block's
    // valid part; keeps the decimation grid continuous across blocks.
    uint64_t carry_ = 0;
    uint32_t decimation_ = 2;    // g
    uint32_t pick_ = 2;          // m = g / oversampling: input samples per output
    uint32_t fold_ = 1;          // D = gcd(m, N): back-transform size N / D
    TYPECPX* output_ = nullptr;
    std::vector<double> kernel_;
    float rmsLevel_ = 0.0f;
    float rmsThreshold_ = -160.0f;
    fftwf_complex* time_ = nullptr;
    // Real: the zero-phase kernel's spectrum (scaled by 1/N); bin i of the
    // channel's filter is base_[(i - shift_) mod N]. The linear phase that
    // the rotation leaves is the constant turn below, applied by the mixer.
    float* base_ = nullptr;
    int64_t shift_ = 0;
    // The bins of base_ that matter: supportLow_..supportHigh_ around 0.
    int64_t supportLow_ = 0;
    int64_t supportHigh_ = 0;
    double centerTurn_ = 0.0;    // radians
    fftwf_complex* work_ = nullptr;
    fftwf_plan backward_ = nullptr;
};

class OverlapSaveMultichannel {
public:
    // put() return codes.
    static const int INPUT_PROCESSED = 1;
    static const int INPUT_TOO_LONG = -1;
    static const int INPUT_INCOMPLETE = -2;
    static const int NO_FEEDER = -3;

    // inputRate [Hz], > 0; maxChannels >= 1; fftSize: N, > 4097;
    // blockSize >= 1: the largest count put at once. Bad values throw
    // std::invalid_argument.
    OverlapSaveMultichannel(double inputRate, int maxChannels, int fftSize, int blockSize);
    ~OverlapSaveMultichannel();

    OverlapSaveMultichannel(const OverlapSaveMultichannel&) = delete;
    OverlapSaveMultichannel& operator=(const OverlapSaveMultichannel&) = delete;

    // A sleeping channel in the lowest free slot; its index, or -1.
    int allocChannel(int bandwidth, int oversampling);
    void releaseChannel(int index);
    bool hasSpareChannel();
    int getChannelCount();
    int getActiveChannelCount();
    bool isActiveState(int index);
    bool amIFeeder(int index);
    void enterSleepingState(int index);
    void enterActiveState(int index);
    void setCenterOfWindow(int index, double hz);
    double getCenterOfWindow(int index);

    // Feeds samples (one thread only); see the return codes above.
    int put(const TYPECPX* samples, long count);
    // The first channel of a CF32 block; other sample types are refused (-1).
    int put(const CpxBlock* block);

    bool hasData(int index, int min);
    CpxBlock* get(int index, int max);
    double getOLASOutSampleRate(int index);
    int getOLASOutOversampling(int index);

    // Re-centres and wakes the configured channels, puts the others to sleep.
    int reconfigure(double inputRate, std::map<int, DDCConfiguration*> config);
    void reset(int index);

    void setRmsPowerThreshold(int index, float db);
    float getRmsPowerThreshold(int index);
    void clearRmsPowerThreshold(int index);
    float getRmsPowerLevel(int index);
    bool isRmsAboveThreshold(int index);

private:
    OverlapSaveChannel* slot(int index);
    int lowestAwake(int except);
    void runBlocks();

    double inputRate_;
    int32_t maxChannels_;
    int32_t kernelHalf_ = OverlapSaveChannel::FILTER_KERNEL_SIZE;
    int64_t inputCapacity_;
    uint32_t blockSize_;
    int32_t feeder_ = -1;
    std::vector<std::unique_ptr<OverlapSaveChannel>> slots_;
    int64_t fill_ = 0;
    TYPECPX* input_ = nullptr;
    fftwf_complex* fftIn_ = nullptr;
    fftwf_complex* spectrum_ = nullptr;
    fftwf_plan forward_ = nullptr;
    int32_t fftSize_;
    std::mutex mutex_;
};
