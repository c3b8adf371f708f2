// HID library calls over devices of the test's own: listed devices, every
// report written, reports queued for reading, and the library's set-up and
// shut-down in the order they came.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "io/usb_hid.h"

// The mutex guards the logs, the report queue and the handle count, so a test may queue reports
// while another thread reads. devices and init_result are read without it and should be set before
// other threads call in.
struct FakeHid : HidCalls {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Info> devices;
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> written;
    std::deque<std::vector<uint8_t>> reports;
    int init_result = 0;
    // Any other value is returned as it stands, so -1 plays a failed write; the report is recorded
    // in either case.
    int write_result = -2;  // -2: the length written
    // Opens less closes: back at 0 when each opened device has been closed.
    int handles = 0;

    int init() override { return note("init"), init_result; }
    int exit() override { return note("exit"), 0; }
    std::vector<Info> enumerate(uint16_t vendor, uint16_t product) override {
        note("enumerate " + std::to_string(vendor) + " " + std::to_string(product));
        // A vendor or product of 0 matches any device, so 0 and 0 list them all.
        std::vector<Info> out;
        for (const Info& i : devices)
            if ((!vendor || i.vendor_id == vendor) && (!product || i.product_id == product)) out.push_back(i);
        return out;
    }
    void* openPath(const char* path) override {
        note(std::string("open ") + path);
        for (Info& i : devices)
            if (i.path == path) {
                // Taken only now because note() locks the same mutex, which is not recursive.
                std::lock_guard<std::mutex> lock(mutex);
                handles++;
                // The handle points into devices, so that vector must not grow or shrink while a
                // handle is in use.
                return &i;
            }
        return nullptr;
    }
    int write(void*, const uint8_t* data, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        written.emplace_back(data, data + length);
        return write_result == -2 ? int(length) : write_result;
    }
    // A negative ms waits without limit, 0 only looks, and a timeout returns 0. One call consumes
    // one whole report: of 64 bytes read into a buffer of 8, the other 56 are lost.
    int readTimeout(void*, uint8_t* data, size_t length, int ms) override {
        std::unique_lock<std::mutex> lock(mutex);
        auto ready = [&] { return !reports.empty(); };
        if (ms < 0) cond.wait(lock, ready);
        else cond.wait_for(lock, std::chrono::milliseconds(ms), ready);
        if (reports.empty()) return 0;
        std::vector<uint8_t> r = reports.front();
        reports.pop_front();
        const size_t n = r.size() < length ? r.size() : length;
        std::copy(r.begin(), r.begin() + n, data);
        return int(n);
    }
    int setNonBlocking(void*, int nonblock) override { return note("nonblocking " + std::to_string(nonblock)), 0; }
    void close(void*) override {
        note("close");
        std::lock_guard<std::mutex> lock(mutex);
        handles--;
    }

    void queueReport(std::vector<uint8_t> r) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(std::move(r));
        cond.notify_all();
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving the log out leaves it empty, so the next take returns only what came after this
        // one.
        return std::move(calls);
    }
    std::vector<std::vector<uint8_t>> takeWritten() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(written);
    }

private:
    // Locks for itself, so callers must not hold the mutex.
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
};
