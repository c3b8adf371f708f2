// One AX.25 UI frame (addresses, control, PID, information, FCS) as a
// transmit-ready signal: audio AFSK (real samples) or baseband two-tone FSK
// (complex samples, optionally G3RUH scrambled). Flags, bit stuffing and
// NRZI are applied here. A generator makes one frame: its phase, tone, ones
// count and scrambler start fresh with each construction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpxblock.h"

enum ax25_mode_t { AX25_300 = 0, AX25_1200 = 1, AX25_2400 = 2, AX25_9600 = 3 };

class Ax25Generator {
public:
    static constexpr size_t kMaxInfo = 2031;
    static constexpr size_t kHeader = 16;
    static constexpr int kFlagsBefore = 25;
    static constexpr int kFlagsAfter = 10;

    // sampleRate above 0 replaces the mode's own rate.
    Ax25Generator(ax25_mode_t mode, bool g3ruh, int sampleRate);

    // Why an address text cannot go out whole, null when it can: at most six
    // characters, then optionally "-" and an SSID from 0 to 15 (digits only).
    // Cutting a longer call sign or wrapping the SSID would send another
    // station's address.
    static const char* addressFault(const char* call);

    // The frame bytes (header, information, FCS low byte first) into out,
    // which holds kHeader + kMaxInfo + 2 bytes; returns their count, 0 when
    // an address cannot go out whole (addressFault).
    static size_t buildFrame(const char* source, const char* destination, const uint8_t* payload, size_t length,
                             uint8_t* out);

    // Null when an address cannot go out whole or the sample buffer cannot be
    // allocated. The caller owns the block.
    FloatBlock* afsk_ax25_frame(const char* source, const char* destination, const uint8_t* payload, size_t length);
    CpxBlock* fsk_ax25_frame(const char* source, const char* destination, const uint8_t* payload, size_t length);

    // value modulo 91^len as len base-91 digits ('!' + d), most significant
    // first, then a zero byte; returns buf.
    static char* ax25_base91enc(char* buf, uint8_t len, uint32_t value);

    uint32_t sampleRate() const { return rate_; }
    uint16_t baud() const { return baud_; }
    uint32_t samplesPerBit() const { return rate_ < baud_ ? 0 : rate_ / baud_; }

private:
    // Calls emit(bit) for every transmitted bit: flags, stuffed frame bytes, flags.
    template <typename Emit>
    void bits(const uint8_t* frame, size_t n, Emit&& emit);

    uint32_t rate_;
    uint16_t baud_;
    uint32_t tone1_, tone2_;
    bool g3ruh_;
    int32_t reg_ = 0;
    double phase_ = 0;
    uint32_t tone_;
    uint8_t ones_ = 0;
};
