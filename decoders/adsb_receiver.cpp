// Complete Mode S / ADS-B receiver: framer and decoder driven block by block.
#include "decoders/adsb_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

void ADSBReceiver::drainFrames() {
    while (modesMessage* m = framer_.pop()) {
        decoder_.processReceivedData(m);
        free(m);
    }
}

bool ADSBReceiver::process(const CpxBlock* block, int channel) {
    if (block && block->data && block->length > 0) {
        // A channel the block does not have holds nothing to decode.
        if (channel < 0 || channel >= block->channels) return false;
        const int64_t startUs = block->timestamp >= kModesFirstTimeMs ? block->timestamp * 1000 : 0;
        // Slices small enough that the framer's queue cannot overflow.
        const size_t width = iqSampleWidth(block->type);
        const uint8_t* base = static_cast<const uint8_t*>(channelData(block, size_t(channel)));
        for (uint32_t done = 0; done < block->length;) {
            const uint32_t n = block->length - done < kChunkSamples ? block->length - done : kChunkSamples;
            // Two samples per microsecond.
            framer_.pushSamples(base + size_t(done) * width, block->type, n, startUs ? startUs + done / 2 : 0);
            drainFrames();
            done += n;
        }
    }
    // Aircraft age in the time of the samples; before any, and while an
    // untimed stream stalls, by the clock.
    int64_t nowMs = framer_.streamTimeUs() / 1000;
    if (nowMs <= 0 || (!block && framer_.untimed())) nowMs = std::max(nowMs, clockMs());
    decoder_.removeStaleAircrafts(nowMs);
    return decoder_.hasMSG();
}

int64_t ADSBReceiver::clockMs() const { return clock_ ? clock_() : getTimeStamp(); }

bool ADSBReceiver::hasData() { return decoder_.hasMSG(); }

ADSBUpdate* ADSBReceiver::popMSG() { return decoder_.popMSG(); }

bool ADSBReceiver::popUpdate(ADSBReport* out) {
    ADSBUpdate* u = decoder_.popMSG();
    if (!u) return false;
    fillReport(*u, out);
    free(u);
    return true;
}

void ADSBReceiver::fillReport(const ADSBUpdate& u, ADSBReport* out) {
    const aircraft& a = u.snapshot;
    memset(out, 0, sizeof(*out));
    memcpy(out->icao, a.hexAddress, sizeof(out->icao));
    out->icao[sizeof(out->icao) - 1] = 0;
    out->update_type = u.updateType;
    out->timestamp_ms = a.seen;
    out->squawk = a.squawk;
    out->aircraft_type = a.category;
    for (size_t k = 0; k < 8 && a.callSign[k] && a.callSign[k] != ' '; k++) out->flight[k] = a.callSign[k];
    out->alt_ft = a.altitude;
    out->speed_kn = a.speed;
    out->track_deg = a.track;
    out->pos_valid = a.positionValid;
    out->lat = a.lat;
    out->lon = a.lon;
}

void ADSBReceiver::setClock(const ModesClock& clock) {
    clock_ = clock;
    framer_.setClock(clock);
    decoder_.setClock(clock);
}
