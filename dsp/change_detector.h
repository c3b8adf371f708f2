// Spectrum change detectors: what they share. A detector watches a span cut
// into bins, tracks "activities" (runs of adjacent bins standing above a
// reference) and queues one detection record per change of an activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "base/sample_queue.h"

class IQWindow;
class StopQuery;

// One detection, zero-filled when made (calloc); whoever pops it frees it with free().
struct DetectedActivity {
    int32_t state;          // 1 started, 2 updated, 3 ended
    int32_t from_bin;       // first bin of the activity
    int32_t to_bin;         // last bin
    int64_t activity_id;
    int64_t frequency_hz;   // peak bin when known, else middle of the range
    uint32_t bandwidth_hz;
    int64_t start_ms;       // ms since the Unix epoch
    int64_t end_ms;         // ms since the Unix epoch, 0 while running
    float level_db;
    float snr_db;           // 0 .. 60
};
static_assert(sizeof(DetectedActivity) == 64, "detection record is 64 bytes");

// Frequency of `bin` over a span cut into `bins` (bin 0 lowest); 0 when bins is 0.
// Integer arithmetic: centre + (span / bins) * bin - span / 2.
int64_t binToHz(int64_t span_hz, int64_t center_hz, int bins, int bin);

// One tracked activity. Every setter clears the reported flag, so the next
// dump produces a record with the latest values.
class Activities {
public:
    enum State : int32_t { kStarted = 1, kUpdated = 2, kEnded = 3 };

    Activities(int64_t span_hz, int64_t center_hz, int bins);

    // Process-wide id counter: the next activity gets n + 1.
    static void setActivityCounter(uint64_t n);

    // True when the peak moved or the level changed by more than 3 dB.
    bool setMaxLevel(int bin, float level_db);
    void setSNR(float level_db, float reference_db);
    void setFreqRange(int from, int to);
    void updateFreqRange(int from, int to);
    void leftReduction(int from);
    void rightReduction(int to);
    void starts(int64_t ms);
    void ends(int64_t ms);

    int getFrom() const { return from_; }
    int getTo() const { return to_; }
    bool isActive(int bin) const { return from_ <= bin && bin <= to_; }
    uint64_t getId() const { return id_; }
    int getState() const { return state_; }
    int getPeakBin() const { return peak_; }
    float getLevel() const { return level_; }
    float getReference() const { return reference_; }
    int64_t getStartTime() const { return start_ms_; }
    int64_t getEndTime() const { return end_ms_; }
    bool isReported() const { return reported_; }

    // Appends one record to `out` unless nothing changed since the last one.
    void dump(int64_t span_hz, int64_t center_hz, int bins, std::vector<DetectedActivity*>* out);
    // Compact JSON object: id, from, to (MHz), active_s, power_level, snr,
    // state; active_s counts up to now_ms (the current time when < 0).
    std::string getJSONDescription(int64_t now_ms = -1) const;

private:
    uint64_t id_;
    int64_t span_hz_;
    int64_t center_hz_;
    int bins_;
    int peak_ = 0;
    int from_ = -1;
    int to_ = -1;
    int64_t start_ms_ = 0;
    int64_t end_ms_ = 0;
    int32_t state_ = kStarted;
    float reference_ = 10.0f;
    float level_ = 10.0f;
    bool reported_ = false;
};

// Receiver side of a detector: the receiver and the detector's own port on
// the receiver's stream hub. The radio layer supplies the implementation;
// tests drive a fake one.
class DetectorReceiver {
public:
    virtual ~DetectorReceiver() = default;
    virtual bool isValid() = 0;
    virtual int getState() = 0;                       // 0 idle, else streaming or capturing
    virtual int64_t getRxSampleRate() = 0;            // Hz
    virtual int setRxCenterFreq(int64_t center_hz) = 0;
    virtual CpxBlock* capture(unsigned samples) = 0;  // direct driver capture, caller owns
    // The port's output queue; null when no hub or port could be had.
    virtual CpxSampleQueue* portOutput() = 0;
    virtual void sendStartCommand(uint64_t center_hz, unsigned rate_hz, bool all_channels) = 0;
    virtual void sendStopCommand() = 0;

    // What the detector's captures ask while they wait for samples: "should
    // I stop?" (the owning task's kill request); null: only the stall limit
    // ends a wait. The asker must outlive the receiver's captures.
    void setStopQuery(StopQuery* stop) { stop_.store(stop, std::memory_order_release); }
    StopQuery* stopQuery() const { return stop_.load(std::memory_order_acquire); }

private:
    std::atomic<StopQuery*> stop_{nullptr};
};

// Longest a hub capture waits for the next stream block before giving up.
constexpr int kCaptureIdleTimeoutMs = 3000;

// Cuts `samples` samples out of the receiver's stream through the detector's
// port: stale blocks dropped, start request, blocks until the count is
// reached, stop request (also on failure), queue emptied. One-channel CF32
// result (metadata from the first non-empty block), null without a port, on a
// stalled stream (idle_timeout_ms without a sample block; end markers do not
// count) or when memory runs out. Non-CF32 stream blocks are skipped. With
// `stop`, the wait between blocks also ends (null) once it asks to stop.
CpxBlock* hubCapture(DetectorReceiver& rx, uint64_t center_hz, unsigned samples,
                     int idle_timeout_ms = kCaptureIdleTimeoutMs, StopQuery* stop = nullptr);

class ChangeDetector {
public:
    static constexpr int kSliceDepth = 16;

    ChangeDetector(int64_t center_hz, int bins);
    virtual ~ChangeDetector();
    ChangeDetector(const ChangeDetector&) = delete;
    ChangeDetector& operator=(const ChangeDetector&) = delete;

    // Attaches the receiver once; later calls do nothing. A live receiver
    // comes through the radio layer's setRadioDevice (radio/detector_receiver.h).
    virtual void setReceiver(std::shared_ptr<DetectorReceiver> rx) = 0;
    virtual bool hasReceiver() const = 0;
    virtual void setThreshold(double db) = 0;
    virtual double getThreshold() = 0;
    // Analyses the next samples; pending detections after the run, 0 when
    // nothing could be analysed.
    virtual int runDetector() = 0;
    // Window mode: appends the block's first channel (copied) to the window;
    // 1 when taken, 0 without a window. The block stays the caller's.
    virtual int addIQData(CpxBlock* block, bool free_it);

    // Compact JSON array of the activities, lowest bin first; "[]" when none.
    std::string getDetectionStatus();
    // Oldest pending record (caller frees it with free()), null when none.
    DetectedActivity* popDetection();
    void clearDetections();
    int pendingDetections() const { return int(detections_.size()); }

    int64_t binToHz(int bin) const { return ::binToHz(span_hz_, center_hz_, bins_, bin); }
    int64_t getCenter() const { return center_hz_; }
    int64_t getSpan() const { return span_hz_; }
    int getBinCount() const { return bins_; }

protected:
    // Makes the window: `size` samples cut into slices of `slice_len` without
    // gap, queue depth kSliceDepth.
    void makeWindow(unsigned size, int slice_len);
    // Ends `a` at end_ms with a final record, clears every bin holding it and deletes it.
    void endActivity(Activities* a, int64_t end_ms);
    void dumpActivity(Activities* a) { a->dump(span_hz_, center_hz_, bins_, &detections_); }

    int64_t center_hz_;
    int64_t span_hz_ = 0;
    int bins_;
    IQWindow* window_ = nullptr;
    int64_t last_run_ms_ = 0;                   // time of the latest analysed samples, 0 before
    int slices_per_append_ = 0;                 // most slices one append can cut
    int64_t slice_len_ = 0;                     // samples per window slice
    std::vector<Activities*> map_;              // per bin; a multi-bin activity sits in each of its bins
    std::vector<DetectedActivity*> detections_; // oldest first
    std::mutex mutex_;                          // guards map_ during runs and status reads
};
