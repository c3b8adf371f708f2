// Pieces the digital modems share: output blocks that are written in full
// (so never zero-filled first), and a splitter that hands whole runs of
// symbol periods to a block stage while keeping the samples short of a
// period for the next call.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpxblock.h"

namespace modemparts {

using cf = std::complex<float>;

// A CF32 one-channel block of n samples, id 0, scale 1, sample buffer not
// cleared (the caller writes every sample). Null when n does not fit a block
// or memory runs out; n = 0 gives a block without buffer.
CpxBlock* newBlock(size_t n);

// Samples waiting for the rest of their symbol period. run() calls
// stage(samples, count) with count a positive multiple of k, first for the
// period completed from the held samples, then straight on the caller's
// input, and keeps what is left. A k smaller than before (after a new
// configuration) is served from the held samples first.
class PeriodSplitter {
public:
    template <typename Stage>
    void run(const cf* x, size_t n, size_t k, Stage&& stage) {
        if (k == 0) return;
        size_t used = 0;
        if (!held_.empty()) {
            const size_t need = (k - held_.size() % k) % k;
            used = std::min(n, need);
            held_.insert(held_.end(), x, x + used);
            const size_t whole = held_.size() / k * k;
            if (whole) stage(held_.data(), whole);
            held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(whole));
            if (!held_.empty()) return;  // input used up
        }
        const size_t whole = (n - used) / k * k;
        if (whole) stage(x + used, whole);
        held_.assign(x + used + whole, x + n);
    }
    size_t held() const { return held_.size(); }
    void clear() { held_.clear(); }

private:
    std::vector<cf> held_;
};

// Largest |x|^2 over n samples (re*re + im*im in single precision), 0 for none.
float peakPower(const cf* x, size_t n);
// Multiplies every component of n samples by g.
void scale(cf* x, size_t n, float g);

// Grows v to at least n elements, never shrinking its storage.
template <typename T>
T* room(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

} // namespace modemparts
