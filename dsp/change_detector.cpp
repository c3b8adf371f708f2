/*
 * Keeps the bookkeeping that spectrum change detectors share, and captures samples from a
 * receiver's stream for them. A derived detector gets its samples from hubCapture() or through
 * addIQData(), which feeds window_, and records what it finds as Activities in map_, one pointer
 * per covered bin. Setters on an activity clear its reported flag; dumpActivity() then turns its
 * present state into a record in detections_, which popDetection() hands out oldest first.
 * getDetectionStatus() reads map_ under mutex_ and leaves the records alone.
 */
#include "dsp/change_detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "dsp/sliding_window.h"
#include "base/clock.h"
#include "base/kill_signal.h"
#include "base/stop_query.h"

// ---------------------------------------------------------------------------
// Bin geometry

int64_t binToHz(int64_t span_hz, int64_t center_hz, int bins, int bin) {
    // The step is divided out first and loses its remainder: 1000000 Hz in 300 bins gives 3333 Hz,
    // so bin 299 lies 496567 Hz above the centre. Activities::dump() uses the same whole step,
    // which keeps both results in agreement.
    if (bins == 0) return 0;
    return center_hz + (span_hz / bins) * bin - span_hz / 2;
}

namespace {

// Whole decibels, rounded down and then limited: -60.3 over -74 gives 13.7 and so 13, while a
// level below the reference gives 0.
float clampedSnr(float level_db, float reference_db) {
    float snr = std::floor(level_db - reference_db);
    return std::min(60.0f, std::max(0.0f, snr));
}

// MHz truncated toward zero to 3 decimals; integer steps so 98986000 Hz gives 98.986.
double truncatedMHz(int64_t hz) { return double(hz / 1000) / 1000.0; }

// A function-local static is built on first use, so an activity constructed during static
// initialisation still finds a working mutex.
std::mutex& idMutex() {
    static std::mutex m;
    return m;
}
uint64_t idCounter = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Activities

Activities::Activities(int64_t span_hz, int64_t center_hz, int bins)
    : span_hz_(span_hz), center_hz_(center_hz), bins_(bins) {
    std::lock_guard<std::mutex> lock(idMutex());
    id_ = ++idCounter;
}

void Activities::setActivityCounter(uint64_t n) {
    std::lock_guard<std::mutex> lock(idMutex());
    idCounter = n;
}

// Compares with the values of the previous call before overwriting them, so a slow drift is not
// flagged: -40, -38, -36 dB returns false each time if the bin stays. The state becomes kUpdated
// whatever the result.
bool Activities::setMaxLevel(int bin, float level_db) {
    bool changed = bin != peak_ || std::fabs(level_db - level_) > 3.0f;
    peak_ = bin;
    level_ = level_db;
    state_ = kUpdated;
    reported_ = false;
    return changed;
}

void Activities::setSNR(float level_db, float reference_db) {
    level_ = level_db;
    reference_ = reference_db;
    state_ = kUpdated;
    reported_ = false;
}

// Leaves the state alone, unlike updateFreqRange(), so a range set on a new activity does not turn
// its start into an update.
void Activities::setFreqRange(int from, int to) {
    from_ = from;
    to_ = to;
    reported_ = false;
}

void Activities::updateFreqRange(int from, int to) {
    if (from == from_ && to == to_) return;
    from_ = from;
    to_ = to;
    state_ = kUpdated;
    reported_ = false;
}

void Activities::leftReduction(int from) {
    from_ = from;
    state_ = kUpdated;
    reported_ = false;
}

void Activities::rightReduction(int to) {
    to_ = to;
    state_ = kUpdated;
    reported_ = false;
}

// The state holds just the latest event. Call this after setMaxLevel() and setSNR(), which set
// kUpdated, or the first record will not read as a start.
void Activities::starts(int64_t ms) {
    start_ms_ = ms;
    state_ = kStarted;
    reported_ = false;
}

void Activities::ends(int64_t ms) {
    end_ms_ = ms;
    state_ = kEnded;
    reported_ = false;
}

// Uses the geometry passed in, not the one stored at construction. When calloc fails the reported
// flag stays clear, so the next call tries again.
void Activities::dump(int64_t span_hz, int64_t center_hz, int bins, std::vector<DetectedActivity*>* out) {
    if (!out || reported_) return;
    auto* d = static_cast<DetectedActivity*>(calloc(1, sizeof(DetectedActivity)));
    if (!d) return;
    d->state = state_;
    d->from_bin = from_;
    d->to_bin = to_;
    d->activity_id = int64_t(id_);
    d->start_ms = start_ms_;
    d->end_ms = end_ms_;
    d->level_db = level_;
    // Without bins, frequency and bandwidth keep the zeros from calloc.
    if (bins != 0) {
        const int64_t step = span_hz / bins;
        const int64_t low = center_hz - span_hz / 2;
        if (from_ == to_) {
            d->bandwidth_hz = uint32_t(step);
            d->frequency_hz = low + step * from_;
        } else {
            const int64_t bw = int64_t(to_ - from_) * step;
            d->bandwidth_hz = uint32_t(bw);
            // Peak 0 is also the initial value, so it counts as unknown and the middle is used:
            // bins 10 to 13 at 1000 Hz give a width of 3000 Hz and a frequency of low + 11500.
            d->frequency_hz = peak_ > 0 ? low + step * peak_ : low + step * from_ + bw / 2;
        }
    }
    d->snr_db = clampedSnr(level_, reference_);
    out->push_back(d);
    reported_ = true;
}

std::string Activities::getJSONDescription(int64_t now_ms) const {
    nlohmann::ordered_json j;
    j["id"] = id_;
    if (span_hz_ > 0) {
        j["from"] = truncatedMHz(::binToHz(span_hz_, center_hz_, bins_, from_));
        j["to"] = truncatedMHz(::binToHz(span_hz_, center_hz_, bins_, to_));
    } else {
        j["from"] = 0;
        j["to"] = 0;
    }
    j["active_s"] = double((now_ms < 0 ? getTimeStamp() : now_ms) - start_ms_) / 1000.0;
    // Floor moves negative levels away from zero: -43.27 becomes -43.3.
    j["power_level"] = std::floor(double(level_) * 10.0) / 10.0;
    j["snr"] = double(clampedSnr(level_, reference_));
    j["state"] = state_;
    return j.dump();
}

// ---------------------------------------------------------------------------
// Hub capture

namespace {

constexpr int kStopPollMs = 50;  // pop steps of a wait whose stop has nothing to block on

// The next block, waiting at most timeout_ms; null on time-out or when stop asks.
CpxBlock* popUnlessStopped(CpxSampleQueue* queue, int timeout_ms, StopQuery* stop) {
    // Without a stop query this is a plain timed pop. With one, a block already queued wins over a
    // stop request, since the queue is tried first.
    if (!stop) return queue->popTimed(timeout_ms);
    if (CpxBlock* b = queue->tryPop()) return b;
    if (stop->shouldStop()) return nullptr;
    if (KillSignal* signal = stop->stopSignal()) {
        CpxBlock* b = nullptr;
        SignalList::Entry entry(queue->itemWaiters(), signal);
        // The predicate does the pop itself, so b holds the block once it returns true and stays
        // null otherwise.
        signal->waitFor(timeout_ms, [&] { return (b = queue->tryPop()) != nullptr; });
        return b;
    }
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The time left is taken before the pop, so a wait of 120 ms runs in steps of about 50, 50
        // and 20 ms, and an expired one still tries the queue once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (CpxBlock* b = queue->popTimed(int(std::max<int64_t>(0, std::min<int64_t>(left, kStopPollMs))))) return b;
        if (stop->shouldStop() || left <= 0) return nullptr;
    }
}

}  // namespace

CpxBlock* hubCapture(DetectorReceiver& rx, uint64_t center_hz, unsigned samples, int idle_timeout_ms,
                     StopQuery* stop) {
    CpxSampleQueue* queue = rx.portOutput();
    if (!queue || samples == 0) return nullptr;
    if (stop && stop->shouldStop()) return nullptr;
    CpxBlock* result = CpxBlockAlloc(int(samples), 1, CF32);
    if (!result) return nullptr;
    result->from_stream = 0;

    // Whatever waits in the queue predates this request (late blocks of the
    // last capture, end markers), maybe from another tuning: not ours.
    while (CpxBlock* b = queue->tryPop()) CpxBlockFree(b);
    rx.sendStartCommand(center_hz, 0, false);
    auto* out = static_cast<TYPECPX*>(result->data);
    uint64_t received = 0;
    bool stalled = false;
    bool stopped = false;
    // Only samples count as progress: a receiver that cannot stream sends
    // nothing but end markers, and they must not keep the capture alive.
    using clock = std::chrono::steady_clock;
    const auto idle = std::chrono::milliseconds(std::max(0, idle_timeout_ms));
    auto deadline = clock::now() + idle;
    while (received < samples) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        CpxBlock* b = popUnlessStopped(queue, int(std::max<int64_t>(0, left)), stop);
        if (!b) {
            // A null block means either a time-out or a stop request; asking again tells them
            // apart, and only a stall is logged.
            stopped = stop && stop->shouldStop();
            stalled = !stopped;
            break;
        }
        // End markers and foreign sample types carry nothing we can use.
        if (b->length == 0 || b->type != CF32 || !b->data) {
            // Skips the deadline update below, so a run of unusable blocks still ends in a stall.
            CpxBlockFree(b);
            continue;
        }
        deadline = clock::now() + idle;
        if (result->length == 0) {
            result->timestamp = b->timestamp;
            result->center_freq = b->center_freq;
            result->samplerate = b->samplerate;
        }
        // The last block usually overshoots: with 900 of 1000 samples held, a block of 256 gives
        // 100. received still counts all 256, which ends the loop.
        uint32_t take = std::min<uint32_t>(b->length, uint32_t(result->capacity) - result->length);
        memcpy(out + result->length, b->data, size_t(take) * sizeof(TYPECPX));
        result->length += take;
        received += b->length;
        CpxBlockFree(b);
    }
    // Every way out of the loop passes here, so a started stream is always asked to stop before
    // the result is judged.
    rx.sendStopCommand();
    while (CpxBlock* b = queue->tryPop()) CpxBlockFree(b);
    if (stalled) {
        fprintf(stderr, "hubCapture: stream stalled after %u of %u samples\n", result->length, samples);
        CpxBlockFree(result);
        return nullptr;
    }
    if (stopped) {
        CpxBlockFree(result);
        return nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Detector base

ChangeDetector::ChangeDetector(int64_t center_hz, int bins)
    : center_hz_(center_hz), bins_(std::max(0, bins)), map_(size_t(std::max(0, bins)), nullptr) {}

ChangeDetector::~ChangeDetector() {
    delete window_;
    for (int k = 0; k < bins_; k++) {
        Activities* a = map_[k];
        if (!a) continue;
        // An activity over bins 4 to 6 sits in three slots. Clearing them all before the delete
        // keeps the outer loop from meeting the freed pointer again.
        for (int j = k; j < bins_; j++)
            if (map_[j] == a) map_[j] = nullptr;
        delete a;
    }
    clearDetections();
}

// slice_len must not be 0, as the size is divided by it. A size of 8192 with slices of 2048 gives
// 4 slices per append; a slice longer than the window counts as 1.
void ChangeDetector::makeWindow(unsigned size, int slice_len) {
    delete window_;
    window_ = new IQWindow(size);
    window_->configureSlicing(slice_len, 0, kSliceDepth);
    slices_per_append_ = std::max(1, int(size / unsigned(slice_len)));
    slice_len_ = slice_len;
}

// The unnamed flag is ignored, so the caller must release the block whatever it passes. Span and
// centre follow the latest block, which moves the frequencies reported for map_ bins. With 4
// slices per append, old slices are dropped until at most 12 of the 16 places are taken.
int ChangeDetector::addIQData(CpxBlock* block, bool) {
    if (!window_ || !block) return 0;
    span_hz_ = block->samplerate;
    center_hz_ = block->center_freq;
    // The window waits for room when it cuts into a full slice queue, and the
    // thread that feeds us is usually the one that drains it: make room first,
    // dropping the stalest slices.
    while (window_->sliceCount() > kSliceDepth - slices_per_append_ && window_->hasSlice())
        CpxBlockFree(window_->popSlice());
    window_->append(block);
    return 1;
}

// The order matters: ends() clears the reported flag so that dumpActivity() makes the final
// record, and the slots are emptied before the pointer dies. No lock is taken here, so a caller
// must hold mutex_ if getDetectionStatus() may run at the same time.
void ChangeDetector::endActivity(Activities* a, int64_t end_ms) {
    a->ends(end_ms);
    dumpActivity(a);
    for (auto& slot : map_)
        if (slot == a) slot = nullptr;
    delete a;
}

std::string ChangeDetector::getDetectionStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out = "[";
    const Activities* prev = nullptr;
    bool first = true;
    // Comparing with the previous slot lists a multi-bin activity once, which relies on its bins
    // being adjacent: slots A, A, null, B give A and B.
    for (const Activities* a : map_) {
        if (a && a != prev) {
            if (!first) out += ',';
            // Ages count up to the latest analysed samples; before the first run, -1 selects the
            // current time.
            out += a->getJSONDescription(last_run_ms_ > 0 ? last_run_ms_ : -1);
            first = false;
        }
        prev = a;
    }
    out += ']';
    return out;
}

DetectedActivity* ChangeDetector::popDetection() {
    if (detections_.empty()) return nullptr;
    DetectedActivity* d = detections_.front();
    detections_.erase(detections_.begin());
    return d;
}

// Records come from calloc in Activities::dump(), so they go back through free() and not delete.
void ChangeDetector::clearDetections() {
    for (DetectedActivity* d : detections_) free(d);
    detections_.clear();
}
