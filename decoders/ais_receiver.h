// Complete AIS receiver for one channel: 48 kHz complex blocks in, one
// vessel record copy out per message that changed a vessel. The native side
// of the script class "AIS".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "base/cpxblock.h"
#include "decoders/ais_demod.h"

// One vessel as last heard.
struct MarineObject {
    uint64_t mmsi;
    int32_t msg_type;      // type of the last message that updated the record
    // Texts without their '@' and space padding.
    char callsign[8];
    char name[21];
    char destination[21];
    uint8_t ship_type;
    uint8_t nav_status;    // 15 (not defined) until a position report says otherwise
    double lat;            // degrees, north positive
    double lon;            // degrees, east positive
    bool pos_valid;
    int32_t heading;       // degrees
    int32_t sog;           // 1/10 knot
    int32_t cog;           // 1/10 degree
    int32_t rot;
    int64_t timestamp;     // ms, the time stamp of the block that brought the update
    float offset_hz;       // demodulator's offset for the last update's frame
};

class AISReceiver {
public:
    static constexpr int64_t kSampleRateHz = 48000;
    static constexpr int kBitRate = 9600;
    static constexpr size_t kQueueMax = 100;

    AISReceiver();
    AISReceiver(const AISReceiver&) = delete;
    AISReceiver& operator=(const AISReceiver&) = delete;

    // Demodulates the block's first channel (CF32 only; the rate is the
    // caller's to check) and files every message. True when an update waits.
    bool push(const CpxBlock* block, int channel = 0);
    // Files the messages the demodulator has finished, stamped with timestampMs.
    void drain(int64_t timestampMs);

    bool hasData() const { return !updates_.empty(); }
    // Oldest record copy into out; false when none waits.
    bool popUpdate(MarineObject* out);
    // Updates dropped because the queue was full.
    uint64_t dropped() const { return dropped_; }
    // Sentences handed to the parser so far.
    uint64_t sentences() const { return sentences_; }

    // The offset as scripts read it: truncated towards zero to 0.1 Hz.
    static double reportedOffset(float hz) { return double(int64_t(double(hz) * 10.0)) / 10.0; }

    AisGMSKDemod& demod() { return demod_; }
    size_t vesselCount() const { return vessels_.size(); }

    // Files one complete single- or multi-sentence message group: the parser
    // state lives for one call.
    void fileSentence(struct ais_state* state, const char* sentence, float offsetHz, int64_t timestampMs);

private:
    MarineObject& vessel(uint64_t mmsi);
    void queueCopy(const MarineObject& v);

    AisGMSKDemod demod_;
    std::map<uint64_t, std::unique_ptr<MarineObject>> vessels_;
    std::deque<MarineObject> updates_;
    uint64_t dropped_ = 0;
    uint64_t sentences_ = 0;
};
