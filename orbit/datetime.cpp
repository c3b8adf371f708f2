/*
 * Builds tick counts from a year and day or from the system clock, and turns them into sidereal
 * angles, calendar fields and text. The local angle is the Greenwich one plus a longitude, and the
 * text is made from the calendar fields, so it fails for the same ticks as they do.
 */
#include "orbit/datetime.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace {
constexpr double kTau = 6.283185307179586476925286766559;

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

DateTime::DateTime(unsigned year, double dayOfYear) {
    const int64_t y = int64_t(year) - 1;
    // Whole days before 1 January of the given year, leap days included: year 1 gives 0 and year
    // 2000 gives 730119. One is taken off dayOfYear below because its count starts at 1.0.
    const int64_t days = 365 * y + y / 4 - y / 100 + y / 400;
    ticks_ = int64_t((double(days) + dayOfYear - 1.0) * double(kTicksPerDay));
}

DateTime DateTime::CurrentTime(bool withMicroseconds) {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) throw 1;
    int64_t t = kUnixEpochTicks + int64_t(ts.tv_sec) * kTicksPerSecond;
    // Without this the time stays on a whole second.
    if (withMicroseconds) t += int64_t(ts.tv_nsec) / 1000;
    return DateTime(t);
}

double DateTime::GreenwichSiderealTime() const {
    // Julian centuries from noon on 1 January 2000. The polynomial gives seconds of sidereal time,
    // and 240 of them make a degree: at t = 0, 67310.54841 / 240 is about 280.46 degrees.
    const double t = (AsJulianDate() - 2451545.0) / 36525.0;
    const double s = 67310.54841 + (876600.0 * 3600.0 + 8640184.812866) * t + 0.093104 * t * t - 6.2e-6 * t * t * t;
    return WrapTwoPi(s / 240.0 * (kTau / 360.0));
}

double DateTime::LocalSiderealTime(double longitude) const {
    return WrapTwoPi(GreenwichSiderealTime() + longitude);
}

DateFields DateTime::CalendarFields() const {
    if (ticks_ < 0) throw 1;  // before year 1
    int64_t days = ticks_ / kTicksPerDay;
    const int64_t timeOfDay = ticks_ % kTicksPerDay;
    const int64_t n400 = days / 146097;
    days -= n400 * 146097;
    int64_t n100 = days / 36524;
    // The last day of a 400-year cycle is day 146096, which is 4 * 36524; without the clamp it
    // would open a fifth century instead of being 31 December.
    if (n100 == 4) n100 = 3;
    days -= n100 * 36524;
    const int64_t n4 = days / 1461;
    days -= n4 * 1461;
    int64_t n1 = days / 365;
    // Same for the leap day's extra day: day 1460 of a four-year group divides to 4 but belongs to
    // the fourth year.
    if (n1 == 4) n1 = 3;
    days -= n1 * 365;
    const int64_t year = 400 * n400 + 100 * n100 + 4 * n4 + n1 + 1;
    if (year < 1 || year > 9999) throw 1;

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    DateFields f;
    f.year = int(year);
    int month = 0;
    for (; month < 12; ++month) {
        const int len = kMonthDays[month] + (month == 1 && isLeap(f.year) ? 1 : 0);
        if (days < len) break;
        days -= len;
    }
    f.month = month + 1;
    f.day = int(days) + 1;
    f.hour = int(timeOfDay / kTicksPerHour);
    f.minute = int((timeOfDay % kTicksPerHour) / kTicksPerMinute);
    f.second = int((ticks_ % kTicksPerMinute) / kTicksPerSecond);
    f.microsecond = int(ticks_ % kTicksPerSecond);
    return f;
}

std::string DateTime::ToString() const {
    const DateFields f = CalendarFields();
    std::ostringstream ss;
    // The fill character persists, but setw holds for one item only and is repeated for each
    // number.
    ss << std::right << std::setfill('0');
    ss << std::setw(2) << f.day << "/" << std::setw(2) << f.month << "/" << std::setw(4) << f.year << " "
       << std::setw(2) << f.hour << ":" << std::setw(2) << f.minute << ":" << std::setw(2) << f.second << " UTC";
    return ss.str();
}
