/*
 * Judges per frequency band whether a capture still looks like noise and tracks the active bands
 * as activities. runDetector takes one block, from the sliding window if there is one and
 * otherwise from the receiver, feeds it through the filter bank into a noise test per band and
 * reduces the passes to a level, a mean score and a spread. updateActivity turns these into band
 * flags and then updates map_, which names the activity holding each band, or null.
 * configureDetector sets the run length and sizes the buffers that each run fills.
 */
#include "dsp/stat_change_detector.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "dsp/sliding_window.h"
#include "dsp/noise_test_vector.h"
#include "dsp/polyphase_filter_bank.h"

namespace {
// Misfit percentage -> score in 0..100; 10 % gives about 25.9.
float score(float misfit_pct) { return 100.0f * (1.0f - std::exp(-3.0f * misfit_pct / 100.0f)); }
// A steady misfit of about 5.4 % already scores 15. The spread limit catches bursts the mean
// hides: four of 16 passes at 50 and the rest at 0 give a mean of 12.5 but a spread of about 21.7.
constexpr float kActiveScore = 15.0f;
constexpr float kActiveSpread = 20.0f;
constexpr float kLevelMarginDb = 3.0f;
}  // namespace

// ---------------------------------------------------------------------------
// Set-up

struct StatisticalChangeDetector::Scores {
    Eigen::MatrixXf m;
};

int StatisticalChangeDetector::scoreRows() const { return int(scores_->m.rows()); }
int StatisticalChangeDetector::scoreCols() const { return int(scores_->m.cols()); }

StatisticalChangeDetector::StatisticalChangeDetector(int64_t center_hz, int bands)
    : ChangeDetector(center_hz, bands), scores_(new Scores) {
    if (bands < 1)
        throw std::invalid_argument("StatisticalChangeDetector: bands " + std::to_string(bands) + " out of range");
    // The filter bank wants about 1024 taps in all, never fewer than 16 per band.
    if (bands * 16 > 1008) {
        taps_ = 16;
    } else {
        // Below 64 bands: 32 bands grow from 24 to 32 taps (32 * 32 = 1024), while 63 bands stay
        // at 24, already 1512 in all.
        taps_ = 24;
        while (bands * taps_ < 1024) taps_ += 8;
    }
    printf("%s() using %d taps x %d bands\n", "StatisticalChangeDetector::StatisticalChangeDetector(int64_t, int)",
           taps_, bands);
    fflush(stdout);
    pfb_.reset(new PolyphaseFilterBank(bands, taps_));
    bands_.resize(bands);
    configureDetector(kDefaultSamplesPerPass, kDefaultPasses);
}

StatisticalChangeDetector::~StatisticalChangeDetector() = default;

// Also changes the run length, so addIQData rebuilds its window with the next block. References
// and ignored marks of the bands survive.
bool StatisticalChangeDetector::configureDetector(int samples_per_pass, int passes) {
    if (samples_per_pass < 1 || passes < 1) return false;
    samples_per_pass_ = samples_per_pass;
    passes_ = passes;
    scores_->m = Eigen::MatrixXf::Zero(passes, bins_);
    for (Band& b : bands_) b.test.reset(new NoiseTestVector(samples_per_pass));
    rms_sum_.assign(bins_, 0.0f);
    score_sum_.assign(bins_, 0.0f);
    spread_.assign(bins_, 0.0f);
    tested_.assign(bins_, 0);
    return true;
}

void StatisticalChangeDetector::setReceiver(std::shared_ptr<DetectorReceiver> rx) {
    // The first receiver stays; later calls change nothing.
    if (rx_ || !rx) return;
    rx_ = std::move(rx);
    span_hz_ = rx_->getRxSampleRate();
}

void StatisticalChangeDetector::ignoreSpan(int64_t from_hz, int64_t to_hz) {
    const int64_t lo = center_hz_ - span_hz_ / 2;
    const int64_t hi = center_hz_ + span_hz_ / 2;
    const int64_t step = span_hz_ / bins_;
    if (from_hz > hi || to_hz < lo || step == 0) return;
    // Both ends round down and q is exclusive: with 100 kHz bands, a span from 250 to 500 kHz
    // above lo gives p = 2 and q = 5, marking bands 2 to 4.
    const int64_t p = (std::max(from_hz, lo) - lo) / step;
    const int64_t q = (std::min(to_hz, hi) - lo) / step;
    for (int64_t i = p; i < q && i < bins_; i++) bands_[i].ignored = 1;
}

// ---------------------------------------------------------------------------
// Samples

CpxBlock* StatisticalChangeDetector::getIQ(uint64_t center_hz, unsigned samples) {
    if (!rx_) return nullptr;
    return hubCapture(*rx_, center_hz, samples, kCaptureIdleTimeoutMs, rx_->stopQuery());
}

int StatisticalChangeDetector::addIQData(CpxBlock* block) {
    if (!block || receiverValid() || block->type != CF32) return 0;
    const int64_t n = samplesPerRun();
    // The first block, or a changed run length, sets centre and span from the block itself; the
    // window then has room for two runs and is cut into slices of one.
    if (!window_ || slice_len_ != n) {
        center_hz_ = block->center_freq;
        span_hz_ = block->samplerate;
        makeWindow(unsigned(2 * n), int(n));
    }
    ChangeDetector::addIQData(block, false);
    CpxBlockFree(block);
    return 1;
}

CpxBlock* StatisticalChangeDetector::nextSamples(int64_t count) {
    // An existing window wins over the receiver, and an empty one yields null rather than a
    // capture. Without a window rx_ is set, since runDetector has checked for a valid receiver.
    if (window_) return window_->hasSlice() ? window_->popSlice() : nullptr;
    if (rx_->getState() != 0) return getIQ(uint64_t(center_hz_), unsigned(count));
    rx_->setRxCenterFreq(center_hz_);
    return rx_->capture(unsigned(count));
}

// ---------------------------------------------------------------------------
// Run

int StatisticalChangeDetector::runDetector() {
    const int64_t n = samplesPerRun();
    if (n == 0) return 0;
    if (!receiverValid() && !window_) return 0;
    std::fill(rms_sum_.begin(), rms_sum_.end(), 0.0f);
    std::fill(score_sum_.begin(), score_sum_.end(), 0.0f);
    std::fill(spread_.begin(), spread_.end(), 0.0f);
    std::fill(tested_.begin(), tested_.end(), 0);

    CpxBlock* block = nextSamples(n);
    if (!block) return 0;
    if (block->type != CF32 || !block->data || int64_t(block->length) < n) {
        CpxBlockFree(block);
        return 0;
    }

    // The bank delivers channels in FFT order (0 Hz first); bands count from
    // the lowest frequency.
    const int B = bins_;
    // For B = 8 the shift is 4, so band 0 reads channel 4 and band 4 reads 0 Hz. Rounding up keeps
    // 0 Hz central for odd B: with B = 5, band 2 reads channel 0.
    const int shift = (B + 1) / 2;
    const TYPECPX* x = static_cast<const TYPECPX*>(block->data);
    const TYPECPX* out = pfb_->getOutput();
    // Stale history in the delay lines would splash a strong signal's onset
    // into its neighbour bands and make them look active.
    for (int p = 0; p < taps_; p++, x += B) pfb_->put(x);
    for (int q = 0; q < passes_; q++) {
        for (int r = 0; r < samples_per_pass_; r++, x += B) {
            pfb_->put(x);
            for (int b = 0; b < B; b++) {
                if (bands_[b].ignored) continue;
                const TYPECPX& s = out[(b + shift) % B];
                bands_[b].test->put(s.re, s.im);
            }
        }
        for (int b = 0; b < B; b++) {
            Band& band = bands_[b];
            if (band.ignored) continue;
            rms_sum_[b] += band.test->getRMS();
            const float sc = score(band.test->test());
            score_sum_[b] += sc;
            scores_->m(q, b) = sc;
            band.test->reset();
        }
    }

    // Samples are stamped with their first sample; the run starts there.
    const int64_t t = std::max<int64_t>(0, block->timestamp);
    CpxBlockFree(block);

    std::vector<float> levels(B);
    // A plain array, because std::vector<bool> packs bits and cannot be passed as const bool*.
    std::unique_ptr<bool[]> tested(new bool[B]);
    for (int b = 0; b < B; b++) {
        if (bands_[b].ignored) {
            // Handing back the old level makes updateActivity leave it unchanged.
            levels[b] = bands_[b].level;
            tested[b] = false;
            continue;
        }
        levels[b] = rms_sum_[b] / passes_;
        const float mean = score_sum_[b] / passes_;
        score_sum_[b] = mean;
        const float var = (scores_->m.col(b).array() - mean).square().mean();
        spread_[b] = std::sqrt(var);
        tested[b] = true;
        tested_[b] = 1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return updateActivity(t, levels.data(), tested.get(), score_sum_.data(), spread_.data());
}

// ---------------------------------------------------------------------------
// Activities

int StatisticalChangeDetector::updateActivity(int64_t time_ms, const float* levels, const bool* tested,
                                              const float* mean_scores, const float* spreads) {
    const int B = bins_;
    last_run_ms_ = time_ms;
    // Band decisions; the outermost bands sit on the filter bank's edges and stay quiet.
    for (int b = 1; b < B - 1; b++) {
        Band& band = bands_[b];
        band.level = levels[b];
        if (band.ignored) {
            band.active = 0;
            band.measured = 1;
            band.reference = 0.1f * band.reference + 0.9f * band.level;
        } else if (tested[b] || !band.reference_set) {
            band.last_test_ms = time_ms;
            band.active = mean_scores[b] > kActiveScore || spreads[b] > kActiveSpread;
            if (!band.active) {
                band.reference_set = 1;
                // Among tested bands only quiet ones feed the reference, so a signal does not
                // raise the floor it is compared with. It follows fast: from -140 dB, a level of
                // -100 dB moves it to -104, then -100.4.
                band.reference = 0.1f * band.reference + 0.9f * band.level;
            }
            band.measured = 1;
        } else {
            band.measured = 1;
            // Without a fresh test the level alone decides: against a reference of -100 dB it must
            // exceed -97 dB. runDetector marks each band that is not ignored as tested, so its own
            // runs do not come here.
            if (band.level > band.reference + kLevelMarginDb) {
                if (!band.active) band.transitions++;
                band.active = 1;
            } else {
                if (band.active) band.transitions++;
                band.active = 0;
                band.reference = 0.1f * band.reference + 0.9f * band.level;
            }
        }
    }

    // Existing activities, handled at every band that still holds them.
    for (int k = 0; k < B; k++) {
        Activities* a = map_[k];
        if (!a) continue;
        bool grew = false;
        const int f = a->getFrom();
        const int e = a->getTo();
        // Only unheld neighbours are claimed, so activities that meet stay separate. Growing
        // before quiet bands are dropped lets a signal moving from band 5 to 6 keep its activity.
        // A band added on the right is visited as k advances, so growth can go on within the same
        // run.
        if (f > 0 && !map_[f - 1] && bands_[f - 1].active) {
            map_[f - 1] = a;
            a->leftReduction(f - 1);
            grew = true;
        }
        if (e + 1 < B && !map_[e + 1] && bands_[e + 1].active) {
            map_[e + 1] = a;
            a->rightReduction(e + 1);
            grew = true;
        }
        if (grew) dumpActivity(a);
        // Quiet bands leave the activity (its range is kept); it goes on while
        // it still holds an active band, so none is left behind unended.
        int held = 0;
        for (int i = a->getFrom(); i <= a->getTo(); i++) {
            if (map_[i] != a) continue;
            if (bands_[i].active) held++;
            else map_[i] = nullptr;
        }
        if (held > 0) continue;
        if (a->getFrom() == a->getTo()) {
            const int b = a->getFrom();
            int to = -1;
            if (b > 0 && bands_[b - 1].active && !map_[b - 1]) to = b - 1;
            else if (b + 1 < B && bands_[b + 1].active && !map_[b + 1]) to = b + 1;
            if (to >= 0) {
                map_[to] = a;
                a->updateFreqRange(to, to);
                dumpActivity(a);
                continue;
            }
        }
        // The bands it held were cleared from map_ above, so no later k finds it and it is ended
        // once.
        endActivity(a, time_ms);
    }

    // New activities over runs of free active bands.
    int j = 0;
    while (j < B) {
        if (map_[j] || !bands_[j].active) {
            j++;
            continue;
        }
        int l = j;
        while (l + 1 < B && bands_[l + 1].active && !map_[l + 1]) l++;
        auto* a = new Activities(span_hz_, center_hz_, B);
        // The SNR pairs the run's strongest level with its lowest reference, which may come from
        // different bands.
        float max_level = bands_[j].level;
        float min_ref = bands_[j].reference;
        for (int i = j; i <= l; i++) {
            map_[i] = a;
            max_level = std::max(max_level, bands_[i].level);
            min_ref = std::min(min_ref, bands_[i].reference);
        }
        a->setSNR(max_level, min_ref);
        a->setFreqRange(j, l);
        a->starts(time_ms);
        dumpActivity(a);
        // Band l + 1 ended the run, being quiet, held or past the end, so it can be skipped: after
        // a run over bands 3 to 5 the scan resumes at 7.
        j = l + 2;
    }
    return int(detections_.size());
}
