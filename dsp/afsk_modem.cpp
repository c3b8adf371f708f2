/*
 * Turns bits into two-tone audio and audio back into bits, one fixed whole number of samples per
 * bit. The bit rate picks the tones, finishConfigure then orders them and derives the output rate,
 * and modulate depends on both steps. demodulate compares the energy at the two tones over each
 * bit and carries an incomplete bit over to its next call; a mutex guards that remainder and the
 * tone tables.
 */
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
        // Other rates keep the tones already set.
        default: break;
    }
}

void AfskModem::finishConfigure() {
    if (low_ > high_) std::swap(low_, high_);
    // At least three samples per cycle of the high tone; the listed rates all end up at 48000.
    rate_ = std::max(48000.0f, 3 * high_);
}

FloatBlock* AfskModem::modulate(const uint8_t* bits, size_t n) const {
    if (bit_rate_ <= 0) return nullptr;
    // The fraction is dropped, so a rate that does not divide evenly sends slightly short bits:
    // 48000 / 1300 gives 36 samples, not 36.9.
    const double pd = std::trunc(double(rate_) / bit_rate_);
    if (!(pd >= 0) || pd > 1e9) return nullptr;
    const size_t p = size_t(pd);
    // Computed as double so that a huge n cannot wrap before the limit is checked.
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
            // The phase runs on across bits, so a tone change makes no jump in the waveform.
            phase += step;
        }
    }
    *out = float(0.75 * std::cos(phase));  // the next sample of the last tone
    return b;
}

// Sine and cosine sums are squared and added, which makes the result independent of the tone's
// starting phase. Reads tables_p_ samples from t; a tie, such as silence, gives 0.
uint8_t AfskModem::decide(const float* t) const {
    float Sh = 0, Ch = 0, Sl = 0, Cl = 0;
    for (int i = 0; i < tables_p_; i++) {
        Sh += sh_[size_t(i)] * t[i];
        Ch += ch_[size_t(i)] * t[i];
        Sl += sl_[size_t(i)] * t[i];
        Cl += cl_[size_t(i)] * t[i];
    }
    return Sh * Sh + Ch * Ch > Sl * Sl + Cl * Cl ? 1 : 0;
}

std::vector<uint8_t> AfskModem::demodulate(const float* x, size_t n, double fs) {
    std::vector<uint8_t> out;
    if (bit_rate_ <= 0 || !(fs > 0)) return out;
    const double pd = std::floor(fs / bit_rate_);
    if (!(pd >= 2) || pd > 1 << 24) return out;
    const int p = int(pd);
    const size_t up = size_t(p);
    std::lock_guard<std::mutex> lock(held_mutex_);
    // Samples held for another bit length cannot be completed, so they are dropped.
    if (p != last_p_) {
        held_.clear();
        last_p_ = p;
    }
    if (p != tables_p_ || fs != tables_fs_ || low_ != tables_low_ || high_ != tables_high_) {
        // As float from double arguments; made again only when a setting changes.
        sh_.resize(up), ch_.resize(up), sl_.resize(up), cl_.resize(up);
        for (int i = 0; i < p; i++) {
            const double theta = 2 * M_PI * (p - i);
            sh_[size_t(i)] = std::sin(float(high_ * theta / fs));
            ch_[size_t(i)] = std::cos(float(high_ * theta / fs));
            sl_[size_t(i)] = std::sin(float(low_ * theta / fs));
            cl_[size_t(i)] = std::cos(float(low_ * theta / fs));
        }
        tables_p_ = p, tables_fs_ = fs, tables_low_ = low_, tables_high_ = high_;
    }
    out.reserve((held_.size() + n) / up + 1);
    size_t used = 0;
    if (!held_.empty()) {
        // Copied into place: GCC 14 takes a range insert at the end for a
        // write past it.
        const size_t have = held_.size();
        // With p = 40, 30 samples held and n = 100, 10 complete the held bit, 80 make two more and
        // 10 are held again.
        used = std::min(n, up - have);
        held_.resize(have + used);
        std::copy_n(x, used, held_.data() + have);
        if (held_.size() < up) return out;
        out.push_back(decide(held_.data()));
        held_.clear();
    }
    // Bit edges are only counted, not searched for, so the first sample given must start a bit.
    for (; used + up <= n; used += up) out.push_back(decide(x + used));
    held_.assign(x + used, x + n);
    return out;
}
