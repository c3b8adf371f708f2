// TLE set texts (many name line / line one / line two groups) and matching
// a set against carrier frequencies measured on an unknown satellite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orbit/coordinates.h"
#include "orbit/tle.h"

// Text without its trailing blanks, line feeds, carriage returns, tabs,
// vertical tabs and form feeds.
std::string rtrim(const std::string& text);

// The sets of a text, in order. Lines end in LF, CR LF or CR; empty lines
// and leading spaces are ignored; the rest is read three lines at a time
// and a group that does not parse is dropped. Left-over lines are ignored.
std::vector<Tle> parseTleSet(const char* text, size_t length);

// The whole file into out; false (and a line on standard error naming the
// path and the system's reason) when it cannot be read.
bool readTleFile(const std::string& path, std::string& out);

struct CarrierShiftObservation {
    uint64_t ts_ms = 0;    // ms since the Unix epoch
    uint64_t freq_hz = 0;
};

struct TleMatch {
    int32_t norad = 0;
    bool matched = false;
    int32_t valid_observations = 0;
    double cumulative_error = 0;  // Hz
};

// Frequencies (Hz) and times (ms) of the measured series, smoothed over
// five (three at the second and last but one) neighbours; at least 10.
std::vector<CarrierShiftObservation> smoothObservations(const std::vector<double>& freq_hz,
                                                        const std::vector<double>& ts_ms);

// The sets whose Doppler curve over the station agrees with the series:
// at least 16 observations with the satellite above the horizon and a
// cumulative frequency error under 10 kHz. The propagator's set-up error of
// any set (SatelliteException) passes through.
std::vector<TleMatch> matchTleSet(const std::vector<Tle>& tles, const CoordGeodetic& station,
                                  const std::vector<CarrierShiftObservation>& observations);
