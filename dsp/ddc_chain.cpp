/*
 * Cuts one narrow channel out of wide-band blocks in the caller's thread and hands the result over
 * through a queue. push splits a block into chunks, runs each through the cascade and, where the
 * rates differ, the filter and resampler, then gives the outcome to outputPiece, which queues
 * copies for pop. Settings and stage state share mutex_, which push holds for a whole block, so a
 * setter may wait that long. A changed bandwidth or input rate makes push rebuild the chain before
 * it touches a sample.
 */
#include "dsp/ddc_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/analog_modems.h"

namespace {

// Room past the chunk: the fast filter hands out up to 2047 samples more
// than it was given, the cascade and the resampler one more.
constexpr int kSlack = CFastFIR::kBlock + 64;

} // namespace

DDCChain::DDCChain(std::string name) : name_(std::move(name)), queue_(kQueueBlocks) {}

DDCChain::~DDCChain() {
    while (CpxBlock* b = queue_.tryPop()) CpxBlockFree(b);
    freeBuffers();
}

// free() accepts null and both pointers are cleared, so this may run before any allocation and
// again from the destructor.
void DDCChain::freeBuffers() {
    free(buf1_);
    free(buf2_);
    buf1_ = buf2_ = nullptr;
}

void DDCChain::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

std::string DDCChain::name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

bool DDCChain::setOutBandwidth(int hz) {
    if (hz <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    bandwidth_ = float(hz);
    configured_ = false;
    return true;
}

bool DDCChain::setLO(float offsetHz) {
    if (!std::isfinite(offsetHz)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The mixer gets the opposite sign: a channel at +25000 Hz is stored as -25000. Storing comes
    // before the range test because in_rate_ is 0 until the first block, when even an offset of 0
    // returns false; configureLocked applies the stored value later.
    lo_ = -offsetHz;
    if (!(std::fabs(offsetHz) < 0.5f * in_rate_)) return false;
    ddc_.SetFrequency(lo_);
    return true;
}

void DDCChain::setDemodulator(std::shared_ptr<AnalogDemodulator> demod) {
    std::lock_guard<std::mutex> lock(mutex_);
    demod_ = std::move(demod);
}

void DDCChain::setSquelch(float levelDb, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    squelch_level_ = levelDb;
    squelch_on_ = on;
}

void DDCChain::setAGC(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    agc_on_ = on;
}

float DDCChain::getLastRMS() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_rms_;
}

bool DDCChain::configured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configured_;
}

bool DDCChain::resampling() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resampling_;
}

int DDCChain::delay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_;
}

int DDCChain::outputDelay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_delay_;
}

int DDCChain::chunkSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunk_;
}

int DDCChain::stageRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(stage_rate_);
}

float DDCChain::rmslvl(const TYPECPX* x, int n) {
    // Eight partial sums in vector lanes: one sum would wait on every addition.
    const float* f = reinterpret_cast<const float*>(x);
    float part[8] = {};
    int i = 0;
    // Four complex samples fill the eight lanes. With n = 10 this loop takes eight samples and the
    // next one adds the last two.
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 8; k++) part[k] += f[2 * i + k] * f[2 * i + k];
    float q = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    for (; i < n; i++) q += x[i].re * x[i].re + x[i].im * x[i].im;
    // n must be at least 1, since 0 / 0 has no value. A constant magnitude of 0.1 gives -20 dB;
    // silence gives minus infinity, which lies below any finite squelch level.
    return float(20.0 * std::log10(std::sqrt(double(q) / double(n))));
}

void DDCChain::configureDSP() {
    std::lock_guard<std::mutex> lock(mutex_);
    configureLocked();
}

// The caller must hold mutex_. push comes here directly because configureDSP would lock the same
// non-recursive mutex a second time.
void DDCChain::configureLocked() {
    // Unconfigured until the end: a stage out of memory throws half-way.
    configured_ = false;
    if (!(in_rate_ > 1.0f && bandwidth_ > 1.0f) || bandwidth_ > in_rate_) return;
    stage_rate_ = float(ddc_.SetDataRate(in_rate_, bandwidth_));
    ddc_.SetFrequency(lo_);
    delay_ = ddc_.delay();
    chunk_ = ddc_.getMaxInSize();
    if (chunk_ < 0) chunk_ = kDefaultChunk;
    // Any difference at all needs the resampler: a stage rate of 60000 for a bandwidth of 48000
    // turns it on, equal rates leave it out.
    resampling_ = std::fabs(stage_rate_ - bandwidth_) > 0.0f;
    if (resampling_) {
        resampler_.Init(unsigned(chunk_));
        delay_ += resampler_.delay();
        if (!fir_) fir_ = std::make_unique<CFastFIR>();
        // The pass band is the output band, here -24000 to 24000 Hz for a bandwidth of 48000, so
        // that what lies outside does not fold into it when the rate drops.
        fir_->SetupParameters(-0.5f * bandwidth_, 0.5f * bandwidth_, 0.0f, stage_rate_);
        delay_ += fir_->delay();
    }
    freeBuffers();
    // Without the resampler every stage works in the block's own samples.
    if (resampling_) {
        const size_t bytes = (size_t(chunk_) + kSlack) * sizeof(TYPECPX);
        buf1_ = static_cast<TYPECPX*>(alignedAlloc(bytes));
        buf2_ = static_cast<TYPECPX*>(alignedAlloc(bytes));
        if (!buf1_ || !buf2_) {
            freeBuffers();
            configured_ = false;
            return;
        }
    }
    agc_.SetParameters(true, true, -120, 20, 2, 200, bandwidth_);
    // The start the chain's histories spoil, in output samples.
    double d = double(ddc_.delay()) * double(bandwidth_) / double(in_rate_);
    // Each delay is scaled from the rate at which its stage counts. With rates 240000, 60000 and
    // 48000, 100 samples in the cascade become 20 output samples and 1000 in the later stages
    // become 800, so 820 are swallowed.
    if (resampling_) d += double(fir_->delay() + resampler_.delay()) * double(bandwidth_) / double(stage_rate_);
    out_delay_ = int(std::ceil(d));
    configured_ = true;
    discard_ = out_delay_;
}

bool DDCChain::queueFull(int n) {
    if (!queue_.isFull()) return false;
    full_log_.print(stderr,
                    "DDC(%s) : outqueue is full, one packet [length=%ld samples] dropped.\n"
                    "DDC(%s) : Reduce length of input packets!!!\n",
                    name_.c_str(), long(n), name_.c_str());
    return true;
}

CpxBlock* DDCChain::makeBlock(const CpxBlock* in, const TYPECPX* samples, int n) {
    CpxBlock* b = CpxBlockAlloc(n, 1, CF32, false);  // every sample is written next
    if (!b) return nullptr;
    b->length = uint32_t(n);
    memcpy(b->data, samples, size_t(n) * sizeof(TYPECPX));
    // Must precede the two assignments below, so that the channel's own centre and rate stand. An
    // input centre of 145000000 with lo_ at -25000 becomes 145025000.
    CpxBlockCopyMetadata(b, in);
    // In double precision: a float would move a 145 MHz centre by up to 8 Hz.
    b->center_freq = int64_t(double(in->center_freq) - double(lo_));
    b->samplerate = int64_t(bandwidth_);
    return b;
}

bool DDCChain::push(CpxBlock* block, int channel) {
    if (!block || block->type != CF32 || (!block->data && block->length > 0)) return false;
    // Tested before any sample is mixed in place, so a refused block is unchanged and can be
    // offered again.
    if (queue_.isFull()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const float rate = float(block->samplerate);
    // Differences up to 1 Hz keep the running chain and its histories: after 96000, a block at
    // 96001 passes and one at 96002 rebuilds.
    if (std::fabs(rate - in_rate_) > 1.0f) {
        in_rate_ = rate;
        configureLocked();
    }
    if (!configured_) configureLocked();
    if (!configured_) {
        // A bandwidth the caller set but no chain can give: said, since
        // every write of the stream is refused the same way.
        if (bandwidth_ > 0.0f && (bandwidth_ <= 1.0f || in_rate_ <= 1.0f || bandwidth_ > in_rate_))
            wide_log_.print(stderr,
                            "DDC(%s) : a channel of %ld Hz cannot be cut from blocks at %ld Hz (the bandwidth must be "
                            "above 1 Hz and not above the input rate): nothing written\n",
                            name_.c_str(), long(bandwidth_), long(block->samplerate));
        return false;
    }
    if (channel >= int(block->channels)) return false;
    TYPECPX* run = static_cast<TYPECPX*>(channelData(block, size_t(channel > 0 ? channel : 0)));
    const int64_t total = block->length;

    for (int64_t pos = 0; pos < total;) {
        // The cascade limits what it takes at once: 600000 samples with a chunk_ of 262144 run as
        // 262144, 262144 and 75712.
        const int len = int(std::min<int64_t>(total - pos, chunk_));
        TYPECPX* chunk = run + pos;
        pos += len;

        const int s = ddc_.ProcessData(len, chunk, chunk);
        if (s < 1) continue;
        int n = s;
        TYPECPX* piece = chunk;
        if (resampling_) {
            const int f = fir_->ProcessData(unsigned(s), chunk, buf2_);
            if (f < 1) continue;
            // The ratio is input samples per output sample: at 60000 / 48000 = 1.25, 1000 samples
            // become about 800.
            n = resampler_.Resample(unsigned(f), stage_rate_ / bandwidth_, buf2_, buf1_);
            if (n < 1) continue;
            piece = buf1_;
        }
        // Out of memory ends the block early, yet the answer is true: its samples are already
        // altered, and pushing it again would mix them twice.
        if (!outputPiece(block, piece, n)) return true;
    }
    return true;
}

bool DDCChain::outputPiece(const CpxBlock* in, TYPECPX* piece, int n) {
    last_rms_ = rmslvl(piece, n);
    // The swallowed start counts output samples, squelched or not, so it is
    // the same whatever the sizes of the writes.
    const int drop = std::min(n, discard_);
    discard_ -= drop;
    // The level was taken before demodulation and gain control, so the squelch judges the channel
    // itself. A squelched piece reaches neither of them nor the queue.
    if (squelch_on_ && last_rms_ < squelch_level_) return true;
    // Demodulator and gain control also see the swallowed start, which
    // brings their state up to date.
    if (demod_) demod_->demodulateInPlace(piece, n);
    if (agc_on_) agc_.ProcessData(n, piece, piece);
    const int keep = n - drop;
    if (keep < 1 || queueFull(keep)) return true;
    CpxBlock* out = makeBlock(in, piece + drop, keep);
    if (!out) return false;
    if (!queue_.tryAdd(out)) CpxBlockFree(out);  // cannot happen: one writer, room checked
    return true;
}

// Takes no lock, so a reader does not wait while push works through a block.
CpxBlock* DDCChain::pop() { return queue_.tryPop(); }

void DDCChain::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fir_) fir_->reset();
    resampler_.reset();
    ddc_.reset();
    while (CpxBlock* b = queue_.tryPop()) CpxBlockFree(b);
    discard_ = out_delay_;
}
