// Complete Mode S / ADS-B receiver: sample blocks in, aircraft updates out.
// The native side of the script class "ADSB".
#pragma once

#include <cstdint>

#include "decoders/modes_decoder.h"
#include "decoders/modes_framer.h"
#include "base/cpxblock.h"

// One aircraft update as a script reads it; members in the order of the
// script object's keys.
struct ADSBReport {
    char icao[7];          // "%06X"
    int update_type;       // 0 new, or of 1/4/8/16 changes, 99 removed
    int64_t timestamp_ms;  // last frame, ms since the Unix epoch
    int squawk;            // identity code as a decimal number, 0 until known
    int aircraft_type;     // identification type code 1..4, 0 until known
    char flight[9];        // call sign up to its first space, "" until known
    int alt_ft;            // feet
    int speed_kn;          // knots
    int track_deg;         // degrees
    bool pos_valid;
    double lat;            // degrees north
    double lon;            // degrees east
};

class ADSBReceiver {
public:
    static constexpr int64_t kSampleRateHz = 2000000; // the only rate the framer's timing fits
    static constexpr uint32_t kChunkSamples = 8192;   // fewer frames than the framer queue holds

    ADSBReceiver() = default;
    ADSBReceiver(const ADSBReceiver&) = delete;
    ADSBReceiver& operator=(const ADSBReceiver&) = delete;

    // Feeds one channel of a block (any length; its sample rate is the
    // caller's to check) through framer and decoder, then removes stale
    // aircraft. Replies are timed by the block's stamp plus their position
    // in it (by the clock when the block has no time). A null block runs the
    // removal only; a channel the block does not have does nothing and gives
    // false. True when an update waits.
    bool process(const CpxBlock* block, int channel = 0);
    bool hasData();
    // Takes the oldest update into `out`; false when none waits.
    bool popUpdate(ADSBReport* out);
    // The oldest update as the decoder made it, or null; the caller frees it.
    ADSBUpdate* popMSG();

    // Script view of an update: address text, call sign cut at its first space.
    static void fillReport(const ADSBUpdate& update, ADSBReport* out);

    // Replaces the wall clock of framer and decoder; empty restores it.
    void setClock(const ModesClock& clock);

    ADSBFramer& framer() { return framer_; }
    ModeSDecoder& decoder() { return decoder_; }

private:
    void drainFrames();
    int64_t clockMs() const;

    ModesClock clock_;
    ADSBFramer framer_;
    ModeSDecoder decoder_;
};
