// Receiver driver for every device SoapySDR drives, through its flat C
// interface. Receive channel 0 only; construction registers the driver in
// Devices, and the receiver's StreamHub streams from it with streamTo.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radio/radiodevice.h"

struct SoapySDRDevice;

// What the task's thread and the two transmit threads share; every field
// one thread writes and another reads is atomic.
struct soapytx_thread_config {
    std::atomic<bool> stop{true};      // ends both threads
    std::atomic<bool> running{false};  // the transmit stream is active
    std::atomic<bool> failed{false};   // a write failed, or a thread could not go on
    std::atomic<bool> tx_ended{true};  // the transmit thread has returned
    std::atomic<bool> up_ended{true};  // the upsampling thread has returned
    std::atomic<float> scale{32767.0f};  // CF32 component to int16
    std::atomic<int32_t> tx_rate{0};     // Hz
    SoapySDRDevice* device = nullptr;    // set before the threads start
    CS16SampleQueue* cs16 = nullptr;
    CpxSampleQueue* cf32 = nullptr;
    int32_t io_length = 131072;          // samples per transmit write
    // Output samples accepted but not yet written: bounds txOff's wait.
    std::atomic<uint64_t> backlog{0};
    std::atomic<uint64_t> written{0};    // samples the hardware took
    std::atomic<uint64_t> made{0};       // pieces and records the upsampler finished
};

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
    // The key of the receiver already open on the same hardware (the same
    // SoapySDR handle, or hardware key and serial), which this driver then
    // left as it was; empty when there was none.
    const std::string& openAs() const { return open_as_; }
    // Output blocks streams dropped because their queue was full, over the driver's life.
    uint64_t getDroppedBlocks() const { return dropped_blocks_.load(); }
    // Failed reads of the current or last stream or capture. Each is said
    // on standard error at most once a second per kind, with its count
    // ("overflow: N since HH:MM:SS").
    StreamStats getStreamStats() override;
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
    RadioResult setRxSampleRate(uint64_t rate_hz) override;
    uint64_t getRxSampleRate() override { return rate_hz_.load(); }
    RadioResult setBandwidth(uint64_t bandwidth_hz) override;
    uint64_t getBandwidth() override { return bandwidth_hz_.load(); }
    int64_t getRxCenterFreq() override { return center_hz_.load(); }
    RadioResult setRxCenterFreq(int64_t center_hz) override;
    CpxBlock* capture(unsigned count) override;
    CpxBlock* captureAllChannels(unsigned count) override { return nullptr; }
    CS16Block* captureCS16(tune_request request, CS16Block* block) override;
    bool multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) override;
    CS16Block* captureAllChannelsCS16(tune_request request) override { return nullptr; }
    bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) override;

    // ---- transmit ---------------------------------------------------------------
    // Transmit channel 0: a transmit thread writes whole I/O lengths of CS16
    // to the hardware; an upsampling thread turns each CF32 block into such
    // records at the transmit rate (each block a burst of its own).
    static constexpr int32_t kTxIOLength = 131072;
    bool hasTX() override;
    int getMinTxSampleRate() override;
    // rate below the lowest transmit rate: that rate. True when on (also when on already).
    bool txOn(int64_t center_hz, int rate_hz, bool flag) override;
    // False (the block freed, one line on standard error) while off, for a
    // non-CF32 block, or a rate of 0, above the transmit rate or not dividing it.
    bool txQueueAddBlock(CpxBlock* block, int channel) override;
    // Sends what was queued, waiting at most its duration plus a margin, then
    // stops and joins both threads. True while off; false after a failure.
    bool txOff() override;
    bool setTxGain(double gain_db) override;
    double getTxGain() override { return tx_gain_.load(); }
    double getMinTXGain() override;
    double getMaxTXGain() override;
    int getTxSampleRate() const { return tx_.tx_rate.load(); }
    float getTxScale() const { return tx_.scale.load(); }
    int64_t getTxBlockCount() const { return tx_blocks_.load(); }
    bool isTxRunning() const { return tx_.running.load(); }

private:
    // Stops both transmit threads and joins them (no wait for queued samples).
    void txStopThreads();
    void readTxGainRange();
    // Takes device_mutex, giving up after timeout_ms: a stream holds it for
    // its whole life, and setters must not wait for that.
    bool lockDevice(std::unique_lock<std::mutex>& lock, int timeout_ms);
    // Reads the device's sample rate and frequency into the driver (device mutex held).
    void readBack();
    // At exit, before SoapySDR's own statics go: releases the devices of the
    // drivers still alive (a registry built before them outlives SoapySDR).
    static void releaseAllAtExit();
    // The key of another open driver over device or over the same
    // hardware key and serial, else base_key when registered; else empty.
    std::string findOpen(const SoapySDRDevice* device, const std::string& base_key);

    // Sets the rate and, when asked, the bandwidth that goes with it (device mutex held).
    bool applyRate(uint64_t rate_hz, bool with_bandwidth);
    // Reads `count` samples into dst in pieces of at most mtu; false when a
    // deadline of count / rate plus a margin passes or too many reads in a
    // row give nothing.
    class FaultReport;
    bool readFully(void* stream, void* dst, size_t sample_bytes, size_t count, size_t mtu, FaultReport& faults);

    // The phases of streamTo, device mutex held. beginStream applies the
    // start request (and frees it), starts the control thread and the
    // hardware stream; false, the device idle again, when it cannot.
    // readLoop fills and hands on blocks until a stop request; drainCommands
    // keeps for the next stream only a start that no later stop cancels.
    struct StreamRun;
    bool beginStream(tune_request* start, int block_ms, StreamRun& run);
    void readLoop(CpxSampleQueue* queue, StreamRun& run);
    static void drainCommands(StreamControlQueue* control);

    std::atomic<uint64_t> stream_block_size_{0};
    SoapySDRDevice* device_ = nullptr;
    int64_t lowest_freq_ = 0;
    int64_t highest_freq_ = 0;
    double min_gain_ = 0.0;
    double max_gain_ = 0.0;
    std::atomic<double> gain_{0.0};
    std::atomic<bool> agc_{false};
    bool has_gain_mode_ = false;
    bool native_cs16_ = false;  // the receiver's own sample format is CS16
    bool registered_ = false;
    std::string open_as_;
    uint64_t default_rate_ = 0;  // 0: keep the device's own rate
    // The driver's view of the device; read from any thread.
    std::atomic<uint64_t> rate_hz_{0};
    std::atomic<uint64_t> bandwidth_hz_{0};
    std::atomic<int64_t> center_hz_{0};
    std::atomic<uint64_t> dropped_blocks_{0};
    // Of the current or last stream or capture (getStreamStats).
    std::atomic<uint64_t> overflows_{0};
    std::atomic<uint64_t> timeouts_{0};
    std::atomic<uint64_t> read_errors_{0};

    // ---- transmit ----
    std::atomic<double> min_tx_gain_{-1.0};  // -1: not read yet
    std::atomic<double> max_tx_gain_{-1.0};
    std::atomic<double> tx_gain_{-1.0};      // the last gain set
    std::atomic<int32_t> min_tx_rate_{0};    // 0 until computed
    soapytx_thread_config tx_;
    std::unique_ptr<CS16SampleQueue> tx_cs16_;
    std::unique_ptr<CpxSampleQueue> tx_cf32_;
    std::atomic<int64_t> tx_blocks_{0};
    std::thread tx_thread_;
    std::thread up_thread_;
    std::mutex tx_mutex_;  // txOn and txOff, one at a time
};

// Opens a SoapySDR receiver for the script module: the registered receiver
// for the query (a new driver, or the one already opened for the same
// hardware), or an empty pointer when the device cannot be opened. A driver
// the registry did not take is deleted here.
std::shared_ptr<RadioDevice> openSoapy(const char* query, const char* settings, const char* name);

// Samples per read (and per stream block) of a stream asked for blocks of
// `ms` milliseconds at `rate` S/s: 1024, or the smallest multiple of 1024
// from 2048 up that lasts at least ms.
uint64_t soapyReadSize(int ms, uint64_t rate);
