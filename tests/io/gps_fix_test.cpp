/*
 * Feeds NMEA lines to a parser with a GPSService attached, then checks the resulting GPSFix, the
 * order of lock and update events and the error text of refused lines. Text goes through Rig::line
 * into the parser, the service stores the values in its fix, and its events land in one list, so a
 * test can compare the whole sequence. The fix lives as long as its Rig: each sentence builds on
 * what earlier ones stored, so their order within a test matters. The last two tests use the
 * conversions, GPSTimestamp and a bare GPSFix without a parser.
 */
#include "io/gps_fix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/pty_fixture.h"

namespace {

using testutil::nmeaSentence;

// A parser with the service attached, recording the events.
struct Rig {
    nmea::NMEAParser parser;
    // Built from the parser above, so the parser has to stay declared first: members are
    // constructed in declaration order.
    nmea::GPSService gps{parser};
    std::vector<std::string> events;
    Rig() {
        // Both handlers capture this, so a Rig must stay where it was built; a copied handler
        // would still push into the events of the first one.
        gps.lockEvent += [this](bool b) { events.push_back(b ? "lock" : "unlock"); };
        gps.updateEvent += [this] { events.push_back("update"); };
    }
    // The error text, or "" when the line went through.
    std::string line(const std::string& text) {
        // Only NMEAParseError is turned into text; an exception of another type leaves line() and
        // fails the test. A field that is not a number also arrives here, as "GPS Number Bad
        // Format" with the conversion message inside.
        try {
            parser.readBuffer(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
        } catch (nmea::NMEAParseError& e) {
            return e.message;
        }
        return "";
    }
    // Takes only the part between "$" and "*", so a test body can change without its checksum
    // being worked out by hand.
    std::string sum(const std::string& body) { return line(nmeaSentence(body)); }
};

const char* kGGA = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
const char* kRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";

TEST(GPSFix, PublishedSentences) {
    Rig r;
    EXPECT_EQ(r.line(kGGA), "");
    // A reference, so every later check reads the fix as the newest sentence left it.
    const nmea::GPSFix& f = r.gps.fix;
    // Degrees and minutes are run together in the field: 4807.038 is 48 + 7.038 / 60 = 48.1173.
    EXPECT_NEAR(f.latitude, 48.1173, 1e-9);
    EXPECT_NEAR(f.longitude, 11.0 + 31.0 / 60.0, 1e-9);
    EXPECT_DOUBLE_EQ(f.altitude, 545.4);
    EXPECT_EQ(f.quality, 1);
    EXPECT_TRUE(f.locked());
    EXPECT_EQ(f.trackingSatellites, 8);
    // Only a lower bound is checked: GGA tells how many satellites are tracked, and at least that
    // many must be in view.
    EXPECT_GE(f.visibleSatellites, 8);
    EXPECT_EQ(f.timestamp.hour, 12);
    EXPECT_EQ(f.timestamp.min, 35);
    EXPECT_EQ(int(f.timestamp.sec), 19);
    EXPECT_EQ(r.events, (std::vector<std::string>{"lock", "update"}));

    EXPECT_EQ(r.line(kRMC), "");
    // RMC gives knots: 22.4 * 1.852 = 41.4848 km/h.
    EXPECT_NEAR(f.speed, 41.4848, 1e-9);
    EXPECT_DOUBLE_EQ(f.travelAngle, 84.4);
    EXPECT_EQ(f.timestamp.toString(), "2094/03/23 12:35:19");  // two-digit years are 20yy
    EXPECT_EQ(r.events.back(), "update");
    EXPECT_EQ(r.events.size(), 3u);  // still locked: no lock event

    // First of three pages. The 11 in view comes from the page's third field, while the almanac
    // holds just the four satellites listed so far.
    EXPECT_EQ(r.line("$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74\r\n"), "");
    EXPECT_EQ(f.visibleSatellites, 11);
    EXPECT_EQ(f.almanac.satellites.size(), 4u);
    EXPECT_EQ(f.almanac.satellites[3].prn, 13u);
    EXPECT_DOUBLE_EQ(f.almanac.satellites[3].azimuth, 292);
    EXPECT_EQ(r.line(nmeaSentence("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00")), "");
    EXPECT_EQ(r.line(nmeaSentence("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00")), "");
    // The pages add up: 4 + 4 + 3 satellites make the 11 announced, and three pages of three make
    // 100 percent.
    EXPECT_EQ(f.almanac.satellites.size(), 11u);
    EXPECT_EQ(f.almanac.processedPages, 3u);
    EXPECT_DOUBLE_EQ(f.almanac.percentComplete(), 100.0);
    EXPECT_DOUBLE_EQ(f.almanac.maxSNR(), 43);
    // Seven of the 11 satellites report an SNR of 00. They do not count for the minimum, which is
    // the lowest of 39, 40, 42 and 43.
    EXPECT_DOUBLE_EQ(f.almanac.minSNR(), 39);
    // Page 1 starts the list anew.
    EXPECT_EQ(r.line("$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74\r\n"), "");
    EXPECT_EQ(f.almanac.satellites.size(), 4u);
}

// Refused lines fall into two groups. A bad checksum, a missing parameter or a bad first field
// leaves the fix untouched; a bad number further on leaves the fields before it already stored.
TEST(GPSFix, RefusalsKeepWhatWasStored) {
    const std::string gga = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    struct Case {
        const char* what;
        std::string line;
        std::string error;
    } cases[] = {
        {"GGA without checksum", "$" + gga + "\r\n", "GPS Data Bad Format [$GPGGA] :: Checksum is invalid!"},
        {"GGA wrong checksum", "$" + gga + "*00\r\n", "GPS Data Bad Format [$GPGGA] :: Checksum is invalid!"},
        {"GGA of 13 parameters", nmeaSentence("GPGGA,1,2,N,3,E,1,08,0.9,5,M,4,M,"),
         "GPS Data Bad Format [$GPGGA] :: GPS data is missing parameters."},
        {"GNGGA carries the GGA name", nmeaSentence("GNGGA,1,2,N,3,E,1,08,0.9,5,M,4,M,"),
         "GPS Data Bad Format [$GPGGA] :: GPS data is missing parameters."},
        {"GSA short", nmeaSentence("GPGSA,A,3"), "GPS Data Bad Format [$GPGSA] :: GPS data is missing parameters."},
        {"GSV short", nmeaSentence("GPGSV,1,1"), "GPS Data Bad Format [$GPGSV] :: GPS data is missing parameters."},
        {"RMC short", nmeaSentence("GPRMC,1,A,2,N,3,E,4,5,6,7"),
         "GPS Data Bad Format [$GPRMC] :: GPS data is missing parameters."},
        {"GNRMC carries the RMC name", nmeaSentence("GNRMC,1,A,2,N,3,E,4,5,6,7"),
         "GPS Data Bad Format [$GPRMC] :: GPS data is missing parameters."},
        {"VTG short", nmeaSentence("GPVTG,1,T,2,M,3,N,4"), "GPS Data Bad Format [$GPVTG] :: GPS data is missing parameters."},
        {"RMC bad time", nmeaSentence("GPRMC,1x,A,,,,,1,0,010124,,"),
         "GPS Number Bad Format [$GPRMC] :: NumberConversionError: parseDouble() error in argument \"1x\", 'x' is not "
         "a number."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Rig for each case, so the zeros and the empty event list below can only come from
        // this one line.
        Rig r;
        EXPECT_EQ(r.line(c.line), c.error);
        EXPECT_TRUE(r.events.empty());
        // The RMC case carries status A, yet the lock stays off: its time field comes first and is
        // the one that fails.
        EXPECT_FALSE(r.gps.fix.locked());
        EXPECT_EQ(r.gps.fix.latitude, 0.0);
        EXPECT_EQ(r.line(kGGA), "");  // the next sentence is handled normally
        EXPECT_TRUE(r.gps.fix.locked());
    }

    // A number error in the altitude: what came before stays, lock included,
    // but no event fires.
    Rig r;
    EXPECT_EQ(r.sum("GPGGA,101010,4807.038,N,01131.000,E,1,05,0.9,5x,M,46.9,M,,"),
              "GPS Number Bad Format [$GPGGA] :: NumberConversionError: parseDouble() error in argument \"5x\", 'x' is "
              "not a number.");
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.gps.fix.locked());
    EXPECT_NEAR(r.gps.fix.latitude, 48.1173, 1e-9);
    EXPECT_EQ(r.gps.fix.trackingSatellites, 5);
    EXPECT_EQ(r.gps.fix.timestamp.hour, 10);
    EXPECT_EQ(r.gps.fix.altitude, 0.0);
    EXPECT_EQ(r.sum("GPGGA,101010,4807.038,N,01131.000,E,1,05,0.9,5,M,46.9,M,,"), "");
    // The refused sentence had already set the lock without an event. The good one therefore finds
    // no change to report, and a listener waiting for "lock" alone would miss this fix.
    EXPECT_EQ(r.events, (std::vector<std::string>{"update"}));  // no flip, no lock event
}

TEST(GPSFix, LockSequenceAndEmptyFields) {
    Rig r;
    const nmea::GPSFix& f = r.gps.fix;
    EXPECT_EQ(r.line(kGGA), "");
    // Quality 2 leaves the lock; empty position keeps the previous one.
    EXPECT_EQ(r.sum("GPGGA,123520,,N,,E,2,08,0.9,,M,46.9,M,,"), "");
    // A quality of 2 neither sets nor clears the lock, so it holds here only because the sentence
    // before had quality 1.
    EXPECT_TRUE(f.locked());
    EXPECT_NEAR(f.latitude, 48.1173, 1e-9);
    EXPECT_DOUBLE_EQ(f.altitude, 545.4);
    EXPECT_EQ(f.quality, 2);
    // Empty quality counts as 0 and clears the lock.
    EXPECT_EQ(r.sum("GPGGA,123521,,N,,E,,08,0.9,,M,46.9,M,,"), "");
    EXPECT_FALSE(f.locked());
    // GSA fix type: 3 locks, 2 leaves it, 1 clears it.
    EXPECT_EQ(r.sum("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), "");
    EXPECT_TRUE(f.locked());
    // Accuracy is a fixed factor times the dilution from GSA: 4 * 1.3 = 5.2 across and 6 * 2.1 =
    // 12.6 in height. The 2.5 is used in neither.
    EXPECT_DOUBLE_EQ(f.horizontalAccuracy(), 4 * 1.3);
    EXPECT_DOUBLE_EQ(f.verticalAccuracy(), 6 * 2.1);
    EXPECT_EQ(r.sum("GPGSA,A,2,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), "");
    EXPECT_TRUE(f.locked());
    EXPECT_EQ(r.sum("GPGSA,A,1,,,,,,,,,,,,,,,"), "");
    EXPECT_FALSE(f.locked());
    // RMC A then V: two flips.
    EXPECT_EQ(r.sum("GPRMC,000000,A,,,,,10,0,,,"), "");
    // 10 knots * 1.852. The empty position fields around it are accepted and do not stop the speed
    // from being stored.
    EXPECT_DOUBLE_EQ(f.speed, 18.52);
    EXPECT_EQ(f.timestamp.year, 1970);  // empty date
    EXPECT_EQ(f.timestamp.month, 1);
    EXPECT_EQ(f.timestamp.day, 1);
    EXPECT_EQ(r.sum("GPRMC,000000,V,,,,,10,0,,,"), "");
    EXPECT_EQ(r.sum("GPVTG,84.4,T,,M,022.4,N,041.5,K"), "");
    // VTG carries the speed twice. The km/h field is stored as it is, since 22.4 knots converted
    // would give 41.4848 instead of 41.5.
    EXPECT_DOUBLE_EQ(f.speed, 41.5);
    // Each of the nine sentences ends in one "update", and a change of lock puts its event just
    // before it. Six changes and nine updates make the 15 entries.
    EXPECT_EQ(r.events, (std::vector<std::string>{"lock", "update", "update", "unlock", "update", "lock", "update",
                                                  "update", "unlock", "update", "lock", "update", "unlock", "update",
                                                  "update"}));
    // PSRF150 has a handler that does nothing.
    EXPECT_EQ(r.sum("PSRF150,1"), "");
    EXPECT_EQ(r.events.size(), 15u);
}

TEST(GPSFix, GSVWithoutTrackedSatellitesAndOverflow) {
    Rig r;
    // Nothing tracked yet: every page ends empty.
    EXPECT_EQ(r.sum("GPGSV,3,1,11,03,03,111,00,04,15,270,00,1,2"), "");
    EXPECT_EQ(r.gps.fix.visibleSatellites, 0);
    EXPECT_TRUE(r.gps.fix.almanac.satellites.empty());
    // Sets the tracked count to 8, which is what lets the same page be kept the second time.
    EXPECT_EQ(r.line(kGGA), "");
    EXPECT_EQ(r.sum("GPGSV,3,1,11,03,03,111,00,04,15,270,00,1,2"), "");
    EXPECT_EQ(r.gps.fix.almanac.satellites.size(), 2u);  // left-over fields are ignored
    EXPECT_EQ(r.gps.fix.almanac.visibleSize, 11u);
    // More satellites than in view: the list starts again.
    EXPECT_EQ(r.sum("GPGSV,1,1,1,03,03,111,00,04,15,270,00,05,1,2,3"), "");
    EXPECT_EQ(r.gps.fix.almanac.satellites.size(), 1u);
    EXPECT_EQ(r.gps.fix.almanac.satellites[0].prn, 5u);
}

TEST(GPSFix, ConversionsAndTexts) {
    EXPECT_DOUBLE_EQ(nmea::convertLatLongToDeg("3345.000", "S"), -33.75);
    // Only a capital S turns the sign: 33 + 45 / 60 = 33.75 stays positive with a small one.
    EXPECT_DOUBLE_EQ(nmea::convertLatLongToDeg("3345.000", "s"), 33.75);
    EXPECT_DOUBLE_EQ(nmea::convertLatLongToDeg("01131.000", "W"), -(11 + 31.0 / 60));
    EXPECT_DOUBLE_EQ(nmea::convertKnotsToKilometersPerHour(10), 18.52);

    struct {
        double deg;
        bool abbrev;
        const char* text;
    } compass[] = {{350, true, "N"},   {225, false, "South West"}, {-45, true, "NW"},    {0, false, "North"},
                   {22.5, true, "NE"}, {90, true, "E"},            {720, true, "N"},     {1e300, true, "N"},
                   {-200, true, "S"},  {315, false, "North West"}, {180, false, "South"}};
    // Eight names share the circle, 45 degrees each and centred on their direction. 22.5 is the
    // edge between N and NE and goes up to NE; -200 is the same as 160, which lies in the S sector
    // from 157.5 to 202.5.
    for (auto& c : compass) EXPECT_EQ(nmea::GPSFix::travelAngleToCompassDirection(c.deg, c.abbrev), c.text) << c.deg;

    nmea::GPSTimestamp ts;
    // The date is the ddmmyy field read as a number, so a leading zero is lost: 20424 is 02 04 24.
    // The time works alike, 90507.25 being 09:05:07 with the fraction left out of the text.
    ts.setDate(20424);
    EXPECT_EQ(ts.day, 2);
    EXPECT_EQ(ts.month, 4);
    EXPECT_EQ(ts.year, 2024);
    ts.setTime(90507.25);
    EXPECT_EQ(ts.toString(), "2024/04/02 09:05:07");
    EXPECT_EQ(nmea::GPSTimestamp::num(7), "07");
    EXPECT_EQ(nmea::GPSTimestamp::num(12), "12");
    EXPECT_EQ(nmea::GPSTimestamp::monthName(4), "April");
    EXPECT_EQ(nmea::GPSTimestamp::monthName(13), "[month:13]");
    EXPECT_EQ(nmea::fixStatusToString('A'), "Active");
    EXPECT_EQ(nmea::fixTypeToString(3), "3D");
    EXPECT_EQ(nmea::fixQualityToString(6), "Estimate");
    EXPECT_EQ(nmea::fixQualityToString(9), "Unknown");

    nmea::GPSFix f;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the banner.
    EXPECT_EQ(f.toString().rfind("========================== GPS FIX ================================", 0), 0u);
    EXPECT_NE(f.toString().find(" > No satellite info in almanac."), std::string::npos);
    EXPECT_FALSE(f.hasEstimate());
    f.quality = 6;
    EXPECT_TRUE(f.hasEstimate());
}

// The fix time is UTC whatever zone the host is in.
TEST(GPSFix, TimeIsUTCInAnyZone) {
    const char* old = getenv("TZ");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    std::string saved = old ? old : "";
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // The C library keeps the zone it read earlier; tzset makes it read TZ again.
        tzset();
        nmea::GPSTimestamp ts;
        EXPECT_EQ(ts.getTime(), 0);
        ts.setDate(20424);
        ts.setTime(90507.9);
        // The fraction is cut, not rounded: 90507.9 still gives second 07.
        EXPECT_EQ(ts.getTime(), 1712048707);  // 2024-04-02T09:05:07Z
        ts.setDate(10724);                    // in summer time where there is one
        EXPECT_EQ(ts.getTime(), 1719824707);  // 2024-07-01T09:05:07Z
    }
    // Puts TZ back for the tests that follow in this process. The checks above are EXPECT, which
    // do not return early; an ASSERT there could skip this step.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
