// Complete Mode S / ADS-B receiver: framer and decoder driven block by block.
#include "decoders/adsb_receiver.h"

#include <cstdlib>
#include <cstring>

void ADSBReceiver::drainFrames() {
    while (modesMessage* m = framer_.pop()) {
        decoder_.processReceivedData(m);
        free(m);
    }
}

bool ADSBReceiver::process(const CpxBlock* block, int channel) {
    if (block && block->type == CS16T) {
        framer_.pushData(block, channel); // says it cannot, once per block
    } else if (block && block->data && block->length > 0) {
        // Slices small enough that the framer's queue cannot overflow.
        const size_t width = iqSampleWidth(block->type);
        if (channel < 0 || channel >= block->channels) channel = 0;
        const uint8_t* base = static_cast<const uint8_t*>(channelData(block, size_t(channel)));
        for (uint32_t done = 0; done < block->length;) {
            const uint32_t n = block->length - done < kChunkSamples ? block->length - done : kChunkSamples;
            framer_.pushSamples(base + size_t(done) * width, block->type, n);
            drainFrames();
            done += n;
        }
    }
    decoder_.removeStaleAircrafts();
    return decoder_.hasMSG();
}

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
    framer_.setClock(clock);
    decoder_.setClock(clock);
}
