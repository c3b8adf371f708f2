// Direction of arrival from two coherent channels (two-element array) by the
// MUSIC method.
#pragma once

#include "base/cpxblock.h"

#include <vector>

// 2x2 complex matrix, stored column by column: (0,0), (1,0), (0,1), (1,1).
class C22Mat {
public:
    C22Mat() { clear(); }
    void clear();
    void ones();
    void set(int r, int c, TYPECPX v) { m_[r + 2 * c] = v; }
    void add(int r, int c, TYPECPX v);
    TYPECPX get(int r, int c) const { return m_[r + 2 * c]; }

    // Eigenvalues on the diagonal of values, larger real part first; unit
    // eigenvectors in the matching columns of vectors. False, with
    // "Value is not real" on standard error and both left untouched, when the
    // eigenvalues are not real.
    bool eigenDecompose(C22Mat* vectors, C22Mat* values) const;
    void dump() const;

private:
    TYPECPX m_[4];
};

class MusicDOA {
public:
    static constexpr int kAngles = 180; // whole degrees, -90 .. +89

    // spacing : antenna distance in wavelengths, > 0
    explicit MusicDOA(float spacing);

    // Direction of arrival in degrees, where ch1 = ch0 x exp(j 2 pi spacing sin(theta))
    // is reported as theta. 0 when there is nothing to estimate from (n < 1,
    // a silent channel, or no real eigen decomposition); the stored
    // pseudo-spectrum then keeps its previous values.
    float music(const TYPECPX* ch0, const TYPECPX* ch1, int n);

    // New vector (the caller deletes it) of the 180 pseudo-spectrum values in
    // dB relative to the peak, -90 degrees first; zeros before the first estimate.
    std::vector<float>* getDOAEstimation() const;

private:
    float spacing_;
    float spectrum_[kAngles] = {};
};
