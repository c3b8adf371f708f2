// What the SoapySDR driver tests share: devices of the test module on a
// recording in a fresh folder, the module's log of what reached the
// "hardware", and a stream run on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "radio/devices.h"
#include "radio/soapy_radio.h"
#include "tests/testutil.h"

namespace soapytest {

// Recording sample k: CF32 (k, -k), exact below 2^24; CS16 (k mod 2^15, -(k mod 2^15)).
inline float cf32At(uint64_t k) { return float(k); }
inline int16_t cs16At(uint64_t k) { return int16_t(k & 0x7FFF); }

class SoapyFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("SOAPY_SDR_PLUGIN_PATH", TAVEX_SOAPY_MODULE_DIR, 0); }

    void TearDown() override {
        for (auto& r : opened_) Devices::getInstance()->removeDevice(r);
        opened_.clear();
    }

    // A serial number no other test of this process uses, so that every test
    // opens hardware of its own.
    static std::string uniqueSerial() {
        static std::atomic<int> n{0};
        return "T" + std::to_string(getpid()) + "-" + std::to_string(++n);
    }

    std::string logPath() const { return dir_.file("hardware.log"); }

    // A query of the test module with its log and, unless extra names one or
    // with_serial is false, a serial of its own; extra args appended.
    std::string query(const std::string& extra = "", bool with_serial = true) {
        std::string q = "driver=tavextest,log=" + logPath();
        if (with_serial && extra.find("serial=") == std::string::npos && extra.find("boardSerial=") == std::string::npos)
            q += ",serial=" + uniqueSerial();
        return extra.empty() ? q : q + "," + extra;
    }

    // Opens through openSoapy; the registration is removed at the end of the test.
    std::shared_ptr<RadioDevice> open(const std::string& q, const char* settings = nullptr, const char* name = nullptr) {
        std::shared_ptr<RadioDevice> r = openSoapy(q.c_str(), settings, name);
        if (r) opened_.push_back(r);
        return r;
    }

    static SoapyRadio* soapy(const std::shared_ptr<RadioDevice>& r) { return dynamic_cast<SoapyRadio*>(r.get()); }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    int countLog(const std::string& line) const {
        int n = 0;
        for (const std::string& l : log()) n += l == line;
        return n;
    }
    void clearLog() const { std::ofstream(logPath(), std::ios::trunc); }

    // Recordings of n samples of the patterns above; return "file=...,format=...".
    std::string cf32Recording(size_t n) {
        std::vector<float> v(2 * n);
        for (size_t k = 0; k < n; k++) {
            v[2 * k] = cf32At(k);
            v[2 * k + 1] = -cf32At(k);
        }
        return "file=" + write("rec_cf32.bin", v.data(), v.size() * sizeof(float)) + ",format=CF32";
    }
    std::string cs16Recording(size_t n) {
        std::vector<int16_t> v(2 * n);
        for (size_t k = 0; k < n; k++) {
            v[2 * k] = cs16At(k);
            v[2 * k + 1] = int16_t(-cs16At(k));
        }
        return "file=" + write("rec_cs16.bin", v.data(), v.size() * sizeof(int16_t)) + ",format=CS16";
    }

    // Whether the block's samples continue the CF32 recording of `total`
    // samples from sample `from` (reporting the first that does not).
    static bool followsCf32(const CpxBlock* b, uint64_t from, uint64_t total) {
        const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
        for (uint32_t i = 0; i < b->length; i++) {
            const float want = cf32At((from + i) % total);
            if (s[i].re != want || s[i].im != -want) {
                ADD_FAILURE() << "block " << b->id << " sample " << i << " is " << s[i].re << " not " << want;
                return false;
            }
        }
        return true;
    }

    testutil::TempDir dir_;

private:
    std::string write(const std::string& name, const void* data, size_t bytes) {
        return dir_.write(name, std::string(static_cast<const char*>(data), bytes));
    }
    std::vector<std::shared_ptr<RadioDevice>> opened_;
};

// streamTo on its own thread with queues of its own, as a hub's receive thread runs it.
class StreamRun {
public:
    explicit StreamRun(int queue_blocks = 64) : samples(queue_blocks, "test-out"), control(10) {}
    ~StreamRun() {
        if (thread_.joinable()) {
            stop();
        }
        while (CpxBlock* b = samples.tryPop()) CpxBlockFree(b);
        while (tune_request* r = control.tryPop()) free(r);
    }

    // Queues the start request and runs streamTo(…, block_ms).
    void start(RadioDevice* radio, int block_ms, uint64_t centre = 0, int64_t rate = 0, int64_t count = 0) {
        tune_request* r = makeTuneRequest(TR_TYPE_START_RX);
        r->center_freq = centre;
        r->samplerate = rate;
        r->samples = count;
        control.add(r);
        thread_ = std::thread([this, radio, block_ms] {
            result_ = radio->streamTo(&samples, &control, block_ms);
            returned_ = true;
        });
    }

    // The next block, or null after timeout_ms.
    CpxBlock* next(int timeout_ms = 5000) { return samples.popTimed(timeout_ms); }

    // Sends a stop and waits (bounded) for streamTo to return; its result.
    bool stop() {
        control.addTimed(makeTuneRequest(TR_TYPE_SHUTDOWN), 1000);
        return join();
    }
    bool join() {
        if (!testutil::waitUntil([this] { return returned_.load(); }, 10000)) {
            fprintf(stderr, "streamTo did not return\n");
            std::_Exit(3);
        }
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    bool returned() const { return returned_; }

    CpxSampleQueue samples;
    StreamControlQueue control;

private:
    std::thread thread_;
    std::atomic<bool> result_{false};
    std::atomic<bool> returned_{false};
};

struct BlockDeleter {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using BlockPtr = std::unique_ptr<CpxBlock, BlockDeleter>;

}  // namespace soapytest
