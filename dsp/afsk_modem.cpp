#include "dsp/afsk_modem.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/clock.h"

void AfskModem::setBitRate(int rate) {
    bit_rate_ = rate;
    switch (rate) {
        case 300: low_ = 1600, high_ = 1800; break;
        case 1200: low_ = 1200, high_ = 2200; break;
        case 2400: low_ = 2400, high_ = 4400; break;
        case 9600: low_ = 3000, high_ = 9000; break;
        default: break;
    }
}

void AfskModem::finishConfigure() {
    if (low_ > high_) std::swap(low_, high_);
    rate_ = std::max(48000.0f, 3 * high_);
}

FloatBlock* AfskModem::modulate(const uint8_t* bits, size_t n) const {
    if (bit_rate_ <= 0) return nullptr;
    const double pd = std::trunc(double(rate_) / bit_rate_);
    if (!(pd >= 0) || pd > 1e9) return nullptr;
    const size_t p = size_t(pd);
    const double total = double(n) * double(p) + 1;
    if (total > double(UINT32_MAX)) return nullptr;
    FloatBlock* b = FloatBlockAlloc(uint32_t(total));
    if (!b) return nullptr;
    b->length = b->capacity;
    b->samplerate = rate_;
    b->timestamp = getTimeStamp();
    b->id = 0;
    const double hi = 2 * M_PI * high_ / rate_, lo = 2 * M_PI * low_ / rate_;
    double phase = 0;
    float* out = b->data;
    for (size_t i = 0; i < n; i++) {
        const double step = bits[i] ? hi : lo;
        for (size_t k = 0; k < p; k++) {
            *out++ = float(0.75 * std::cos(phase));
            phase += step;
        }
    }
    *out = float(0.75 * std::cos(phase));  // the next sample of the last tone
    return b;
}

void AfskModem::Ring::put(float v) {
    buf[w] = v;
    if (full) r = (r + 1) % buf.size();
    w = (w + 1) % buf.size();
    if (w == r) full = true;
}

float AfskModem::Ring::get() {
    if (!full && w == r) return 0;
    const float v = buf[r];
    full = false;
    r = (r + 1) % buf.size();
    return v;
}

std::vector<uint8_t> AfskModem::demodulate(const float* x, size_t n, double fs) {
    std::vector<uint8_t> out;
    if (bit_rate_ <= 0 || !(fs > 0)) return out;
    const double pd = std::floor(fs / bit_rate_);
    if (!(pd >= 2) || pd > 1 << 24) return out;
    const int p = int(pd);
    std::lock_guard<std::mutex> lock(ring_mutex_);
    if (p != last_p_) {
        ring_.clear();
        last_p_ = p;
    }
    if (ring_.empty()) ring_.emplace_back(size_t(2) * p);
    Ring& ring = ring_.front();
    out.reserve((ring.size() + n) / p + 1);
    size_t in = 0;
    while (in < n && !ring.isFull()) ring.put(x[in++]);
    // Tone references per sample position of a bit period, as float from double arguments.
    std::vector<float> sh(p), ch(p), sl(p), cl(p);
    for (int i = 0; i < p; i++) {
        const double theta = 2 * M_PI * (p - i);
        sh[i] = std::sin(float(high_ * theta / fs));
        ch[i] = std::cos(float(high_ * theta / fs));
        sl[i] = std::sin(float(low_ * theta / fs));
        cl[i] = std::cos(float(low_ * theta / fs));
    }
    while (ring.size() >= size_t(p)) {
        float Sh = 0, Ch = 0, Sl = 0, Cl = 0;
        for (int i = 0; i < p; i++) {
            const float t = ring.get();
            if (in < n) ring.put(x[in++]);
            Sh += sh[i] * t;
            Ch += ch[i] * t;
            Sl += sl[i] * t;
            Cl += cl[i] * t;
        }
        out.push_back(Sh * Sh + Ch * Ch > Sl * Sl + Cl * Cl ? 1 : 0);
    }
    return out;
}
