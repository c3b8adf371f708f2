/*
 * Builds an AX.25 frame in a stack buffer and turns it into audio or baseband samples. Both frame
 * methods work alike: buildFrame lays out the bytes, bits serialises them with flags and stuffing,
 * and a callback per bit applies NRZI and writes the samples of one tone. Tone, phase and ones
 * count live in the object and advance as bits are sent. Buffers are sized for the worst case of
 * stuffing before the first bit is produced, since the real bit count is known only afterwards.
 */
#include "dsp/ax25_generator.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/line_coding.h"

namespace {

struct ModeRow {
    uint16_t baud;
    uint32_t tone1, tone2, rate;
};
// Indexed by ax25_mode_t, so the rows must keep its order. The default rates give 160, 40, 20 and
// 100 samples per bit.
constexpr ModeRow kModes[4] = {
    {300, 1600, 1800, 48000},
    {1200, 1200, 2200, 48000},
    {2400, 2400, 4400, 48000},
    {9600, 3000, 9000, 960000},
};

// Six shifted call-sign characters (spaces after it) and the SSID byte base + 2n;
// call has passed addressFault.
void address(const char* call, uint8_t base, uint8_t* out) {
    if (!call) call = "";
    size_t n = 0;
    while (n < 6 && call[n] && call[n] != '-') n++;
    // Address characters travel shifted left by one, 'A' (0x41) as 0x82, because the low bit of an
    // address byte marks the end of the address field.
    for (size_t i = 0; i < 6; i++) out[i] = uint8_t((i < n ? uint8_t(call[i]) : ' ') << 1);
    uint32_t ssid = 0;
    if (call[n] == '-') {
        for (const char* p = call + n + 1; *p >= '0' && *p <= '9'; p++) ssid = ssid * 10 + uint32_t(*p - '0');
    }
    // SSID 7 on base 0x60 gives 0x6E. Base 0x61 sets the low bit and so ends the address field.
    out[6] = uint8_t(base + 2 * ssid);
}

} // namespace

const char* Ax25Generator::addressFault(const char* call) {
    if (!call) return nullptr;  // sent as six spaces, as an empty text
    size_t n = 0;
    while (call[n] && call[n] != '-') n++;
    if (n > 6) return "more than 6 characters before the SSID";
    if (!call[n]) return nullptr;
    uint32_t ssid = 0;
    for (const char* p = call + n + 1; *p; p++) {
        if (*p < '0' || *p > '9') return "the SSID after '-' is not a number from 0 to 15";
        ssid = ssid * 10 + uint32_t(*p - '0');
        // Tested after each digit, so a long digit string cannot overflow. Leading zeros pass, and
        // a bare "-" counts as SSID 0.
        if (ssid > 15) return "the SSID after '-' is not a number from 0 to 15";
    }
    return nullptr;
}

Ax25Generator::Ax25Generator(ax25_mode_t mode, bool g3ruh, int sampleRate) : g3ruh_(g3ruh) {
    // A mode outside the table falls back to the 1200 baud row.
    const ModeRow& m = kModes[(unsigned(mode) < 4) ? unsigned(mode) : 1];
    baud_ = m.baud;
    tone1_ = m.tone1;
    tone2_ = m.tone2;
    rate_ = sampleRate > 0 ? uint32_t(sampleRate) : m.rate;
    tone_ = tone1_;
}

size_t Ax25Generator::buildFrame(const char* source, const char* destination, const uint8_t* payload,
                                 size_t length, uint8_t* out) {
    if (addressFault(destination) || addressFault(source)) return 0;
    address(destination, 0x60, out);
    address(source, 0x61, out + 7);
    out[14] = 0x03;
    out[15] = 0xF0;
    // Longer payloads are cut to kMaxInfo, which keeps the frame inside the callers' buffers. A
    // null payload counts as empty and gives an 18-byte frame.
    const size_t l = payload ? (length < kMaxInfo ? length : kMaxInfo) : 0;
    if (l) std::memcpy(out + kHeader, payload, l);
    const uint16_t fcs = crc16_x25(out, kHeader + l);
    out[kHeader + l] = uint8_t(fcs & 0xFF);
    out[kHeader + l + 1] = uint8_t(fcs >> 8);
    return kHeader + l + 2;
}

template <typename Emit>
void Ax25Generator::bits(const uint8_t* frame, size_t n, Emit&& emit) {
    auto flags = [&](int count) {
        for (int f = 0; f < count; f++)
            for (int j = 0; j < 8; j++) {
                // Flags carry six ones in a row and must not be stuffed; the reset also makes the
                // frame start with a count of 0.
                ones_ = 0;
                emit((0x7E >> j) & 1);
            }
    };
    flags(kFlagsBefore);
    for (size_t i = 0; i < n; i++)
        for (int j = 0; j < 8; j++) {
            const unsigned b = (frame[i] >> j) & 1;
            emit(b);
            if (b) {
                // After five ones a 0 goes in, so frame data cannot look like a flag. The count
                // runs across byte borders: 0xFF at count 0 is sent as 111110111 and leaves it at
                // 3.
                if (++ones_ == 5) {
                    emit(0);
                    ones_ = 0;
                }
            } else {
                ones_ = 0;
            }
        }
    flags(kFlagsAfter);
}

FloatBlock* Ax25Generator::afsk_ax25_frame(const char* source, const char* destination, const uint8_t* payload,
                                           size_t length) {
    uint8_t frame[kHeader + kMaxInfo + 2];
    const size_t n = buildFrame(source, destination, payload, length, frame);
    if (n == 0) return nullptr;
    const uint32_t p = samplesPerBit();
    const size_t B = 8 * (n + kFlagsBefore + kFlagsAfter);
    // Stuffing adds at most one bit in five. An empty payload at 1200 baud has B = 8 x 53 = 424,
    // so room for 424 + 84 + 1 = 509 bits of 40 samples, plus a quarter second. The block's length
    // later counts only the samples written.
    const size_t cap = size_t(double(p) * double(B + B / 5 + 1) + 0.25 * rate_);
    // Rates come from scripts: a buffer the machine cannot hold is refused first.
    if (!sampleBytesFit(cap * sizeof(float))) return nullptr;
    float* buf = static_cast<float*>(std::calloc(cap ? cap : 1, sizeof(float)));
    if (!buf) return nullptr;
    size_t w = 0;
    if (p) {
        const double k = 2 * M_PI / rate_;
        bits(frame, n, [&](unsigned b) {
            // NRZI: a 0 switches the tone, a 1 keeps it. The phase carries over, so a switch makes
            // no jump in the waveform.
            if (!b) tone_ = tone_ == tone1_ ? tone2_ : tone1_;
            const double step = k * tone_;
            for (uint32_t i = 0; i < p && w < cap; i++) {
                buf[w++] = float(0.75 * std::cos(phase_));
                phase_ += step;
            }
        });
    }
    FloatBlock* fb = static_cast<FloatBlock*>(std::calloc(1, sizeof(FloatBlock)));
    if (!fb) {
        std::free(buf);
        return nullptr;
    }
    fb->data = buf;
    fb->length = fb->capacity = uint32_t(w);
    fb->samplerate = rate_;
    return fb;
}

CpxBlock* Ax25Generator::fsk_ax25_frame(const char* source, const char* destination, const uint8_t* payload,
                                        size_t length) {
    uint8_t frame[kHeader + kMaxInfo + 2];
    const size_t n = buildFrame(source, destination, payload, length, frame);
    if (n == 0) return nullptr;
    const uint32_t p = samplesPerBit();
    const size_t B = 8 * (n + kFlagsBefore + kFlagsAfter);
    const size_t total = size_t(0.25 * rate_) + size_t(p) * (B + B / 5 + 1);
    if (total > size_t(INT32_MAX)) return nullptr;
    CpxBlock* blk = CpxBlockAlloc(int(total), 1, CF32);
    if (!blk) return nullptr;
    float* out = static_cast<float*>(blk->data);
    // The signal starts 50 ms into the block; the rest of the quarter second and the unused
    // stuffing room follow it, as the length is set to total.
    size_t w = size_t(0.05 * rate_);
    if (p) {
        const double k = 2 * M_PI / rate_;
        // Tones sit around 0 Hz: 1200 and 2200 have centre 1700 and become -500 and +500.
        const double centre = (double(tone1_) + double(tone2_)) / 2;
        uint32_t reg = uint32_t(reg_);
        bits(frame, n, [&](unsigned b) {
            unsigned s = b;
            if (g3ruh_) {
                const uint32_t shifted = reg << 1;
                // Each sent bit is the data bit XORed with the bits sent 12 and 17 places earlier;
                // bit 0 of reg is the latest one. This comes before NRZI, and flags and stuffed
                // bits pass through it too.
                s = b ^ ((shifted >> 12) & 1) ^ ((shifted >> 17) & 1);
                reg = shifted | s;
            }
            if (!s) tone_ = tone_ == tone1_ ? tone2_ : tone1_;
            const double step = k * (double(tone_) - centre);
            for (uint32_t i = 0; i < p && w < total; i++) {
                out[2 * w] = float(std::cos(phase_));
                out[2 * w + 1] = float(std::sin(phase_));
                w++;
                phase_ += step;
            }
        });
        reg_ = int32_t(reg);
    }
    blk->length = uint32_t(total);
    blk->id = nextBlockId();
    blk->timestamp = 0;
    blk->center_freq = 0;
    blk->samplerate = rate_;
    blk->scale = 1.0f;
    blk->offset = 0;
    return blk;
}

// Fills from the last digit backwards; buf needs len + 1 bytes. Value 100 with len 2 gives digits
// 1 and 9, the characters '"' and '*'.
char* Ax25Generator::ax25_base91enc(char* buf, uint8_t len, uint32_t value) {
    for (int i = len - 1; i >= 0; i--) {
        buf[i] = char(value % 91 + 33);
        value /= 91;
    }
    buf[len] = 0;
    return buf;
}
