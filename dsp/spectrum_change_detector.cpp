/*
 * Turns blocks of complex samples into a smoothed dB spectrum, lowest frequency first, and keeps a
 * map from bins to the activities standing above a per-bin reference. Samples come from a valid
 * receiver or, without one, from slices of a window that addIQData sizes on its first usable
 * block. runDetector fetches a block, getPowerSpectrum updates level_, and updateActivity compares
 * it with reference_; runWithPowerSpectrum joins at that last step with ready levels. spectrum_ms_
 * is the clock for holds and has to be set before updateActivity runs.
 */
#include "dsp/spectrum_change_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "dsp/fftwmt.h"
#include "dsp/windows.h"
#include "dsp/sliding_window.h"
#include "dsp/dc_blocker.h"
#include "base/clock.h"

namespace {
constexpr int kDefaultAveraging = 10;
constexpr int kStreamFrames = 1024;     // frames per run for stream-fed detectors
constexpr int64_t kNewActivityHoldMs = 1000;
}  // namespace

// ---------------------------------------------------------------------------
// Set-up

SpectrumChangeDetector::SpectrumChangeDetector(int64_t center_hz, int bins, int averaging)
    : ChangeDetector(center_hz, bins) {
    if (bins < 1)
        throw std::invalid_argument("SpectrumChangeDetector: bins " + std::to_string(bins) + " out of range");
    const int len = averaging > 0 ? averaging : kDefaultAveraging;
    // Level and reference start equal, so with a positive threshold no bin is above its line yet.
    // A first level of -60 pulls the reference to -60 in updateActivity, and with a 10 dB margin
    // the bin then has to exceed -50.
    level_.assign(bins, 10.0f);
    reference_.assign(bins, 10.0f);
    measured_.assign(bins, 0);
    ignored_.assign(bins, 0);
    hold_until_ms_.assign(bins, 0);
    sums_.assign(bins, 0.0);
    average_.reserve(bins);
    for (int k = 0; k < bins; k++) average_.emplace_back(new RMovingAverage(len));
    // Exact Blackman over the period N.
    window_coef_.resize(bins);
    for (int i = 0; i < bins; i++) window_coef_[i] = float(exactBlackman(i, bins));
}

SpectrumChangeDetector::~SpectrumChangeDetector() {
    CpxBlockFree(last_capture_);
    FFTWMT::getInstance()->planFree(plan_);
    fftwf_free(fft_in_);
    fftwf_free(fft_out_);
}

void SpectrumChangeDetector::setReceiver(std::shared_ptr<DetectorReceiver> rx) {
    if (rx_ || !rx) return;
    rx_ = std::move(rx);
    span_hz_ = rx_->getRxSampleRate();
    if (CpxSampleQueue* q = rx_->portOutput()) q->setName("changedetect");
}

void SpectrumChangeDetector::markForPlanning() { planned_ = 0; }

void SpectrumChangeDetector::configureDetector(int frames) {
    frames_ = std::max(0, frames);
    markForPlanning();
}

bool SpectrumChangeDetector::plan() {
    if (planned_ == bins_ && plan_) return true;
    // A plan is tied to the arrays it was made with, so they are replaced together. With plan_
    // cleared first, a failed allocation leaves no stale plan and the next call tries again.
    FFTWMT::getInstance()->planFree(plan_);
    plan_ = nullptr;
    fftwf_free(fft_in_);
    fftwf_free(fft_out_);
    fft_in_ = fftwf_alloc_complex(bins_);
    fft_out_ = fftwf_alloc_complex(bins_);
    if (!fft_in_ || !fft_out_) return false;
    plan_ = FFTWMT::getInstance()->planAlloc(bins_, fft_in_, fft_out_, FFTW_FORWARD);
    planned_ = plan_ ? bins_ : 0;
    return plan_ != nullptr;
}

// ---------------------------------------------------------------------------
// Samples

CpxBlock* SpectrumChangeDetector::getIQ(uint64_t center_hz, unsigned samples) {
    if (!rx_) return nullptr;
    CpxBlock* b = hubCapture(*rx_, center_hz, samples, kCaptureIdleTimeoutMs, rx_->stopQuery());
    // Centre and span follow what the capture delivered, not what was asked for, so that later
    // bin-to-Hz conversions fit these samples.
    if (b) {
        center_hz_ = b->center_freq;
        span_hz_ = b->samplerate;
    }
    return b;
}

CpxBlock* SpectrumChangeDetector::nextSamples(int64_t count) {
    if (receiverValid()) return getIQ(uint64_t(center_hz_), unsigned(count));
    // popSlice waits for a slice, so only ask when one is there.
    if (window_ && window_->hasSlice()) return window_->popSlice();
    return nullptr;
}

int SpectrumChangeDetector::addIQData(CpxBlock* block, bool free_it) {
    // A refused block is not freed even with free_it; it stays the caller's.
    if (!block || receiverValid() || block->type != CF32) return 0;
    if (block->length == 0 && !window_) return 0;  // nothing to size the window by
    spectrum_ms_ = block->timestamp;
    if (!window_) {
        const unsigned n = unsigned(bins_);
        if (block->from_stream) {
            frames_ = kStreamFrames;
            makeWindow(2u * kStreamFrames * n, int(kStreamFrames * n));
        } else {
            // A block shorter than one frame still gives one frame per run.
            const unsigned len = std::max(block->length, n);
            // With 1024 bins, a first block of 5000 samples gives 4 frames, which leaves 904
            // samples out of the spectrum; a block of 300 gives 1 frame.
            frames_ = int(len / n);
            makeWindow(2u * len, int(len));
        }
        markForPlanning();
    }
    int r = ChangeDetector::addIQData(block, false);
    if (free_it) CpxBlockFree(block);
    return r;
}

// ---------------------------------------------------------------------------
// Spectrum

bool SpectrumChangeDetector::getPowerSpectrum(CpxBlock* block) {
    if (!block || !block->data || block->type != CF32) return false;
    if (frames_ < 1 || !plan()) return false;
    const int n = bins_;
    const int half = n / 2;
    // For N = 8, FFT outputs 4 to 7 go to positions 0 to 3 and output 0, the centre frequency, to
    // position 4.
    const int upper = n - half;  // centred positions taken by the negative frequencies
    std::fill(sums_.begin(), sums_.end(), 0.0);
    const TYPECPX* in = static_cast<const TYPECPX*>(block->data);
    const int64_t total = block->length;
    int64_t pos = 0;
    for (int frame = 0; frame < frames_ && pos < total; frame++, pos += n) {
        // A last partial frame is padded with zeros: 2500 samples at N = 1024 leave 452 for the
        // third frame.
        const int64_t avail = std::min<int64_t>(n, total - pos);
        for (int i = 0; i < avail; i++) {
            fft_in_[i][0] = in[pos + i].re * window_coef_[i];
            fft_in_[i][1] = in[pos + i].im * window_coef_[i];
        }
        for (int i = int(avail); i < n; i++) fft_in_[i][0] = fft_in_[i][1] = 0.0f;
        fftwf_execute(plan_);
        for (int k = 0; k < half; k++) {
            const float* neg = fft_out_[half + k];
            const float* pos_bin = fft_out_[k];
            sums_[k] += std::sqrt(neg[0] * neg[0] + neg[1] * neg[1]);
            sums_[upper + k] += std::sqrt(pos_bin[0] * pos_bin[0] + pos_bin[1] * pos_bin[1]);
        }
        if (upper != half) {  // odd N: one more negative bin
            const float* neg = fft_out_[n - 1];
            sums_[upper - 1] += std::sqrt(neg[0] * neg[0] + neg[1] * neg[1]);
        }
    }
    const double norm = 1.0 / (double(n) * frames_);
    for (int k = 0; k < n; k++) {
        // The sums hold magnitudes, not their squares, hence the factor 20. The 1e-12 keeps the
        // logarithm finite: silence gives -240 dB before smoothing.
        level_[k] = average_[k]->filter(float(20.0 * std::log10(sums_[k] * norm + 1e-12)));
        measured_[k] = 1;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Runs

int SpectrumChangeDetector::runDetector() {
    if (frames_ == 0) {
        if (!receiverValid()) return 0;
        frames_ = kStreamFrames;
        markForPlanning();
    }
    const int64_t count = int64_t(frames_) * bins_;
    if (count == 0) return 0;
    CpxBlock* b = nextSamples(count);
    if (!b) return 0;
    if (b->length == 0 || !getPowerSpectrum(b)) {
        CpxBlockFree(b);
        return 0;
    }
    // The old capture goes only once the new one has given a spectrum, so a failed run leaves
    // getLastCapture() as it was. A pointer handed out earlier becomes invalid here.
    CpxBlockFree(last_capture_);
    last_capture_ = b;
    spectrum_ms_ = b->timestamp;
    std::lock_guard<std::mutex> lock(mutex_);
    return updateActivity();
}

int SpectrumChangeDetector::updateReference() {
    if (frames_ == 0) {
        if (!receiverValid()) return 0;
        // About a tenth of a second: 2048000 samples per second over 1024 bins give 200 frames.
        // Fewer than ten frames per second give 0, and the call returns without capturing.
        // Otherwise the value stays and runDetector uses it too.
        frames_ = int(rx_->getRxSampleRate() / bins_ / 10);
        markForPlanning();
    }
    const int64_t count = int64_t(frames_) * bins_;
    if (count == 0) return 0;
    CpxBlock* b = nextSamples(count);
    if (!b) return 0;
    const bool ok = b->length > 0 && getPowerSpectrum(b);
    CpxBlockFree(b);
    if (!ok) return 0;
    const int n = bins_;
    for (int k = 0; k < n; k++) reference_[k] = std::min(reference_[k], level_[k]);
    if (n > 4) {
        // Means are read from reference_ and written to a copy, so no mean contains an already
        // smoothed value. A lone -80 among bins at -60 becomes -64; the next updateActivity lowers
        // it again if the level is still down there.
        std::vector<float> r(reference_);
        r[1] = (reference_[0] + reference_[1] + reference_[2]) / 3.0f;
        for (int k = 2; k <= n - 3; k++)
            r[k] = (reference_[k - 2] + reference_[k - 1] + reference_[k] + reference_[k + 1] + reference_[k + 2]) / 5.0f;
        r[n - 2] = (reference_[n - 3] + reference_[n - 2] + reference_[n - 1]) / 3.0f;
        reference_.swap(r);
    }
    return 1;
}

int SpectrumChangeDetector::runWithPowerSpectrum(const float* values, int offset, int first, int count,
                                                 bool reference_only) {
    spectrum_ms_ = getTimeStamp();
    std::lock_guard<std::mutex> lock(mutex_);
    if (count > 0 && values) {
        // A negative first skips the values below bin 0: first = -2 starts at bin 0 with
        // values[offset + 2].
        for (int k = std::max(0, first); k < first + count && k < bins_; k++) {
            const float x = values[offset + k - first];
            level_[k] = policy_ == 1 ? x : average_[k]->filter(x);
            if (reference_only) reference_[k] = std::min(reference_[k], level_[k]);
            measured_[k] = 1;
        }
    }
    return reference_only ? 0 : updateActivity();
}

// ---------------------------------------------------------------------------
// Activities

int SpectrumChangeDetector::updateActivity() {
    const int n = bins_;
    const int64_t now = spectrum_ms_;
    last_run_ms_ = now;

    for (int k = 0; k < n; k++)
        if (level_[k] < reference_[k]) reference_[k] = level_[k];

    // Existing activities: grow into free bins above the line, move a lone bin
    // to an above neighbour, end the rest.
    int k = 0;
    while (k < n) {
        Activities* a = map_[k];
        if (!a) {
            k++;
            continue;
        }
        const int f = a->getFrom();
        const int t = a->getTo();
        int count = 0;
        int peak = f;
        float peak_level = level_[f];
        for (int i = f; i <= t; i++) {
            if (!above(i)) continue;
            count++;
            if (level_[i] > peak_level) {
                peak = i;
                peak_level = level_[i];
            }
        }
        // One bin above the line keeps the whole range alive; an activity can widen here but isn't
        // narrowed.
        if (count > 0) {
            bool grew = false;
            // Both walks stop at the first bin that is owned or not above the line. leftReduction
            // and rightReduction get the newly taken edge bin.
            int l = f - 1;
            for (; l >= 0 && !map_[l] && above(l); l--) {
                map_[l] = a;
                hold_until_ms_[l] = now;
                a->leftReduction(l);
                if (level_[l] > peak_level) peak = l, peak_level = level_[l];
                grew = true;
            }
            int r = t + 1;
            for (; r < n && !map_[r] && above(r); r++) {
                map_[r] = a;
                hold_until_ms_[r] = now;
                a->rightReduction(r);
                if (level_[r] > peak_level) peak = r, peak_level = level_[r];
                grew = true;
            }
            if (!grew) {
                k++;
                continue;
            }
            a->setMaxLevel(peak, peak_level);
            a->setSNR(peak_level, reference_[peak]);
            dumpActivity(a);
            for (int i = a->getFrom(); i <= a->getTo(); i++) hold_until_ms_[i] = now;
            if (l >= 0) hold_until_ms_[l] = now;
            if (r < n) hold_until_ms_[r] = now;
            k = std::max(k, r) + 1;
            continue;
        }
        if (t > f) {
            // The present levels become the reference, so what remains of the signal can't restart
            // the activity at once. With a 10 dB margin, reference -60 and level -53, the line
            // moves from -50 to -43. The bins are found through map_, so this precedes
            // endActivity.
            for (int i = 0; i < n; i++)
                if (map_[i] == a) reference_[i] = level_[i];
            endActivity(a, now);
            k = t + 2;
            continue;
        }
        // A lone bin follows its signal to a free neighbour; a neighbour held by
        // another activity means the two merged, and this one ends.
        int to = -1;
        // The lower neighbour wins when both qualify: an activity at bin 40 with 39 and 41 above
        // the line moves to 39.
        if (f > 0 && above(f - 1) && !map_[f - 1]) to = f - 1;
        else if (f + 1 < n && above(f + 1) && !map_[f + 1]) to = f + 1;
        if (to < 0) {
            reference_[f] = level_[f];
            endActivity(a, now);
            k = t + 2;
            continue;
        }
        map_[f] = nullptr;
        map_[to] = a;
        hold_until_ms_[to] = now;
        a->updateFreqRange(to, to);
        dumpActivity(a);
        k++;
    }

    // New activities; the two outermost bins on each side never start one.
    if (n > 4) {
        k = 2;
        while (k < n - 2) {
            // These tests apply to the first bin of an activity; the extension below also takes
            // ignored, held or unmeasured bins and can reach the upper edge.
            if (ignored_[k] || hold_until_ms_[k] > now || !measured_[k] || map_[k] || !above(k)) {
                k++;
                continue;
            }
            int e = k;
            while (e + 1 < n && above(e + 1) && !map_[e + 1]) e++;
            auto* a = new Activities(span_hz_, center_hz_, n);
            int max_bin = k;
            float max_level = level_[k];
            float min_ref = reference_[k];
            for (int i = k; i <= e; i++) {
                map_[i] = a;
                // If the activity ends soon, these bins can't start another until a second of
                // spectrum time has passed.
                hold_until_ms_[i] = now + kNewActivityHoldMs;
                if (level_[i] > max_level) max_bin = i, max_level = level_[i];
                min_ref = std::min(min_ref, reference_[i]);
            }
            a->setMaxLevel(max_bin, max_level);
            // setSNR gets the lowest reference of the range here, but that of the peak bin after
            // growth.
            a->setSNR(max_level, min_ref);
            a->setFreqRange(k, e);
            a->starts(now);
            dumpActivity(a);
            // Bin e + 1 was just found owned, not above the line or past the end, so it is
            // skipped.
            k = e + 2;
        }
    }
    return int(detections_.size());
}

// ---------------------------------------------------------------------------
// Ignored and frozen bins

void SpectrumChangeDetector::freezeFor(uint64_t activity_id, int64_t ms) {
    for (int k = 0; k < bins_; k++) {
        const Activities* a = map_[k];
        if (!a || a->getId() != activity_id) continue;
        const int from = std::max(0, a->getFrom() - 1);
        const int to = std::min(bins_ - 1, a->getTo() + 1);
        // Holds run on the time of the spectra and replace earlier ones, longer or shorter. An id
        // with no bin in map_ changes nothing.
        for (int i = from; i <= to; i++) hold_until_ms_[i] = spectrum_ms_ + ms;
        return;
    }
}

int SpectrumChangeDetector::ignoreSpan(int64_t from_hz, int64_t to_hz) {
    if (span_hz_ == 0) return 0;
    const int64_t lo = center_hz_ - span_hz_ / 2;
    const int64_t hi = center_hz_ + span_hz_ / 2;
    // A span of 2048000 and 1024 bins give a step of 2000. With the lower edge at 98976000, the
    // range 99000000 to 99010000 marks bins 12 to 16; bin q is left out. Marks add up over calls
    // and belong to bins, not frequencies.
    const int64_t step = span_hz_ / bins_;
    if (from_hz > hi || to_hz < lo || step == 0) return 1;
    const int64_t p = (std::max(from_hz, lo) - lo) / step;
    const int64_t q = (std::min(to_hz, hi) - lo) / step;
    for (int64_t i = p; i < q && i < bins_; i++) ignored_[i] = 1;
    return 1;
}
