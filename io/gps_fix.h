// Navigation fix kept current from NMEA sentences, and the service that
// registers the sentence handlers filling it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/nmea_parser.h"

namespace nmea {

class GPSSatellite {
public:
    // In dB; 0 means no reading, and the almanac statistics skip it.
    double snr = 0;
    uint32_t prn = 0;
    double elevation = 0;
    double azimuth = 0;
    std::string toString() const;
    operator std::string() const { return toString(); }
};

// Satellite list gathered over several GSV pages, with the counters that tell how far the round
// has come.
class GPSAlmanac {
public:
    uint32_t visibleSize = 0;
    uint32_t lastPage = 0;
    uint32_t totalPages = 0;
    // Counts pages handled since the last clear(), whereas lastPage holds the number the latest
    // page gave itself.
    uint32_t processedPages = 0;
    std::vector<GPSSatellite> satellites;

    void clear();
    void updateSatellite(GPSSatellite sat);
    double percentComplete() const;
    double averageSNR() const;
    double minSNR() const;
    double maxSNR() const;
};

// UTC date and time held as separate fields, because sentences such as GGA carry a time without a
// date.
class GPSTimestamp {
public:
    int32_t hour = 0;
    int32_t min = 0;
    double sec = 0;
    int32_t month = 1;
    int32_t day = 1;
    // The defaults form the Unix epoch, so getTime() on a fresh object returns 0.
    int32_t year = 1970;
    double rawTime = 0;
    int32_t rawDate = 0;

    void setTime(double raw);
    void setDate(int32_t raw);
    // Seconds since the Unix epoch: the receiver's time is UTC.
    int64_t getTime() const;
    std::string toString() const;
    static std::string num(int n);
    static std::string monthName(unsigned n);
};

class GPSFix {
public:
    virtual ~GPSFix() = default;

    bool locked() const { return haslock; }
    bool setlock(bool b);
    bool hasEstimate() const;
    // Rough error in metres, scaled from the dilution: 1.5 gives 6 m. It is 0 until a dilution
    // arrives.
    double horizontalAccuracy() const { return 4.0 * horizontalDilution; }
    double verticalAccuracy() const { return 6.0 * verticalDilution; }
    uint64_t timeSinceLastUpdate() const;
    static std::string travelAngleToCompassDirection(double degrees, bool abbreviate);
    std::string toString() const;
    operator std::string() const { return toString(); }

    // The sentence readers change it through setlock(), whose return value decides whether
    // lockEvent fires; a direct write raises no event.
    bool haslock = false;
    GPSAlmanac almanac;
    GPSTimestamp timestamp;
    char status = 'V';
    uint8_t type = 1;
    uint8_t quality = 0;
    double dilution = 0;
    double horizontalDilution = 0;
    double verticalDilution = 0;
    double altitude = 0;
    double latitude = 0;
    double longitude = 0;
    // In km/h, whichever sentence supplied it.
    double speed = 0;
    double travelAngle = 0;
    int32_t trackingSatellites = 0;
    int32_t visibleSatellites = 0;
};

double convertLatLongToDeg(const std::string& value, const std::string& hemisphere);
double convertKnotsToKilometersPerHour(double knots);
std::string fixStatusToString(char status);
std::string fixTypeToString(uint8_t type);
std::string fixQualityToString(uint8_t quality);

class GPSService {
public:
    explicit GPSService(NMEAParser& parser);
    virtual ~GPSService() = default;
    // Copying is barred because the registered handlers hold the address of this object; a copy
    // would receive no sentences.
    GPSService(const GPSService&) = delete;
    GPSService& operator=(const GPSService&) = delete;

    GPSFix fix;
    // Fires only when the lock state flips, with the new state, and before updateEvent for the
    // same sentence.
    Event<void(bool)> lockEvent;
    Event<void()> updateEvent;

    void attachToParser(NMEAParser& parser);
    void read_PSRF150(const NMEASentence& s);
    void read_GPGGA(const NMEASentence& s);
    void read_GPGSA(const NMEASentence& s);
    void read_GPGSV(const NMEASentence& s);
    void read_GPRMC(const NMEASentence& s);
    void read_GPVTG(const NMEASentence& s);
};

}  // namespace nmea
