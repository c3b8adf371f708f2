/*
 * Strips the mean from a real or complex sample stream. Each sample passes through two or four
 * running means in series, and the result is subtracted from the delayed input. The first mean's
 * ring doubles as the delay line.
 */
#include "dsp/dc_blocker.h"

#include <cstdio>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Moving average

template <typename T>
MovingAverageT<T>::MovingAverageT(int length) : length_(length) {
    // Checked before the size_t conversion, which would turn a negative length into a huge one.
    if (length < 1) throw std::length_error("cannot create std::deque larger than max_size()");
    ring_.assign(size_t(length), T{});
}

template <typename T>
T MovingAverageT<T>::filter(T x) {
    const T leaving = ring_[pos_];
    ring_[pos_] = x;
    // pos_ now marks the oldest input still averaged, which delayed() returns; with L = 1 that is
    // x itself.
    if (++pos_ == length_) pos_ = 0;
    if (++since_resum_ < length_) {
        sum_ = Ops::add(sum_, x, leaving);
    } else {
        // Re-add the window once per L samples: rounding from a burst that
        // has left the window cannot linger or drive the sum below zero.
        typename Ops::Sum s{};
        for (const T& v : ring_) s = Ops::accumulate(s, v);
        sum_ = s;
        since_resum_ = 0;
    }
    return Ops::mean(sum_, length_);
}

// ---------------------------------------------------------------------------
// DC blocker

template <typename T>
DCBlockerT<T>::DCBlockerT(int length, bool longForm) : length_(length), long_form_(longForm) {
    const int stages = longForm ? 4 : 2;
    for (int i = 0; i < stages; i++) ma_[i] = std::make_unique<MovingAverageT<T>>(length);
    if (longForm) delay_.assign(size_t(length - 1), T{});
}

template <typename T>
T DCBlockerT<T>::work(T x) {
    T y = ma_[1]->filter(ma_[0]->filter(x));
    // Must follow the first filter() call, which stores x: two averages lag (L-1)/2 each, so L = 4
    // needs x from 3 samples ago.
    T d = ma_[0]->delayed();
    if (long_form_) {
        y = ma_[3]->filter(ma_[2]->filter(y));
        // Two more averages add another L-1 samples, 6 in total for L = 4; L = 1 needs none.
        if (!delay_.empty()) {
            const T older = delay_[delay_pos_];
            delay_[delay_pos_] = d;
            if (++delay_pos_ == delay_.size()) delay_pos_ = 0;
            d = older;
        }
    }
    return dspdetail::SampleOps<T>::sub(d, y);
}

template <typename T>
int DCBlockerT<T>::work(const T* in, int n, T* out) {
    if (n < 0 || (n > 0 && (!in || !out))) {
        fprintf(stderr, "DCBlocker::work() refused: n=%d in=%p out=%p\n", n, (const void*)in, (void*)out);
        return 0;
    }
    for (int i = 0; i < n; i++) out[i] = work(in[i]);
    return n;
}

// The template bodies are visible only here, so another sample type needs its own instantiation.
template class MovingAverageT<float>;
template class MovingAverageT<TYPECPX>;
template class DCBlockerT<float>;
template class DCBlockerT<TYPECPX>;
