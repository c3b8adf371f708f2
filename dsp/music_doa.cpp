#include "dsp/music_doa.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

namespace {

using cf = std::complex<float>;
inline cf C(TYPECPX v) { return {v.re, v.im}; }
inline TYPECPX T(cf v) { return {v.real(), v.imag()}; }

} // namespace

// ---------------------------------------------------------------------------
// C22Mat

void C22Mat::clear() {
    for (TYPECPX& v : m_) v = {0.0f, 0.0f};
}

void C22Mat::ones() {
    for (TYPECPX& v : m_) v = {1.0f, 0.0f};
}

void C22Mat::add(int r, int c, TYPECPX v) {
    m_[r + 2 * c].re += v.re;
    m_[r + 2 * c].im += v.im;
}

bool C22Mat::eigenDecompose(C22Mat* vectors, C22Mat* values) const {
    const cf a = C(get(0, 0)), b = C(get(0, 1)), c = C(get(1, 0)), d = C(get(1, 1));
    const cf tr = a + d;
    // tr^2 - 4 det written without its cancellation: for a Hermitian matrix
    // this is (a - d)^2 + 4 |b|^2, never below 0.
    const cf q = (a - d) * (a - d) + 4.0f * b * c;
    // Judged on the matrix scaled to unit size, so rounding in a covariance
    // of thousands of samples does not count as an imaginary part.
    const float scale = std::max({std::abs(a), std::abs(b), std::abs(c), std::abs(d)});
    const cf qn = scale > 0.0f ? q / (scale * scale) : q;
    if (!(std::fabs(qn.imag()) <= 0.01f) || qn.real() < -1e-6f) {
        fprintf(stderr, "Value is not real\n");
        fflush(stderr);
        return false;
    }
    const float s = std::sqrt(std::max(q.real(), 0.0f));
    const cf lambda[2] = {(tr + s) * 0.5f, (tr - s) * 0.5f};

    // Each row of (M - lambda I) v = 0 gives a null vector; the longer of the
    // two is the better conditioned one.
    cf vec[2][2];
    for (int k = 0; k < 2; k++) {
        const cf l = lambda[k];
        cf v0 = b, v1 = l - a;
        const cf w0 = l - d, w1 = c;
        if (std::norm(w0) + std::norm(w1) > std::norm(v0) + std::norm(v1)) {
            v0 = w0;
            v1 = w1;
        }
        float len = std::sqrt(std::norm(v0) + std::norm(v1));
        if (!(len > 1e-6f * scale) || !std::isfinite(len)) {
            // M is lambda times the identity: any vector will do.
            v0 = k == 0 ? cf(1.0f) : cf(0.0f);
            v1 = k == 0 ? cf(0.0f) : cf(1.0f);
            len = 1.0f;
        }
        // Unit length, second component real and non-negative where it can be.
        const cf ref = std::abs(v1) > 0.0f ? v1 : v0;
        const cf phase = std::abs(ref) > 0.0f ? std::conj(ref) / std::abs(ref) : cf(1.0f);
        vec[k][0] = v0 * phase / len;
        vec[k][1] = v1 * phase / len;
    }

    values->clear();
    values->set(0, 0, T(lambda[0]));
    values->set(1, 1, T(lambda[1]));
    for (int k = 0; k < 2; k++) {
        vectors->set(0, k, T(vec[k][0]));
        vectors->set(1, k, T(vec[k][1]));
    }
    return true;
}

void C22Mat::dump() const {
    printf("[(%.3f,%.3f) (%.3f,%.3f)\n", get(0, 0).re, get(0, 0).im, get(0, 1).re, get(0, 1).im);
    printf(" (%.3f,%.3f) (%.3f,%.3f)]\n", get(1, 0).re, get(1, 0).im, get(1, 1).re, get(1, 1).im);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// MusicDOA

MusicDOA::MusicDOA(float spacing) : spacing_(spacing) {}

float MusicDOA::music(const TYPECPX* ch0, const TYPECPX* ch1, int n) {
    if (n < 1 || !ch0 || !ch1) return 0.0f;
    float m0 = 0.0f, m1 = 0.0f;
    for (int i = 0; i < n; i++) {
        m0 = std::max(m0, std::abs(C(ch0[i])));
        m1 = std::max(m1, std::abs(C(ch1[i])));
    }
    if (!(m0 > 0.0f) || !(m1 > 0.0f) || !std::isfinite(m0) || !std::isfinite(m1)) return 0.0f;

    // Covariance of the peak-normalised channels, summed in double.
    std::complex<double> r00, r01, r10, r11;
    for (int i = 0; i < n; i++) {
        const std::complex<double> x0(ch0[i].re / m0, ch0[i].im / m0);
        const std::complex<double> x1(ch1[i].re / m1, ch1[i].im / m1);
        r00 += x0 * std::conj(x0);
        r01 += x0 * std::conj(x1);
        r10 += x1 * std::conj(x0);
        r11 += x1 * std::conj(x1);
    }
    C22Mat cov, vectors, values;
    cov.set(0, 0, {float(r00.real()), float(r00.imag())});
    cov.set(0, 1, {float(r01.real()), float(r01.imag())});
    cov.set(1, 0, {float(r10.real()), float(r10.imag())});
    cov.set(1, 1, {float(r11.real()), float(r11.imag())});
    if (!cov.eigenDecompose(&vectors, &values)) return 0.0f;

    // Noise subspace: the eigenvector of the smaller eigenvalue.
    const std::complex<double> e0(vectors.get(0, 1).re, vectors.get(0, 1).im);
    const std::complex<double> e1(vectors.get(1, 1).re, vectors.get(1, 1).im);

    double p[kAngles];
    double p_max = 0.0;
    int peak = 0;
    for (int k = 0; k < kAngles; k++) {
        const double theta = (k - 90) * M_PI / 180.0;
        const double phi = -2.0 * M_PI * spacing_ * std::sin(theta);
        const std::complex<double> z = e0 + std::polar(1.0, phi) * e1;
        // An exact null would be infinite.
        p[k] = 1.0 / std::max(std::norm(z), 1e-30);
        if (p[k] > p_max) {
            p_max = p[k];
            peak = k;
        }
    }
    for (int k = 0; k < kAngles; k++) spectrum_[k] = float(10.0 * std::log10(p[k] / p_max));
    return float(peak - 90);
}

std::vector<float>* MusicDOA::getDOAEstimation() const {
    return new std::vector<float>(spectrum_, spectrum_ + kAngles);
}
