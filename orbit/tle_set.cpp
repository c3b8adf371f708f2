/*
 * Loads element sets from text and finds those whose predicted Doppler shift agrees with measured
 * frequencies. readTleFile supplies raw text of the kind parseTleSet splits into sets, and
 * smoothObservations prepares the measurements; matchTleSet takes both results. It propagates each
 * set to the observation times, keeps the sightings above the horizon and compares the change of
 * range with the change of frequency. Nothing is shared between calls except through these
 * arguments.
 */
#include "orbit/tle_set.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/file_checks.h"
#include "base/log_limit.h"

#include "orbit/sgp4.h"

std::string rtrim(const std::string& text) {
    static const char* const kWhite = " \n\r\t\v\f";
    const size_t end = text.find_last_not_of(kWhite);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Sets are found purely by counting non-blank lines in threes: name, line one, line two. A set
// without its name line therefore shifts the grouping after it, and an incomplete group at the end
// is dropped.
std::vector<Tle> parseTleSet(const char* text, size_t length) {
    std::vector<Tle> out;
    std::string group[3];
    int have = 0;
    size_t i = 0;
    while (i < length) {
        size_t j = i;
        while (j < length && text[j] != '\r' && text[j] != '\n') j++;
        // Leading spaces go from every line, trailing ones only from the name. The element lines
        // must then be exactly 69 characters or Tle throws.
        size_t b = i;
        while (b < j && text[b] == ' ') b++;
        if (b < j) {
            group[have++].assign(text + b, j - b);
            if (have == 3) {
                // Reset before the constructor can throw, so the next line starts a new group
                // either way.
                have = 0;
                try {
                    out.emplace_back(rtrim(group[0]), group[1], group[2]);
                } catch (...) {
                    // an invalid group is dropped; reading goes on with the next line
                }
            }
        }
        i = j + 1;
    }
    return out;
}

// On failure out is left empty and the reason is logged. An empty file counts as success, since
// reading 0 of 0 bytes passes the check.
bool readTleFile(const std::string& path, std::string& out) {
    static const char* kWho = "char* loadFile(char*)";
    // Only a regular file: a named pipe would hold the open (and the
    // module's lock) until a writer came.
    const char* why = nullptr;
    FILE* f = filecheck::fopenRegular(path.c_str(), &why);
    bool ok = false;
    if (f && fseek(f, 0, SEEK_END) == 0) {
        const long size = ftell(f);
        if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
            try {
                out.assign(size_t(size), '\0');
                ok = fread(&out[0], 1, size_t(size), f) == size_t(size);
            } catch (const std::exception&) {
                // Allocation failure arrives as an exception, so errno is set by hand for the
                // message below.
                errno = ENOMEM;
            }
        }
    }
    if (!ok) {
        // The opener's own reason is kept if there is one. errno is read here, before fclose can
        // change it.
        if (f || !why) why = strerror(errno);
        TAVEX_LOG_LIMITED_FOR(stderr, path, "%s Error working with file %s: %s\n", kWho, path.c_str(), why);
        out.clear();
    }
    if (f) fclose(f);
    return ok;
}

namespace {
// Double to unsigned without the undefined cases (negative, NaN, too big).
uint64_t toU64(double v) {
    if (!(v > 0)) return 0;
    // The literal rounds to 2^64 as a double, so every value that passes this test fits.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return uint64_t(v);
}
}  // namespace

// Centred moving average over five values, narrowed to three and then one at the ends. Starting
// 10, 20, 60, the second value becomes 30. Averages come from the raw input, and fractions of a
// hertz are cut off. Fewer than 10 values or unequal lengths give an empty result.
std::vector<CarrierShiftObservation> smoothObservations(const std::vector<double>& f, const std::vector<double>& ts) {
    const size_t n = f.size();
    std::vector<CarrierShiftObservation> out;
    if (n < 10 || ts.size() != n) return out;
    out.resize(n);
    for (size_t i = 0; i < n; i++) {
        double s;
        if (i == 0 || i == n - 1)
            s = f[i];
        else if (i == 1 || i == n - 2)
            s = (f[i - 1] + f[i] + f[i + 1]) / 3;
        else
            s = (f[i - 2] + f[i - 1] + f[i] + f[i + 1] + f[i + 2]) / 5;
        out[i].ts_ms = toU64(ts[i]);
        out[i].freq_hz = toU64(s);
    }
    return out;
}

// Returns one row for each matching set, in input order.
std::vector<TleMatch> matchTleSet(const std::vector<Tle>& tles, const CoordGeodetic& station,
                                  const std::vector<CarrierShiftObservation>& obs) {
    constexpr double c = 299792458.0;
    std::vector<TleMatch> rows;
    struct Kept {
        uint64_t ts;
        double range;
        uint64_t freq;
    };
    std::vector<Kept> kept;
    std::vector<DateTime> times(obs.size());
    std::vector<Eci> stationAt(obs.size());
    std::vector<EciVector> up(obs.size());
    // The station's inertial position and zenith per observation are the
    // same for every set.
    const double sinLat = std::sin(station.latitude), cosLat = std::cos(station.latitude);
    for (size_t i = 0; i < obs.size(); i++) {
        // Milliseconds to microsecond ticks, in double so that a huge timestamp cannot wrap; the
        // clamp keeps the cast to int64_t defined.
        double ticks = std::trunc(double(obs[i].ts_ms) * 1000.0) + double(DateTime::kUnixEpochTicks);
        if (ticks > 9.2e18) ticks = 9.2e18;  // far outside every set's span; the propagator refuses it
        times[i] = DateTime(int64_t(ticks));
        stationAt[i] = Eci(times[i], station);
        const double theta = times[i].LocalSiderealTime(station.longitude);
        up[i] = EciVector{cosLat * std::cos(theta), cosLat * std::sin(theta), sinLat, 1.0};
    }
    for (const Tle& tle : tles) {
        SGP4 sgp4(tle);
        kept.clear();
        uint64_t lowest = 30000000000ULL, highest = 0;
        for (size_t i = 0; i < obs.size(); i++) {
            Eci s;
            try {
                s = sgp4.FindPosition(times[i]);
            } catch (...) {
                // Ends the pass for this set only. Sightings already kept still count if there are
                // enough of them.
                break;
            }
            const EciVector& a = s.Position();
            const EciVector& b = stationAt[i].Position();
            const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            // Above the horizon: the sine of the elevation is positive.
            if (!(dx * up[i].x + dy * up[i].y + dz * up[i].z > 0.0)) continue;
            const double range = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0;
            if (range > 30000000.0) break;
            kept.push_back({obs[i].ts_ms, range, obs[i].freq_hz});
            lowest = std::min(lowest, obs[i].freq_hz);
            highest = std::max(highest, obs[i].freq_hz);
        }
        if (kept.size() < 16) continue;
        // Middle of the observed band, used as the carrier estimate. With at least one sighting
        // kept, highest is not below lowest, so the subtraction cannot wrap: 100 and 301 give 200.
        const uint64_t f0 = lowest + (highest - lowest) / 2;
        double error = 0;
        for (size_t i = 1; i < kept.size(); i++) {
            // Range rate in m/s, positive when the satellite recedes.
            const double rate = (kept[i].range - kept[i - 1].range) / (kept[i].ts / 1000.0 - kept[i - 1].ts / 1000.0);
            // Measured minus predicted shift, the prediction being -rate * f0 / c. With f0 =
            // 299792458 Hz and 1000 m/s the prediction is -1000 Hz, so a reading of f0 - 1000 adds
            // 0. The differences keep their sign in the sum.
            error += (double(kept[i].freq) - double(f0)) + rate * double(f0) / c;
        }
        // The limit applies to the sum in hertz, not to a mean. A NaN fails the comparison and
        // gives no row.
        if (std::fabs(error) < 10000.0) rows.push_back({int32_t(tle.NoradNumber()), true, int32_t(kept.size()), error});
    }
    return rows;
}
