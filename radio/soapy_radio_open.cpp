// SoapySDR driver, opening and closing: the device made from its query and
// set up, the registration, and the release of every device at exit.
#include "radio/soapy_radio.h"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/log_limit.h"
#include "base/metric.h"
#include "radio/devices.h"
#include "radio/soapy_radio_parts.h"

using soapy_parts::lastError;

namespace {

constexpr uint64_t kDefaultRate = 2000000;

const char* kCtorName = "SoapyRadio::SoapyRadio(const char*, const char*, const char*)";

// Tuners whose samples are unsigned bytes centred on 127.
bool isRtlTuner(const char* name) {
    static const char* const kNames[] = {"E4000", "FC0012", "FC0013", "FC2580", "R820T", "R828D"};
    for (const char* n : kNames)
        if (strcmp(name, n) == 0) return true;
    return false;
}

// The default sample rate: 2 MHz from the first range that offers it (a
// single value of at least 2 MHz, or the first multiple of the step from
// 2 MHz on in a range holding it), else the highest value of the first range;
// 0 without ranges (the device keeps its rate).
uint64_t defaultRateOf(const SoapySDRRange* ranges, size_t n) {
    const double want = double(kDefaultRate);
    for (size_t i = 0; i < n; i++) {
        const SoapySDRRange& r = ranges[i];
        if (r.minimum == r.maximum) {
            if (r.minimum >= want) return kDefaultRate;
            continue;
        }
        if (r.minimum <= want && want <= r.maximum) {
            const double step = r.step < 1.0 ? 1000000.0 : r.step;
            double k = double(uint64_t(want / step));
            while (k * step < want) k += 1.0;
            return uint64_t(k * step);
        }
    }
    return n > 0 ? uint64_t(ranges[0].maximum) : 0;
}

// Why `query` made no device, as the user's next step: no module for its
// driver, no such device present, or the driver's own refusal (`why`).
std::string openFailure(const std::string& query, const std::string& why) {
    SoapySDRKwargs args = SoapySDRKwargs_fromString(query.c_str());
    const char* d = SoapySDRKwargs_get(&args, "driver");
    const std::string driver = d ? d : "";
    SoapySDRKwargs_clear(&args);
    const SoapySDR::FindFunctions modules = SoapySDR::Registry::listFindFunctions();
    std::string installed;
    for (const auto& m : modules) installed += (installed.empty() ? "" : ", ") + m.first;
    if (installed.empty()) installed = "none";
    if (!driver.empty() && modules.count(driver) == 0)
        return "no SoapySDR module for driver=" + driver + " (installed: " + installed +
               "); `SoapySDRUtil --info` lists the modules";
    size_t found = 0;
    SoapySDRKwargs* list = SoapySDRDevice_enumerateStrArgs(query.c_str(), &found);
    SoapySDRKwargsList_clear(list, found);
    if (found == 0)
        return "no " + (driver.empty() ? std::string() : driver + " ") + "device found for [" + query +
               "] (modules: " + installed + "); `SoapySDRUtil --find` lists devices";
    return "device [" + query + "] found but not opened: " + why;
}

// Drivers holding a device, for the release at exit. Never destroyed: the
// registry may delete drivers after every static of this file is gone.
std::mutex g_live_mutex;
std::set<SoapyRadio*>* g_live = new std::set<SoapyRadio*>;
bool g_exiting = false;
std::once_flag g_at_exit;
// One opening at a time: an opening looks at the drivers open before it,
// which are then whole.
std::mutex g_open_mutex;

}  // namespace

void SoapyRadio::releaseAllAtExit() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_exiting = true;
    for (SoapyRadio* r : *g_live) {
        // A stream still running keeps its device; the process ends anyway.
        std::unique_lock<std::mutex> device(r->device_mutex, std::try_to_lock);
        if (!device.owns_lock() || !r->device_) continue;
        {
            // The transmit threads write to the device until they are joined.
            std::unique_lock<std::mutex> tx(r->tx_mutex_, std::try_to_lock);
            if (!tx.owns_lock()) continue;
            r->txStopThreads();
        }
        SoapySDRDevice_unmake(r->device_);
        r->device_ = nullptr;
    }
    g_live->clear();
}

// ---------------------------------------------------------------------------
// Construction

std::string SoapyRadio::findOpen(const SoapySDRDevice* device, const std::string& base_key) {
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        for (SoapyRadio* r : *g_live) {
            if (r == this || !r->device_) continue;
            const std::string key = std::string(r->hardware_name ? r->hardware_name : "") + ":" +
                                    (r->serial_number ? r->serial_number : "");
            // Drivers in the set are whole (openings come one at a time): their key is made.
            if (r->device_ == device || key == base_key) return r->registryKey();
        }
    }
    return Devices::getInstance()->getDevice(base_key) ? base_key : std::string();
}

SoapyRadio::SoapyRadio(const char* query, const char* settings, const char* name)
    : tx_cs16_(new CS16SampleQueue(20)), tx_cf32_(new CpxSampleQueue(20)) {
    tx_.cs16 = tx_cs16_.get();
    tx_.cf32 = tx_cf32_.get();
    std::lock_guard<std::mutex> opening(g_open_mutex);
    device_ = SoapySDRDevice_makeStrArgs(query ? query : "");
    if (!device_) {
        const std::string why = lastError();  // before the diagnosis makes other calls
        const std::string asked = query ? query : "";
        TAVEX_LOG_LIMITED_FOR(stderr, asked, "SoapySDR: %s\n", openFailure(asked, why).c_str());
        return;
    }

    char* hw = SoapySDRDevice_getHardwareKey(device_);
    hardware_name = strndup(hw ? hw : "", 63);
    SoapySDR_free(hw);
    SoapySDRKwargs info = SoapySDRDevice_getHardwareInfo(device_);
    const char* serial = nullptr;
    for (size_t i = 0; i < info.size; i++)
        if (strcmp(info.keys[i], "serial") == 0 || strcmp(info.keys[i], "boardSerialNumber") == 0) serial = info.vals[i];
    serial_number = strdup(serial ? serial : "0001");
    SoapySDRKwargs_clear(&info);
    fprintf(stderr, "\n");

    const std::string base_key = std::string(hardware_name) + ":" + serial_number;
    const std::string wanted = name ? name : base_key;
    // The hardware is open already (SoapySDR hands the same handle out
    // again, and that driver may be registered under a name): its receiver
    // is the one, and nothing here may touch a device that may be streaming
    // for other tasks.
    open_as_ = findOpen(device_, base_key);
    if (!open_as_.empty()) {
        SoapySDRDevice_unmake(device_);
        device_ = nullptr;
        return;
    }
    // Registered after SoapySDR built its statics, so it runs before they go.
    std::call_once(g_at_exit, [] { atexit(releaseAllAtExit); });
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        g_live->insert(this);
    }

    SoapySDRRange gain = SoapySDRDevice_getGainRange(device_, SOAPY_SDR_RX, 0);
    min_gain_ = gain.minimum;
    max_gain_ = gain.maximum;

    size_t n = 0;
    char** names = SoapySDRDevice_listFrequencies(device_, SOAPY_SDR_RX, 0, &n);
    fprintf(stderr, "[INFO] Found %zu frequencies: ", n);
    for (size_t i = 0; i < n; i++) fprintf(stderr, "%s ", names[i]);
    fprintf(stderr, "\n");
    SoapySDRStrings_clear(&names, n);

    SoapySDRRange* ranges = SoapySDRDevice_getFrequencyRange(device_, SOAPY_SDR_RX, 0, &n);
    fprintf(stderr, "[INFO] Found %zu frequency range(s): ", n);
    for (size_t i = 0; i < n; i++) {
        const SoapySDRRange& r = ranges[i];
        fprintf(stderr, "%.0f - %.0f (step %.0f) ", r.minimum, r.maximum, r.step);
        if (i == 0 || int64_t(r.minimum) < lowest_freq_) lowest_freq_ = int64_t(r.minimum);
        if (i == 0 || int64_t(r.maximum) > highest_freq_) highest_freq_ = int64_t(r.maximum);
        rx_freq_ranges.push_back(new DRange{uint64_t(r.minimum), uint64_t(r.maximum), 1});
    }
    fprintf(stderr, "\n");
    SoapySDR_free(ranges);

    ranges = SoapySDRDevice_getSampleRateRange(device_, SOAPY_SDR_RX, 0, &n);
    fprintf(stderr, "[INFO] Found %zu sample rate range(s): ", n);
    for (size_t i = 0; i < n; i++) {
        const SoapySDRRange& r = ranges[i];
        if (r.minimum == r.maximum)
            fprintf(stderr, "%.0f ", r.minimum);
        else
            fprintf(stderr, "%.0f - %.0f (step %.0f) ", r.minimum, r.maximum, r.step);
        sample_rate_ranges.push_back(new DRange{uint64_t(r.minimum), uint64_t(r.maximum), uint64_t(r.step)});
    }
    fprintf(stderr, "\n");
    default_rate_ = defaultRateOf(ranges, n);
    SoapySDR_free(ranges);

    ranges = SoapySDRDevice_getBandwidthRange(device_, SOAPY_SDR_RX, 0, &n);
    fprintf(stderr, "[INFO] Found %zu bandwidth range(s): ", n);
    for (size_t i = 0; i < n; i++) {
        const SoapySDRRange& r = ranges[i];
        if (r.step < 1.0)
            fprintf(stderr, "%.0f ", r.minimum);
        else
            fprintf(stderr, "%.0f - %.0f (step %.0f) ", r.minimum, r.maximum, r.step);
        bandwidth_ranges.push_back(new DRange{uint64_t(r.minimum), uint64_t(r.maximum), uint64_t(r.step)});
    }
    fprintf(stderr, "\n");
    SoapySDR_free(ranges);

    double full_scale = 0.0;
    char* format = SoapySDRDevice_getNativeStreamFormat(device_, SOAPY_SDR_RX, 0, &full_scale);
    fprintf(stderr, "[INFO] Found native stream format: %s (full scale: %.1f)\n", format ? format : "", full_scale);
    native_cs16_ = format && strcmp(format, SOAPY_SDR_CS16) == 0;
    SoapySDR_free(format);
    conversion_scale = full_scale;
    conversion_offset = isRtlTuner(hardware_name) ? 127.0 : 0.0;
    fprintf(stderr, "[INFO] Using conversion factors : (native-%f)/%f \n", conversion_offset, conversion_scale);

    has_gain_mode_ = SoapySDRDevice_hasGainMode(device_, SOAPY_SDR_RX, 0);
    if (SoapySDRDevice_setGainMode(device_, SOAPY_SDR_RX, 0, false) != 0)
        fprintf(stderr, "%s Could not set automatic gain off on device\n", kCtorName);
    agc_ = false;
    gain_ = 0.8 * max_gain_;
    SoapySDRDevice_setGain(device_, SOAPY_SDR_RX, 0, gain_);

    // A bandwidth asked for here outlives the default rate set below.
    bool bandwidth_given = false;
    if (settings) {
        SoapySDRKwargs kw = SoapySDRKwargs_fromString(settings);
        for (size_t i = 0; i < kw.size; i++) {
            const char* key = kw.keys[i];
            const char* value = kw.vals[i];
            fprintf(stderr, "Setting %s to %s\n", key, value);
            if (strcmp(key, "antenna") == 0) {
                if (SoapySDRDevice_setAntenna(device_, SOAPY_SDR_RX, 0, value) != 0)
                    fprintf(stderr, "WARNING: Antenna setting failed: %s\n", lastError());
            } else if (strcmp(key, "bandwidth") == 0) {
                uint32_t bw = 0;
                std::string error;
                if (!parseUint32Metric(value, "-t bandwidth= ", &bw, &error)) {
                    fprintf(stderr, "WARNING: bandwidth setting ignored: %s", error.c_str());
                } else if (SoapySDRDevice_setBandwidth(device_, SOAPY_SDR_RX, 0, double(bw)) != 0) {
                    fprintf(stderr, "WARNING: Bandwidth setting failed: %s\n", lastError());
                } else {
                    bandwidth_hz_ = bw;
                    bandwidth_given = true;
                }
            } else if (SoapySDRDevice_writeSetting(device_, key, value) != 0) {
                fprintf(stderr, "WARNING: sdr setting failed: %s\n", lastError());
            }
        }
        SoapySDRKwargs_clear(&kw);
    }
    fflush(stderr);

    std::string key = wanted.empty() ? std::string(hardware_name) : wanted;
    if (!Devices::getInstance()->getDevice(key)) {
        char* k = strdup(key.c_str());
        free(ukey.exchange(k));
    }
    registered_ = Devices::getInstance()->addDevice(this, true).get() == this;

    {
        std::lock_guard<std::mutex> lock(device_mutex);
        readBack();
        if (default_rate_ != 0 && default_rate_ != rate_hz_) {
            if (!validateSampleRate(default_rate_))
                fprintf(stderr, "WARNING: will not set sample rate to %.3f MHz, not valid\n", double(default_rate_) / 1e6);
            else
                applyRate(default_rate_, !bandwidth_given);
        }
        center_hz_ = int64_t(SoapySDRDevice_getFrequency(device_, SOAPY_SDR_RX, 0));
    }
    fflush(stderr);
}

SoapyRadio::~SoapyRadio() {
    {
        std::lock_guard<std::mutex> tx_lock(tx_mutex_);
        txStopThreads();
    }
    SoapySDRDevice* dev = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        g_live->erase(this);
        if (!g_exiting) dev = device_;
        device_ = nullptr;
    }
    if (dev) SoapySDRDevice_unmake(dev);
}

std::shared_ptr<RadioDevice> openSoapy(const char* query, const char* settings, const char* name) {
    if (!query) return {};
    SoapyRadio* driver = new SoapyRadio(query, settings, name);
    if (driver->isValid() && driver->isRegistered()) return Devices::getInstance()->getDevice(driver->getUKey());
    std::shared_ptr<RadioDevice> registered;
    if (!driver->openAs().empty()) {
        registered = Devices::getInstance()->getDevice(driver->openAs());
        if (registered && settings && *settings)
            TAVEX_LOG_LIMITED(stderr, "SoapySDR: [%s] is open already as %s: settings \"%s\" not applied\n", query,
                              driver->openAs().c_str(), settings);
    } else if (driver->getHardwareName()) {
        registered = Devices::getInstance()->getDevice(driver->registryKey());
    }
    delete driver;
    return registered;
}
