// Mode S decoder: aircraft table, global CPR position decoding, updates.
#include "decoders/modes_decoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/clock.h"

// ===========================================================================
// CPR helpers

namespace {

// Latitude below which NL keeps the value k, for k = 2..59 (index k).
struct NLTable {
    double below[60];
    NLTable() {
        const double nz = 15.0;
        const double pi = 3.14159265358979323846;
        for (int k = 3; k <= 59; k++) {
            // The latitude, in radians here, where the zone count falls from k to k - 1: k = 59
            // gives 10.47047130 degrees, k = 3 gives 86.53536998.
            const double x = std::acos(std::sqrt((1.0 - std::cos(pi / (2.0 * nz))) / (1.0 - std::cos(2.0 * pi / k))));
            below[k] = std::round(x * 180.0 / pi * 1e8) / 1e8;
        }
        below[2] = 87.0;
        // The formula divides by zero for k = 0 and k = 1, so these are filled by hand;
        // cprNLFunction stops at k = 2 and does not read them.
        below[0] = below[1] = 90.0;
    }
};

const NLTable& nlTable() {
    static const NLTable t;
    return t;
}

constexpr double kCprScale = 131072.0;     // 2^17
constexpr double kDlatEven = 6.0;          // 360 / 60
constexpr double kDlatOdd = 6.101694915254237; // 360 / 59

} // namespace

int cprModFunction(int a, int b) {
    // % keeps the sign of a, so -1 % 60 is -1 and the added b makes it 59. b must be positive.
    int r = a % b;
    if (r < 0) r += b;
    return r;
}

int cprNLFunction(double lat) {
    const NLTable& t = nlTable();
    lat = std::fabs(lat);
    // The limits grow as k falls, so the first one above the latitude gives the largest fitting
    // zone count: 0 degrees gives 59, 86.9 gives 2, and 87 or more gives 1.
    for (int k = 59; k >= 2; k--)
        if (lat < t.below[k]) return k;
    return 1;
}

int cprNFunction(double lat, int isOdd) {
    const int n = cprNLFunction(lat) - isOdd;
    // Close to the poles NL is 1 and an odd frame would give 0; the floor of 1 keeps the division
    // in cprDlonFunction defined.
    return n > 1 ? n : 1;
}

double cprDlonFunction(double lat, int isOdd) { return 360.0 / cprNFunction(lat, isOdd); }

int64_t mstime() { return getTimeStamp(); }

const char* getMEDescription(int type, int subtype) {
    if (type >= 1 && type <= 4) return "Aircraft Identification and Category";
    if (type >= 5 && type <= 8) return "Surface Position";
    if (type >= 9 && type <= 18) return "Airborne Position (Baro Altitude)";
    if (type == 19 && subtype >= 1 && subtype <= 4) return "Airborne Velocity";
    if (type >= 20 && type <= 22) return "Airborne Position (GNSS Height)";
    if (type == 23 && subtype == 0) return "Test Message";
    if (type == 24 && subtype == 1) return "Surface System Status";
    if (type == 28 && subtype == 1) return "Extended Squitter Aircraft Status (Emergency)";
    if (type == 28 && subtype == 2) return "Extended Squitter Aircraft Status (1090ES TCAS RA)";
    if (type == 29 && (subtype == 0 || subtype == 1)) return "Target State and Status Message";
    if (type == 31 && (subtype == 0 || subtype == 1)) return "Aircraft Operational Status Message";
    return "Unknown";
}

// ===========================================================================
// Set-up

ModeSDecoder::ModeSDecoder() : updates_(kModesUpdateQueueMax) { nlTable(); }

ModeSDecoder::~ModeSDecoder() {
    while (head_) {
        aircraft* next = head_->next;
        free(head_);
        head_ = next;
    }
    while (ADSBUpdate* u = updates_.tryPop()) free(u);
}

void ModeSDecoder::setClock(ModesClock clock) { clock_ = std::move(clock); }

int64_t ModeSDecoder::now() const { return clock_ ? clock_() : getTimeStamp(); }

aircraft* ModeSDecoder::createNewAircraft(uint32_t address) {
    // The zeroed record is what marks everything as unknown: a CPR time of 0 means no frame of
    // that kind yet. It is not in the list until the caller links it.
    aircraft* a = static_cast<aircraft*>(calloc(1, sizeof(aircraft)));
    if (!a) return nullptr;
    a->address = address;
    snprintf(a->hexAddress, sizeof(a->hexAddress), "%06X", address & 0xFFFFFF);
    return a;
}

aircraft* ModeSDecoder::findAircraft(uint32_t address) {
    for (aircraft* a = head_; a; a = a->next)
        if (a->address == address) return a;
    return nullptr;
}

bool ModeSDecoder::hasMSG() { return !updates_.isEmpty(); }

// Never waits: null when no update is queued.
ADSBUpdate* ModeSDecoder::popMSG() { return updates_.tryPop(); }

// The reader drains in the same thread, so a full queue never waits: the
// oldest update gives way.
void ModeSDecoder::queueUpdate(const aircraft* a, uint8_t type) {
    ADSBUpdate* u = static_cast<ADSBUpdate*>(calloc(1, sizeof(ADSBUpdate)));
    if (!u) return;
    u->address = a->address;
    u->updateType = type;
    u->snapshot = *a;
    // The copied link would dangle once the neighbouring record is removed.
    u->snapshot.next = nullptr;
    // The queue takes ownership on success. Otherwise one old update is freed to make room, and if
    // the second try fails too, the new one is freed and counted as well.
    if (updates_.tryAdd(u)) return;
    if (ADSBUpdate* oldest = updates_.tryPop()) {
        free(oldest);
        dropped_++;
    }
    if (!updates_.tryAdd(u)) {
        free(u);
        dropped_++;
    }
}

// ===========================================================================
// Taking frames

aircraft* ModeSDecoder::processReceivedData(const modesMessage* mm) {
    if (!mm || (parityRequired_ && !mm->crcValid)) return nullptr;
    // The reply's own time: a recording decoded at any speed pairs and ages
    // its messages as they were sent.
    const int64_t us = mm->timeUs > 0 ? mm->timeUs : now() * 1000;
    const int64_t t = us / 1000;
    const uint32_t address = uint32_t(mm->address1) << 16 | uint32_t(mm->address2) << 8 | uint32_t(mm->address3);

    aircraft* prev = nullptr;
    aircraft* a = head_;
    while (a && a->address != address) {
        prev = a;
        a = a->next;
    }
    bool isNew = false;
    if (!a) {
        a = createNewAircraft(address);
        if (!a) return nullptr;
        a->next = head_;
        head_ = a;
        isNew = true;
    } else if (prev && a->seen != t) {
        // Moving the record to the front keeps the list in order of last hearing and the search
        // short for busy aircraft. A record already at the head has no prev and stays.
        prev->next = a->next;
        a->next = head_;
        head_ = a;
    }

    a->messages++;
    a->seen = t;
    a->vrSign = mm->vrSign;
    a->verticalRate = mm->verticalRate;
    const int32_t oldAltitude = a->altitude;
    const int32_t oldSquawk = a->squawk;
    const double oldLat = a->lat, oldLon = a->lon;
    uint8_t flags = 0;

    switch (mm->downlinkFormat) {
    case 0:
    case 4:
    case 20:
        a->altitude = mm->altitude;
        break;
    case 5:
    case 21:
        a->squawk = mm->squawk;
        break;
    case 17:
        if (mm->esType >= 1 && mm->esType <= 4) {
            if (memcmp(a->callSign, mm->callSign, sizeof(a->callSign)) != 0) flags |= kUpdateCallSign;
            memcpy(a->callSign, mm->callSign, sizeof(a->callSign));
            // Shifted by one so that 0 can go on meaning not known.
            a->category = mm->category + 1;
        } else if (mm->esType >= 9 && mm->esType <= 18) {
            a->altitude = mm->altitude;
            if (mm->cprOdd) {
                // Each kind overwrites only its own slot, so a new odd frame can pair with the
                // even one before it, and the reverse.
                a->oddCprLat = mm->cprLat;
                a->oddCprLon = mm->cprLon;
                a->oddCprTime = us;
            } else {
                a->evenCprLat = mm->cprLat;
                a->evenCprLon = mm->cprLon;
                a->evenCprTime = us;
            }
            // A pair needs both kinds; a missing one has time 0.
            if (a->oddCprTime && a->evenCprTime && std::llabs(a->evenCprTime - a->oddCprTime) <= kModesCprPairUs)
                decodeCPR(a);
        } else if (mm->esType == 19 && (mm->esSubtype == 1 || mm->esSubtype == 2)) {
            if (mm->groundSpeed >= 0) { // keep the last values when not available
                a->speed = mm->groundSpeed;
                a->track = mm->heading;
            }
        }
        break;
    default:
        break;
    }

    const double dlat = a->lat - oldLat, dlon = a->lon - oldLon;
    // 0.0001 degree is about 11 m of latitude; smaller moves set no bit, but the new position is
    // stored all the same.
    if (std::sqrt(dlat * dlat + dlon * dlon) > 0.0001) flags |= kUpdatePosition;
    if (a->altitude != oldAltitude) flags |= kUpdateAltitude;
    if (a->squawk != oldSquawk) flags |= kUpdateSquawk;

    // kUpdateNew is 0 and could not be told from "no change" in flags, so a new aircraft is tested
    // first. A frame that changes nothing queues no update.
    if (isNew)
        queueUpdate(a, kUpdateNew);
    else if (flags)
        queueUpdate(a, flags);
    return a;
}

void ModeSDecoder::removeStaleAircrafts() { removeStaleAircrafts(now()); }

void ModeSDecoder::removeStaleAircrafts(int64_t t) {
    aircraft* prev = nullptr;
    aircraft* a = head_;
    while (a) {
        aircraft* next = a->next;
        // Signed: a clock stepping back must not wipe the table.
        if (t - a->seen > kModesStaleMs) {
            if (prev)
                prev->next = next;
            else
                head_ = next;
            // Queued before the free, since the snapshot is copied from the record.
            queueUpdate(a, kUpdateRemoved);
            free(a);
        } else {
            prev = a;
        }
        a = next;
    }
}

// ===========================================================================
// Global CPR decoding of the last even/odd pair.

void ModeSDecoder::decodeCPR(aircraft* a) {
    const double lat0 = a->evenCprLat, lat1 = a->oddCprLat;
    const double lon0 = a->evenCprLon, lon1 = a->oddCprLon;

    // j is the latitude zone index. Even 93000 and odd 74158 give 1037520 / 131072 = 7.92, rounded
    // to 8; then rlat0 = 6 * (8 + 0.7095) = 52.2572 and rlat1 = 52.2658.
    const int j = int(std::floor((59.0 * lat0 - 60.0 * lat1) / kCprScale + 0.5));
    double rlat0 = kDlatEven * (cprModFunction(j, 60) + lat0 / kCprScale);
    double rlat1 = kDlatOdd * (cprModFunction(j, 59) + lat1 / kCprScale);
    // Southern latitudes come out just below 360: 354 becomes -6.
    if (rlat0 >= 270.0) rlat0 -= 360.0;
    if (rlat1 >= 270.0) rlat1 -= 360.0;
    // A corrupt pair lands beyond a pole: keep the last good position.
    if (std::fabs(rlat0) > 90.0 || std::fabs(rlat1) > 90.0) return;

    const int nl = cprNLFunction(rlat0);
    if (nl != cprNLFunction(rlat1)) return; // pair straddles a zone boundary

    // Going on with longitudes 51372 and 50194 at nl = 36: (35 * 51372 - 36 * 50194) / 131072 is
    // -0.07, so m = 0. A negative m is wrapped by cprModFunction.
    const int m = int(std::floor(((nl - 1) * lon0 - nl * lon1) / kCprScale + 0.5));
    // The newer frame gives the position; equal times take the odd one. In the example a newer
    // even frame gives 10 * (0 + 0.3919) = 3.9194 degrees.
    if (a->evenCprTime > a->oddCprTime) {
        const int ni = nl > 1 ? nl : 1;
        a->lat = rlat0;
        a->lon = (360.0 / ni) * (cprModFunction(m, ni) + lon0 / kCprScale);
    } else {
        const int ni = nl - 1 > 1 ? nl - 1 : 1;
        a->lat = rlat1;
        a->lon = (360.0 / ni) * (cprModFunction(m, ni) + lon1 / kCprScale);
    }
    // The early returns above do not clear this mark, so it stays with the last position decoded.
    a->positionValid = true;
    // The zones count eastwards from 0 to 360, so 350 becomes -10.
    if (a->lon > 180.0) a->lon -= 360.0;
}
