// Element-set parsing: agreement with python3-sgp4's reader, every failure
// text in check order, and the field edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "orbit/orbit_exceptions.h"
#include "orbit/tle.h"
#include "tests/orbit/orbit_ref.h"

namespace {

const std::string kLine1 = "1 25544U 98067A   24100.50000000  .00002182  00000-0  00000-0 0  9995";
const std::string kLine2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";

// Columns counted from 1, as in the format.
std::string put(std::string line, size_t column, const std::string& text) {
    // line is a copy, so the constants stay intact. Replacing as many characters as text has keeps
    // the length at 69, provided the text fits, so an edited line does not trip the length check
    // by accident.
    return line.replace(column - 1, text.size(), text);
}

std::string parseError(const std::string& l1, const std::string& l2) {
    try {
        Tle tle("x", l1, l2);
        return "";
    } catch (const TleException& e) {
        return e.what();
    }
}

TEST(Tle, ReadsLikeThePeer) {
    std::istringstream in(orbitref::runRef("tle_ref.py"));
    const double xpdotp = 1440.0 / (2.0 * M_PI);  // rev/day per rad/min
    std::string l1, l2, values;
    int sets = 0;
    while (std::getline(in, l1) && std::getline(in, l2) && std::getline(in, values)) {
        SCOPED_TRACE(l1 + "\n" + l2);
        std::istringstream f(values);
        unsigned satnum;
        double jd, jdF, bstar, ndot, nddot, inclo, nodeo, argpo, mo, ecco, no;
        ASSERT_TRUE(f >> satnum >> jd >> jdF >> bstar >> ndot >> nddot >> inclo >> nodeo >> argpo >> mo >> ecco >> no);
        const Tle tle("", l1, l2);
        EXPECT_EQ(tle.NoradNumber(), satnum);
        // The epoch is computed in double precision from the day count, which
        // resolves 8 ticks at today's dates.
        const int64_t wholeDays = std::llround(jd - 1721425.5) * DateTime::kTicksPerDay;
        EXPECT_NEAR(double(tle.Epoch().TickCount() - wholeDays), jdF * 86400e6, 10.0);
        EXPECT_DOUBLE_EQ(tle.BStar(), bstar);
        // Ours keeps the file's units per day, the peer's are per minute: xpdotp turns revolutions
        // per day into rad/min, and each further 1440 removes another day. The absolute part of
        // the tolerance serves values of 0.
        EXPECT_NEAR(tle.MeanMotionDt2() / (xpdotp * 1440.0), ndot, 1e-15 + 1e-12 * std::fabs(ndot));
        EXPECT_NEAR(tle.MeanMotionDdt6() / (xpdotp * 1440.0 * 1440.0), nddot, 1e-20 + 1e-12 * std::fabs(nddot));
        const double d2r = M_PI / 180.0;
        EXPECT_NEAR(tle.Inclination() * d2r, inclo, 1e-14);
        EXPECT_NEAR(tle.RightAscendingNode() * d2r, nodeo, 1e-14);
        EXPECT_NEAR(tle.ArgumentPerigee() * d2r, argpo, 1e-14);
        EXPECT_NEAR(tle.MeanAnomaly() * d2r, mo, 1e-14);
        EXPECT_DOUBLE_EQ(tle.Eccentricity(), ecco);
        EXPECT_NEAR(tle.MeanMotion() / xpdotp, no, 1e-15);
        ++sets;
    }
    EXPECT_EQ(sets, 33 + 40);
}

TEST(Tle, FailuresInCheckOrder) {
    struct Case {
        std::string l1, l2, message;
    };
    // Rows with two faults fix the order: with both lengths or both beginnings wrong, line one is
    // named, and differing satellite numbers are reported before the X in column 54 of line two.
    // Edits made with put keep 69 columns, so they get past the length check to the field they
    // damage.
    const Case cases[] = {
        {kLine1 + " ", kLine2, "Invalid length for line one"},
        {kLine1.substr(0, 68), kLine2 + "\r", "Invalid length for line one"},  // line one first
        {kLine1, kLine2 + "\r", "Invalid length for line two"},
        {kLine1, kLine2.substr(0, 68), "Invalid length for line two"},
        {put(kLine1, 1, "2"), put(kLine2, 1, "1"), "Invalid line beginning for line one"},
        {kLine1, put(kLine2, 1, "1"), "Invalid line beginning for line two"},
        {kLine1, put(kLine2, 3, "25545"), "Satellite numbers do not match"},
        {kLine1, put(put(kLine2, 3, "25545"), 54, "X"), "Satellite numbers do not match"},
        {put(kLine1, 3, "2554A"), kLine2, "Unexpected non digit"},
        {put(kLine1, 3, "A5544"), put(kLine2, 3, "A5544"), "Invalid character"},
        {put(kLine1, 34, "x"), kLine2, "Invalid character"},
        {put(kLine1, 35, "x"), kLine2, "Failed to find decimal point"},
        {kLine1, put(kLine2, 9, "  51.641"), "Failed to find decimal point"},
        {kLine1, put(kLine2, 9, " 51.64x6"), "Invalid digit"},
        {put(kLine1, 54, " 12-45-3"), kLine2, "Invalid digit"},
        {put(kLine1, 54, "X12345-3"), kLine2, "Invalid sign"},
        {put(kLine1, 54, " 1234567"), kLine2, "Invalid exponential sign"},
        {put(kLine1, 45, " 0000x-0"), put(kLine2, 27, "000670x"), "Invalid digit"},  // line one read first
        {kLine1, put(kLine2, 27, "000670x"), "Invalid digit"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.l1, c.l2), c.message) << c.l1 << "\n" << c.l2;

    // The conversion failure is reachable through the field readers only:
    // every full line assembles a number text.
    double v = 0;
    try {
        // A sign and a point in the expected column pass the format checks, but with no digit
        // there is no number to convert.
        Tle::ExtractDouble("-.", 2, v);
        ADD_FAILURE() << "accepted";
    } catch (const TleException& e) {
        EXPECT_STREQ(e.what(), "Failed to convert value to double");
    }
}

TEST(Tle, FieldReaders) {
    struct Case {
        std::string field;
        // Otherwise the column of the decimal point, counted from 1: it is 4 for 51.6416 with one
        // blank in front. -1 means the field has no point and one is implied before its first
        // digit, so 0006703 is 0.0006703.
        int point;  // 0: exponent form
        double value;
    };
    // In the exponent form the mantissa has an implied leading point and the last two characters
    // are the power of ten, so 12345-3 is 0.12345e-3.
    const Case cases[] = {
        {" 51.6416", 4, 51.6416},    {"-.00002182", 2, -0.00002182}, {" .00002182", 2, 0.00002182},
        {"0006703", -1, 0.0006703},  {" 12345-3", 0, 0.12345e-3},    {"-11606-4", 0, -0.11606e-4},
        {" 00000-0", 0, 0.0},        {" 00000+0", 0, 0.0},           {"+12345-3", 0, 0.12345e-3},
        {"+51.6416", 4, 51.6416},    {"   .5000", 4, 0.5},
    };
    for (const auto& c : cases) {
        double v = -1;
        if (c.point == 0)
            Tle::ExtractExponential(c.field, v);
        else
            Tle::ExtractDouble(c.field, c.point, v);
        EXPECT_DOUBLE_EQ(v, c.value) << "'" << c.field << "'";
    }
    // 7 is a value none of these fields holds, so the 0 shows that an empty or blank field is
    // written as zero and not left alone.
    uint32_t n = 7;
    Tle::ExtractInteger("", n);
    EXPECT_EQ(n, 0u);
    Tle::ExtractInteger("   ", n);
    EXPECT_EQ(n, 0u);
    Tle::ExtractInteger(" 5544", n);
    EXPECT_EQ(n, 5544u);
}

TEST(Tle, EdgeCasesAccepted) {
    // Wrong checksum digit.
    EXPECT_EQ(parseError(put(kLine1, 69, "0"), put(kLine2, 69, "0")), "");
    // A blank-led and a zero-led catalogue field are the same number, and an
    // empty name takes line one columns 3 to 7 as written.
    const Tle blank("", put(kLine1, 3, " 5544"), put(kLine2, 3, "05544"));
    EXPECT_EQ(blank.NoradNumber(), 5544u);
    EXPECT_EQ(blank.Name(), " 5544");
    EXPECT_EQ(Tle("ISS", kLine1, kLine2).Name(), "ISS");
    EXPECT_EQ(blank.IntDesignator(), "98067A  ");
    // Columns alone separate the fields: line two ends in 15.72125391563537, where 56353 is the
    // orbit number between the mean motion's eight decimals and the checksum digit 7.
    EXPECT_EQ(blank.OrbitNumber(), 56353u);

    struct Epoch {
        const char* field;  // columns 19 to 32
        const char* text;
    };
    // Two-digit years turn over at 57: 56 is 2056, 57 is 1957. Days count from 1, so 258.5 is noon
    // on day 258, the 243 days to the end of August plus 15.
    const Epoch epochs[] = {
        {"56001.00000000", "01/01/2056 00:00:00 UTC"},
        {"57001.00000000", "01/01/1957 00:00:00 UTC"},
        {"00001.00000000", "01/01/2000 00:00:00 UTC"},
        {"23258.50000000", "15/09/2023 12:00:00 UTC"},
        {"24060.00000000", "29/02/2024 00:00:00 UTC"},
    };
    for (const auto& e : epochs) {
        const Tle tle("", put(kLine1, 19, e.field), kLine2);
        EXPECT_EQ(tle.Epoch().ToString(), e.text) << e.field;
    }
    const Tle t0("", put(kLine1, 19, "00001.00000000"), kLine2);
    // A whole day number must give exact midnight, with no stray ticks from the floating-point day
    // count.
    EXPECT_EQ(t0.Epoch().TickCount() % DateTime::kTicksPerDay, 0);
}

}  // namespace
