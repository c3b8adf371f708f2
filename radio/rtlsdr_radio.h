// The receiver for RTL2832U USB dongles, driven through librtlsdr: one
// channel of 8-bit unsigned I/Q samples, one tuner gain, the RTL2832U AGC
// switch, no transmitter. Captures and streams read on a thread of their own
// on which librtlsdr calls rtlsdr_cb.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rtl-sdr.h>

#include "radio/radiodevice.h"

// 8-bit unsigned samples as received (I and Q interleaved): each byte b of
// in[0..bytes-1] becomes b - 127 in out, or (b - 127) / 127 as float.
void rtlBytesToCS16(const uint8_t* in, size_t bytes, int16_t* out);
void rtlBytesToCF32(const uint8_t* in, size_t bytes, float* out);

// State shared by an operation and the callback on the reading thread.
struct RtlReadContext;

class RTLSDRRadio : public RadioDevice {
public:
    // dev: opened by the caller with rtlsdr_open and handed over (null gives an
    // invalid driver). name (may be null) overrides the hardware name and is
    // the unique key. A valid driver registers itself in Devices.
    RTLSDRRadio(const char* name, rtlsdr_dev_t* dev);
    // Closes the device.
    ~RTLSDRRadio() override;

    int getChannelCount() override { return 1; }
    bool isValid() override { return dev_ != nullptr && !lost_.load(); }
    int64_t getMinRx() override { return min_freq_; }
    int64_t getMaxRx() override { return max_freq_; }
    double getMinGain(int stage) override { return min_gain_; }
    double getMaxGain(int stage) override { return max_gain_; }
    bool hasAGCMode() override { return true; }
    // Refused (nothing happens) while a stream runs.
    void setAGC(bool on) override;
    // The gain set (stage 1: the IF gain); 0 with AGC on or when librtlsdr
    // fails. While streaming the stream applies it: 1 once queued.
    double setGain(double gain_db, int stage) override;
    double getGain(int stage) override;
    // -1 for a rate outside both ranges; 0 while streaming or on failure.
    RadioResult setRxSampleRate(uint64_t rate_hz) override;
    uint64_t getRxSampleRate() override { return rate_hz_.load(); }
    int64_t getRxCenterFreq() override { return center_hz_.load(); }
    // While streaming: queued for the stream (later blocks carry the new
    // centre), 1 once queued.
    RadioResult setRxCenterFreq(int64_t center_hz) override;

    CpxBlock* capture(unsigned count) override;
    CpxBlock* captureAllChannels(unsigned count) override { return nullptr; }
    // The record argument is ignored; a new record is returned.
    CS16Block* captureCS16(tune_request request, CS16Block* block) override;
    CS16Block* captureAllChannelsCS16(tune_request request) override { return nullptr; }
    bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) override;

    // librtlsdr's asynchronous-read callback; ctx is the RtlReadContext.
    static void rtlsdr_cb(unsigned char* buf, uint32_t len, void* ctx);

    int getTunerType() const { return tuner_type_; }
    // Whether the constructor's registration adopted this driver (false when
    // its key was taken: the driver is then its creator's to delete).
    bool adopted() const { return adopted_; }

private:
    // Starts the reading thread over ctx; stopReader cancels and joins it
    // (false when it would not end: the device is then given up).
    void startReader(const std::shared_ptr<RtlReadContext>& ctx);
    bool stopReader(const std::shared_ptr<RtlReadContext>& ctx);
    // Waits until the capture in ctx is complete, its reading thread gave
    // up or timeout_ms passed; true when complete.
    bool waitCaptured(RtlReadContext& ctx, int64_t timeout_ms);
    // The device mutex, or an empty lock as soon as a stream runs.
    std::unique_lock<std::mutex> lockUnlessStreaming();
    bool streaming() const { return stream_commands.load() != nullptr; }
    // Tunes under the control mutex; records the centre on success.
    // stamp, when given, takes the new centre before the receiver answers it.
    bool tune(int64_t center_hz, std::atomic<int64_t>* stamp = nullptr);
    int64_t clampFreq(int64_t hz) const;
    // Captures count samples into a new buffer of 2 x count bytes; null on
    // failure. *received and *start_ms describe what came.
    uint8_t* readBytes(uint64_t count, int skip, uint64_t* received, int64_t* start_ms);

    char* name_override_ = nullptr;   // owned
    int64_t min_freq_ = 24000000;
    int64_t max_freq_ = 1764000000;
    double min_gain_ = 0.0;
    double max_gain_ = 0.0;
    std::atomic<bool> agc_{false};
    rtlsdr_dev_t* dev_ = nullptr;
    int tuner_type_ = 0;
    std::atomic<uint64_t> rate_hz_{0};
    std::atomic<int64_t> center_hz_{0};
    // librtlsdr's control calls are not made from two threads at once.
    std::mutex ctl_mutex_;
    // A reading thread that would not end still holds the device: it is
    // neither used nor closed any more.
    std::atomic<bool> lost_{false};
    bool adopted_ = false;
};

// One receiver as librtlsdr reports it; index counts from 0.
struct RtlDeviceInfo {
    int index;
    std::string serial, manufacturer, product;
};

// The attached receivers whose USB strings can be read.
std::vector<RtlDeviceInfo> listRTLSDR();

// The receiver registered under name when there is one (no USB access);
// else opens device index (or, with index -1 and a serial, the device with
// that serial) and returns the registered receiver for the new driver's key.
// Empty when nothing fits or the device cannot be opened or used; *why
// (when given) then names the cause: no device at that index or with that
// serial, the device busy, no access to it, or its tuner not known.
std::shared_ptr<RadioDevice> openRTLSDR(const char* name, const char* serial, int index,
                                        std::string* why = nullptr);
