// The abstract receiver (and optional transmitter) behind every live sample
// source. Drivers derive from RadioDevice; everything above radio/ holds a
// receiver as std::shared_ptr<RadioDevice> and never names a driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "base/gpsposition.h"
#include "base/log_limit.h"
#include "base/sample_queue.h"

// One validity range of a receiver [Hz]; min and max inclusive, step informative.
struct DRange {
    uint64_t min;
    uint64_t max;
    uint64_t step;
};

// Read faults of a receiver's current or last stream (or capture); counting
// starts anew with each.
struct StreamStats {
    uint64_t overflows = 0;       // reads on which the driver reported samples lost
    uint64_t timeouts = 0;        // reads that brought nothing in time
    uint64_t errors = 0;          // other failed reads
    uint64_t dropped_blocks = 0;  // whole blocks a full queue refused: the receiver's or a consumer's
    int64_t since_ms = 0;         // when counting began [ms since the epoch]; 0: never streamed
};

// What a receiver setter answers. The numbers are those scripts are given,
// so a caller may still compare with them.
enum RadioResult : int32_t {
    RADIO_REFUSED = -1,  // outside what the receiver offers, or a setting it does not have
    RADIO_FAILED = 0,    // not done: no device, busy, or the hardware said no
    RADIO_DONE = 1,      // applied, or queued to the running stream
};

enum TDeviceState : int32_t {
    DEVICE_IDLE = 0,
    DEVICE_BUSY = 1,  // capturing or streaming
};

// One element of a combined transmit-then-receive capture list.
struct txrx_capture_request {
    uint64_t rx_center_freq;   // Hz
    uint64_t rx_samplerate;    // Hz
    uint8_t all_channels;
    uint32_t rx_samples;
    int32_t rx_gain;
    uint64_t tx_center_freq;   // Hz
    uint64_t tx_samplerate;    // Hz
    int16_t* tx_samples;       // interleaved I/Q, 64-byte aligned, or null
    int32_t tx_sample_count;
    int32_t tx_gain;
    uint8_t tx_off_end;
    uint8_t result_valid;      // set by the driver
    CS16* rx_result;           // set by the driver
    int32_t rx_result_count;   // samples over all channels
};

// Longest wait of a radio thread that every event wakes (a request, a block,
// the stop): only a lost wake-up would reach it. An idle thread that looks
// more often wakes the box for nothing, and on a virtual machine each wake
// costs about what a slow stream's block does.
constexpr int kEventWaitBoundMs = 10000;

class RadioDevice {
public:
    // Where stampGPS reads positions from; null (the default) stamps nothing.
    static void setPositionSource(PositionSource* source);

    RadioDevice() = default;
    virtual ~RadioDevice();

    RadioDevice(const RadioDevice&) = delete;
    RadioDevice& operator=(const RadioDevice&) = delete;

    // ---- identity -----------------------------------------------------------
    virtual int getChannelCount() = 0;
    virtual bool isValid() = 0;
    virtual bool isLocal() { return true; }
    // "hardware:serial", made once and kept for the device's life: registries
    // key on it, so an override must return an equally stable text.
    virtual const char* getUKey();
    // getUKey as the registries' key; empty when an override gives null.
    std::string registryKey() {
        const char* k = getUKey();
        return k ? k : "";
    }
    virtual double* getPosition() { return position_; }

    // ---- tuning and gain ----------------------------------------------------
    virtual int64_t getMinRx() = 0;                 // Hz
    virtual int64_t getMaxRx() = 0;                 // Hz
    virtual int getGainStageCount() { return 1; }
    virtual double getMinGain(int stage) = 0;       // dB
    virtual double getMaxGain(int stage) = 0;       // dB
    virtual bool hasAGCMode() { return false; }
    virtual void setAGC(bool on) {}
    virtual double setGain(double gain_db, int stage) = 0;  // the gain applied
    virtual double getGain(int stage) = 0;          // dB
    virtual bool setExternalClockRef(bool on, float frequency) { return false; }
    virtual RadioResult setRxSampleRate(uint64_t rate_hz) = 0;
    virtual uint64_t getRxSampleRate() { return rx_sample_rate_hz; }
    // Base refuses with a warning.
    virtual RadioResult setBandwidth(uint64_t bandwidth_hz);
    virtual uint64_t getBandwidth() { return bandwidth_hz; }
    virtual int64_t getRxCenterFreq() { return rx_center_hz; }
    virtual RadioResult setRxCenterFreq(int64_t center_hz) = 0;
    virtual RadioResult setTxCenterFreq(int64_t center_hz) { return RADIO_FAILED; }
    virtual float getConversionScale() { return float(conversion_scale); }

    // ---- captures and streams -----------------------------------------------
    // A new CF32 one-channel block of count samples owned by the caller, or null.
    virtual CpxBlock* capture(unsigned count) = 0;
    virtual CpxBlock* captureAllChannels(unsigned count) = 0;
    virtual CS16Block* captureCS16(tune_request request, CS16Block* block) = 0;
    // One CS16 capture per element of requests[0..count-1], each added to queue.
    virtual bool multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) { return false; }
    virtual CS16Block* captureAllChannelsCS16(tune_request request) = 0;
    // Streaming contract: wait on commands for a start request (freeing every
    // other request meanwhile), apply its non-zero rate and centre, set the
    // state to busy and stream_commands to commands, push blocks into samples,
    // apply setting requests while streaming, and on a stop request stop, clear
    // stream_commands, set the state to idle and return true. Every request
    // taken is freed. block_ms is the wished duration of one block. False when
    // the device cannot stream.
    virtual bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) { return false; }
    // A narrow band cut from one wide capture: offset_hz from the tuned centre,
    // count output samples, cutoff as a fraction of the receiver rate ]0, 1],
    // decimation >= 1. A new CF32 block of at most count samples, or null.
    virtual CpxBlock* captureSubBand(float offset_hz, unsigned count, float cutoff, int decimation);

    // ---- transmit -----------------------------------------------------------
    virtual bool hasTX() { return false; }
    virtual int getMinTxSampleRate() { return 0; }
    virtual bool txOn(int64_t center_hz, int rate_hz, bool flag) { return false; }
    // Takes the block in every case; the base frees it.
    virtual bool txQueueAddBlock(CpxBlock* block, int channel);
    virtual bool txOff() { return false; }
    virtual bool setTxGain(double gain_db) { return false; }
    virtual double getTxGain() { return 0.0; }
    virtual double getMinTXGain() { return 0.0; }
    virtual double getMaxTXGain() { return 0.0; }

    virtual TDeviceState getState();
    virtual bool multiTXRX(txrx_capture_request* request, int flag);
    // Base: the dropped blocks of the current or last stream, no read faults.
    virtual StreamStats getStreamStats();
    // A block of the current stream that a full queue refused: the driver's
    // own output queue, or a consumer's (the stream hub counts those).
    void countDroppedBlock() { stream_dropped_blocks_++; }

    // ---- shared helpers -----------------------------------------------------
    const char* getHardwareName() const { return hardware_name; }
    // The range lists, read-only, for listings.
    const std::vector<DRange*>& rxFrequencyRanges() const { return rx_freq_ranges; }
    const std::vector<DRange*>& sampleRateRanges() const { return sample_rate_ranges; }
    const std::vector<DRange*>& bandwidthRanges() const { return bandwidth_ranges; }
    const char* getSerialNumber() const { return serial_number; }
    void setState(TDeviceState state);
    // Wall-clock ms since the Unix epoch.
    static int64_t getTimeStamp();

    // True when the matching list is empty or one range holds the value.
    bool validateRXFrequency(uint64_t center_hz);
    bool validateSampleRate(uint64_t rate_hz);
    bool validateBandwidth(uint64_t bandwidth_hz);
    // The minimum of the last range, in list order, whose minimum is not above
    // wanted_hz (with ascending lists the largest one); 0 when there is none,
    // wanted_hz with no list.
    uint64_t proposeBandwidth(uint64_t wanted_hz);

protected:
    // Ranges are owned (allocated with new by the driver, deleted here).
    std::vector<DRange*> rx_freq_ranges;
    std::vector<DRange*> sample_rate_ranges;
    std::vector<DRange*> bandwidth_ranges;
    char* serial_number = nullptr;      // owned, malloc'ed
    char* hardware_name = nullptr;      // owned, malloc'ed
    uint64_t rx_sample_rate_hz = 0;
    uint64_t bandwidth_hz = 0;
    int64_t rx_center_hz = 0;
    int32_t tx_sample_rate_hz = 0;
    int64_t tx_center_hz = 0;
    float tx_gain_db = 0.0f;
    int32_t tx_block_size = 0;          // samples per transmit write
    std::atomic<char*> ukey{nullptr};   // owned, malloc'ed; a driver may set its own
    std::mutex state_mutex;
    TDeviceState state = DEVICE_IDLE;
    // Guards the making of the key; drivers hold it for a whole capture or stream.
    std::mutex device_mutex;
    // Set while a stream runs: setters may queue setting requests here instead
    // of touching the hardware.
    std::atomic<StreamControlQueue*> stream_commands{nullptr};
    double position_[3] = {0.0, 0.0, 0.0};
    double conversion_scale = 1.0;      // full scale of the integer samples
    double conversion_offset = 0.0;     // subtracted before scaling

    // Sets the block's GPS fields from a locked fix of the position source.
    static void stampGPS(CpxBlock* block);
    // A stream starts: its counts of getStreamStats begin anew.
    void beginStreamStats();
    // The start handshake of streamTo: waits on commands, step_ms at a time,
    // for a start request and returns it, the caller's to free; every other
    // request taken is freed. seen, when given, sees each request first.
    static tune_request* awaitStart(StreamControlQueue* commands, int step_ms,
                                    const std::function<void(const tune_request*)>& seen = nullptr);
    std::atomic<uint64_t> stream_dropped_blocks_{0};
    std::atomic<int64_t> stream_since_ms_{0};  // 0: never streamed

    // The checks of the setters, saying a refusal in one warning line (a
    // few per 10 s when a script repeats it). A frequency at or below 0 or
    // outside every RX range is refused; so is a gain for a stage below 0
    // or not below getGainStageCount(), or outside [getMinGain,
    // getMaxGain] of its stage, unless that range is empty (the driver
    // reports no gain control to check against).
    bool acceptRxFrequency(int64_t center_hz);
    bool acceptGain(double gain_db, int stage);

private:
    static bool inRanges(const std::vector<DRange*>& ranges, uint64_t value);

    LogLimit frequency_refusals_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
    LogLimit gain_refusals_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};
