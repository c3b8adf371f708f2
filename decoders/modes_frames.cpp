// Mode S framer, frames once decided: field decoding and the cache of
// addresses heard lately.
#include "decoders/modes_framer.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoders/modes_framer_parts.h"

using modes_parts::parityField;

namespace {

// Indexed by a six-bit character code, so it must hold exactly 64 entries: 1 is A, 32 the space,
// 48 the digit 0. Codes without a character print as a question mark.
const char kCallSignChars[] = "?ABCDEFGHIJKLMNOPQRSTUVWXYZ????? ???????????????0123456789??????";

} // namespace

// ===========================================================================
// Field decoders

int decodeAC13Field(const uint8_t* b, int* metric) {
    if (b[3] & 0x40) {
        *metric = 1;
        return 0; // metric altitudes are not decoded
    }
    *metric = 0;
    if (!(b[3] & 0x10)) return 0; // Gillham code: not decoded
    const int n = (b[2] & 0x1F) << 6 | (b[3] & 0x80) >> 2 | (b[3] & 0x20) >> 1 | (b[3] & 0x0F);
    return 25 * n - 1000;
}

// Same scale as decodeAC13Field, but the field has no metric bit and only the lowest bit of b[5]
// to squeeze out. b[5] = 0xC3 and b[6] = 0x82 give 97 << 4 | 8 = 1560, again 38000 ft.
int decodeAC12Field(const uint8_t* b, int* metric) {
    *metric = 0;
    if (!(b[5] & 1)) return 0;
    const int n = (b[5] >> 1) << 4 | b[6] >> 4;
    return 25 * n - 1000;
}

// ===========================================================================
// Frame decoding

void ADSBFramer::decodeModesMessage(modesMessage* mm, const uint8_t* in, int) {
    memset(mm, 0, sizeof(*mm));
    // Copies the full raw size even for a short frame, so the input must have that many readable
    // bytes. Everything below works on this copy.
    memcpy(mm->raw, in, sizeof(mm->raw));
    uint8_t* b = mm->raw;
    const int df = b[0] >> 3;
    const int bits = modesMessageLenByType(df);
    mm->downlinkFormat = df;
    mm->bitCount = bits;
    mm->parity = parityField(b, bits);
    // -1 stays both for a frame heard intact and for one that could not be repaired; only crcValid
    // tells them apart.
    mm->repairedBits = -1;
    mm->crcValid = modesChecksum(b, bits) == mm->parity;

    // Repair needs a parity that is a plain checksum, so formats with the address mixed into it
    // are left out. It has to come before the fields are read, since they are taken from the
    // repaired bytes. The two-bit search is kept for DF17 and runs only when one bit was not
    // enough.
    if (!mm->crcValid && (df == 11 || df == 17)) {
        int r = fixSingleBitErrors(b, bits);
        if (r < 0 && df == 17) r = fixTwoBitsErrors(b, bits);
        if (r >= 0) {
            mm->repairedBits = r;
            mm->parity = modesChecksum(b, bits);
            mm->crcValid = 1;
        }
    }

    // These fields are filled for every format and share bits, so downlinkFormat decides which of
    // them mean anything.
    mm->capability = b[0] & 7;
    mm->flightStatus = b[0] & 7;
    mm->address1 = b[1];
    mm->address2 = b[2];
    mm->address3 = b[3];
    mm->esType = b[4] >> 3;
    mm->esSubtype = b[4] & 7;
    mm->downlinkRequest = b[1] >> 3;
    mm->utilityMessage = (b[1] & 7) << 3 | b[2] >> 5;
    {
        // The pulses of the four octal digits are interleaved; each line gathers the 4, 2 and 1 of
        // one digit. The digits are then stored as a decimal number: b[2] = 0x0A and b[3] = 0xAA
        // give 7, 7, 0, 0, so 7700. Code 0021 is stored as 21 and needs zero padding when shown.
        const int a = (b[3] & 0x80) >> 5 | (b[2] & 0x02) | (b[2] & 0x08) >> 3;
        const int bb = (b[3] & 0x02) << 1 | (b[3] & 0x08) >> 2 | (b[3] & 0x20) >> 5;
        const int c = (b[2] & 0x01) << 2 | (b[2] & 0x04) >> 1 | (b[2] & 0x10) >> 4;
        const int d = (b[3] & 0x01) << 2 | (b[3] & 0x04) >> 1 | (b[3] & 0x10) >> 4;
        mm->squawk = a * 1000 + bb * 100 + c * 10 + d;
    }

    if (df == 11 || df == 17) {
        // Only frames heard without a repair vouch for an address.
        if (mm->crcValid && mm->repairedBits == -1 && !flipped_)
            addRecentlySeenICAOAddr(uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    } else if (df != 18) {
        // DF18 carries its address in clear, like DF17; the rest hide it in the parity.
        mm->crcValid = bruteForceAP(b, mm);
    }

    if (df == 0 || df == 4 || df == 16 || df == 20) mm->altitude = decodeAC13Field(b, &mm->altitudeMetric);

    if (df == 17) {
        const int type = mm->esType;
        if (type >= 1 && type <= 4) {
            mm->category = type - 1;
            const int c[8] = {b[5] >> 2,
                              (b[5] & 3) << 4 | b[6] >> 4,
                              (b[6] & 15) << 2 | b[7] >> 6,
                              b[7] & 63,
                              b[8] >> 2,
                              (b[8] & 3) << 4 | b[9] >> 4,
                              (b[9] & 15) << 2 | b[10] >> 6,
                              b[10] & 63};
            for (int k = 0; k < 8; k++) mm->callSign[k] = kCallSignChars[c[k]];
            mm->callSign[8] = 0;
        } else if (type >= 9 && type <= 18) {
            // The flags keep their mask value (4 or 8) in the expression, so test them for
            // non-zero. Latitude and longitude below are the raw 17-bit CPR counts, not degrees.
            mm->cprOdd = b[6] & 4;
            mm->utcSync = b[6] & 8;
            mm->altitude = decodeAC12Field(b, &mm->altitudeMetric);
            mm->cprLat = (b[6] & 3) << 15 | b[7] << 7 | b[8] >> 1;
            mm->cprLon = (b[8] & 1) << 16 | b[9] << 8 | b[10];
        } else if (type == 19 && (mm->esSubtype == 1 || mm->esSubtype == 2)) {
            // Each component is sent as knots + 1, 0 meaning "not available";
            // supersonic (subtype 2) counts in steps of 4 kt.
            const int unit = mm->esSubtype == 2 ? 4 : 1;
            const int ew = (b[5] & 3) << 8 | b[6];
            const int ns = (b[7] & 0x7F) << 3 | b[8] >> 5;
            mm->ewSign = (b[5] >> 2) & 1;
            mm->ewVelocity = ew ? (ew - 1) * unit : -1;
            mm->nsSign = b[7] >> 7;
            mm->nsVelocity = ns ? (ns - 1) * unit : -1;
            mm->vrSource = (b[8] >> 4) & 1;
            mm->vrSign = (b[8] >> 3) & 1;
            // The raw nine-bit count; neither the sign nor the unit is applied here.
            mm->verticalRate = (b[8] & 7) << 6 | b[9] >> 2;
            if (mm->ewVelocity < 0 || mm->nsVelocity < 0) {
                mm->groundSpeed = -1;
                mm->heading = 0;
            } else {
                const double e = mm->ewSign ? -mm->ewVelocity : mm->ewVelocity;
                const double v = mm->nsSign ? -mm->nsVelocity : mm->nsVelocity;
                mm->groundSpeed = int(std::sqrt(e * e + v * v));
                if (mm->groundSpeed == 0) {
                    mm->heading = 0;
                } else {
                    // East comes first so that the angle runs clockwise from north. East -8 and
                    // north -159 give speed 159 and -177.1 degrees, cut to -177 and turned into
                    // 183.
                    mm->heading = int(std::atan2(e, v) * 360.0 / 6.283185307179586);
                    if (mm->heading < 0) mm->heading += 360;
                }
            }
        } else if (type == 19 && (mm->esSubtype == 3 || mm->esSubtype == 4)) {
            mm->headingValid = b[5] & 4;
            // Uses the top seven bits of the heading, 360 / 128 degrees a step: 64 becomes 180.
            mm->heading = int(((b[5] & 3) << 5 | b[6] >> 3) * 2.8125);
        }
    }
    mm->phaseCorrected = 0;
    mm->timeUs = scanUs_;
}

// ===========================================================================
// Address cache

uint32_t ADSBFramer::ICAOCacheHashAddress(uint32_t a) {
    uint32_t h = a;
    h = (h ^ (h >> 16)) * 0x45d9f3b;
    h = (h ^ (h >> 16)) * 0x45d9f3b;
    h = h ^ (h >> 16);
    // The mask works as a modulo only while the slot count is a power of two.
    return h & (kModesAddressCacheSlots - 1);
}

// An address lives in one of the kModesCacheProbe slots from its hash slot
// on; a newcomer takes an empty slot or the stalest one. With a single slot
// per hash, two aircraft sharing it would evict each other and lose each
// other's replies for as long as both fly.
void ADSBFramer::addRecentlySeenICAOAddr(uint32_t address) {
    // Address 0 marks an empty slot and so can never be stored.
    if (!cache_ || address == 0) return;
    const uint32_t now = nowSeconds();
    const uint32_t home = ICAOCacheHashAddress(address);
    CacheSlot* victim = nullptr;
    uint32_t victimAge = 0;
    for (int k = 0; k < kModesCacheProbe; k++) {
        // The mask wraps the probe from the last slot to the first.
        CacheSlot& s = cache_[(home + uint32_t(k)) & (kModesAddressCacheSlots - 1)];
        if (s.address == address) {
            s.stamp = now;
            return;
        }
        // An empty slot counts as the oldest possible. The search still goes on after finding one,
        // because the address may sit in a later slot and must not be entered twice. The unsigned
        // difference stays right when the seconds counter wraps.
        const uint32_t age = s.address == 0 ? UINT32_MAX : now - s.stamp;
        if (!victim || age > victimAge) {
            victim = &s;
            victimAge = age;
        }
    }
    victim->address = address;
    victim->stamp = now;
}

int ADSBFramer::ICAOAddressWasRecentlySeen(uint32_t address) {
    if (!cache_ || address == 0) return 0;
    const uint32_t now = nowSeconds();
    const uint32_t home = ICAOCacheHashAddress(address);
    for (int k = 0; k < kModesCacheProbe; k++) {
        const CacheSlot& s = cache_[(home + uint32_t(k)) & (kModesAddressCacheSlots - 1)];
        // An address has one slot at most, so the first match decides. Looking it up does not
        // renew its stamp.
        if (s.address == address) return now - s.stamp <= kModesRecentSeconds;
    }
    return 0;
}

int ADSBFramer::bruteForceAP(const uint8_t* bytes, modesMessage* mm) {
    const int df = bytes[0] >> 3;
    if (df != 0 && df != 4 && df != 5 && df != 16 && df != 20 && df != 21 && df != 24) return 0;
    const int bits = modesMessageLenByType(df);
    // The sender XORs its address into the checksum, so a second XOR brings it out: checksum
    // 0x123456 and parity 0xB9F9B9 give 0xABCDEF. Damaged bits also yield some address, so the
    // cache lookup is the real validity test, and its answer becomes crcValid.
    const uint32_t addr = parityField(bytes, bits) ^ modesChecksum(bytes, bits);
    if (!ICAOAddressWasRecentlySeen(addr)) return 0;
    mm->address1 = int32_t(addr >> 16);
    mm->address2 = int32_t((addr >> 8) & 0xFF);
    mm->address3 = int32_t(addr & 0xFF);
    return 1;
}
