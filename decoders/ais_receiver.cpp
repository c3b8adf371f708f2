// Complete AIS receiver: demodulator, deframer, parser and vessel table.
#include "decoders/ais_receiver.h"

#include <cstring>
#include <string>

#include "decoders/ais_parser.h"

namespace {

// The AIS values for "position not available".
constexpr long kLatNotAvailable = 91L * 600000;
// Both limits are in 1/10000 minute, 600000 to the degree, and lie one degree beyond the valid
// range: 91 degrees is 54600000, 181 is 108600000.
constexpr long kLonNotAvailable = 181L * 600000;

void setPosition(MarineObject& v, int64_t lat, int64_t lon) {
    // The degrees are written even when a coordinate is missing, so readers must check pos_valid
    // first. The test uses the raw integers, where equality is exact.
    pos2ddd(long(lat), long(lon), &v.lat, &v.lon);
    v.pos_valid = lat != kLatNotAvailable && lon != kLonNotAvailable;
}

void copyText(char* dst, size_t size, const char* src) {
    size_t n = 0;
    for (; n + 1 < size && src[n]; n++) dst[n] = src[n];
    dst[n] = 0;
}

// A six-bit text field as receivers show it: '@' (six-bit 0) pads the
// field, so the text ends at the first one, and the trailing spaces that
// also pad it go; spaces within it stay ("LE HAVRE").
void copyField(char* dst, size_t size, const char* src) {
    // With "LE HAVRE  @@@" the copy stops at n = 10 and the trim brings it to 8. A field of
    // nothing but '@' gives an empty text, which replaces the one held before.
    size_t n = 0;
    for (; n + 1 < size && src[n] && src[n] != '@'; n++) dst[n] = src[n];
    while (n > 0 && dst[n - 1] == ' ') n--;
    dst[n] = 0;
}

} // namespace

AISReceiver::AISReceiver() : demod_(int(kSampleRateHz), kBitRate) {}

MarineObject& AISReceiver::vessel(uint64_t mmsi) {
    std::unique_ptr<MarineObject>& slot = vessels_[mmsi];
    if (!slot) {
        slot = std::make_unique<MarineObject>();
        // Clearing the bytes this way is right only while MarineObject is plain data; a member
        // with a constructor would be overwritten.
        memset(slot.get(), 0, sizeof(MarineObject));
        slot->mmsi = mmsi;
        // Zero would read as a real status, and types 5, 18 and 24 leave this field alone.
        slot->nav_status = 15;
    }
    return *slot;
}

void AISReceiver::queueCopy(const MarineObject& v) {
    // Producer and consumer are one thread: waiting for room would never end.
    if (updates_.size() >= kQueueMax) {
        updates_.pop_front();
        dropped_++;
    }
    updates_.push_back(v);
}

bool AISReceiver::popUpdate(MarineObject* out) {
    if (updates_.empty()) return false;
    *out = updates_.front();
    updates_.pop_front();
    return true;
}

void AISReceiver::fileSentence(ais_state* state, const char* sentence, float offsetHz, int64_t timestampMs) {
    // Counted before parsing, so sentences that are rejected below count too.
    sentences_++;
    char text[300];
    copyText(text, sizeof(text), sentence);
    if (assemble_vdm(state, text) != 0) return;
    // The first six bits give the type and select the parser, which reads on from the bit after
    // them.
    state->msgid = uint8_t(get_6bit(&state->six_state, 6));
    MarineObject* v = nullptr;
    switch (state->msgid) {
    case 1:
    case 2:
    case 3: {
        aismsg_1 m1;
        aismsg_3 m3;
        uint64_t mmsi;
        int64_t lat, lon;
        int nav, cog, sog, heading, rot;
        if (state->msgid == 3) {
            if (parse_ais_3(state, &m3) != 0) return;
            mmsi = m3.userid, lat = m3.latitude, lon = m3.longitude, nav = m3.nav_status, cog = m3.cog,
            sog = m3.sog, heading = m3.true_heading, rot = m3.rot;
        } else {
            if ((state->msgid == 1 ? parse_ais_1(state, &m1) : parse_ais_2(state, &m1)) != 0) return;
            mmsi = m1.userid, lat = m1.latitude, lon = m1.longitude, nav = m1.nav_status, cog = m1.cog,
            sog = m1.sog, heading = m1.true_heading, rot = m1.rot;
        }
        // The record is looked up only after the parse succeeded, so a message that fails to parse
        // adds no vessel to the table.
        v = &vessel(mmsi);
        v->msg_type = state->msgid;
        setPosition(*v, lat, lon);
        v->timestamp = timestampMs;
        v->nav_status = uint8_t(nav);
        v->cog = cog;
        v->sog = sog;
        v->heading = heading;
        v->rot = rot;
        break;
    }
    case 5: {
        aismsg_5 m;
        if (parse_ais_5(state, &m) != 0) return;
        v = &vessel(m.userid);
        v->msg_type = 5;
        v->timestamp = timestampMs;
        v->ship_type = m.ship_type;
        copyField(v->callsign, sizeof(v->callsign), m.callsign);
        copyField(v->name, sizeof(v->name), m.name);
        copyField(v->destination, sizeof(v->destination), m.dest);
        break;
    }
    case 18: {
        aismsg_18 m;
        if (parse_ais_18(state, &m) != 0) return;
        // A type 18 message leaves heading, rot and nav_status as an earlier message set them.
        v = &vessel(m.userid);
        v->msg_type = 18;
        setPosition(*v, m.latitude, m.longitude);
        v->timestamp = timestampMs;
        v->cog = m.cog;
        v->sog = m.sog;
        break;
    }
    case 24: {
        aismsg_24 m;
        memset(&m, 0, sizeof(m));
        if (parse_ais_24(state, &m) != 0) return;
        v = &vessel(m.userid);
        v->msg_type = 24;
        // The parts of type 24 arrive as separate messages and meet in one record through the user
        // id; each writes its own fields and leaves the other's.
        if (m.part_number == 1) {
            v->ship_type = m.ship_type;
            copyField(v->callsign, sizeof(v->callsign), m.callsign);
        } else {
            copyField(v->name, sizeof(v->name), m.name);
        }
        v->timestamp = timestampMs;
        break;
    }
    default:
        return;
    }
    // Set before the copy is queued, otherwise the reader would get the previous frame's offset.
    v->offset_hz = offsetHz;
    queueCopy(*v);
}

void AISReceiver::drain(int64_t timestampMs) {
    ais_state state;
    memset(&state, 0, sizeof(state));
    while (AISMsg* m = demod_.nextFrame()) {
        fileSentence(&state, m->sentence.c_str(), m->offset, timestampMs);
        delete m;
    }
}

bool AISReceiver::push(const CpxBlock* block, int channel) {
    (void)channel; // the first channel is decoded
    if (block && block->type == CF32 && block->data && block->length > 0) {
        const TYPECPX* x = static_cast<const TYPECPX*>(block->data);
        // Slices keep the demodulator's working arrays small.
        constexpr uint32_t kSlice = 16384;
        for (uint32_t done = 0; done < block->length; done += kSlice) {
            // 40000 samples make slices of 16384, 16384 and 7232.
            const uint32_t n = block->length - done < kSlice ? block->length - done : kSlice;
            demod_.process(x + done, int(n));
        }
    }
    // Runs even when the block was null or of another type, so frames already finished still come
    // out; a null block stamps them 0.
    drain(block ? block->timestamp : 0);
    return hasData();
}
