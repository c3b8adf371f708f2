/*
 * Parses the two lines of an element set by fixed columns and rejects malformed text with an
 * exception. The constructor stores the lines and runs Initialize, which checks length and line
 * number before it cuts out any field. The extractors check a field character by character and,
 * for real numbers, rebuild it as ordinary decimal text for conversion. A failure leaves the
 * constructor by exception, so no half-filled object reaches the caller.
 */
#include "orbit/tle.h"

#include <cctype>

#include "orbit/orbit_exceptions.h"
#include "orbit/orbit_util.h"

namespace {

// Columns counted from 1, both ends included.
std::string columns(const std::string& line, size_t first, size_t last) {
    // The line must reach column first, which the length check in Initialize ensures. Columns 3 to
    // 7 become substr(2, 5).
    return line.substr(first - 1, last - first + 1);
}

// Independent of the locale, and defined for negative char values, unlike std::isdigit.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

void convert(const std::string& text, double& result) {
    if (!Util::FromString(text, result)) throw TleException("Failed to convert value to double");
}

}  // namespace

Tle::Tle(const std::string& name, const std::string& lineOne, const std::string& lineTwo)
    : name_(name), line_one_(lineOne), line_two_(lineTwo) {
    Initialize();
}

void Tle::Initialize() {
    // Length comes first: the reads of character 0 and of the columns below rely on 69 characters.
    if (!IsValidLineLength(line_one_)) throw TleException("Invalid length for line one");
    if (!IsValidLineLength(line_two_)) throw TleException("Invalid length for line two");
    if (line_one_[0] != '1') throw TleException("Invalid line beginning for line one");
    if (line_two_[0] != '2') throw TleException("Invalid line beginning for line two");

    uint32_t satOne = 0, satTwo = 0;
    ExtractInteger(columns(line_one_, 3, 7), satOne);
    ExtractInteger(columns(line_two_, 3, 7), satTwo);
    // Guards against pairing lines of different satellites. A blank number field reads as 0.
    if (satOne != satTwo) throw TleException("Satellite numbers do not match");

    norad_number_ = satOne;
    // The substitute name is the number field as written, leading zeros or blanks included.
    if (name_.empty()) name_ = columns(line_one_, 3, 7);
    int_designator_ = columns(line_one_, 10, 17);

    uint32_t year = 0;
    double day = 0;
    ExtractInteger(columns(line_one_, 19, 20), year);
    // Three places for the day of the year, the point in place 4, then the fraction of the day.
    ExtractDouble(columns(line_one_, 21, 32), 4, day);
    ExtractDouble(columns(line_one_, 34, 43), 2, mean_motion_dt2_);
    ExtractExponential(columns(line_one_, 45, 52), mean_motion_ddt6_);
    ExtractExponential(columns(line_one_, 54, 61), bstar_);

    ExtractDouble(columns(line_two_, 9, 16), 4, inclination_);
    ExtractDouble(columns(line_two_, 18, 25), 4, right_ascending_node_);
    ExtractDouble(columns(line_two_, 35, 42), 4, argument_perigee_);
    ExtractDouble(columns(line_two_, 44, 51), 4, mean_anomaly_);
    // The eccentricity is written without its point: 0006703 means 0.0006703.
    ExtractDouble(columns(line_two_, 27, 33), -1, eccentricity_);
    ExtractDouble(columns(line_two_, 53, 63), 3, mean_motion_);
    ExtractInteger(columns(line_two_, 64, 68), orbit_number_);

    // Two-digit years split at 57: 57 becomes 1957 and 56 becomes 2056.
    year += year <= 56 ? 2000 : 1900;
    epoch_ = DateTime(year, day);
}

// Blanks may only lead: "  123" gives 123, "12 4" throws, and so does a sign. An all-blank field
// gives 0. The fields read here have at most five characters, so the value fits in 32 bits.
void Tle::ExtractInteger(const std::string& field, uint32_t& result) {
    bool seenDigit = false;
    uint32_t value = 0;
    for (char c : field) {
        if (isAsciiDigit(c)) {
            value = value * 10 + uint32_t(c - '0');
            seenDigit = true;
        } else if (seenDigit) {
            throw TleException("Unexpected non digit");
        } else if (c != ' ') {
            throw TleException("Invalid character");
        }
    }
    result = value;
}

// Builds clean text and converts it at the end, so result is not touched when a character is
// refused. With the point in place 4, " 51.6416" becomes "51.6416".
void Tle::ExtractDouble(const std::string& field, int pointColumn, double& result) {
    std::string text;
    if (pointColumn < 0) {
        text = "0.";
        for (char c : field) {
            if (!isAsciiDigit(c)) throw TleException("Invalid digit");
            text += c;
        }
    } else {
        bool seenDigit = false;
        for (size_t i = 0; i < field.size(); ++i) {
            const char c = field[i];
            const int position = int(i) + 1;
            if (position < pointColumn) {
                // A sign is accepted only in the first place; blanks may follow it until the first
                // digit.
                if (i == 0 && (c == '+' || c == '-')) {
                    text += c;
                } else if (isAsciiDigit(c)) {
                    text += c;
                    seenDigit = true;
                } else if (seenDigit) {
                    throw TleException("Unexpected non digit");
                } else if (c != ' ') {
                    throw TleException("Invalid character");
                }
            } else if (position == pointColumn) {
                if (c != '.') throw TleException("Failed to find decimal point");
                // Nothing but blanks stood before the point, so a zero is put there: " .00002182"
                // becomes "0.00002182".
                if (text.empty()) text += '0';
                text += '.';
            } else {
                if (!isAsciiDigit(c)) throw TleException("Invalid digit");
                text += c;
            }
        }
    }
    convert(text, result);
}

// Reads a sign, digits with an assumed leading point, an exponent sign and one exponent digit:
// "-11606-4" becomes "-0.11606e-4".
void Tle::ExtractExponential(const std::string& field, double& result) {
    std::string text;
    const size_t n = field.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = field[i];
        if (i == 0) {
            if (c == '-') {
                text += '-';
            } else if (c != ' ' && c != '+') {
                throw TleException("Invalid sign");
            }
            // Place 0 holds only the sign, so the assumed point goes in right after it.
            text += "0.";
        } else if (i + 2 == n) {
            // The exponent sign is the last character but one. Testing i + 2 == n avoids the
            // unsigned wrap that n - 2 would have on a very short field.
            if (c != '+' && c != '-') throw TleException("Invalid exponential sign");
            text += 'e';
            text += c;
        } else {
            if (!isAsciiDigit(c)) throw TleException("Invalid digit");
            text += c;
        }
    }
    convert(text, result);
}
