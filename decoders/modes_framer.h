// Mode S framer: 2 MS/s complex samples in, parity-checked Mode S frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/cpxblock.h"
#include "base/sample_queue.h"

// Wall-clock milliseconds since the Unix epoch. The framer's address cache and
// the aircraft table read time only through this, so tests can move it.
using ModesClock = std::function<int64_t()>;

constexpr int kModesLongBits = 112;
constexpr int kModesShortBits = 56;
constexpr int kModesParityBits = 24;
constexpr int kModesPreambleSamples = 16;   // 8 us at 2 samples per us
constexpr int kModesLongFrameSamples = 240; // preamble + 112 bits x 2 samples
constexpr int kModesFrameQueueMax = 100;    // frames waiting for pop()
constexpr int kModesAddressCacheSlots = 1024;
constexpr int kModesCacheProbe = 4;         // slots an address may take from its hash slot on
constexpr uint32_t kModesRecentSeconds = 60; // address recovery window

// Power values are scaled so that the noise has this mean (a running
// estimate, see ADSBFramer): every floor below is a ratio to the noise, so
// the same reply is decided alike at any signal level. 36 dB of headroom
// above the noise before a sample saturates.
constexpr float kModesNoisePower = 16.0f;
constexpr uint32_t kModesNoiseLevel = 170;   // min 2x mean bit contrast, ~10.3 dB over the noise
constexpr int kModesRepeatDelta = 4;        // bit contrast below which the last bit repeats
constexpr uint32_t kModesNoiseWindow = 8192; // samples per noise estimate, aligned to the stream
// Block stamps (ms) before 2001 are no times: recordings carry sample indices there.
constexpr int64_t kModesFirstTimeMs = 1000000000000LL;

// One frame as decided and decoded. Plain structure: the framer mallocs the
// copies it queues, whoever pops one frees it. Fields a format does not carry
// stay zero.
struct modesMessage {
    uint8_t raw[14];         // frame bytes, first on the air first; short frames use 7
    int32_t bitCount;        // 56 or 112
    int32_t downlinkFormat;  // 0..31
    int32_t crcValid;        // 1 when parity matched (directly, repaired or by known address)
    uint32_t parity;         // received 24-bit parity field; recomputed after a repair
    int32_t repairedBits;    // -1 none; bit position; or first | second << 8 (the first two when more changed)
    int32_t address1;        // transmitter address, high byte
    int32_t address2;
    int32_t address3;        // low byte
    int32_t phaseCorrected;  // 1 when found on the phase-corrected second attempt
    int32_t capability;      // b[0] & 7
    int32_t esType;          // extended squitter type code, b[4] >> 3
    int32_t esSubtype;       // b[4] & 7
    int32_t headingValid;    // 0 or 4
    int32_t heading;         // degrees
    int32_t category;        // identification type code minus 1
    int32_t cprOdd;          // 0 even, 4 odd
    int32_t utcSync;         // 0 or 8
    int32_t cprLat;          // 17-bit encoded latitude
    int32_t cprLon;          // 17-bit encoded longitude
    char callSign[9];        // 8 characters and a zero byte
    int32_t ewSign;          // 1 = west
    int32_t ewVelocity;      // knots, -1 when not available
    int32_t nsSign;          // 1 = south
    int32_t nsVelocity;      // knots, -1 when not available
    int32_t vrSource;
    int32_t vrSign;
    int32_t verticalRate;    // raw 9-bit field
    int32_t groundSpeed;     // knots, -1 when a velocity component is not available
    int32_t flightStatus;    // b[0] & 7
    int32_t downlinkRequest; // b[1] >> 3
    int32_t utilityMessage;  // (b[1] & 7) << 3 | b[2] >> 5
    int32_t squawk;          // identity code as a decimal number (7700 for 7700)
    int32_t altitude;        // feet
    int32_t altitudeMetric;  // 1 when the M bit is set
    int64_t timeUs;          // first preamble pulse, us since the Unix epoch; 0 unknown
};

// Frame length in bits of a downlink format 0..31: 112 from format 16 up.
int modesMessageLenByType(int format);

// 24-bit checksum of the first bits - 24 bits of a 56- or 112-bit frame.
uint32_t modesChecksum(const uint8_t* bytes, int bits);

// Coefficient of frame bit k (of a 112-bit frame; k + 56 for short frames)
// in the checksum, k in 0..111; 0 for the parity bits themselves.
uint32_t modesParityCoefficient(int k);

// Repair of a frame whose parity does not match: on success the bytes are
// changed and the result is the bit position (single) or first | second << 8
// (two bits, first < second); -1 when no such repair exists.
int fixSingleBitErrors(uint8_t* bytes, int bits);
int fixTwoBitsErrors(uint8_t* bytes, int bits);

// Preamble timing check on the power values at a preamble start (m[-1] must
// be readable): 1 when pulses leak into the sample after them, -1 when into
// the sample before them, 0 when the preamble sits on the sample grid.
int detectOutOfPhase(const uint16_t* m);
// Rebalances the bit sample pairs m[16..239] of a preamble start in place.
void applyPhaseCorrection(uint16_t* m);

// Power values of n samples: gain x |s|^2 (I and Q as they stand: counts for
// CS8 and CS16), truncated and saturating at 65535.
void modesPower(const void* samples, IQSampleType type, uint16_t* out, uint32_t n, float gain);

// Altitude in feet of the 13-bit field of formats 0, 4, 16, 20 (b[2], b[3]),
// and of the 12-bit extended-squitter field (b[5], b[6]); 0 when not decoded.
int decodeAC13Field(const uint8_t* frame, int* metric);
int decodeAC12Field(const uint8_t* frame, int* metric);

struct ModesWeakRuns;

class ADSBFramer {
public:
    ADSBFramer();
    ~ADSBFramer();
    ADSBFramer(const ADSBFramer&) = delete;
    ADSBFramer& operator=(const ADSBFramer&) = delete;

    // Scans the given channel of a block (2 MS/s, CF32, CS16 or CS8; nothing
    // when `channel` is out of range). The block stays the caller's. The last
    // samples are carried into the next call, so a frame split over two
    // blocks is found. Frames are stamped with the block's time stamp plus
    // their position in it.
    void pushData(const CpxBlock* block, int channel);
    // The same on `count` bare samples of `type`, the first taken at
    // `startUs` (us since the Unix epoch); 0 when they carry no time: they
    // follow the samples before them, set by the clock at the start.
    void pushSamples(const void* samples, IQSampleType type, uint32_t count, int64_t startUs = 0);

    bool hasFrames();
    // Oldest queued frame or null; the caller frees it.
    modesMessage* pop();

    // Scans one stand-alone power array (no carry). power[] may be modified
    // and restored on the way.
    void detectModeS(uint16_t* power, uint32_t length);
    // Fills `out` (zeroed first) from 14 decided bytes.
    void decodeModesMessage(modesMessage* out, const uint8_t* bytes, int unused = 0);
    // Address/parity formats: 1 and the address fields set when the parity
    // field hides an address heard within the last 60 s.
    int bruteForceAP(const uint8_t* bytes, modesMessage* frame);

    // Address cache of clean DF11/DF17 senders, stamped in wall-clock seconds.
    void addRecentlySeenICAOAddr(uint32_t address);
    // 1 when the address was stored at most 60 s ago.
    int ICAOAddressWasRecentlySeen(uint32_t address);
    // Home slot of an address, 0..1023.
    static uint32_t ICAOCacheHashAddress(uint32_t address);

    // Replaces the wall clock (getTimeStamp) by `clock`; an empty one restores it.
    void setClock(ModesClock clock);

    // Mean noise power per sample in input units (|s|^2, counts^2 for integer
    // samples), 0 before the first samples.
    double noisePower() const { return noise_; }
    // Time of the next sample expected, us since the Unix epoch; 0 before
    // the first samples.
    int64_t streamTimeUs() const;
    // True when the last samples came without a time.
    bool untimed() const { return untimed_; }

private:
    struct CacheSlot {
        uint32_t address;
        uint32_t stamp; // wall-clock seconds, truncated to 32 bits
    };

    uint32_t nowSeconds() const;
    int64_t clockUs() const;
    bool growPower(uint32_t samples);
    float takeNoise(const void* samples, IQSampleType type, uint32_t count);
    void closeWindow();
    uint32_t scan(uint16_t* m, uint32_t total, uint32_t j);
    int tryCandidate(uint16_t* m, uint32_t j, bool grid);
    bool decideOnGrid(uint16_t* p, uint32_t j);
    bool decideOffGrid(const uint16_t* p, uint32_t j, bool grid);
    bool offer(int phaseCorrected);
    bool flipWeakRuns(const uint8_t* bytes, const ModesWeakRuns& weak);
    void queueFrame(const modesMessage& frame);

    uint16_t* power_ = nullptr;   // carried tail followed by the new samples
    uint32_t capacity_ = 0;       // samples power_ holds
    uint32_t carry_ = 0;          // samples carried from the last call
    uint32_t resume_ = 0;         // next preamble start within the carried samples
    uint32_t skip_ = 0;           // samples of the next call still inside the last frame
    CacheSlot* cache_ = nullptr;  // kModesAddressCacheSlots
    ConsumerProducerQueue<modesMessage*> queue_;
    ModesClock clock_;
    modesMessage work_;           // scratch record of the scan
    modesMessage held_;           // a repaired frame while other looks run
    bool holding_ = false;
    bool flipped_ = false;        // decoding bits we changed ourselves

    // Noise tracking over stream-aligned windows: the gain of a window's
    // samples comes from the windows before it, so the power values do not
    // depend on how the stream is cut into blocks.
    double noise_ = 0;            // running estimate, input units
    static constexpr uint32_t kWindowSamples = kModesNoiseWindow / 32;
    float noiseSamples_[kWindowSamples];   // sampled powers of the open window
    uint32_t winSamples_ = 0;
    float winPeak_ = 0;           // strongest sampled |s|^2 in the open window
    float peak_ = 0;              // of the last closed window
    float startPeak_ = 0;         // strongest |s|^2 before the first window closed
    bool closedWindow_ = false;   // at least one window closed

    // Stream position and time.
    uint64_t stream_ = 0;         // stream index of the next input sample
    uint64_t base_ = 0;           // stream index of power_[0]
    uint64_t anchorIndex_ = 0;    // a sample whose time is known ...
    int64_t anchorUs_ = 0;        // ... and its time; 0 before any
    int64_t scanUs_ = 0;          // time of the candidate being decoded, 0 outside a scan
    bool timedScan_ = false;
    bool untimed_ = false;        // the last samples came without a time      // scanning pushed samples (their times are known)
};
