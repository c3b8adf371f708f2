#include "dsp/fast_atan.h"

#include <cmath>

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;

struct AtanTable {
    float t[257];
    AtanTable() {
        for (int i = 0; i < 256; i++) t[i] = float(std::atan(double(i) / 255.0));
        t[256] = t[255] = float(M_PI / 4);
    }
};

const AtanTable& table() {
    static const AtanTable t;
    return t;
}

} // namespace

float fast_atan2f(float y, float x) {
    const float ay = std::fabs(y), ax = std::fabs(x);
    if (ay == 0 && ax == 0) return 0;
    const float r = (ay < ax ? ay : ax) / (ay < ax ? ax : ay);
    // NaN fails both tests; the ratio of two finite or one infinite value
    // lies in [0, 1].
    if (!(r >= 0.0f && r <= 1.0f)) return 0;
    float e;
    if (r < 0.003921569f) {
        e = r;
    } else {
        const float* T = table().t;
        const float u = 255.0f * r;
        const int i = int(u);
        e = T[i] + (u - float(i)) * (T[i + 1] - T[i]);
    }
    if (ay < ax) {
        if (x >= 0) return y >= 0 ? e : -e;
        return y >= 0 ? kPi - e : e - kPi;
    }
    if (y >= 0) return x >= 0 ? kHalfPi - e : kHalfPi + e;
    return x >= 0 ? e - kHalfPi : -kHalfPi - e;
}
