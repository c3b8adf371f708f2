// How far a set of complex samples looks like pure Gaussian noise: a
// Kolmogorov-Smirnov test of their magnitudes against the Rayleigh law of
// noise with the same mean power.
#pragma once

#include <vector>

class NoiseTestVector {
public:
    // n: magnitudes per test, >= 1 (smaller throws std::invalid_argument).
    explicit NoiseTestVector(int n);

    // Stores one magnitude and adds its power; true when the store has just
    // been filled (the next put writes position 0 again).
    bool put(float i, float q);
    bool put(const float* iq) { return put(iq[0], iq[1]); }
    // A real sample: its absolute value is the magnitude, its square the power.
    bool put(float value);
    // Forgets the power total and restarts at position 0.
    void reset();
    // dB of the RMS of everything put since the last reset.
    float getRMS();
    // Percentage (0..100) of sorted magnitudes whose empirical distribution
    // lies farther than the critical distance from the Rayleigh one; near 0
    // for noise. Sorts the store in place.
    float test();

    int size() const { return n_; }
    double criticalDistance() const { return d_; }
    float rmsLevel() const { return rms_db_; }

private:
    int n_;
    std::vector<float> store_;
    float rms_db_ = 0.0f;
    double total_ = 0.0;
    int pos_ = 0;
    double k_;
    double d_;
};
