// Spectrum frames of a receiver's hub: each GET gets a port of the hub and a
// worker that turns its blocks into fps frames per second of signal, sent
// as raw bytes until the client stops reading. Frame, little-endian:
// N (u16), centre Hz (i64), rate Hz (i64), N levels (i16, centi-dB; 20000
// outside -200..200 dB), negative frequencies first.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "system/civetserver.h"

class StreamHub;

class SpectrumHandler : public CivetHandler {
public:
    static constexpr int kHeadBytes = 18;

    // fftLength 2..65535 and fftPerSecond >= 1, else std::invalid_argument.
    SpectrumHandler(StreamHub* hub, int fftLength, int fftPerSecond);

    bool handleGet(CivetRequest& request) override;

    // Ends every stream within one 100 ms wait and refuses new ones; an
    // owner calls it before removing the URI.
    void shutdown() { shutdown_ = true; }
    // Streams whose worker has not been joined yet.
    int activeStreams() const { return active_.load(); }
    // The most frames that ever waited for a client.
    int mostWaiting() const { return most_waiting_.load(); }

private:
    StreamHub* hub_;
    const int n_, per_second_;
    std::atomic<bool> shutdown_{false};
    std::atomic<int> active_{0};
    std::atomic<int> most_waiting_{0};
};
