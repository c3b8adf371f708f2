// Receiver driver for every device SoapySDR drives, through its flat C
// interface. Receive channel 0 only; construction registers the driver in
// Devices, and the receiver's StreamHub streams from it with streamTo.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "radio/radiodevice.h"

struct SoapySDRDevice;

class SoapyRadio : public RadioDevice {
public:
    // query: SoapySDR argument string naming driver and device. settings (may
    // be null): key=value list applied once (antenna, bandwidth, else device
    // settings). name (may be null): the unique key wanted.
    SoapyRadio(const char* query, const char* settings, const char* name);
    // Releases the device.
    ~SoapyRadio() override;

    // Whether the constructor's registration in Devices took this driver.
    bool isRegistered() const { return registered_; }
    // Output blocks a stream dropped because its queue was full.
    uint64_t getDroppedBlocks() const { return dropped_blocks_.load(); }
    double getConversionOffset() const { return conversion_offset; }
    // Samples per stream read: the MTU after a capture, the block size while streaming.
    uint64_t getStreamBlockSize() const { return stream_block_size_.load(); }

    // ---- RadioDevice ----------------------------------------------------------
    int getChannelCount() override { return 1; }
    bool isValid() override { return device_ != nullptr; }
    int64_t getMinRx() override { return lowest_freq_; }
    int64_t getMaxRx() override { return highest_freq_; }
    double getMinGain(int stage) override { return min_gain_; }
    double getMaxGain(int stage) override { return max_gain_; }
    bool hasAGCMode() override { return has_gain_mode_; }
    void setAGC(bool on) override;
    double setGain(double gain_db, int stage) override;
    double getGain(int stage) override { return device_ ? gain_.load() : 0.0; }
    int setRxSampleRate(uint64_t rate_hz) override;
    uint64_t getRxSampleRate() override { return rate_hz_.load(); }
    int setBandwidth(uint64_t bandwidth_hz) override;
    uint64_t getBandwidth() override { return bandwidth_hz_.load(); }
    int64_t getRxCenterFreq() override { return center_hz_.load(); }
    int setRxCenterFreq(int64_t center_hz) override;
    CpxBlock* capture(unsigned count) override;
    CpxBlock* captureAllChannels(unsigned count) override { return nullptr; }
    CS16Block* captureCS16(tune_request request, CS16Block* block) override;
    bool multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) override;
    CS16Block* captureAllChannelsCS16(tune_request request) override { return nullptr; }
    bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) override;

private:
    // Takes device_mutex, giving up after timeout_ms: a stream holds it for
    // its whole life, and setters must not wait for that.
    bool lockDevice(std::unique_lock<std::mutex>& lock, int timeout_ms);
    // Reads the device's sample rate and frequency into the driver (device mutex held).
    void readBack();
    // At exit, before SoapySDR's own statics go: releases the devices of the
    // drivers still alive (a registry built before them outlives SoapySDR).
    static void releaseAllAtExit();

    // Sets the rate and, when asked, the bandwidth that goes with it (device mutex held).
    bool applyRate(uint64_t rate_hz, bool with_bandwidth);
    // Reads `count` samples into dst in pieces of at most mtu; false when a
    // deadline of count / rate plus a margin passes or too many reads in a
    // row give nothing.
    bool readFully(void* stream, void* dst, size_t sample_bytes, size_t count, size_t mtu);

    std::atomic<uint64_t> stream_block_size_{0};
    SoapySDRDevice* device_ = nullptr;
    int64_t lowest_freq_ = 0;
    int64_t highest_freq_ = 0;
    double min_gain_ = 0.0;
    double max_gain_ = 0.0;
    std::atomic<double> gain_{0.0};
    std::atomic<bool> agc_{false};
    bool has_gain_mode_ = false;
    bool registered_ = false;
    uint64_t default_rate_ = 0;  // 0: keep the device's own rate
    // The driver's view of the device; read from any thread.
    std::atomic<uint64_t> rate_hz_{0};
    std::atomic<uint64_t> bandwidth_hz_{0};
    std::atomic<int64_t> center_hz_{0};
    std::atomic<uint64_t> dropped_blocks_{0};
};

// Opens a SoapySDR receiver for the script module: the registered receiver
// for the query (a new driver, or the one already opened for the same
// hardware), or an empty pointer when the device cannot be opened. A driver
// the registry did not take is deleted here.
std::shared_ptr<RadioDevice> openSoapy(const char* query, const char* settings, const char* name);
