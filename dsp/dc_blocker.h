// Running means over a fixed number of samples, and DC blockers made of
// cascades of them; real (R...) and complex variants from one template.
// State persists between calls, so a stream may arrive in any chunk sizes.
#pragma once

#include <memory>
#include <vector>

#include "base/cpxblock.h"

namespace dspdetail {

// Arithmetic the averages need, for float and TYPECPX samples. Sums are
// kept in double so that a long stream or a loud burst leaves no residue.
template <typename T> struct SampleOps;

template <> struct SampleOps<float> {
    using Sum = double;
    static Sum add(Sum s, float in, float out) { return s + (double(in) - double(out)); }
    static Sum accumulate(Sum s, float x) { return s + double(x); }
    static float mean(Sum s, int n) { return float(s / n); }
    static float sub(float a, float b) { return a - b; }
};

struct CpxSum {
    double re = 0.0;
    double im = 0.0;
};

template <> struct SampleOps<TYPECPX> {
    using Sum = CpxSum;
    static Sum add(Sum s, TYPECPX in, TYPECPX out) {
        return Sum{s.re + (double(in.re) - double(out.re)), s.im + (double(in.im) - double(out.im))};
    }
    static Sum accumulate(Sum s, TYPECPX x) { return Sum{s.re + double(x.re), s.im + double(x.im)}; }
    static TYPECPX mean(Sum s, int n) { return TYPECPX{float(s.re / n), float(s.im / n)}; }
    static TYPECPX sub(TYPECPX a, TYPECPX b) { return TYPECPX{a.re - b.re, a.im - b.im}; }
};

} // namespace dspdetail

// Mean of the last L inputs, zeros counted before the first one.
template <typename T>
class MovingAverageT {
public:
    // length: L >= 1 samples; below 1 throws std::length_error.
    explicit MovingAverageT(int length);

    T filter(T x);
    // The input L-1 samples before the latest one: the oldest still averaged.
    T delayed() const { return ring_[pos_]; }
    int length() const { return length_; }

private:
    using Ops = dspdetail::SampleOps<T>;
    int length_;
    std::vector<T> ring_;  // the last L inputs; pos_ is the oldest
    int pos_ = 0;
    typename Ops::Sum sum_{};
    int since_resum_ = 0;
};

// DC blocker: the input delayed by the cascade's group delay minus the
// cascade of 2 (short form) or 4 (long form) moving averages of length L.
template <typename T>
class DCBlockerT {
public:
    // length: L >= 1 (below 1 throws std::length_error); longForm: 4 averages.
    DCBlockerT(int length, bool longForm);

    T work(T x);
    // Writes n outputs; in and out may be the same array. Returns n, or 0
    // (with a line on stderr) for a negative n or a null array.
    int work(const T* in, int n, T* out);
    // Samples: 2L-2 in the long form, L-1 in the short form.
    int group_delay() const { return long_form_ ? 2 * length_ - 2 : length_ - 1; }

private:
    int length_;
    bool long_form_;
    std::unique_ptr<MovingAverageT<T>> ma_[4];
    std::vector<T> delay_;  // long form: L-1 further samples of delay
    size_t delay_pos_ = 0;
};

using RMovingAverage = MovingAverageT<float>;
using MovingAverage = MovingAverageT<TYPECPX>;
using RDCBlocker = DCBlockerT<float>;
using DCBlocker = DCBlockerT<TYPECPX>;

extern template class MovingAverageT<float>;
extern template class MovingAverageT<TYPECPX>;
extern template class DCBlockerT<float>;
extern template class DCBlockerT<TYPECPX>;
