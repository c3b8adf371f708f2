// Test-side Mode S encoder and pulse-position renderer. Written apart from the
// decoder on purpose: parity by bit-serial polynomial division, CPR zones by
// the closed formula, field layouts bit by bit from their names.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace modes_test {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Frames

// Remainder of (data bits x x^24) modulo x^24+x^23+...+x^12+x^10+x^3+1.
inline uint32_t crc24(const Bytes& b, int bits) {
    uint32_t r = 0;
    for (int k = 0; k < bits - 24; k++) {
        const uint32_t in = (b[k / 8] >> (7 - k % 8)) & 1;
        const uint32_t top = ((r >> 23) & 1) ^ in;
        r = (r << 1) & 0xFFFFFF;
        if (top) r ^= 0xFFF409;
    }
    return r;
}

inline void putBits(Bytes& b, int first, int count, uint64_t value) {
    for (int k = 0; k < count; k++) {
        const int bit = first + k;
        const int v = int((value >> (count - 1 - k)) & 1);
        if (v)
            b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        else
            b[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
    }
}

inline void setParity(Bytes& b, uint32_t overlay = 0) {
    const int bits = int(b.size()) * 8;
    putBits(b, bits - 24, 24, crc24(b, bits) ^ overlay);
}

inline Bytes fromHex(const std::string& hex) {
    Bytes b;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) b.push_back(uint8_t(std::stoul(hex.substr(k, 2), nullptr, 16)));
    return b;
}

inline std::string toHex(const uint8_t* b, int bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int k = 0; k < bytes; k++) {
        s += d[b[k] >> 4];
        s += d[b[k] & 15];
    }
    return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), int(b.size())); }

// Extended squitter: DF17, capability 5, address, 56-bit ME field.
inline Bytes df17(uint32_t address, uint64_t me) {
    Bytes b(14, 0);
    putBits(b, 0, 5, 17);
    putBits(b, 5, 3, 5);
    putBits(b, 8, 24, address);
    putBits(b, 32, 56, me);
    setParity(b);
    return b;
}

inline int charCode(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
    if (c >= '0' && c <= '9') return c - '0' + 48;
    return 32; // space
}

inline uint64_t identME(int typeCode, const std::string& callSign) {
    uint64_t me = uint64_t(typeCode) << 51; // TC(5) CA(3) then 8 x 6 bits
    for (int k = 0; k < 8; k++) {
        const char c = k < int(callSign.size()) ? callSign[k] : ' ';
        me |= uint64_t(charCode(c)) << (42 - 6 * k);
    }
    return me;
}

// Longitude zones by the closed formula.
inline int cprNL(double lat) {
    lat = std::fabs(lat);
    if (lat == 0) return 59;
    if (lat == 87) return 2;
    if (lat > 87) return 1;
    const double pi = 3.14159265358979323846;
    const double a = 1 - std::cos(pi / 30);
    const double b = std::cos(pi / 180 * lat);
    return int(std::floor(2 * pi / std::acos(1 - a / (b * b))));
}

struct Cpr {
    uint32_t lat, lon;
};

inline Cpr cprEncode(double lat, double lon, bool odd) {
    const double i = odd ? 1 : 0;
    const double dlat = 360.0 / (60 - i);
    const double yz = std::floor(131072.0 * (lat - dlat * std::floor(lat / dlat)) / dlat + 0.5);
    const double rlat = dlat * (yz / 131072.0 + std::floor(lat / dlat));
    const int nl = cprNL(rlat) - int(i);
    const double dlon = 360.0 / (nl > 1 ? nl : 1);
    const double xz = std::floor(131072.0 * (lon - dlon * std::floor(lon / dlon)) / dlon + 0.5);
    return {uint32_t(int64_t(yz) & 0x1FFFF), uint32_t(int64_t(xz) & 0x1FFFF)};
}

// Airborne position, barometric altitude in 25 ft steps (Q bit set).
inline uint64_t positionME(double lat, double lon, int altFt, bool odd, int typeCode = 11) {
    const Cpr c = cprEncode(lat, lon, odd);
    const uint32_t n = uint32_t((altFt + 1000) / 25);
    const uint32_t alt = (n >> 4) << 5 | 1u << 4 | (n & 15);
    uint64_t me = uint64_t(typeCode) << 51;
    me |= uint64_t(alt) << 36;
    me |= uint64_t(odd ? 1 : 0) << 34;
    me |= uint64_t(c.lat) << 17;
    me |= c.lon;
    return me;
}

// Ground velocity subtype 1, components in knots (east and north positive),
// sent as |v| + 1.
inline uint64_t velocityME(int eastKt, int northKt, int subtype = 1) {
    const int unit = subtype == 2 ? 4 : 1;
    uint64_t me = uint64_t(19) << 51 | uint64_t(subtype) << 48;
    me |= uint64_t(eastKt < 0) << 42;
    me |= uint64_t(std::abs(eastKt) / unit + 1) << 32;
    me |= uint64_t(northKt < 0) << 31;
    me |= uint64_t(std::abs(northKt) / unit + 1) << 21;
    return me;
}

// 13-bit altitude code, 25 ft steps (Q bit set, M bit clear).
inline uint32_t ac13(int altFt) {
    const uint32_t n = uint32_t((altFt + 1000) / 25);
    return (n >> 5) << 7 | ((n >> 4) & 1) << 5 | 1u << 4 | (n & 15);
}

// 13-bit identity code C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 from 4 octal digits.
inline uint32_t id13(int squawk) {
    const int A = squawk / 1000 % 10, B = squawk / 100 % 10, C = squawk / 10 % 10, D = squawk % 10;
    struct Bit {
        int digit, weight;
    };
    static const Bit layout[13] = {{2, 1}, {0, 1}, {2, 2}, {0, 2}, {2, 4}, {0, 4}, {-1, 0},
                                   {1, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 4}, {3, 4}};
    const int digits[4] = {A, B, C, D};
    uint32_t v = 0;
    for (int k = 0; k < 13; k++) {
        const int on = layout[k].digit >= 0 && (digits[layout[k].digit] & layout[k].weight);
        v = v << 1 | uint32_t(on);
    }
    return v;
}

// All-call reply: DF11, capability, address, parity with interrogator 0.
inline Bytes df11(uint32_t address, int capability = 5) {
    Bytes b(7, 0);
    putBits(b, 0, 5, 11);
    putBits(b, 5, 3, capability);
    putBits(b, 8, 24, address);
    setParity(b);
    return b;
}

// Surveillance replies with address/parity: DF0, 4, 5, 16, 20, 21.
inline Bytes surveillance(int df, uint32_t address, uint32_t field13, uint64_t mb = 0) {
    const bool lng = df >= 16;
    Bytes b(lng ? 14 : 7, 0);
    putBits(b, 0, 5, uint64_t(df));
    putBits(b, 19, 13, field13);
    if (lng) putBits(b, 32, 56, mb);
    setParity(b, address);
    return b;
}

// ---------------------------------------------------------------------------
// Rendering
//
// Pulses are 0.5 us of constant complex amplitude; each sample integrates its
// own interval, so a pulse off the sample grid shares its energy between two
// samples the way a band-limited front end would smear it.

struct Renderer {
    double rateHz;
    std::vector<std::complex<float>> iq;
    std::mt19937_64 rng;

    Renderer(double rate, size_t samples, uint64_t seed) : rateHz(rate), iq(samples), rng(seed) {}

    void pulse(double t0us, double amplitudeScale, std::complex<double> a) {
        const double fs = rateHz * 1e-6; // samples per us
        const double s0 = t0us * fs, s1 = (t0us + 0.5) * fs;
        for (int64_t k = int64_t(std::floor(s0)); k < int64_t(std::ceil(s1)); k++) {
            if (k < 0 || k >= int64_t(iq.size())) continue;
            const double overlap = std::min<double>(double(k + 1), s1) - std::max<double>(double(k), s0);
            if (overlap > 0) iq[size_t(k)] += std::complex<float>(a * (overlap * amplitudeScale));
        }
    }

    // Frame starting at `startUs` (preamble's first pulse), amplitude `amp`,
    // carrier phase random unless given.
    void frame(const Bytes& b, double startUs, double amp, double phase = -1) {
        if (phase < 0) phase = std::uniform_real_distribution<double>(0, 2 * M_PI)(rng);
        const std::complex<double> a = std::polar(amp, phase);
        for (double t : {0.0, 1.0, 3.5, 4.5}) pulse(startUs + t, 1.0, a);
        const int bits = int(b.size()) * 8;
        for (int i = 0; i < bits; i++) {
            const int v = (b[i / 8] >> (7 - i % 8)) & 1;
            pulse(startUs + 8.0 + i + (v ? 0.0 : 0.5), 1.0, a);
        }
    }

    // Complex white noise of total power sigma^2 per sample.
    void noise(double sigma) {
        std::normal_distribution<float> n(0.0f, float(sigma / std::sqrt(2.0)));
        for (auto& s : iq) s += std::complex<float>(n(rng), n(rng));
    }

    // Each output sample the mean of `factor` samples: what a slower
    // integrating converter sees of the same antenna signal and noise.
    std::vector<std::complex<float>> decimate(int factor) const {
        std::vector<std::complex<float>> out(iq.size() / size_t(factor));
        for (size_t k = 0; k < out.size(); k++) {
            std::complex<double> sum = 0;
            for (int i = 0; i < factor; i++) sum += std::complex<double>(iq[k * size_t(factor) + size_t(i)]);
            out[k] = std::complex<float>(sum / double(factor));
        }
        return out;
    }

    std::vector<int8_t> cs8(double scale) const { return toCS8(iq, scale); }
    std::vector<uint8_t> uc8(double scale) const { return toUC8(iq, scale); }

    // Signed 8-bit I/Q, `scale` counts per unit amplitude, clipped.
    static std::vector<int8_t> toCS8(const std::vector<std::complex<float>>& iq, double scale) {
        std::vector<int8_t> out(iq.size() * 2);
        for (size_t k = 0; k < iq.size(); k++) {
            const double v[2] = {iq[k].real() * scale, iq[k].imag() * scale};
            for (int c = 0; c < 2; c++) {
                const double r = std::round(v[c]);
                out[2 * k + c] = int8_t(r > 127 ? 127 : (r < -128 ? -128 : r));
            }
        }
        return out;
    }

    // Unsigned 8-bit I/Q centred on 127.5, as RTL-SDR tools record it.
    static std::vector<uint8_t> toUC8(const std::vector<std::complex<float>>& iq, double scale) {
        std::vector<uint8_t> out(iq.size() * 2);
        for (size_t k = 0; k < iq.size(); k++) {
            const double v[2] = {iq[k].real() * scale + 127.5, iq[k].imag() * scale + 127.5};
            for (int c = 0; c < 2; c++) {
                const double r = std::floor(v[c]);
                out[2 * k + c] = uint8_t(r > 255 ? 255 : (r < 0 ? 0 : r));
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// A traffic mix: aircraft sending identification, positions, velocity,
// all-call and surveillance replies, each frame unique enough to follow.

struct Planned {
    Bytes frame;
    double startUs;
};

struct TrafficMix {
    std::vector<Planned> frames;

    // `count` frames spread over `durationUs`, spaced at least `gapUs` apart
    // (no two frames overlap), start times on a grid of `gridUs`, or at any
    // time when `gridUs` is 0.
    static TrafficMix make(int count, double durationUs, uint64_t seed, double gridUs = 0.5, double gapUs = 130.0,
                           int aircraftCount = 24) {
        std::mt19937_64 rng(seed);
        TrafficMix mix;
        std::vector<uint32_t> addresses;
        for (int k = 0; k < aircraftCount; k++) addresses.push_back(0x400000u + uint32_t(rng() % 0x3FFFFF) + 1);
        const double span = durationUs - 140.0 - count * gapUs;
        std::vector<double> offsets;
        std::uniform_real_distribution<double> u(0, span > 0 ? span : 0);
        for (int k = 0; k < count; k++) offsets.push_back(u(rng));
        std::sort(offsets.begin(), offsets.end());
        for (int k = 0; k < count; k++) {
            double t = offsets[size_t(k)] + k * gapUs + 8.0;
            if (gridUs > 0) t = std::floor(t / gridUs) * gridUs;
            const uint32_t a = addresses[size_t(k) % addresses.size()];
            // The first frames of an aircraft are squitters, so its address is known.
            const int round = k / int(addresses.size());
            Bytes f;
            const int kind = round < 1 ? 0 : int(rng() % 9);
            const double lat = 30.0 + double(rng() % 300000) / 10000.0;
            const double lon = -20.0 + double(rng() % 400000) / 10000.0;
            switch (kind) {
            case 0: {
                char cs[9];
                snprintf(cs, sizeof(cs), "TST%04u", unsigned(rng() % 10000));
                f = df17(a, identME(4, cs));
                break;
            }
            case 1: f = df17(a, positionME(lat, lon, 1000 + 25 * int(rng() % 1500), false)); break;
            case 2: f = df17(a, positionME(lat, lon, 1000 + 25 * int(rng() % 1500), true)); break;
            case 3: f = df17(a, velocityME(int(rng() % 900) - 450, int(rng() % 900) - 450)); break;
            case 4: f = df11(a, int(rng() % 8)); break;
            case 5: f = surveillance(4, a, ac13(25 * int(rng() % 1600))); break;
            case 6: f = surveillance(5, a, id13(int(rng() % 8) * 1000 + int(rng() % 8) * 100 + int(rng() % 8) * 10 + int(rng() % 8))); break;
            case 7: f = surveillance(20, a, ac13(25 * int(rng() % 1600)), rng() & 0xFFFFFFFFFFFFFFull); break;
            default: f = surveillance(21, a, id13(1200 + int(rng() % 8)), rng() & 0xFFFFFFFFFFFFFFull); break;
            }
            mix.frames.push_back({f, t});
        }
        return mix;
    }
};

} // namespace modes_test
