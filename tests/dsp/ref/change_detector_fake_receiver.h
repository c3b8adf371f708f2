// A stand-in receiver for the change detectors: a direct capture and a hub
// port whose stream thread runs between the start and the stop request.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/change_detector.h"

class FakeReceiver : public DetectorReceiver {
public:
    // Fills `n` samples whose first has index `first` in the stream.
    using Fill = std::function<void(TYPECPX* out, uint32_t n, uint64_t first)>;

    FakeReceiver(int64_t rate_hz, int64_t center_hz, uint32_t block_len, Fill fill = {})
        : rate_(rate_hz), center_(center_hz), block_len_(block_len), fill_(std::move(fill)), port_(20) {}
    ~FakeReceiver() override { sendStopCommand(); while (CpxBlock* b = port_.tryPop()) CpxBlockFree(b); }

    bool isValid() override { return valid; }
    int getState() override { return state; }
    int64_t getRxSampleRate() override { return rate_; }
    int64_t tunedCenter() const { return center_; }
    int setRxCenterFreq(int64_t hz) override {
        center_ = hz;
        return 1;
    }
    CpxBlock* capture(unsigned samples) override {
        direct_captures++;
        return makeBlock(samples - capture_short, 0);
    }
    CpxSampleQueue* portOutput() override { return has_port ? &port_ : nullptr; }
    void sendStartCommand(uint64_t center_hz, unsigned, bool) override {
        starts++;
        if (center_hz) center_ = int64_t(center_hz);
        sendStopCommandQuietly();
        stop_ = false;
        pushed_ = 0;
        thread_ = std::thread([this] { stream(); });
        // A finite stream is all queued before the capture waits on it, so a
        // late-scheduled stream thread cannot look like a stall.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (max_blocks >= 0 && pushed_ < max_blocks && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void sendStopCommand() override {
        if (thread_.joinable()) stops++;
        sendStopCommandQuietly();
    }

    CpxSampleQueue& port() { return port_; }

    std::atomic<bool> valid{true};
    std::atomic<int> state{1};          // busy: captures go through the hub
    bool has_port = true;
    int max_blocks = -1;                // the stream stalls after this many blocks
    bool send_junk_first = false;       // an end marker and a CS16 block lead the stream
    unsigned capture_short = 0;         // direct captures come back this many samples short
    int64_t t0_ms = 1700000000000;
    std::atomic<int> starts{0}, stops{0}, direct_captures{0};
    std::atomic<uint64_t> streamed{0};  // samples delivered to the port

private:
    void sendStopCommandQuietly() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    CpxBlock* makeBlock(uint32_t n, uint64_t first) {
        CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
        b->length = n;
        b->samplerate = rate_;
        b->center_freq = center_;
        b->timestamp = t0_ms + int64_t(first * 1000 / uint64_t(rate_));
        if (fill_) fill_(static_cast<TYPECPX*>(b->data), n, first);
        return b;
    }
    void stream() {
        if (send_junk_first) {
            push(CpxBlockAlloc(0, 1, CF32));
            CpxBlock* cs = CpxBlockAlloc(int(block_len_), 1, CS16T);
            cs->length = block_len_;
            push(cs);
        }
        for (int sent = 0; !stop_ && (max_blocks < 0 || sent < max_blocks); sent++) {
            CpxBlock* b = makeBlock(block_len_, position_);
            position_ += block_len_;
            if (!push(b)) break;
            streamed += block_len_;
            pushed_++;
        }
    }
    bool push(CpxBlock* b) {
        while (!stop_)
            if (port_.addTimed(b, 20)) return true;
        CpxBlockFree(b);
        return false;
    }

    int64_t rate_;
    int64_t center_;
    uint32_t block_len_;
    Fill fill_;
    uint64_t position_ = 0;
    CpxSampleQueue port_;
    std::thread thread_;
    std::atomic<bool> stop_{true};
    std::atomic<int> pushed_{0};
};
