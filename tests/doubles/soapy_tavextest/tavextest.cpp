// SoapySDR device module "tavextest": a receiver that plays a recording, so
// that the SoapySDR driver, SoapySDRUtil and the Python bindings can all open
// the same "hardware" in tests. Everything is set by the device arguments of
// the query (load it with SOAPY_SDR_PLUGIN_PATH=<folder of this library>):
//
//   driver=tavextest
//   present=0          nothing is found, as with no device plugged in (1)
//   file=PATH          raw interleaved recording (none: zeros)
//   format=CS16|CF32   sample format of the file (CS16)
//   paced=X            deliver at X times the set sample rate: 1 in real
//                      time, 50 fifty times faster (0: as fast as read)
//   buffer=N           paced: the samples the "hardware" holds for a reader
//                      that falls behind (0: no limit). Beyond them it loses
//                      the oldest and the next read returns
//                      SOAPY_SDR_OVERFLOW; reading goes on after the gap
//   loop=0|1           start over at the end (1); without, reads at the end
//                      wait their time-out and return SOAPY_SDR_TIMEOUT
//   hwkey=TEXT         hardware key ("tavextest")
//   serial=TEXT        hardware info "serial"
//   boardSerial=TEXT   hardware info "boardSerialNumber"
//   freq_ranges=R      receive frequency ranges (24e6:1766e6)
//   freq_names=L       tunable elements (RF)
//   rate_ranges=R      sample-rate ranges (250e3:3.2e6:0); "none" for no range
//   bw_ranges=R        bandwidth ranges ("none")
//   gain=MIN:MAX       gain range (0:50)
//   gain_mode=0|1      whether automatic gain exists (1)
//   antennas=L         receive antennas (RX)
//   native=CS16|CF32   native stream format (the file's format)
//   full_scale=X       its full scale (32767 for CS16, 1 for CF32); a CS16
//                      file served as CF32 is divided by it, a CF32 file
//                      served as CS16 multiplied
//   mtu=N              stream MTU and the most one read returns (16384)
//   rate=HZ, freq=HZ   initial sample rate (2048000) and frequency (100e6)
//   log=PATH           every setting and stream call is appended as one
//                      line, and "make" and "release" of the device
//   fail=L             calls that fail: make, setup, activate, frequency,
//                      rate, bandwidth, antenna, setting, gain, gain_mode
//   short=N            reads (numbered from 1 per stream) returning half of
//                      what was asked (at least 1 sample)
//   timeout=N          reads returning SOAPY_SDR_TIMEOUT at once
//   error=N            reads returning error_code (SOAPY_SDR_OVERFLOW)
//   error_code=C       that code (a SoapySDR error code, e.g. -2 for
//                      SOAPY_SDR_STREAM_ERROR)
//   slow_stop=MS       deactivating the receive stream takes this long
//
// The transmit side (channel 0):
//   tx=0|1             whether the transmit channel exists (1)
//   tx_rate_ranges=R   its sample-rate ranges (1e6:10e6:0)
//   tx_gain=MIN:MAX    its gain range (0:60)
//   tx_native=CS16|CF32, tx_full_scale=X   its native format (CS16, 32767)
//   tx_mtu=N           most samples one write takes (0: all)
//   tx_fail=L          setup, activate: refused on request
//   tx_slow=MS         activation takes this long
//   tx_paced=0|1       writes take their time at the transmit rate (0)
//   tx_zero=N, tx_partial=N, tx_error=N   writes (numbered from 1 over
//                      the device's life) returning 0, half of what was
//                      given (after tx_mtu), or SOAPY_SDR_STREAM_ERROR
//   sink=PATH          the samples of every write, as the stream format's
//                      raw values, appended to PATH; one line per write to
//                      PATH.log: "<order> <samples given> <returned>"
//
// R is a list of MIN:MAX[:STEP] separated by ';', L and N lists separated by
// ';'; an item of N may be a range FIRST:LAST of read numbers. Values outside the ranges are refused like failing calls. No read
// fault loses a sample: the next read goes on where the last stopped. Each
// stream plays the recording from its start.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The values of a recording mapped read-only from its file.
template <typename T>
class MappedSamples {
public:
    MappedSamples() = default;
    MappedSamples(const MappedSamples&) = delete;
    MappedSamples& operator=(const MappedSamples&) = delete;
    ~MappedSamples() {
        if (base_) munmap(base_, bytes_);
    }
    bool map(int fd, size_t values) {
        void* p = mmap(nullptr, values * sizeof(T), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) return false;
        base_ = p;
        bytes_ = values * sizeof(T);
        return true;
    }
    const T* data() const { return static_cast<const T*>(base_); }
    bool empty() const { return base_ == nullptr; }

private:
    void* base_ = nullptr;
    size_t bytes_ = 0;
};

using Clock = std::chrono::steady_clock;

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ';'))
        if (!item.empty()) out.push_back(item);
    return out;
}

double toNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end) throw std::runtime_error(std::string("tavextest: bad ") + what + ": " + text);
    return v;
}

SoapySDR::RangeList parseRanges(const std::string& text, const char* what) {
    SoapySDR::RangeList out;
    if (text == "none") return out;
    for (const std::string& item : splitList(text)) {
        std::vector<double> v;
        std::string part;
        std::istringstream in(item);
        while (std::getline(in, part, ':')) v.push_back(toNumber(part, what));
        if (v.size() < 2 || v.size() > 3) throw std::runtime_error(std::string("tavextest: bad ") + what + ": " + item);
        out.emplace_back(v[0], v[1], v.size() == 3 ? v[2] : 0.0);
    }
    return out;
}

// Numbers and ranges FIRST:LAST of numbers (both included).
std::set<long> parseReadNumbers(const std::string& text) {
    std::set<long> out;
    for (const std::string& item : splitList(text)) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            out.insert(long(toNumber(item, "read number")));
            continue;
        }
        const long first = long(toNumber(item.substr(0, colon), "read number"));
        const long last = long(toNumber(item.substr(colon + 1), "read number"));
        if (last < first || last - first > 1000000) throw std::runtime_error("tavextest: bad read range: " + item);
        for (long n = first; n <= last; n++) out.insert(n);
    }
    return out;
}

bool inRanges(const SoapySDR::RangeList& ranges, double v) {
    if (ranges.empty()) return true;
    for (const auto& r : ranges)
        if (v >= r.minimum() && v <= r.maximum()) return true;
    return false;
}

std::string argOr(const SoapySDR::Kwargs& args, const char* key, const std::string& fallback) {
    auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

struct TestStream {
    int direction = SOAPY_SDR_RX;
    std::string format;     // CF32 or CS16
    bool active = false;
    long reads = 0;          // read (or write) calls since set-up
    uint64_t position = 0;   // next sample of the recording
    // Pacing: samples served since the time base was set, at that rate.
    Clock::time_point t0;
    uint64_t served = 0;
    double paced_rate = 0.0;
    bool lost = false;       // samples were lost since the last overflow said
    bool said_lost = false;  // the last read said so
};

class TavexTestDevice : public SoapySDR::Device {
public:
    explicit TavexTestDevice(const SoapySDR::Kwargs& args) : args_(args) {
        for (const std::string& f : splitList(argOr(args, "fail", ""))) fails_.insert(f);
        log_path_ = argOr(args, "log", "");
        logLine("make");
        if (fails_.count("make")) throw std::runtime_error("tavextest: make refused on request");

        hwkey_ = argOr(args, "hwkey", "tavextest");
        if (args.count("serial")) info_["serial"] = args.at("serial");
        if (args.count("boardSerial")) info_["boardSerialNumber"] = args.at("boardSerial");
        info_["origin"] = "tavex test double";

        freq_ranges_ = parseRanges(argOr(args, "freq_ranges", "24e6:1766e6"), "freq_ranges");
        freq_names_ = splitList(argOr(args, "freq_names", "RF"));
        rate_ranges_ = parseRanges(argOr(args, "rate_ranges", "250e3:3.2e6:0"), "rate_ranges");
        bw_ranges_ = parseRanges(argOr(args, "bw_ranges", "none"), "bw_ranges");
        SoapySDR::RangeList g = parseRanges(argOr(args, "gain", "0:50"), "gain");
        if (g.size() != 1) throw std::runtime_error("tavextest: gain is one MIN:MAX");
        gain_range_ = g[0];
        gain_mode_ = argOr(args, "gain_mode", "1") != "0";
        antennas_ = splitList(argOr(args, "antennas", "RX"));
        antenna_ = antennas_.empty() ? "" : antennas_[0];

        file_format_ = argOr(args, "format", "CS16");
        if (file_format_ != "CS16" && file_format_ != "CF32") throw std::runtime_error("tavextest: format is CS16 or CF32");
        native_ = argOr(args, "native", file_format_);
        if (native_ != "CS16" && native_ != "CF32") throw std::runtime_error("tavextest: native is CS16 or CF32");
        full_scale_ = toNumber(argOr(args, "full_scale", native_ == "CS16" ? "32767" : "1"), "full_scale");
        mtu_ = size_t(toNumber(argOr(args, "mtu", "16384"), "mtu"));
        if (mtu_ < 1) throw std::runtime_error("tavextest: mtu must be at least 1");
        pace_factor_ = toNumber(argOr(args, "paced", "0"), "paced");
        slow_stop_ms_ = int(toNumber(argOr(args, "slow_stop", "0"), "slow_stop"));
        buffer_ = uint64_t(toNumber(argOr(args, "buffer", "0"), "buffer"));
        if (pace_factor_ < 0) throw std::runtime_error("tavextest: paced is 0 or more");
        paced_ = pace_factor_ > 0;
        loop_ = argOr(args, "loop", "1") != "0";
        rate_ = toNumber(argOr(args, "rate", "2048000"), "rate");
        freq_ = toNumber(argOr(args, "freq", "100e6"), "freq");
        short_reads_ = parseReadNumbers(argOr(args, "short", ""));
        timeout_reads_ = parseReadNumbers(argOr(args, "timeout", ""));
        error_reads_ = parseReadNumbers(argOr(args, "error", ""));
        error_code_ = int(toNumber(argOr(args, "error_code", std::to_string(SOAPY_SDR_OVERFLOW)), "error_code"));
        loadRecording(argOr(args, "file", ""));
        exact_by_product_ = productMatchesQuotient(float(full_scale_));

        tx_ = argOr(args, "tx", "1") != "0";
        tx_rate_ranges_ = parseRanges(argOr(args, "tx_rate_ranges", "1e6:10e6:0"), "tx_rate_ranges");
        SoapySDR::RangeList tg = parseRanges(argOr(args, "tx_gain", "0:60"), "tx_gain");
        if (tg.size() != 1) throw std::runtime_error("tavextest: tx_gain is one MIN:MAX");
        tx_gain_range_ = tg[0];
        tx_native_ = argOr(args, "tx_native", "CS16");
        if (tx_native_ != "CS16" && tx_native_ != "CF32") throw std::runtime_error("tavextest: tx_native is CS16 or CF32");
        tx_full_scale_ = toNumber(argOr(args, "tx_full_scale", tx_native_ == "CS16" ? "32767" : "1"), "tx_full_scale");
        tx_mtu_ = size_t(toNumber(argOr(args, "tx_mtu", "0"), "tx_mtu"));
        for (const std::string& f : splitList(argOr(args, "tx_fail", ""))) tx_fails_.insert(f);
        tx_slow_ms_ = int(toNumber(argOr(args, "tx_slow", "0"), "tx_slow"));
        tx_paced_ = argOr(args, "tx_paced", "0") != "0";
        tx_zero_ = parseReadNumbers(argOr(args, "tx_zero", ""));
        tx_partial_ = parseReadNumbers(argOr(args, "tx_partial", ""));
        tx_error_ = parseReadNumbers(argOr(args, "tx_error", ""));
        sink_path_ = argOr(args, "sink", "");
        if (!tx_rate_ranges_.empty()) tx_rate_ = tx_rate_ranges_[0].minimum();
    }

    ~TavexTestDevice() override { logLine("release"); }

    // ---- identity -----------------------------------------------------------------
    std::string getDriverKey() const override { return "tavextest"; }
    std::string getHardwareKey() const override { return hwkey_; }
    SoapySDR::Kwargs getHardwareInfo() const override { return info_; }
    size_t getNumChannels(const int dir) const override { return dir == SOAPY_SDR_RX || tx_ ? 1 : 0; }

    // ---- streams ------------------------------------------------------------------
    std::vector<std::string> getStreamFormats(const int, const size_t) const override { return {"CF32", "CS16"}; }
    std::string getNativeStreamFormat(const int dir, const size_t, double& fullScale) const override {
        if (dir == SOAPY_SDR_TX) {
            fullScale = tx_full_scale_;
            return tx_native_;
        }
        fullScale = full_scale_;
        return native_;
    }

    SoapySDR::Stream* setupStream(const int dir, const std::string& format, const std::vector<size_t>& channels,
                                  const SoapySDR::Kwargs&) override {
        if (dir == SOAPY_SDR_TX) return setupTx(format, channels);
        logLine("setupStream " + format);
        if (fails_.count("setup")) throw std::runtime_error("tavextest: setupStream refused on request");
        if (dir != SOAPY_SDR_RX) throw std::runtime_error("tavextest: receive only");
        if (format != "CF32" && format != "CS16") throw std::runtime_error("tavextest: CF32 or CS16 only");
        if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
            throw std::runtime_error("tavextest: channel 0 only");
        TestStream* s = new TestStream;
        s->format = format;
        return reinterpret_cast<SoapySDR::Stream*>(s);
    }

    void closeStream(SoapySDR::Stream* stream) override {
        logLine(isTx(stream) ? "closeStream TX" : "closeStream");
        delete reinterpret_cast<TestStream*>(stream);
    }

    size_t getStreamMTU(SoapySDR::Stream* stream) const override {
        return isTx(stream) ? (tx_mtu_ ? tx_mtu_ : 131072) : mtu_;
    }

    int activateStream(SoapySDR::Stream* stream, const int, const long long, const size_t) override {
        if (isTx(stream)) return activateTx(reinterpret_cast<TestStream*>(stream));
        logLine("activateStream");
        if (fails_.count("activate")) return SOAPY_SDR_STREAM_ERROR;
        TestStream* s = reinterpret_cast<TestStream*>(stream);
        s->active = true;
        s->t0 = Clock::now();
        s->served = 0;
        s->paced_rate = currentRate() * pace_factor_;
        s->lost = s->said_lost = false;
        return 0;
    }

    int deactivateStream(SoapySDR::Stream* stream, const int, const long long) override {
        logLine(isTx(stream) ? "deactivateStream TX" : "deactivateStream");
        if (!isTx(stream) && slow_stop_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_stop_ms_));
        reinterpret_cast<TestStream*>(stream)->active = false;
        return 0;
    }

    int readStream(SoapySDR::Stream* stream, void* const* buffs, const size_t numElems, int& flags, long long& timeNs,
                   const long timeoutUs) override {
        TestStream* s = reinterpret_cast<TestStream*>(stream);
        flags = 0;
        timeNs = 0;
        const long n = ++s->reads;
        const auto deadline = Clock::now() + std::chrono::microseconds(std::max(0L, timeoutUs));
        if (!s->active) {
            std::this_thread::sleep_until(deadline);
            return SOAPY_SDR_TIMEOUT;
        }
        if (timeout_reads_.count(n)) return SOAPY_SDR_TIMEOUT;
        if (error_reads_.count(n)) return error_code_;

        size_t want = std::min(numElems, mtu_);
        if (short_reads_.count(n)) want = std::max<size_t>(1, want / 2);
        if (want == 0) return 0;
        if (!loop_ && total_ > 0) {
            const uint64_t left = s->position < total_ ? total_ - s->position : 0;
            if (left == 0) {
                std::this_thread::sleep_until(deadline);
                return SOAPY_SDR_TIMEOUT;
            }
            want = size_t(std::min<uint64_t>(want, left));
        }
        if (paced_ && overflowed(s)) return SOAPY_SDR_OVERFLOW;
        if (paced_) {
            want = pace(s, want, deadline);
            if (want == 0) return SOAPY_SDR_TIMEOUT;
        }
        serve(s, buffs[0], want);
        return int(want);
    }

    int writeStream(SoapySDR::Stream* stream, const void* const* buffs, const size_t numElems, int& flags,
                    const long long, const long timeoutUs) override {
        TestStream* s = reinterpret_cast<TestStream*>(stream);
        flags = 0;
        if (s->direction != SOAPY_SDR_TX || !s->active) return SOAPY_SDR_STREAM_ERROR;
        const long n = ++tx_writes_;
        int ret = 0;
        size_t take = numElems;
        if (tx_mtu_ > 0) take = std::min(take, tx_mtu_);
        if (tx_error_.count(n)) {
            ret = SOAPY_SDR_STREAM_ERROR;
        } else if (tx_zero_.count(n)) {
            ret = 0;
        } else {
            if (tx_partial_.count(n)) take = std::max<size_t>(1, take / 2);
            if (tx_paced_) {
                const double rate = txRate();
                if (rate > 0) {
                    const auto due = s->t0 + std::chrono::nanoseconds(int64_t(double(s->served + take) * 1e9 / rate));
                    std::this_thread::sleep_until(due);
                }
                s->served += take;
            }
            sinkWrite(buffs[0], take * (s->format == "CF32" ? 8 : 4));
            ret = int(take);
        }
        sinkLog(n, numElems, ret);
        return ret;
    }

    // ---- antennas -----------------------------------------------------------------
    std::vector<std::string> listAntennas(const int, const size_t) const override { return antennas_; }
    void setAntenna(const int, const size_t, const std::string& name) override {
        bool ok = !fails_.count("antenna") &&
                  (antennas_.empty() || std::find(antennas_.begin(), antennas_.end(), name) != antennas_.end());
        logLine("setAntenna " + name + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: no antenna " + name);
        std::lock_guard<std::mutex> lock(mutex_);
        antenna_ = name;
    }
    std::string getAntenna(const int, const size_t) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return antenna_;
    }

    // ---- gain ---------------------------------------------------------------------
    std::vector<std::string> listGains(const int, const size_t) const override { return {"TUNER"}; }
    bool hasGainMode(const int, const size_t) const override { return gain_mode_; }
    void setGainMode(const int, const size_t, const bool automatic) override {
        bool ok = !fails_.count("gain_mode");
        logLine(std::string("setGainMode ") + (automatic ? "1" : "0") + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: gain mode refused");
        std::lock_guard<std::mutex> lock(mutex_);
        agc_ = automatic && gain_mode_;  // like SoapySDR's default, ignored without a gain mode
    }
    bool getGainMode(const int, const size_t) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return agc_;
    }
    void setGain(const int dir, const size_t, const double value) override {
        if (dir == SOAPY_SDR_TX) {
            logLine("setTxGain " + number(value));
            std::lock_guard<std::mutex> lock(mutex_);
            tx_gain_ = value;
            return;
        }
        bool ok = !fails_.count("gain");
        logLine("setGain " + number(value) + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: gain refused");
        std::lock_guard<std::mutex> lock(mutex_);
        gain_ = value;
    }
    void setGain(const int dir, const size_t ch, const std::string&, const double value) override {
        setGain(dir, ch, value);
    }
    double getGain(const int dir, const size_t) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return dir == SOAPY_SDR_TX ? tx_gain_ : gain_;
    }
    double getGain(const int dir, const size_t ch, const std::string&) const override { return getGain(dir, ch); }
    SoapySDR::Range getGainRange(const int dir, const size_t) const override {
        return dir == SOAPY_SDR_TX ? tx_gain_range_ : gain_range_;
    }
    SoapySDR::Range getGainRange(const int dir, const size_t ch, const std::string&) const override {
        return getGainRange(dir, ch);
    }

    // ---- frequency ----------------------------------------------------------------
    void setFrequency(const int dir, const size_t, const double frequency, const SoapySDR::Kwargs&) override {
        if (dir == SOAPY_SDR_TX) {
            bool ok = tx_ && !fails_.count("frequency") && inRanges(freq_ranges_, frequency);
            logLine("setTxFrequency " + number(frequency) + (ok ? "" : " refused"));
            if (!ok) throw std::runtime_error("tavextest: TX frequency " + number(frequency) + " refused");
            std::lock_guard<std::mutex> lock(mutex_);
            tx_freq_ = frequency;
            return;
        }
        bool ok = !fails_.count("frequency") && inRanges(freq_ranges_, frequency);
        logLine("setFrequency " + number(frequency) + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: frequency " + number(frequency) + " refused");
        std::lock_guard<std::mutex> lock(mutex_);
        freq_ = frequency;
    }
    void setFrequency(const int dir, const size_t ch, const std::string&, const double frequency,
                      const SoapySDR::Kwargs& args) override {
        setFrequency(dir, ch, frequency, args);
    }
    double getFrequency(const int dir, const size_t) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return dir == SOAPY_SDR_TX ? tx_freq_ : freq_;
    }
    double getFrequency(const int dir, const size_t ch, const std::string&) const override {
        return getFrequency(dir, ch);
    }
    std::vector<std::string> listFrequencies(const int, const size_t) const override { return freq_names_; }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override { return freq_ranges_; }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t, const std::string&) const override {
        return freq_ranges_;
    }

    // ---- sample rate and bandwidth ------------------------------------------------
    void setSampleRate(const int dir, const size_t, const double rate) override {
        if (dir == SOAPY_SDR_TX) {
            bool ok = tx_ && !fails_.count("rate") && rate > 0 && inRanges(tx_rate_ranges_, rate);
            logLine("setTxSampleRate " + number(rate) + (ok ? "" : " refused"));
            if (!ok) throw std::runtime_error("tavextest: TX sample rate " + number(rate) + " refused");
            std::lock_guard<std::mutex> lock(mutex_);
            tx_rate_ = rate;
            return;
        }
        bool ok = !fails_.count("rate") && rate > 0 && inRanges(rate_ranges_, rate);
        logLine("setSampleRate " + number(rate) + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: sample rate " + number(rate) + " refused");
        std::lock_guard<std::mutex> lock(mutex_);
        rate_ = rate;
    }
    double getSampleRate(const int dir, const size_t) const override {
        return dir == SOAPY_SDR_TX ? txRate() : currentRate();
    }
    std::vector<double> listSampleRates(const int, const size_t) const override {
        std::vector<double> out;
        for (const auto& r : rate_ranges_) {
            out.push_back(r.minimum());
            if (r.maximum() != r.minimum()) out.push_back(r.maximum());
        }
        return out;
    }
    SoapySDR::RangeList getSampleRateRange(const int dir, const size_t) const override {
        return dir == SOAPY_SDR_TX ? tx_rate_ranges_ : rate_ranges_;
    }

    void setBandwidth(const int dir, const size_t, const double bw) override {
        if (dir == SOAPY_SDR_TX) {
            logLine("setTxBandwidth " + number(bw));
            return;
        }
        bool ok = !fails_.count("bandwidth") && inRanges(bw_ranges_, bw);
        logLine("setBandwidth " + number(bw) + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: bandwidth " + number(bw) + " refused");
        std::lock_guard<std::mutex> lock(mutex_);
        bandwidth_ = bw;
    }
    double getBandwidth(const int, const size_t) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return bandwidth_;
    }
    SoapySDR::RangeList getBandwidthRange(const int, const size_t) const override { return bw_ranges_; }

    // ---- settings -----------------------------------------------------------------
    void writeSetting(const std::string& key, const std::string& value) override {
        bool ok = !fails_.count("setting");
        logLine("writeSetting " + key + "=" + value + (ok ? "" : " refused"));
        if (!ok) throw std::runtime_error("tavextest: setting " + key + " refused");
        std::lock_guard<std::mutex> lock(mutex_);
        settings_[key] = value;
    }
    std::string readSetting(const std::string& key) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = settings_.find(key);
        return it == settings_.end() ? "" : it->second;
    }

private:
    static std::string number(double v) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", v);
        return buf;
    }

    double currentRate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rate_;
    }
    double txRate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tx_rate_;
    }

    static bool isTx(SoapySDR::Stream* stream) {
        return stream && reinterpret_cast<TestStream*>(stream)->direction == SOAPY_SDR_TX;
    }

    SoapySDR::Stream* setupTx(const std::string& format, const std::vector<size_t>& channels) {
        logLine("setupStream TX " + format);
        if (!tx_) throw std::runtime_error("tavextest: no transmit channel");
        if (tx_fails_.count("setup")) throw std::runtime_error("tavextest: TX setupStream refused on request");
        if (format != "CF32" && format != "CS16") throw std::runtime_error("tavextest: CF32 or CS16 only");
        if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
            throw std::runtime_error("tavextest: channel 0 only");
        TestStream* s = new TestStream;
        s->direction = SOAPY_SDR_TX;
        s->format = format;
        return reinterpret_cast<SoapySDR::Stream*>(s);
    }

    int activateTx(TestStream* s) {
        logLine("activateStream TX");
        if (tx_slow_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(tx_slow_ms_));
        if (tx_fails_.count("activate")) return SOAPY_SDR_STREAM_ERROR;
        s->active = true;
        s->t0 = Clock::now();
        s->served = 0;
        return 0;
    }

    void sinkWrite(const void* data, size_t bytes) {
        if (sink_path_.empty()) return;
        std::lock_guard<std::mutex> lock(log_mutex_);
        FILE* f = fopen(sink_path_.c_str(), "ab");
        if (!f) return;
        fwrite(data, 1, bytes, f);
        fclose(f);
    }

    void sinkLog(long order, size_t given, int returned) {
        if (sink_path_.empty()) return;
        std::lock_guard<std::mutex> lock(log_mutex_);
        FILE* f = fopen((sink_path_ + ".log").c_str(), "a");
        if (!f) return;
        fprintf(f, "%ld %zu %d\n", order, given, returned);
        fclose(f);
    }

    void logLine(const std::string& line) {
        if (log_path_.empty()) return;
        std::lock_guard<std::mutex> lock(log_mutex_);
        FILE* f = fopen(log_path_.c_str(), "a");
        if (!f) return;
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }

    void loadRecording(const std::string& path) {
        if (path.empty()) return;
        // Mapped, not read: the device is made in the caller's thread, whose
        // CPU time benchmarks count, and a copy costs a fresh page per 4 KiB.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("tavextest: cannot read " + path);
        }
        const size_t width = file_format_ == "CF32" ? 8 : 4;
        total_ = uint64_t(st.st_size) / width;
        const bool mapped = total_ == 0 || (file_format_ == "CF32" ? cf32_.map(fd, total_ * 2)
                                                                    : cs16_.map(fd, total_ * 2));
        close(fd);
        if (!mapped) throw std::runtime_error("tavextest: cannot read " + path);
    }

    // Whether this read reports lost samples. Samples due beyond the device
    // buffer are lost (the recording skips them); the next read says so, and
    // the one after it serves what the buffer holds, like hardware does.
    bool overflowed(TestStream* s) {
        // A new rate starts a new time base in pace(): nothing is lost before it.
        if (buffer_ == 0 || s->paced_rate <= 0 || currentRate() * pace_factor_ != s->paced_rate) return false;
        const double elapsed = std::chrono::duration<double>(Clock::now() - s->t0).count();
        const double due = elapsed * s->paced_rate - double(s->served);
        if (due > double(buffer_)) {
            const uint64_t lost = uint64_t(due) - buffer_;
            s->served += lost;
            s->position += lost;
            s->lost = true;
        }
        if (!s->lost || s->said_lost) {
            s->said_lost = false;
            return false;
        }
        s->lost = false;
        s->said_lost = true;
        return true;
    }

    // How many of `want` samples are due by the deadline; waits for them.
    size_t pace(TestStream* s, size_t want, Clock::time_point deadline) {
        const double rate = currentRate() * pace_factor_;
        if (rate != s->paced_rate) {  // a new rate starts a new time base
            s->t0 = Clock::now();
            s->served = 0;
            s->paced_rate = rate;
        }
        if (rate <= 0) return 0;
        const auto due_at = s->t0 + std::chrono::nanoseconds(int64_t(double(s->served + want) * 1e9 / rate));
        std::this_thread::sleep_until(std::min(due_at, deadline));
        const double elapsed = std::chrono::duration<double>(Clock::now() - s->t0).count();
        const double due = elapsed * rate - double(s->served);
        if (due < 1.0) return 0;
        const size_t n = size_t(std::min(double(want), due));
        s->served += n;
        return n;
    }

    // Whether float(v * (1 / scale)) in double precision equals the float
    // quotient v / scale for every 16-bit v: then the product, which vector
    // units do several times faster than the division, serves the same values.
    static bool productMatchesQuotient(float scale) {
        const double inverse = 1.0 / double(scale);
        for (int v = -32768; v <= 32767; v++)
            if (float(double(v) * inverse) != float(v) / scale) return false;
        return true;
    }

    // value / full scale for CS16 recordings served as CF32.
    void toFloat(const int16_t* in, size_t values, float* out) const {
        const float scale = float(full_scale_);
        if (!exact_by_product_) {
            for (size_t k = 0; k < values; k++) out[k] = float(in[k]) / scale;
            return;
        }
        const double inverse = 1.0 / double(scale);
        size_t k = 0;
#if defined(__SSE2__)
        const __m128d f = _mm_set1_pd(inverse);
        auto four = [&f](__m128i x) {  // four int32 values to four floats
            __m128 a = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(x), f));
            __m128 b = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xee)), f));
            return _mm_movelh_ps(a, b);
        };
        for (; k + 8 <= values; k += 8) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
            _mm_storeu_ps(out + k, four(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)));
            _mm_storeu_ps(out + k + 4, four(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)));
        }
#endif
        for (; k < values; k++) out[k] = float(double(in[k]) * inverse);
    }

    // Copies n samples of the recording from the stream's position on.
    void serve(TestStream* s, void* out, size_t n) {
        const bool as_cf32 = s->format == "CF32";
        if (total_ == 0) {
            memset(out, 0, n * (as_cf32 ? 8 : 4));
            s->position += n;
            return;
        }
        size_t done = 0;
        while (done < n) {
            uint64_t at = s->position % total_;
            size_t take = size_t(std::min<uint64_t>(n - done, total_ - at));
            if (as_cf32) {
                float* o = static_cast<float*>(out) + 2 * done;
                if (!cf32_.empty()) {
                    memcpy(o, cf32_.data() + 2 * at, take * 8);
                } else {
                    toFloat(cs16_.data() + 2 * at, 2 * take, o);
                }
            } else {
                int16_t* o = static_cast<int16_t*>(out) + 2 * done;
                if (!cs16_.empty()) {
                    memcpy(o, cs16_.data() + 2 * at, take * 4);
                } else {
                    const float* in = cf32_.data() + 2 * at;
                    for (size_t i = 0; i < 2 * take; i++) {
                        float v = std::nearbyint(in[i] * float(full_scale_));
                        o[i] = int16_t(std::max(-32768.0f, std::min(32767.0f, v)));
                    }
                }
            }
            done += take;
            s->position += take;
        }
    }

    SoapySDR::Kwargs args_;
    std::set<std::string> fails_;
    std::string log_path_;
    std::mutex log_mutex_;
    std::string hwkey_;
    SoapySDR::Kwargs info_;
    SoapySDR::RangeList freq_ranges_, rate_ranges_, bw_ranges_;
    std::vector<std::string> freq_names_;
    SoapySDR::Range gain_range_;
    bool gain_mode_ = true;
    std::vector<std::string> antennas_;
    std::string file_format_, native_;
    double full_scale_ = 1.0;
    size_t mtu_ = 16384;
    bool paced_ = false;
    double pace_factor_ = 0.0;
    int slow_stop_ms_ = 0;
    uint64_t buffer_ = 0;  // samples; 0: no limit
    bool exact_by_product_ = false;
    bool loop_ = true;
    std::set<long> short_reads_, timeout_reads_, error_reads_;
    int error_code_ = SOAPY_SDR_OVERFLOW;
    MappedSamples<int16_t> cs16_;
    MappedSamples<float> cf32_;
    uint64_t total_ = 0;  // samples in the recording

    bool tx_ = true;
    SoapySDR::RangeList tx_rate_ranges_;
    SoapySDR::Range tx_gain_range_;
    std::string tx_native_;
    double tx_full_scale_ = 32767.0;
    size_t tx_mtu_ = 0;
    std::set<std::string> tx_fails_;
    int tx_slow_ms_ = 0;
    bool tx_paced_ = false;
    std::set<long> tx_zero_, tx_partial_, tx_error_;
    std::string sink_path_;
    long tx_writes_ = 0;

    mutable std::mutex mutex_;  // the settings below
    std::string antenna_;
    bool agc_ = false;
    double gain_ = 0.0;
    double freq_ = 0.0;
    double rate_ = 0.0;
    double bandwidth_ = 0.0;
    double tx_gain_ = 0.0;
    double tx_freq_ = 0.0;
    double tx_rate_ = 0.0;
    std::map<std::string, std::string> settings_;
};

SoapySDR::KwargsList findTavextest(const SoapySDR::Kwargs& args) {
    auto it = args.find("driver");
    if (it == args.end() || it->second != "tavextest" || argOr(args, "present", "1") == "0") return {};
    SoapySDR::Kwargs found = args;
    found["label"] = "tavex test double " + argOr(args, "hwkey", "tavextest");
    return {found};
}

SoapySDR::Device* makeTavextest(const SoapySDR::Kwargs& args) {
    // As a real driver does when its device is unplugged.
    if (argOr(args, "present", "1") == "0") throw std::runtime_error("No tavextest devices found!");
    // SoapySDR hands a query that names no driver and that no module found
    // to a module's make all the same (where this is the only module); a
    // real driver opens only what it finds.
    if (findTavextest(args).empty()) throw std::runtime_error("No tavextest device matches the query");
    return new TavexTestDevice(args);
}

SoapySDR::Registry registerTavextest("tavextest", &findTavextest, &makeTavextest, SOAPY_SDR_ABI_VERSION);

}  // namespace
