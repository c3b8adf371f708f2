/*
 * Answers the librtlsdr C calls of a driver under test from configured devices, with sample data
 * held in memory. A single State, guarded by one mutex, holds the devices, the handles given out
 * and the calls recorded. Installing a configuration, from a test, a JSON file or the environment,
 * replaces the devices and raises the generation, which invalidates older handles. Calls through a
 * handle are checked by deviceOf, and simple getters and setters go through control, which injects
 * failures and records the result. rtlsdr_read_async streams on its caller's thread until
 * cancelled or reconfigured, releasing the mutex around the callback.
 */
#include "tests/doubles/rtlsdr_seam/rtlsdr_seam.h"

#include <rtl-sdr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

// What a handle of the real library is to its caller: an opaque pointer.
struct rtlsdr_dev {
    // Position in State::devices, meaningful only while the generation still matches.
    int index;
    uint64_t generation;    // configuration it belongs to
    bool closed;
};

namespace rtlseam {
namespace {

constexpr size_t kUsbStringBytes = 256;

// Live state of one configured device. install() makes a new one each time, so counters and
// settings restart at zero. It is held by shared_ptr because a running read may still use it after
// State has dropped it.
struct DeviceState {
    Device config;
    bool open = false;
    bool retired = false;   // replaced by a newer configuration
    int opens = 0;
    int closes = 0;
    // Starts still to fail, counted down by reads; config.failing_starts keeps only the initial
    // value.
    int failing_starts = 0;
    // Buffers a gated device may still deliver. Credits add up and survive from one read to the
    // next.
    int allowed = 0;
    bool reading = false;
    bool cancel = false;
    uint64_t delivered = 0;
    int64_t rate = 0;
    int64_t center = 0;
    int gain = 0;
    int agc = 0;
};

// The mutex also guards the DeviceState objects and the fields of each handle.
struct State {
    std::mutex mutex;
    // Shared by all devices, so wakers use notify_all and every waiter rechecks its own condition.
    std::condition_variable wake;
    std::vector<std::shared_ptr<DeviceState>> devices;
    std::vector<Call> calls;
    std::vector<rtlsdr_dev*> handles;   // never freed: a stale handle stays readable
    uint64_t generation = 1;
    int misuse = 0;
    std::string log_path;
};

// Data already set in the Device is kept when no file is named or the file cannot be read.
void loadData(Device& d) {
    if (d.file.empty()) return;
    std::ifstream f(d.file, std::ios::binary);
    if (!f) {
        fprintf(stderr, "rtlsdr seam: cannot read %s\n", d.file.c_str());
        return;
    }
    std::ostringstream all;
    all << f.rdbuf();
    d.data = all.str();
}

// Under the state mutex.
void install(State& s, const std::vector<Device>& devices, const std::string& log_path) {
    // Ends reads still running on the old devices; they see the flag once notify_all below wakes
    // them.
    for (auto& d : s.devices) d->retired = true;
    s.devices.clear();
    // Taken by value because loadData fills in the copy.
    for (Device d : devices) {
        loadData(d);
        auto st = std::make_shared<DeviceState>();
        st->config = d;
        st->failing_starts = d.failing_starts;
        s.devices.push_back(st);
    }
    s.calls.clear();
    s.misuse = 0;
    // Handles carry the generation they were opened in, so a handle from generation 2 is refused
    // in generation 3 even if its index exists again.
    s.generation++;
    s.log_path = log_path;
    s.wake.notify_all();
}

// Under the state mutex.
bool loadConfig(State& s, const char* path) {
    std::vector<Device> devices;
    std::string log;
    bool ok = true;
    // A missing key keeps the default of Device. A missing file, malformed JSON or a value of the
    // wrong type throws, and the catch then discards devices already parsed, so a configuration is
    // taken whole or not at all.
    try {
        std::ifstream f(path);
        nlohmann::json j = nlohmann::json::parse(f);
        log = j.value("log", std::string());
        for (const auto& jd : j.value("devices", nlohmann::json::array())) {
            Device d;
            d.manufacturer = jd.value("manufacturer", d.manufacturer);
            d.product = jd.value("product", d.product);
            d.serial = jd.value("serial", d.serial);
            d.tuner = jd.value("tuner", d.tuner);
            d.gains = jd.value("gains", d.gains);
            d.file = jd.value("file", d.file);
            d.buffer_bytes = jd.value("buffer_bytes", d.buffer_bytes);
            d.paced = jd.value("paced", d.paced);
            d.loop = jd.value("loop", d.loop);
            d.failing_starts = jd.value("failing_starts", d.failing_starts);
            d.start_delay_ms = jd.value("start_delay_ms", d.start_delay_ms);
            d.usb_strings_fail = jd.value("usb_strings_fail", d.usb_strings_fail);
            d.open_fails = jd.value("open_fails", d.open_fails);
            d.ignore_cancel = jd.value("ignore_cancel", d.ignore_cancel);
            for (const auto& name : jd.value("failing", nlohmann::json::array())) d.failing.insert(name.get<std::string>());
            devices.push_back(d);
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "rtlsdr seam: bad configuration %s: %s\n", path, e.what());
        devices.clear();
        log.clear();
        ok = false;
    }
    // Runs after a failure too: the old devices are retired and replaced by an empty list, with
    // logging off.
    install(s, devices, log);
    return ok;
}

// An empty variable counts as unset. State is passed in because calling state() here would
// re-enter the initialisation of its static.
void loadEnvironment(State& s) {
    const char* path = getenv("TAVEX_RTLSEAM");
    if (path && *path) loadConfig(s, path);
}

// Never destroyed: drivers close their handles from static destructors.
State& state() {
    // The language runs this initialiser once, even with several threads arriving together, so the
    // environment is read by whichever call comes first.
    static State* s = [] {
        State* st = new State;
        std::lock_guard<std::mutex> lock(st->mutex);
        loadEnvironment(*st);
        return st;
    }();
    return *s;
}

// Under the state mutex.
void record(State& s, int device, const char* name, std::vector<int64_t> args, int rc) {
    // A line reads like "0 rtlsdr_set_tuner_gain 496 = 0": device, call, arguments, result. The
    // file is opened for append and closed for each call, so lines are flushed at once and a new
    // configuration does not erase earlier ones.
    if (!s.log_path.empty()) {
        if (FILE* f = fopen(s.log_path.c_str(), "a")) {
            fprintf(f, "%d %s", device, name);
            for (int64_t a : args) fprintf(f, " %lld", (long long)a);
            fprintf(f, " = %d\n", rc);
            fclose(f);
        }
    }
    s.calls.push_back(Call{device, name, std::move(args), rc});
}

// The device behind an open handle of the current configuration, or null
// (counted as misuse). Under the state mutex.
DeviceState* deviceOf(State& s, rtlsdr_dev_t* dev, const char* name) {
    // The handle can be read even after closing because State::handles keeps it allocated. Callers
    // return right after a null result, so misuse raises the counter but adds no entry to the
    // recorded calls.
    if (!dev || dev->closed || dev->generation != s.generation || dev->index < 0 ||
        size_t(dev->index) >= s.devices.size()) {
        s.misuse++;
        fprintf(stderr, "rtlsdr seam: %s on a closed or unknown handle\n", name);
        return nullptr;
    }
    return s.devices[size_t(dev->index)].get();
}

// A setter or getter: fails with -1 when told to, else runs body.
template <class Body>
int control(rtlsdr_dev_t* dev, const char* name, std::vector<int64_t> args, Body body) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DeviceState* d = deviceOf(s, dev, name);
    if (!d) return -1;
    // An injected failure skips body, so a failed setter leaves the stored value as it was. The
    // name must match the C function name exactly.
    const int rc = d->config.failing.count(name) ? -1 : body(*d);
    record(s, dev->index, name, std::move(args), rc);
    return rc;
}

// Output buffers must hold 256 bytes whatever the text length, since strncpy pads with zeros. A
// text of 300 characters is cut to 255 plus the terminator.
void copyText(char* out, const std::string& text) {
    if (!out) return;
    strncpy(out, text.c_str(), kUsbStringBytes - 1);
    out[kUsbStringBytes - 1] = 0;
}

// Returns null for an index out of range. Library indices arrive cast from uint32_t, so 0xFFFFFFFF
// becomes -1 and is caught by the first test. Needs the state mutex.
std::shared_ptr<DeviceState> at(State& s, int device) {
    if (device < 0 || size_t(device) >= s.devices.size()) return nullptr;
    return s.devices[size_t(device)];
}

}  // namespace

// ---------------------------------------------------------------------------
// The test's side

void configure(const std::vector<Device>& devices, const std::string& log_path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    install(s, devices, log_path);
}

// Returns false on a bad file, but the previous devices are gone by then too.
bool configureFromFile(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return loadConfig(s, path.c_str());
}

void setFailing(int device, const std::string& call, bool fail) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto d = at(s, device)) {
        if (fail)
            d->config.failing.insert(call);
        else
            d->config.failing.erase(call);
    }
}

void setFailingStarts(int device, int count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto d = at(s, device)) d->failing_starts = count;
}

// Credits may be granted before the read starts; the notification wakes a gated read already
// waiting.
void allowBuffers(int device, int count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto d = at(s, device)) d->allowed += count;
    s.wake.notify_all();
}

// Returns a copy, so the caller can inspect it while other threads go on recording. A negative
// device selects every call, including those recorded under -1.
std::vector<Call> calls(int device) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Call> out;
    for (const Call& c : s.calls)
        if (device < 0 || c.device == device) out.push_back(c);
    return out;
}

// Takes no lock itself: the inner calls() locks the mutex, which is not recursive.
std::vector<Call> calls(int device, const std::string& name) {
    std::vector<Call> out;
    for (const Call& c : calls(device))
        if (c.name == name) out.push_back(c);
    return out;
}

// Generates one locked getter per field; an unknown device reads as zero or false.
#define RTLSEAM_FIELD(fn, type, field)                      \
    type fn(int device) {                                   \
        State& s = state();                                 \
        std::lock_guard<std::mutex> lock(s.mutex);          \
        auto d = at(s, device);                             \
        return d ? type(d->field) : type();                 \
    }
// The values belong to the current configuration only, as install() starts each device afresh.
RTLSEAM_FIELD(opens, int, opens)
RTLSEAM_FIELD(closes, int, closes)
RTLSEAM_FIELD(isOpen, bool, open)
RTLSEAM_FIELD(buffersDelivered, uint64_t, delivered)
RTLSEAM_FIELD(reading, bool, reading)
RTLSEAM_FIELD(sampleRate, int64_t, rate)
RTLSEAM_FIELD(centerFreq, int64_t, center)
RTLSEAM_FIELD(tunerGain, int, gain)
RTLSEAM_FIELD(agcMode, int, agc)
#undef RTLSEAM_FIELD

int misuse() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.misuse;
}

}  // namespace rtlseam

// ---------------------------------------------------------------------------
// The library's side

using namespace rtlseam;

extern "C" {

// Leaves no entry in the recorded calls.
uint32_t rtlsdr_get_device_count(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return uint32_t(s.devices.size());
}

// Needs no open handle. On failure the caller's buffers stay untouched.
int rtlsdr_get_device_usb_strings(uint32_t index, char* manufact, char* product, char* serial) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = at(s, int(index));
    int rc = !d ? -1 : d->config.usb_strings_fail ? -1 : 0;
    if (rc == 0) {
        copyText(manufact, d->config.manufacturer);
        copyText(product, d->config.product);
        copyText(serial, d->config.serial);
    }
    record(s, int(index), "rtlsdr_get_device_usb_strings", {}, rc);
    return rc;
}

// With duplicate serials the first index wins, since the loop stops once rc is no longer negative.
// Recorded under device -1 because no device is addressed. A null serial gives -1, an empty device
// list -2 and no match -3.
int rtlsdr_get_index_by_serial(const char* serial) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int rc = -3;
    if (!serial)
        rc = -1;
    else if (s.devices.empty())
        rc = -2;
    else
        for (size_t i = 0; i < s.devices.size() && rc < 0; i++)
            if (s.devices[i]->config.serial == serial) rc = int(i);
    record(s, -1, "rtlsdr_get_index_by_serial", {}, rc);
    return rc;
}

int rtlsdr_open(rtlsdr_dev_t** dev, uint32_t index) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = at(s, int(index));
    int rc = 0;
    if (!dev || !d)
        rc = -1;
    else if (d->config.open_fails)
        rc = -3;
    else if (d->open)
        rc = -6;
    // Only success writes *dev. A device from a new configuration starts closed, so it can be
    // opened while an older handle was never closed.
    if (rc == 0) {
        rtlsdr_dev* h = new rtlsdr_dev{int(index), s.generation, false};
        s.handles.push_back(h);
        d->open = true;
        d->opens++;
        *dev = h;
    }
    record(s, int(index), "rtlsdr_open", {}, rc);
    return rc;
}

int rtlsdr_close(rtlsdr_dev_t* dev) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DeviceState* d = deviceOf(s, dev, "rtlsdr_close");
    if (!d) return -1;
    // The handle is marked rather than deleted, so a second close is detected and counted as
    // misuse.
    dev->closed = true;
    d->open = false;
    d->closes++;
    record(s, dev->index, "rtlsdr_close", {}, 0);
    return 0;
}

int rtlsdr_get_usb_strings(rtlsdr_dev_t* dev, char* manufact, char* product, char* serial) {
    return control(dev, "rtlsdr_get_usb_strings", {}, [&](DeviceState& d) {
        if (d.config.usb_strings_fail) return -1;
        copyText(manufact, d.config.manufacturer);
        copyText(product, d.config.product);
        copyText(serial, d.config.serial);
        return 0;
    });
}

// An injected failure or bad handle comes back as -1 from control and is reported as the unknown
// tuner.
enum rtlsdr_tuner rtlsdr_get_tuner_type(rtlsdr_dev_t* dev) {
    int type = control(dev, "rtlsdr_get_tuner_type", {}, [](DeviceState& d) { return d.config.tuner; });
    return type < 0 ? RTLSDR_TUNER_UNKNOWN : rtlsdr_tuner(type);
}

// A null gains asks only for the count, so the caller can size its array first. The recorded
// argument, 1 or 0, tells the two uses apart.
int rtlsdr_get_tuner_gains(rtlsdr_dev_t* dev, int* gains) {
    return control(dev, "rtlsdr_get_tuner_gains", {gains ? 1 : 0}, [&](DeviceState& d) {
        if (gains)
            for (size_t i = 0; i < d.config.gains.size(); i++) gains[i] = d.config.gains[i];
        return int(d.config.gains.size());
    });
}

int rtlsdr_set_agc_mode(rtlsdr_dev_t* dev, int on) {
    return control(dev, "rtlsdr_set_agc_mode", {on}, [&](DeviceState& d) {
        d.agc = on;
        return 0;
    });
}

int rtlsdr_set_tuner_gain(rtlsdr_dev_t* dev, int gain) {
    return control(dev, "rtlsdr_set_tuner_gain", {gain}, [&](DeviceState& d) {
        d.gain = gain;
        return 0;
    });
}

// Nothing is stored; the recorded call is the only trace.
int rtlsdr_set_tuner_if_gain(rtlsdr_dev_t* dev, int stage, int gain) {
    return control(dev, "rtlsdr_set_tuner_if_gain", {stage, gain}, [](DeviceState&) { return 0; });
}

int rtlsdr_get_tuner_gain(rtlsdr_dev_t* dev) {
    int rc = control(dev, "rtlsdr_get_tuner_gain", {}, [](DeviceState& d) { return d.gain; });
    // The caller sees 0 on failure, while the recorded result stays -1.
    return rc < 0 ? 0 : rc;
}

int rtlsdr_set_sample_rate(rtlsdr_dev_t* dev, uint32_t rate) {
    return control(dev, "rtlsdr_set_sample_rate", {int64_t(rate)}, [&](DeviceState& d) {
        d.rate = rate;
        return 0;
    });
}

int rtlsdr_set_center_freq(rtlsdr_dev_t* dev, uint32_t freq) {
    return control(dev, "rtlsdr_set_center_freq", {int64_t(freq)}, [&](DeviceState& d) {
        d.center = freq;
        return 0;
    });
}

int rtlsdr_reset_buffer(rtlsdr_dev_t* dev) {
    return control(dev, "rtlsdr_reset_buffer", {}, [](DeviceState&) { return 0; });
}

int rtlsdr_read_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx, uint32_t buf_num, uint32_t buf_len) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    DeviceState* raw = deviceOf(s, dev, "rtlsdr_read_async");
    if (!raw) return -1;
    // Holding a reference here keeps the device and its data alive after install() clears the
    // list.
    std::shared_ptr<DeviceState> d = at(s, dev->index);  // outlives a reconfiguration
    const int index = dev->index;
    int rc = 0;
    if (d->reading)
        rc = -2;
    else if (d->failing_starts > 0) {
        // With a count of 2, the first two starts return -1 and the third streams.
        d->failing_starts--;
        rc = -1;
    }
    record(s, index, "rtlsdr_read_async", {int64_t(buf_num), int64_t(buf_len)}, rc);
    if (rc != 0) return rc;
    if (d->config.start_delay_ms > 0) {
        // Setting up transfers: not running yet, so a cancellation is lost.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(d->config.start_delay_ms));
        lock.lock();
    }

    // Set only after the delay, so a cancel during it returns -2. If a reconfiguration came during
    // the delay, the device is retired and the loop below is never entered.
    d->reading = true;
    d->cancel = false;
    // The caller's length wins, then the configured one, then 262144 bytes.
    const size_t len = buf_len ? buf_len : (d->config.buffer_bytes ? d->config.buffer_bytes : 262144);
    std::vector<unsigned char> buffer;
    size_t pos = 0;
    uint64_t samples = 0;  // of this read, for pacing
    const auto t0 = std::chrono::steady_clock::now();
    // A new configuration ends the read even when the device ignores cancellation. Must be
    // evaluated with the lock held.
    auto ended = [&] { return d->retired || (d->cancel && !d->config.ignore_cancel); };

    while (!ended()) {
        const std::string& data = d->config.data;
        if (pos >= data.size()) {
            // Without the empty test, a looping device with no data would spin here while holding
            // the mutex.
            if (d->config.loop && !data.empty()) {
                pos = 0;
                continue;
            }
            s.wake.wait(lock);  // idle at the end until cancelled
            continue;
        }
        if (d->config.gated && d->allowed <= 0) {
            s.wake.wait(lock);
            continue;
        }
        // The last buffer of a pass may be short: 10 bytes with a length of 4 go out as 4, 4 and
        // 2.
        const size_t n = std::min(len, data.size() - pos);
        if (d->config.paced && d->rate > 0) {
            // A buffer is due when its last sample would have arrived, at two bytes per sample. At
            // 2000000 samples/s, a first buffer of 262144 bytes holds 131072 samples and is due
            // 65536 us after t0. Counting from t0 keeps callback time from adding up as drift.
            const auto due = t0 + std::chrono::microseconds(int64_t((samples + n / 2) * 1000000 / uint64_t(d->rate)));
            // True means the read ended during the wait, so the buffer is dropped; a timeout means
            // it is due.
            if (s.wake.wait_until(lock, due, ended)) break;
        }
        buffer.assign(data.begin() + long(pos), data.begin() + long(pos + n));
        pos += n;
        samples += n / 2;
        if (d->config.gated) d->allowed--;
        // The callback may call back into this library, for example to cancel, and would deadlock
        // if the mutex were still held.
        lock.unlock();
        cb(buffer.data(), uint32_t(buffer.size()), ctx);
        lock.lock();
        // Counted after the callback returns, so a test that sees the count knows the driver is
        // done with that buffer.
        d->delivered++;
        s.wake.notify_all();
    }
    // From here a new read may start, and a cancel returns -2 again.
    d->reading = false;
    d->cancel = false;
    s.wake.notify_all();
    return 0;
}

// Only raises a flag and does not wait: the read ends later on its own thread, after any callback
// in progress.
int rtlsdr_cancel_async(rtlsdr_dev_t* dev) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DeviceState* d = deviceOf(s, dev, "rtlsdr_cancel_async");
    if (!d) return -1;
    const int rc = d->reading ? 0 : -2;
    if (rc == 0) d->cancel = true;
    record(s, dev->index, "rtlsdr_cancel_async", {}, rc);
    // Wakes a read that is idle at the end of its data, waiting for credit or waiting for its due
    // time.
    s.wake.notify_all();
    return rc;
}

}  // extern "C"
