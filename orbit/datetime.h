// Orbit-library time: signed microsecond ticks since 0001-01-01 00:00:00 UTC,
// proleptic Gregorian, no time zone and no leap seconds. Operations that fail
// throw the int 1 (callers catch it as such).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

struct DateFields {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

class DateTime {
public:
    static constexpr int64_t kTicksPerDay = 86400000000LL;
    static constexpr int64_t kTicksPerHour = 3600000000LL;
    static constexpr int64_t kTicksPerMinute = 60000000LL;
    static constexpr int64_t kTicksPerSecond = 1000000LL;
    static constexpr int64_t kUnixEpochTicks = 62135596800000000LL;

    DateTime() = default;
    explicit DateTime(int64_t ticks) : ticks_(ticks) {}
    // TLE epoch form: a year and a fractional day of that year (1.0 = 1 January 00:00).
    DateTime(unsigned year, double dayOfYear);

    static DateTime CurrentTime(bool withMicroseconds);

    int64_t TickCount() const { return ticks_; }
    DateTime ShiftedByMinutes(double m) const { return DateTime(ticks_ + int64_t(m * double(kTicksPerMinute))); }
    DateTime ShiftedBySeconds(double s) const { return DateTime(ticks_ + int64_t(s * double(kTicksPerSecond))); }
    double MinutesSince(const DateTime& other) const {
        return double(ticks_ - other.ticks_) / double(kTicksPerMinute);
    }
    double AsJulianDate() const { return double(ticks_) / double(kTicksPerDay) + 1721425.5; }
    double GreenwichSiderealTime() const;
    double LocalSiderealTime(double longitude) const;

    DateFields CalendarFields() const;  // throws 1 outside years 1..9999
    std::string ToString() const;   // "dd/mm/yyyy hh:mm:ss UTC"; throws 1 outside years 1..9999

    bool operator==(const DateTime& o) const { return ticks_ == o.ticks_; }
    bool operator!=(const DateTime& o) const { return ticks_ != o.ticks_; }
    bool operator<(const DateTime& o) const { return ticks_ < o.ticks_; }
    bool operator<=(const DateTime& o) const { return ticks_ <= o.ticks_; }
    bool operator>(const DateTime& o) const { return ticks_ > o.ticks_; }
    bool operator>=(const DateTime& o) const { return ticks_ >= o.ticks_; }

private:
    int64_t ticks_ = 0;
};

// Reduces an angle into [0, 2*pi) as x - 2*pi*floor(x / 2*pi); inline, as
// every look angle takes it twice.
inline double WrapTwoPi(double x) {
    constexpr double kTau = 6.283185307179586476925286766559;
    return x - kTau * std::floor(x / kTau);
}
