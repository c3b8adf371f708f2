/*
 * Gives drivers the hardware-independent part of a receiver: the key, the busy state, range and
 * gain checks, refusing defaults, GPS stamps, stream counters and a narrow-band capture. Setters
 * pass a value through the accept and validate checks before touching hardware, and a driver's
 * streamTo can use awaitStart and beginStreamStats to open a stream. captureSubBand builds on the
 * driver's own capture(), then shifts, filters and decimates what it returned. Two mutexes divide
 * the shared state: device_mutex covers the making of the key, state_mutex the state, while the
 * counters and the key pointer are atomic so that other threads can read them during a stream.
 */
#include "radio/radiodevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <sys/time.h>

#include "dsp/fir_rate_change.h"
#include "base/clock.h"

// ---------------------------------------------------------------------------
// Set-up and identity

RadioDevice::~RadioDevice() {
    // The driver's destructor has already run at this point, so hardware must be closed there;
    // only the texts, the ranges and the key are left to release.
    std::lock_guard<std::mutex> lock(device_mutex);
    free(hardware_name);
    free(serial_number);
    hardware_name = nullptr;
    serial_number = nullptr;
    for (auto* list : {&rx_freq_ranges, &sample_rate_ranges, &bandwidth_ranges}) {
        for (DRange* r : *list) delete r;
        list->clear();
    }
    // The registries copy the key text, so nothing points at it any more.
    free(ukey.exchange(nullptr));
}

const char* RadioDevice::getUKey() {
    // A cached key is returned without the lock: drivers hold the device mutex
    // for a whole stream, and the registries ask for the key meanwhile.
    if (char* cached = ukey.load()) return cached;
    std::lock_guard<std::mutex> lock(device_mutex);
    // Another thread may have made the key between the first look and the lock. Without this
    // second look its pointer, which callers may hold, would be replaced and leaked.
    if (char* cached = ukey.load()) return cached;
    const char* hw = hardware_name ? hardware_name : "";
    const char* sn = serial_number ? serial_number : "";
    // Two extra bytes for the colon and the terminator: "RTLSDR" and "0001" need 6 + 4 + 2 = 12.
    size_t n = strlen(hw) + strlen(sn) + 2;
    char* key = static_cast<char*>(malloc(n));
    // Nothing is cached on a failed allocation, so the next call tries again.
    if (!key) return "";
    snprintf(key, n, "%s:%s", hw, sn);
    ukey.store(key);
    return key;
}

TDeviceState RadioDevice::getState() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return state;
}

void RadioDevice::setState(TDeviceState s) {
    std::lock_guard<std::mutex> lock(state_mutex);
    state = s;
}

int64_t RadioDevice::getTimeStamp() { return ::getTimeStamp(); }

// ---------------------------------------------------------------------------
// Ranges

bool RadioDevice::inRanges(const std::vector<DRange*>& ranges, uint64_t value) {
    if (ranges.empty()) return true;
    // Null entries are passed over, and one matching range is enough: with 10 to 20 and 40 to 50,
    // the value 20 passes and 30 does not.
    for (const DRange* r : ranges)
        if (r && r->min <= value && value <= r->max) return true;
    return false;
}

bool RadioDevice::validateRXFrequency(uint64_t center_hz) { return inRanges(rx_freq_ranges, center_hz); }
bool RadioDevice::validateSampleRate(uint64_t rate_hz) { return inRanges(sample_rate_ranges, rate_hz); }
bool RadioDevice::validateBandwidth(uint64_t bw_hz) { return inRanges(bandwidth_ranges, bw_hz); }

bool RadioDevice::acceptRxFrequency(int64_t center_hz) {
    // The sign is tested before the cast, because -1 would turn into a huge unsigned value that an
    // empty range list accepts.
    if (center_hz > 0 && validateRXFrequency(uint64_t(center_hz))) return true;
    frequency_refusals_.print(stderr, "WARNING: will not set RX frequency to %.6f MHz, outside the receiver's ranges\n",
                              double(center_hz) / 1e6);
    return false;
}

bool RadioDevice::acceptGain(double gain_db, int stage) {
    // A stage the receiver does not have would set another one's gain.
    if (stage < 0 || stage >= getGainStageCount()) {
        gain_refusals_.print(stderr, "WARNING: will not set gain to %.1f dB on stage %d, this receiver has %d gain "
                                     "stage(s)\n", gain_db, stage, getGainStageCount());
        return false;
    }
    const double lowest = getMinGain(stage), highest = getMaxGain(stage);
    const bool ranged = highest > lowest;
    // NaN needs its own test: a receiver without a gain range makes no comparison that could
    // refuse it.
    if (!std::isnan(gain_db) && (!ranged || (gain_db >= lowest && gain_db <= highest))) return true;
    gain_refusals_.print(stderr, "WARNING: will not set gain to %.1f dB, outside the range %.1f to %.1f dB\n", gain_db,
                         lowest, highest);
    return false;
}

uint64_t RadioDevice::proposeBandwidth(uint64_t wanted_hz) {
    if (bandwidth_ranges.empty()) return wanted_hz;
    // A range's minimum is the setting a driver offers; its maximum never is.
    uint64_t proposal = 0;
    // The loop runs to the end, so a later match replaces an earlier one: minima of 200000,
    // 1500000 and 5000000 with 2000000 wanted leave 1500000.
    for (const DRange* r : bandwidth_ranges)
        if (r && r->min <= wanted_hz) proposal = r->min;
    return proposal;
}

// ---------------------------------------------------------------------------
// Defaults of what a driver may not offer

RadioResult RadioDevice::setBandwidth(uint64_t bw_hz) {
    fprintf(stderr, "\33[43m[WARNING]\33[0m setBandwidth() not implemented in this receiver\n");
    fflush(stderr);
    return RADIO_REFUSED;
}

bool RadioDevice::txQueueAddBlock(CpxBlock* block, int channel) {
    CpxBlockFree(block);
    return false;
}

bool RadioDevice::multiTXRX(txrx_capture_request* request, int flag) {
    fprintf(stderr, "Feature not supported by this radio\n");
    fflush(stderr);
    return false;
}

namespace {
// Not owned: nothing here deletes the source, and a thread that has just loaded the pointer may
// still call it after a replacement, so the source has to outlive such calls.
std::atomic<PositionSource*> g_position_source{nullptr};
}

void RadioDevice::setPositionSource(PositionSource* source) { g_position_source = source; }

void RadioDevice::stampGPS(CpxBlock* block) {
    PositionSource* source = g_position_source.load();
    if (!source) return;
    GPSPosition* pos = source->getGPSPosition();
    if (!pos) return;
    // Without a locked fix the block's GPS fields stay as its maker left them.
    if (pos->locked == 1) {
        block->gps_fix = 1;
        block->latitude = pos->latitude;
        block->longitude = pos->longitude;
        block->altitude = pos->altitude;
    }
    free(pos);
}

StreamStats RadioDevice::getStreamStats() {
    StreamStats s;
    s.dropped_blocks = stream_dropped_blocks_.load();
    s.since_ms = stream_since_ms_.load();
    return s;
}

void RadioDevice::beginStreamStats() {
    // Has to run before the reading starts, or drops of the new stream would be wiped out.
    stream_dropped_blocks_ = 0;
    stream_since_ms_ = getTimeStamp();
}

tune_request* RadioDevice::awaitStart(StreamControlQueue* commands, int step_ms,
                                      const std::function<void(const tune_request*)>& seen) {
    for (;;) {
        tune_request* r = commands->popTimed(step_ms);
        // A time-out only waits again; a start request is the sole way out of this loop.
        if (!r) continue;
        // The callback may read the request but must not keep the pointer, since a request that is
        // no start is freed right after.
        if (seen) seen(r);
        if (isStartRequest(r)) return r;
        free(r);
    }
}

// ---------------------------------------------------------------------------
// Sub-band capture: one wide capture, shifted, low-passed and decimated.

namespace {
constexpr unsigned kSubBandExtra = 32768;   // extra capture that covers the filter's start
constexpr size_t kSubBandPiece = 32768;     // inputs filtered at once

struct BlockDeleter {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using BlockPtr = std::unique_ptr<CpxBlock, BlockDeleter>;
}  // namespace

CpxBlock* RadioDevice::captureSubBand(float offset_hz, unsigned count, float cutoff, int decimation) {
    // Written as a negated comparison, so that a NaN cutoff is refused too.
    if (decimation < 1 || count == 0 || !(cutoff > 0.0f) || !std::isfinite(offset_hz)) return nullptr;
    const uint64_t wanted = uint64_t(count) * uint64_t(decimation) + kSubBandExtra;
    // The product was formed in 64 bits, so this test sees its true size before it is narrowed for
    // capture(); count must also fit the int of CpxBlockAlloc.
    if (wanted > 0xFFFFFFFFull || count > 0x7FFFFFFFu) return nullptr;

    // Allocated ahead of the capture, so a lack of memory shows before any time is spent
    // receiving.
    BlockPtr result(CpxBlockAlloc(int(count), 1, CF32));
    if (!result) return nullptr;

    BlockPtr wide(capture(unsigned(wanted)));
    if (!wide) return nullptr;
    // The filter reads complex floats, so a driver's CS16 block is converted first and any block
    // that is still not CF32 is refused.
    if (wide->type == CS16T) do_cs16_to_f32(wide.get());
    if (wide->type != CF32 || (wide->length > 0 && !wide->data)) return nullptr;

    const uint64_t rate = getRxSampleRate();
    result->samplerate = int64_t(rate / uint64_t(decimation));
    result->center_freq = getRxCenterFreq() + int64_t(offset_hz);
    result->timestamp = getTimeStamp();
    result->from_stream = 0;
    stampGPS(result.get());

    std::unique_ptr<FirDecimator> fir;
    // Outputs still to discard, rounded up: 101 taps at decimation 10 give (100 + 9) / 10 = 10.
    size_t skip = 0;
    try {
        const std::vector<float> taps = fir_rate::lowPassTaps(cutoff);
        fir.reset(new FirDecimator(taps.data(), int(taps.size()), decimation));
        // The outputs before the filter is full of samples are its start, not the band.
        skip = (taps.size() - 1 + size_t(decimation) - 1) / size_t(decimation);
    } catch (...) {
        return nullptr;
    }
    // Offsets within 1 Hz of the centre are filtered without a frequency shift.
    if (std::fabs(offset_hz) > 1.0f && rate > 0) fir->setLO(offset_hz, double(rate));
    std::vector<TYPECPX> piece(fir->outputsFor(kSubBandPiece));

    // Never read beyond what the buffer holds, whatever length claims.
    uint64_t available = wide->length;
    if (wide->capacity >= 0 && available > uint64_t(wide->capacity)) available = uint64_t(wide->capacity);
    const TYPECPX* in = static_cast<const TYPECPX*>(wide->data);
    TYPECPX* out = static_cast<TYPECPX*>(result->data);
    uint32_t filled = 0;
    // The same filter object carries its history from piece to piece, so the band continues across
    // the boundaries; the loop ends early once count outputs are there.
    for (uint64_t pos = 0; pos < available && filled < count; pos += kSubBandPiece) {
        const size_t n = size_t(std::min<uint64_t>(kSubBandPiece, available - pos));
        size_t made = fir->execute(in + pos, n, piece.data());
        // The discard can span several pieces: with 40 to skip and 25 made, all 25 go and 15
        // remain for the next round.
        size_t from = std::min(skip, made);
        skip -= from;
        const size_t take = std::min<size_t>(made - from, count - filled);
        memcpy(out + filled, piece.data() + from, take * sizeof(TYPECPX));
        filled += uint32_t(take);
    }
    // Less than count when the wide capture came back short.
    result->length = filled;
    return result.release();
}
