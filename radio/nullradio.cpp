/*
 * Simulates a receiver in software: it computes ramp, tone and noise samples and answers device
 * calls from preset values. Setting calls are written to a bounded record, then either return a
 * preset answer or go through the apply helpers, which check and store the value. Tune requests
 * reach the same helpers from streamTo, which logs them separately. Both capture and streamTo
 * build blocks with makeBlock, which reads the current rate and centre and advances one sample
 * counter shared by the two. Separate mutexes guard the call record, the request log and the
 * pattern.
 */
#include "radio/nullradio.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {
// Bounds how long a paced or blocked stream takes to notice a stop request.
constexpr int kPollMs = 5;     // longest sleep between looks at the command queue
constexpr int kWaitStepMs = 100;

// The copy comes from malloc, so it is released with free. A null text becomes an empty string.
char* copyText(const char* s) {
    return strdup(s ? s : "");
}

// Numbers of a call record: integers as such, others in full precision.
std::string num(double v) {
    // Fifteen digits keep 100000000 from printing as 1e+08 and 0.1 from showing binary rounding
    // digits. The longest result, with sign, point and exponent, fits well within 40 characters.
    char buf[40];
    snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}
// The integer overloads keep 64-bit values away from double, which is exact only up to 2^53.
std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint64_t v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

// ---------------------------------------------------------------------------
// Set-up

NullRadio::NullRadio(const char* serial, Pattern pattern, IQSampleType type)
    : pattern_(pattern), type_(type == CS16T ? CS16T : CF32) {
    hardware_name = copyText("null");
    serial_number = copyText(serial);
    conversion_scale = type_ == CS16T ? 32767.0 : 1.0;
    rx_sample_rate_hz = rate_hz_;
    rx_center_hz = center_hz_;
}

void NullRadio::setTones(const std::vector<Tone>& tones) {
    std::lock_guard<std::mutex> lock(pattern_mutex_);
    tones_ = tones;
}

// Negative levels and NaN fail the comparison and turn the noise off.
void NullRadio::setNoise(float rms) {
    std::lock_guard<std::mutex> lock(pattern_mutex_);
    noise_rms_ = rms > 0.0f ? rms : 0.0f;
}

// Zero makes streamTo derive the block length from the sample rate and its block_ms argument.
void NullRadio::setBlockSamples(unsigned samples) { block_samples_ = samples; }

void NullRadio::setChannels(int channels) { channels_ = channels == 2 ? 2 : 1; }

// getMinRx and getMaxRx report the first range in the list.
void NullRadio::setFrequencyRange(uint64_t min_hz, uint64_t max_hz) {
    rx_freq_ranges.push_back(new DRange{min_hz, max_hz, 1});
}

void NullRadio::addSampleRateRange(uint64_t min_hz, uint64_t max_hz) {
    sample_rate_ranges.push_back(new DRange{min_hz, max_hz, 1});
}

void NullRadio::addBandwidthRange(uint64_t min_hz, uint64_t max_hz) {
    bandwidth_ranges.push_back(new DRange{min_hz, max_hz, 1});
}

// ---------------------------------------------------------------------------
// Call record and answers

void NullRadio::record(std::string call) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    if (calls_.size() >= kMaxCalls) calls_.pop_front();
    calls_.push_back(std::move(call));
}

std::vector<std::string> NullRadio::calls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return std::vector<std::string>(calls_.begin(), calls_.end());
}

void NullRadio::clearCalls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.clear();
}

void NullRadio::setAnswers(const Answers& answers) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    answers_ = answers;
}

// Returns a copy, so a caller reads several fields of one consistent set without holding the lock.
NullRadio::Answers NullRadio::answers() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return answers_;
}

// ---------------------------------------------------------------------------
// Settings

const char* NullRadio::getUKey() {
    record("getUKey()");
    return RadioDevice::getUKey();
}

int NullRadio::getChannelCount() {
    record("getChannelCount()");
    return channels_;
}

bool NullRadio::isValid() {
    record("isValid()");
    return answers().valid;
}

int64_t NullRadio::getMinRx() {
    record("getMinRx()");
    return rx_freq_ranges.empty() ? 0 : int64_t(rx_freq_ranges.front()->min);
}

int64_t NullRadio::getMaxRx() {
    record("getMaxRx()");
    // Without a configured range the upper limit reads as 6 GHz and the lower one as 0.
    return rx_freq_ranges.empty() ? int64_t(6000000000LL) : int64_t(rx_freq_ranges.front()->max);
}

int NullRadio::getGainStageCount() {
    record("getGainStageCount()");
    return answers().gain_stage_count;
}

double NullRadio::getMinGain(int stage) {
    record("getMinGain(" + num(stage) + ")");
    return answers().min_gain;
}

double NullRadio::getMaxGain(int stage) {
    record("getMaxGain(" + num(stage) + ")");
    return answers().max_gain;
}

bool NullRadio::hasAGCMode() {
    record("hasAGCMode()");
    return answers().agc_mode;
}

void NullRadio::setAGC(bool on) { record(std::string("setAGC(") + flag(on) + ")"); }

double NullRadio::setGain(double gain_db, int stage) {
    record("setGain(" + num(gain_db) + "," + num(stage) + ")");
    const Answers a = answers();
    // A preset answer is returned without storing anything, so getGain keeps reporting the earlier
    // gain. One gain value serves every stage.
    return a.set_gain ? *a.set_gain : applyGain(gain_db);
}

double NullRadio::getGain(int stage) {
    record("getGain(" + num(stage) + ")");
    return gain_db_.load();
}

bool NullRadio::setExternalClockRef(bool on, float frequency) {
    record(std::string("setExternalClockRef(") + flag(on) + "," + num(double(frequency)) + ")");
    return answers().external_clock_ref;
}

RadioResult NullRadio::setRxSampleRate(uint64_t rate_hz) {
    record("setRxSampleRate(" + num(rate_hz) + ")");
    const Answers a = answers();
    // A preset result bypasses both the range check and the store: the blocks keep their old rate
    // even when the answer reports success.
    return a.set_rx_sample_rate ? RadioResult(*a.set_rx_sample_rate) : applyRate(rate_hz);
}

uint64_t NullRadio::getRxSampleRate() {
    record("getRxSampleRate()");
    return rate_hz_.load();
}

RadioResult NullRadio::setBandwidth(uint64_t bandwidth_hz) {
    record("setBandwidth(" + num(bandwidth_hz) + ")");
    const Answers a = answers();
    if (a.set_bandwidth) return RadioResult(*a.set_bandwidth);
    if (!validateBandwidth(bandwidth_hz)) return RADIO_FAILED;
    this->bandwidth_hz = bandwidth_hz;
    return RADIO_DONE;
}

uint64_t NullRadio::getBandwidth() {
    record("getBandwidth()");
    return bandwidth_hz;
}

RadioResult NullRadio::setRxCenterFreq(int64_t center_hz) {
    record("setRxCenterFreq(" + num(center_hz) + ")");
    const Answers a = answers();
    return a.set_rx_center_freq ? RadioResult(*a.set_rx_center_freq) : applyCenter(center_hz);
}

int64_t NullRadio::getRxCenterFreq() {
    record("getRxCenterFreq()");
    return center_hz_.load();
}

RadioResult NullRadio::setTxCenterFreq(int64_t center_hz) {
    record("setTxCenterFreq(" + num(center_hz) + ")");
    return RadioResult(answers().set_tx_center_freq);
}

TDeviceState NullRadio::getState() {
    record("getState()");
    return RadioDevice::getState();
}

// Neither the queue nor the requests are touched; the call is recorded and the preset answer
// returned.
bool NullRadio::multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) {
    record("multiCaptureCS16(count=" + num(count) + ")");
    return answers().multi_capture_cs16;
}

bool NullRadio::multiTXRX(txrx_capture_request* request, int count) {
    record("multiTXRX(count=" + num(count) + ")");
    return answers().multi_txrx;
}

RadioResult NullRadio::applyRate(uint64_t rate_hz) {
    // A refused rate leaves the old one in force. Refusing zero also protects makeBlock, which
    // divides by the rate.
    if (rate_hz == 0 || !validateSampleRate(rate_hz)) return RADIO_FAILED;
    rate_hz_ = rate_hz;
    return RADIO_DONE;
}

RadioResult NullRadio::applyCenter(int64_t center_hz) {
    // The sign is tested before the cast, because -1 as uint64_t would become
    // 18446744073709551615.
    if (center_hz < 0 || !validateRXFrequency(uint64_t(center_hz))) return RADIO_FAILED;
    center_hz_ = center_hz;
    return RADIO_DONE;
}

double NullRadio::applyGain(double gain_db) {
    gain_db_ = gain_db;
    return gain_db;
}

// ---------------------------------------------------------------------------
// Transmit: nothing is sent; the answers are the test's.

bool NullRadio::hasTX() {
    record("hasTX()");
    return answers().tx;
}

bool NullRadio::txOn(int64_t center_hz, int rate_hz, bool on) {
    record("txOn(" + num(center_hz) + "," + num(rate_hz) + "," + flag(on) + ")");
    return answers().tx_on;
}

bool NullRadio::txQueueAddBlock(CpxBlock* block, int channel) {
    record(block ? "txQueueAddBlock(len=" + num(uint64_t(block->length)) + ",ch=" + num(channel) + ")"
                 : "txQueueAddBlock(null,ch=" + num(channel) + ")");
    // Read before the block is freed on the next line. The block is consumed whatever the answer
    // is, so the caller must not use it again.
    if (block) last_tx_type_ = int(block->type);
    CpxBlockFree(block);
    return answers().tx_queue_add_block;
}

bool NullRadio::txOff() {
    record("txOff()");
    return answers().tx_off;
}

bool NullRadio::setTxGain(double gain_db) {
    record("setTxGain(" + num(gain_db) + ")");
    return answers().set_tx_gain;
}

double NullRadio::getTxGain() {
    record("getTxGain()");
    return answers().tx_gain;
}

double NullRadio::getMinTXGain() {
    record("getMinTXGain()");
    return answers().min_tx_gain;
}

double NullRadio::getMaxTXGain() {
    record("getMaxTXGain()");
    return answers().max_tx_gain;
}

// ---------------------------------------------------------------------------
// Sample generation

CpxBlock* NullRadio::makeBlock(unsigned n, int channels) {
    CpxBlock* b = CpxBlockAlloc(int(n), channels, type_);
    if (!b) return nullptr;
    // Numbers are claimed only after the allocation succeeded, so a failed block leaves no gap in
    // the ramp.
    const uint64_t first = produced_.fetch_add(n);
    const double rate = double(rate_hz_.load());
    b->length = n;
    b->samplerate = int64_t(rate);
    b->center_freq = center_hz_.load();
    b->timestamp = getTimeStamp();
    b->scale = type_ == CS16T ? float(conversion_scale) : 1.0f;
    b->offset = 0.0f;
    std::vector<Tone> tones;
    float noise_rms;
    {
        // Copied so that the sample loop runs without the lock; a change of tones or noise shows
        // from the next block.
        std::lock_guard<std::mutex> lock(pattern_mutex_);
        tones = tones_;
        noise_rms = noise_rms_;
    }
    // Seeding with the block's first sample number makes the noise repeatable for the same start
    // and length.
    std::mt19937_64 rng(first);
    // The distribution needs a positive deviation, so 1.0 fills in when noise is off; nothing is
    // drawn from it then.
    std::normal_distribution<double> noise(0.0, noise_rms > 0.0f ? noise_rms : 1.0);

    for (unsigned k = 0; k < n; k++) {
        const uint64_t s = first + k;
        double re = 0.0, im = 0.0;
        if (pattern_ == RAMP) {
            if (type_ == CF32) {
                // A float holds 24-bit integers exactly, so the sample number is split: 16777217
                // gives re 1 and im 1, and im * 2^24 + re restores it.
                re = double(s & 0xFFFFFF);
                im = double(s >> 24);
            } else {
                // Fifteen bits per part keep the values non-negative and let channel 1 negate them
                // within int16_t. Sample 32769 gives 1 and 1; the ramp repeats after 2^30 samples.
                re = double(s & 0x7FFF);
                im = double((s >> 15) & 0x7FFF);
            }
        } else {
            for (const Tone& t : tones) {
                // Whole turns are removed before the sine and cosine to keep their arguments
                // small. At 1 MHz a 250 kHz tone reaches 1.25 cycles at sample 5, which leaves
                // 0.25: re is about 0 and im is the amplitude. Using the running sample number
                // keeps the phase continuous across blocks.
                double cycles = std::fmod(t.offset_hz * double(s) / rate, 1.0);
                re += t.amplitude * std::cos(2.0 * M_PI * cycles);
                im += t.amplitude * std::sin(2.0 * M_PI * cycles);
            }
            if (noise_rms > 0.0f) {
                re += noise(rng);
                im += noise(rng);
            }
            if (type_ == CS16T) {
                re = std::lround(re * conversion_scale);
                im = std::lround(im * conversion_scale);
            }
        }
        for (int c = 0; c < channels; c++) {
            // The second channel is the first one negated, a phase shift of 180 degrees.
            const double sign = c == 0 ? 1.0 : -1.0;
            if (type_ == CF32) {
                TYPECPX* out = static_cast<TYPECPX*>(channelData(b, size_t(c)));
                out[k].re = float(sign * re);
                out[k].im = float(sign * im);
            } else {
                CS16* out = static_cast<CS16*>(channelData(b, size_t(c)));
                out[k].i = int16_t(sign * re);
                out[k].q = int16_t(sign * im);
            }
        }
    }
    stampGPS(b);
    return b;
}

CpxBlock* NullRadio::capture(unsigned count) {
    last_capture_count_ = count;
    // The upper limit is the largest int, which CpxBlockAlloc takes. The getState call here is the
    // recording one, so a capture of acceptable length also leaves an entry in the call record.
    if (count == 0 || count > 0x7FFFFFFFu || getState() != DEVICE_IDLE) return nullptr;
    setState(DEVICE_BUSY);
    CpxBlock* b = makeBlock(count, 1);
    // Callers get float samples whichever type the radio generates.
    if (b && b->type == CS16T) do_cs16_to_f32(b);
    if (b) b->from_stream = 1;
    setState(DEVICE_IDLE);
    return b;
}

// ---------------------------------------------------------------------------
// Streaming

void NullRadio::logRequest(const tune_request* r) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    // Stores a copy, since streamTo frees the request after applying it.
    log_.push_back(*r);
}

std::vector<tune_request> NullRadio::takenRequests() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
}

// False means stop, and then no setting of the request is applied. Zero rate or centre means
// unchanged, and a value the helpers refuse is dropped while the stream goes on.
bool NullRadio::apply(const tune_request* r) {
    if (isStopRequest(r)) return false;
    if (r->samplerate != 0) applyRate(uint64_t(r->samplerate));
    if (r->center_freq != 0) applyCenter(int64_t(r->center_freq));
    if (r->type == TR_TYPE_SETGAINV) applyGain(r->gain_value);
    return true;
}

bool NullRadio::streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) {
    if (!samples || !commands) return false;

    // The wait comes before device_mutex is taken, so a stream without its first request does not
    // hold the device.
    tune_request* start = awaitStart(commands, kWaitStepMs, [this](const tune_request* r) { logRequest(r); });
    apply(start);
    free(start);

    std::lock_guard<std::mutex> device(device_mutex);
    setState(DEVICE_BUSY);
    stream_commands = commands;
    streams_started_++;

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    uint64_t sent = 0;  // samples of this stream, for pacing
    bool running = true;
    while (running) {
        const uint64_t rate = rate_hz_.load();
        // At 2000000 samples/s and 20 ms this gives 40000 samples. Low rates can round down to 0,
        // which the next line raises to 1 so that the stream still advances.
        unsigned n = block_samples_ ? block_samples_ : unsigned(rate * uint64_t(block_ms > 0 ? block_ms : 1) / 1000);
        if (n == 0) n = 1;

        if (real_time_) {
            // A block is due when its last sample would have arrived: at 1 MHz with 10000 samples,
            // the first after 10 ms and the second after 20 ms. Counting from t0 keeps sleep
            // errors from adding up.
            const auto due = t0 + std::chrono::microseconds((sent + n) * 1000000 / (rate ? rate : 1));
            while (running && clock::now() < due) {
                // Settings taken during this wait already show in the block, which is made
                // afterwards.
                if (tune_request* r = commands->tryPop()) {
                    logRequest(r);
                    running = apply(r);
                    free(r);
                    // Takes every waiting request before sleeping again.
                    continue;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
                // The remaining time can turn negative after the loop's check, hence the lower
                // bound of 0.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, std::min<int64_t>(left, kPollMs))));
            }
            if (!running) break;
        }

        CpxBlock* b = makeBlock(n, channels_);
        if (b) {
            // Back-pressure in bounded steps, still obeying a stop request.
            while (b && !samples->addTimed(b, kPollMs)) {
                // The waiting block keeps the settings it was made with; a change taken here shows
                // from the next one.
                if (tune_request* r = commands->tryPop()) {
                    logRequest(r);
                    running = apply(r);
                    free(r);
                    if (!running) {
                        // The queue has not accepted the block, so it is still owned here.
                        // Clearing the pointer ends the wait and keeps the block out of the count.
                        CpxBlockFree(b);
                        b = nullptr;
                    }
                }
            }
            if (b) blocks_streamed_++;
        }
        // Advances even when no block could be allocated, so pacing moves on to the next due time.
        sent += n;

        // When pacing is off and the queue has room, neither loop above looks at the commands, so
        // a stop is noticed here.
        while (running) {
            tune_request* r = commands->tryPop();
            if (!r) break;
            logRequest(r);
            running = apply(r);
            free(r);
        }
    }

    // Each way out of the loop passes here, with device_mutex still held, so the next stream finds
    // the device idle.
    stream_commands = nullptr;
    setState(DEVICE_IDLE);
    return true;
}
