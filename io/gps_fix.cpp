/*
 * Turns the fields of parsed NMEA sentences into one navigation fix and tells subscribers when it
 * changes. GPSService registers its readers with an NMEAParser; each reader that parses fields
 * runs its body through handle(), which checks the sentence first and raises the events
 * afterwards. The readers share the single fix object, so one sentence type fills in what another
 * leaves alone: time comes from GGA and RMC, the date from RMC, the satellite list from GSV. GSV
 * also relies on the tracking count that GGA stored before it.
 */
#include "io/gps_fix.h"

#include <cmath>
#include <ctime>
#include <sstream>

namespace nmea {

// ---------------------------------------------------------------------------

std::string GPSSatellite::toString() const {
    std::ostringstream o;
    o << "[PRN: " << prn << "  SNR: " << snr << " dB  Azimuth: " << azimuth << " deg  Elevation: " << elevation
      << " deg]";
    return o.str();
}

// Resets the page counters together with the list, so percentComplete() starts again from 0.
void GPSAlmanac::clear() {
    visibleSize = lastPage = totalPages = processedPages = 0;
    satellites.clear();
}

void GPSAlmanac::updateSatellite(GPSSatellite sat) {
    // The size is tested before the append, so a list already holding more than visibleSize
    // entries is dropped, counters included, and sat becomes the first entry.
    if (visibleSize < satellites.size()) clear();
    satellites.push_back(sat);
}

double GPSAlmanac::percentComplete() const {
    // Before the first GSV page the total is 0, and dividing by it would give NaN. With 1 of 4
    // pages processed the result is 25.
    if (totalPages == 0) return 0.0;
    return double(processedPages) / double(totalPages) * 100.0;
}

double GPSAlmanac::averageSNR() const {
    double sum = 0;
    unsigned n = 0;
    for (auto& s : satellites)
        if (s.snr > 0) {
            sum += s.snr;
            n++;
        }
    return n ? sum / n : 0.0;
}

double GPSAlmanac::minSNR() const {
    // The start value is only a ceiling for the search; the flag keeps it from being returned when
    // no satellite has a positive ratio.
    double m = 9999999;
    bool any = false;
    for (auto& s : satellites)
        if (s.snr > 0 && s.snr < m) {
            m = s.snr;
            any = true;
        }
    return any ? m : 0.0;
}

double GPSAlmanac::maxSNR() const {
    // Starting from 0 makes the empty list and the list without readings both return 0, in line
    // with minSNR().
    double m = 0;
    for (auto& s : satellites)
        if (s.snr > m) m = s.snr;
    return m;
}

// ---------------------------------------------------------------------------

void GPSTimestamp::setTime(double raw) {
    rawTime = raw;
    // The raw number is hhmmss with a fraction. 123519.5 gives hour 12, then 3519.5 / 100 cut to
    // minute 35, then second 19.5.
    hour = int32_t(std::trunc(raw / 10000.0));
    min = int32_t(std::trunc((raw - hour * 10000.0) / 100.0));
    sec = raw - min * 100.0 - hour * 10000.0;
}

void GPSTimestamp::setDate(int32_t raw) {
    rawDate = raw;
    // An empty date field parses to 0, which is no valid day or month, so the date falls back to
    // the Unix epoch.
    if (raw == 0) {
        year = 1970;
        month = 1;
        day = 1;
        return;
    }
    // The raw number is ddmmyy. 150624 gives day 15, then 624 / 100 = month 6, and the remaining
    // 24 becomes year 2024.
    day = raw / 10000;
    month = (raw - day * 10000) / 100;
    year = raw - day * 10000 - month * 100 + 2000;
}

int64_t GPSTimestamp::getTime() const {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, hence the two offsets.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = int(sec);
    t.tm_isdst = 0;
    // timegm reads the fields as UTC, where mktime would apply the local time zone. Until a date
    // has been set the year is 1970, so the result is only the seconds of the day.
    return int64_t(timegm(&t));
}

// Pads to two digits: 7 becomes "07" and 12 stays "12".
std::string GPSTimestamp::num(int n) { return n <= 9 ? "0" + std::to_string(n) : std::to_string(n); }

std::string GPSTimestamp::toString() const {
    return std::to_string(year) + "/" + num(month) + "/" + num(day) + " " + num(hour) + ":" + num(min) + ":" +
           num(int(sec));
}

std::string GPSTimestamp::monthName(unsigned n) {
    static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
    // Months count from 1 and the table from 0. A number outside 1 to 12 is shown in brackets
    // instead of indexing past the table.
    if (n >= 1 && n <= 12) return names[n - 1];
    return "[month:" + std::to_string(n) + "]";
}

// ---------------------------------------------------------------------------

bool GPSFix::setlock(bool b) {
    // Returns true only on a real transition. The readers pass this result to handle(), so
    // repeated sentences with the same state raise no lockEvent.
    if (b == haslock) return false;
    haslock = b;
    return true;
}

// A coordinate of exactly 0 counts as not yet received, because both start at 0; quality 6 is the
// code for an estimated fix.
bool GPSFix::hasEstimate() const { return (latitude != 0 && longitude != 0) || quality == 6; }

uint64_t GPSFix::timeSinceLastUpdate() const {
    int64_t then = timestamp.getTime();
    int64_t now = int64_t(time(nullptr));
    // The receiver's stamp can be ahead of the system clock; the unsigned difference would then
    // wrap to a huge age, so 0 is returned.
    return now > then ? uint64_t(now - then) : 0;
}

std::string GPSFix::travelAngleToCompassDirection(double degrees, bool abbreviate) {
    static const char* shortNames[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
    static const char* longNames[] = {"North", "North East", "East",  "South East",
                                      "South", "South West", "West", "North West"};
    // Each of the eight names covers 45 degrees centred on its direction. 100 degrees gives 2.22,
    // rounded to 2, "E"; 350 gives 7.78, rounded to 8, which the remainder below turns into 0,
    // "N".
    double r = std::round(degrees / 360.0 * 8.0);
    // Converting NaN or infinity to an integer is undefined, so such an angle is treated as north.
    if (!std::isfinite(r)) r = 0;
    long long idx = (long long)std::fmod(r, 8.0);
    // fmod keeps the sign of its argument: -45 degrees gives -1, which becomes 7, "NW".
    if (idx < 0) idx += 8;
    return abbreviate ? shortNames[idx] : longNames[idx];
}

// The age line reads the system clock, so two calls on an unchanged fix can give different text.
std::string GPSFix::toString() const {
    std::ostringstream o;
    o << "========================== GPS FIX ================================\n"
      << " Status: \t\t" << (haslock ? "LOCK!" : "SEARCHING...") << "\n"
      << " Satellites: \t\t" << trackingSatellites << " (tracking) of " << visibleSatellites << " (visible)\n"
      << " < Fix Details >\n"
      << "   Age:                " << timeSinceLastUpdate() << " s\n"
      << "   Timestamp:          " << timestamp.toString() << "   UTC\n"
      << "   Raw:                " << timestamp.rawTime << " time, " << timestamp.rawDate << " date\n"
      << "   Type:               " << fixTypeToString(type) << "\n"
      << "   Quality:            " << fixQualityToString(quality) << "\n"
      << "   Status:             " << fixStatusToString(status) << "\n"
      << "   Lat/Lon (N,E):      " << latitude << "deg, " << longitude << "deg\n"
      << "   DOP (P,H,V):        " << dilution << ",   " << horizontalDilution << ",   " << verticalDilution << "\n"
      << "   Accuracy(H,V):      " << horizontalAccuracy() << " m,   " << verticalAccuracy() << " m\n"
      << "   Altitude:           " << altitude << " m\n"
      << "   Speed:              " << speed << " km/h\n"
      << "   Travel Dir:         " << travelAngle << " deg  [" << travelAngleToCompassDirection(travelAngle, false)
      << "]\n"
      << "   SNR:                avg: " << almanac.averageSNR() << " dB   [min: " << almanac.minSNR()
      << " dB,  max:" << almanac.maxSNR() << " dB]\n"
      << " < Almanac (" << almanac.percentComplete() << "%) >\n";
    if (almanac.satellites.empty()) o << " > No satellite info in almanac.\n";
    for (size_t i = 0; i < almanac.satellites.size(); i++)
        o << "   [" << (i + 1) << "]   " << almanac.satellites[i].toString() << "\n";
    return o.str();
}

// ---------------------------------------------------------------------------

double convertLatLongToDeg(const std::string& value, const std::string& hemisphere) {
    double v = parseDouble(value);
    // The value packs degrees and minutes as dddmm.mmmm. 4807.038 gives 48 degrees and 7.038
    // minutes, so 48 + 7.038 / 60 = 48.1173.
    double d = std::trunc(v / 100.0);
    double r = d + (v - 100.0 * d) / 60.0;
    // South and west become negative, applied after the minutes are added so that both parts
    // change sign. An empty hemisphere leaves the value positive.
    if (!hemisphere.empty() && (hemisphere[0] == 'S' || hemisphere[0] == 'W')) r = -r;
    return r;
}

// A knot is one nautical mile of 1.852 km per hour, so 10 knots give 18.52.
double convertKnotsToKilometersPerHour(double knots) { return knots * 1.852; }

std::string fixStatusToString(char status) {
    switch (status) {
        case 'A': return "Active";
        case 'V': return "Void";
        default: return "Unknown";
    }
}

std::string fixTypeToString(uint8_t type) {
    switch (type) {
        case 1: return "None";
        case 2: return "2D";
        case 3: return "3D";
        default: return "Unknown";
    }
}

std::string fixQualityToString(uint8_t quality) {
    switch (quality) {
        case 0: return "Invalid";
        case 1: return "Standard";
        case 2: return "DGPS";
        case 3: return "PPS fix";
        case 4: return "Real Time Kinetic";
        case 5: return "Real Time Kinetic (float)";
        case 6: return "Estimate";
        default: return "Unknown";
    }
}

// ---------------------------------------------------------------------------

namespace {
// Runs one handler body: refusals and number errors become a parse error
// naming the handler; the events fire only after a complete sentence.
template <class Body>
void handle(const char* tag, const NMEASentence& s, size_t minParams, GPSService& svc, Body body) {
    // Kept outside the try block so that the events fire after it; an exception from a subscriber
    // is then not relabelled as a sentence error.
    bool lockChanged = false;
    try {
        // Both checks come before the body, so a refused sentence leaves the fix untouched.
        // minParams keeps the fixed indexes used by the bodies within range.
        if (!s.checksumOK()) throw NMEAParseError("Checksum is invalid!");
        if (s.parameters.size() < minParams) throw NMEAParseError("GPS data is missing parameters.");
        lockChanged = body();
    } catch (NumberConversionError& e) {
        throw NMEAParseError(std::string("GPS Number Bad Format [") + tag + "] :: " + e.message, s);
    } catch (NMEAParseError& e) {
        throw NMEAParseError(std::string("GPS Data Bad Format [") + tag + "] :: " + e.message, s);
    }
    // Subscribers to the lock change are told first, and both events see the fix with the whole
    // sentence applied.
    if (lockChanged) svc.lockEvent(svc.fix.haslock);
    svc.updateEvent();
}

// Keeps the low 32 bits, so a negative number wraps: -1 becomes 4294967295.
uint32_t low32(int64_t v) { return uint32_t(uint64_t(v)); }
}  // namespace

GPSService::GPSService(NMEAParser& parser) { attachToParser(parser); }

// The handlers capture this, so the service must stay alive as long as the parser can dispatch to
// them. GN sentences, from receivers combining satellite systems, share the GP readers.
void GPSService::attachToParser(NMEAParser& parser) {
    parser.setSentenceHandler("PSRF150", [this](const NMEASentence& s) { read_PSRF150(s); });
    parser.setSentenceHandler("GPGGA", [this](const NMEASentence& s) { read_GPGGA(s); });
    parser.setSentenceHandler("GNGGA", [this](const NMEASentence& s) { read_GPGGA(s); });
    parser.setSentenceHandler("GPGSA", [this](const NMEASentence& s) { read_GPGSA(s); });
    parser.setSentenceHandler("GPGSV", [this](const NMEASentence& s) { read_GPGSV(s); });
    parser.setSentenceHandler("GPRMC", [this](const NMEASentence& s) { read_GPRMC(s); });
    parser.setSentenceHandler("GNRMC", [this](const NMEASentence& s) { read_GPRMC(s); });
    parser.setSentenceHandler("GPVTG", [this](const NMEASentence& s) { read_GPVTG(s); });
}

// Registered though it does nothing: with a callable handler present, the parser does not warn
// about a null one.
void GPSService::read_PSRF150(const NMEASentence&) {}

void GPSService::read_GPGGA(const NMEASentence& s) {
    handle("$GPGGA", s, 14, *this, [&] {
        const auto& p = s.parameters;
        bool changed = false;
        fix.timestamp.setTime(parseDouble(p[0]));
        // Parameter 0 is the first field after the sentence name. An empty coordinate keeps the
        // last known position instead of overwriting it with 0.
        if (!p[1].empty()) fix.latitude = convertLatLongToDeg(p[1], p[2]);
        if (!p[3].empty()) fix.longitude = convertLatLongToDeg(p[3], p[4]);
        // Code 0 drops the lock and 1 sets it; other codes leave the lock as it was.
        fix.quality = uint8_t(parseInt(p[5]));
        if (fix.quality == 0)
            changed = fix.setlock(false);
        else if (fix.quality == 1)
            changed = fix.setlock(true);
        fix.trackingSatellites = int32_t(parseInt(p[6]));
        // Raises the visible count when needed: 8 tracked with 5 visible makes 8 visible.
        if (fix.visibleSatellites < fix.trackingSatellites) fix.visibleSatellites = fix.trackingSatellites;
        // A number error here leaves the lock flipped above, without its event.
        if (!p[8].empty()) fix.altitude = parseDouble(p[8]);
        return changed;
    });
}

void GPSService::read_GPGSA(const NMEASentence& s) {
    handle("$GPGSA", s, 17, *this, [&] {
        const auto& p = s.parameters;
        bool changed = false;
        // Type 1 drops the lock, 3 sets it and 2 leaves it unchanged. The dilutions sit at 14 to
        // 16, behind the twelve satellite slots.
        fix.type = uint8_t(parseInt(p[1]));
        if (fix.type == 1)
            changed = fix.setlock(false);
        else if (fix.type == 3)
            changed = fix.setlock(true);
        fix.dilution = parseDouble(p[14]);
        fix.horizontalDilution = parseDouble(p[15]);
        fix.verticalDilution = parseDouble(p[16]);
        return changed;
    });
}

void GPSService::read_GPGSV(const NMEASentence& s) {
    handle("$GPGSV", s, 3, *this, [&] {
        const auto& p = s.parameters;
        fix.visibleSatellites = int32_t(parseInt(p[2]));
        // The tracking count comes from GGA. While it is 0 the visible count is forced to 0 too,
        // and the almanac is emptied at the end of this body.
        if (fix.trackingSatellites == 0) fix.visibleSatellites = 0;
        uint32_t total = low32(parseInt(p[0]));
        uint32_t page = low32(parseInt(p[1]));
        // Page 1 starts a new round, so satellites from the previous one go before any are added.
        if (page == 1) fix.almanac.clear();
        // Set before the loop because updateSatellite() compares the list size with it.
        fix.almanac.visibleSize = uint32_t(fix.visibleSatellites);
        fix.almanac.lastPage = page;
        fix.almanac.totalPages = total;
        // Satellites come in groups of four fields starting at index 3. A full page has 3 + 4 * 4
        // = 19 parameters, so i runs from 0 to 3; a group cut short is skipped.
        for (size_t i = 0; 6 + 4 * i < p.size(); i++) {
            GPSSatellite sat;
            sat.prn = low32(parseInt(p[3 + 4 * i]));
            sat.elevation = double(low32(parseInt(p[4 + 4 * i])));
            sat.azimuth = double(low32(parseInt(p[5 + 4 * i])));
            sat.snr = double(low32(parseInt(p[6 + 4 * i])));
            fix.almanac.updateSatellite(sat);
        }
        fix.almanac.processedPages++;
        if (fix.visibleSatellites == 0) fix.almanac.clear();
        return false;
    });
}

void GPSService::read_GPRMC(const NMEASentence& s) {
    handle("$GPRMC", s, 11, *this, [&] {
        const auto& p = s.parameters;
        fix.timestamp.setTime(parseDouble(p[0]));
        if (!p[2].empty()) fix.latitude = convertLatLongToDeg(p[2], p[3]);
        if (!p[4].empty()) fix.longitude = convertLatLongToDeg(p[4], p[5]);
        // An empty status counts as void, which also avoids reading the first character of an
        // empty string.
        fix.status = p[1].empty() ? 'V' : p[1][0];
        bool changed = fix.setlock(fix.status == 'A');
        fix.speed = convertKnotsToKilometersPerHour(parseDouble(p[6]));
        fix.travelAngle = parseDouble(p[7]);
        // setTime() above leaves the date fields alone, so the day changes only through this call.
        fix.timestamp.setDate(int32_t(parseInt(p[8])));
        return changed;
    });
}

void GPSService::read_GPVTG(const NMEASentence& s) {
    handle("$GPVTG", s, 8, *this, [&] {
        // Field 6 here is already in km/h, unlike field 6 of RMC, which is in knots.
        fix.speed = parseDouble(s.parameters[6]);
        return false;
    });
}

}  // namespace nmea
