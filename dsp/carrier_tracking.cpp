#include "dsp/carrier_tracking.h"

#include <cmath>
#include <cstdint>
#include <complex> // before liquid.h, so its complex type is std::complex

#include <liquid/liquid.h>

// ---------------------------------------------------------------------------
// Set-up

CarrierTracking::CarrierTracking()
    : in_queue_(new CpxSampleQueue(kQueueBlocks)), out_queue_(new CpxSampleQueue(kQueueBlocks)) {}

CarrierTracking::~CarrierTracking() {
    if (nco_) nco_crcf_destroy(nco_);
    if (filter_) firfilt_crcf_destroy(filter_);
    if (agc_) agc_crcf_destroy(agc_);
    while (CpxBlock* b = in_queue_->tryPop()) CpxBlockFree(b);
    while (CpxBlock* b = out_queue_->tryPop()) CpxBlockFree(b);
    delete in_queue_;
    delete out_queue_;
}

bool CarrierTracking::configure(bool track, bool filter, bool agc, bool dropUnlocked, float cutoff) {
    drop_unlocked_ = dropUnlocked;
    if (nco_) nco_crcf_destroy(nco_);
    nco_ = nullptr;
    if (filter_) firfilt_crcf_destroy(filter_);
    filter_ = nullptr;

    tracking_ = track;
    if (tracking_) {
        nco_ = nco_crcf_create(LIQUID_VCO);
        nco_crcf_pll_set_bandwidth(nco_, pll_bandwidth_);
        nco_crcf_set_frequency(nco_, 0.0f);
    }

    agc_on_ = agc;
    if (agc_on_) {
        if (!agc_) agc_ = agc_crcf_create();
        agc_crcf_set_bandwidth(agc_, 1e-3f);
    }

    filtering_ = filter;
    if (filtering_) {
        // A cutoff of 0 would need an endless filter.
        if (!(cutoff > 0.0f && cutoff <= 0.5f)) return false;
        const unsigned int taps = (unsigned(60.0f / (22.0f * cutoff)) + 1) | 1u;
        filter_ = firfilt_crcf_create_kaiser(taps, cutoff, 60.0f, 0.0f);
        firfilt_crcf_set_scale(filter_, 2.0f * cutoff);
    }

    freq_error_hz_ = 0.0f;
    locked_ = false;
    return true;
}

int CarrierTracking::getFilterLength() const { return filter_ ? int(firfilt_crcf_get_length(filter_)) : 0; }

// ---------------------------------------------------------------------------
// Processing

int CarrierTracking::push(CpxBlock* block) {
    if (!block) return 0;
    // Catch up on blocks that waited for room in the output queue, or a
    // caller that has drained the output would find the input full for ever.
    while (!in_queue_->isEmpty() && !out_queue_->isFull()) process();
    if (in_queue_->isFull()) return 0;
    if (block->length == 0) {
        CpxBlockFree(block);
        return 1;
    }
    // Never waits: the pushing task may be the one that drains the output.
    if (!in_queue_->tryAdd(block)) return 0;
    process();
    return 1;
}

namespace {

// The first channel as CF32; integer blocks are converted in place.
bool makeCF32(CpxBlock* b) {
    if (!b->data) return false;
    if (b->type == CF32) return true;
    if (b->type == CS16T) {
        do_cs16_to_f32(b);
        return b->type == CF32;
    }
    if (b->type != CS8T) return false;
    const size_t n = size_t(b->channels) * b->length;
    TYPECPX* out = static_cast<TYPECPX*>(alignedZeroAlloc(n * sizeof(TYPECPX)));
    if (!out) return false;
    const float factor = b->scale < 1.0f ? 1.0f : 1.0f / b->scale;
    const CS8b* in = static_cast<const CS8b*>(b->data);
    for (size_t k = 0; k < n; k++) out[k] = {(in[k].i - b->offset) * factor, (in[k].q - b->offset) * factor};
    free(b->data);
    b->data = out;
    b->type = CF32;
    b->scale = 1.0f;
    b->offset = 0.0f;
    return true;
}

} // namespace

void CarrierTracking::process() {
    if (in_queue_->isEmpty()) return;
    if (out_queue_->isFull()) {
        freq_error_hz_ = 0.0f;
        locked_ = false;
        return;
    }
    CpxBlock* in = in_queue_->tryPop();
    if (!in) return;
    if (in->length == 0 || !makeCF32(in)) {
        CpxBlockFree(in);
        return;
    }

    const uint32_t n = in->length;
    CpxBlock* out = CpxBlockAlloc(int(n), 1, CF32);
    if (!out) {
        CpxBlockFree(in);
        return;
    }
    const auto* x = static_cast<const std::complex<float>*>(in->data);
    auto* y = static_cast<std::complex<float>*>(out->data);

    for (uint32_t i = 0; i < n; i++) {
        std::complex<float> v = x[i];
        if (tracking_) {
            nco_crcf_step(nco_);
            nco_crcf_mix_down(nco_, v, &v);
            // v is the input times conj(oscillator): its angle is the phase
            // error. Removing the oscillator once more would lock at half the
            // offset, and reading it after the low-pass would put the filter's
            // delay inside the loop, which then pulls in at wrong offsets.
            nco_crcf_pll_step(nco_, std::atan2(v.imag(), v.real()));
            if (filtering_ && filter_) {
                firfilt_crcf_push(filter_, v);
                firfilt_crcf_execute(filter_, &v);
            }
            if (agc_on_ && agc_) agc_crcf_execute(agc_, v, &v);
        } else {
            if (filter_) {
                firfilt_crcf_push(filter_, v);
                firfilt_crcf_execute(filter_, &v);
            }
            if (agc_on_ && agc_) agc_crcf_execute(agc_, v, &v);
        }
        y[i] = v;
    }
    out->length = n;

    if (tracking_) {
        const float error = float(in->samplerate) * nco_crcf_get_frequency(nco_) / float(2.0 * M_PI);
        locked_ = std::fabs(error - freq_error_hz_) < kLockStepHz;
        freq_error_hz_ = error;
        if (!locked_ && drop_unlocked_) {
            CpxBlockFree(out);
            CpxBlockFree(in);
            return;
        }
    }

    CpxBlockCopyMetadata(out, in);
    out->from_stream = in->from_stream;
    // The carrier, found error Hz above the old centre, now sits at 0 Hz.
    out->center_freq = in->center_freq + std::llround(double(freq_error_hz_));

    if (!out_queue_->tryAdd(out)) CpxBlockFree(out); // cannot happen: one pusher, room checked
    CpxBlockFree(in);
}

CpxBlock* CarrierTracking::pop(bool wait, int timeout_ms) {
    if (!wait) return out_queue_->tryPop();
    return out_queue_->popTimed(timeout_ms < 0 ? 0 : timeout_ms);
}
