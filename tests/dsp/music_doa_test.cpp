/*
 * Checks a 2x2 complex matrix with its eigen decomposition, then the two-channel MUSIC direction
 * finder. Matrix results are held against Eigen and against the defining equation of an
 * eigenvector. For directions, source synthesises two channels with a known phase step, music
 * returns an angle in degrees and refreshes a stored spectrum, and getDOAEstimation hands that
 * spectrum out for comparison with numpy.
 */
#include "dsp/music_doa.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ref/pyref.h"

namespace {

using cf = std::complex<float>;

// T and C convert between TYPECPX and std::complex, so the checks can use the latter's comparison
// and arithmetic.
TYPECPX T(cf v) { return {v.real(), v.imag()}; }
cf C(TYPECPX v) { return {v.re, v.im}; }

// ---------------------------------------------------------------------------
// C22Mat

TEST(C22Mat, StoresSetsAddsAndPrints) {
    C22Mat m;
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) EXPECT_EQ(C(m.get(r, c)), cf(0.0f));
    m.ones();
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) EXPECT_EQ(C(m.get(r, c)), cf(1.0f));
    m.set(0, 1, {2.5f, -1.0f});
    // add accumulates onto the value just set: 2.5 + 0.5 = 3 and -1 + 0.25 = -0.75.
    m.add(0, 1, {0.5f, 0.25f});
    m.set(1, 0, {-3.0f, 4.0f});
    EXPECT_EQ(C(m.get(0, 1)), cf(3.0f, -0.75f));
    EXPECT_EQ(C(m.get(1, 0)), cf(-3.0f, 4.0f));

    // The printed text is compared exactly, so the row order, the three decimals and the line
    // breaks are all fixed here.
    testing::internal::CaptureStdout();
    m.dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[(1.000,0.000) (3.000,-0.750)\n (-3.000,4.000) (1.000,0.000)]\n");
    m.clear();
    EXPECT_EQ(C(m.get(0, 1)), cf(0.0f));
}

C22Mat fromEigen(const Eigen::Matrix2cf& e) {
    C22Mat m;
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) m.set(r, c, T(e(r, c)));
    return m;
}

// Eigenvalues and vectors against Eigen's general complex solver.
TEST(C22Mat, EigenDecompositionAgreesWithEigen) {
    std::vector<Eigen::Matrix2cf> cases;
    Eigen::Matrix2cf m;
    m << 1, 1, 1, 1; // ones: 2 and 0, where the row-sum vector formula divides 0 by 0
    cases.push_back(m);
    m << 1, -1, -1, 1; // opposite channels
    cases.push_back(m);
    m << 1, cf(0, -1), cf(0, 1), 1; // noise vector (j, 1): x^2 + 1 = 0
    cases.push_back(m);
    // Every vector is an eigenvector here, so no particular pair can be expected; the checks below
    // accept any valid one.
    m << 3, 0, 0, 3; // a multiple of the identity
    cases.push_back(m);
    m << 5, 0, 0, 2;
    cases.push_back(m);
    m << 2, 1, 0.5, 1; // not Hermitian, real eigenvalues
    cases.push_back(m);
    std::mt19937 rng(20);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int i = 0; i < 20; i++) { // random covariances, some nearly singular
        Eigen::Vector2cf a(cf(g(rng), g(rng)), cf(g(rng), g(rng)));
        Eigen::Vector2cf b(cf(g(rng), g(rng)), cf(g(rng), g(rng)));
        // a times its adjoint has rank one, and the weak second term is what lifts the smaller
        // eigenvalue off zero. Odd cases use 1e-3 against 100, which is where float cancellation
        // hurts most.
        const float weak = i % 2 ? 1e-3f : 0.5f;
        cases.push_back(100.0f * a * a.adjoint() + weak * b * b.adjoint());
    }

    for (size_t n = 0; n < cases.size(); n++) {
        SCOPED_TRACE("case " + std::to_string(n));
        const Eigen::Matrix2cf& e = cases[n];
        const C22Mat mat = fromEigen(e);
        C22Mat vectors, values;
        ASSERT_TRUE(mat.eigenDecompose(&vectors, &values));

        Eigen::ComplexEigenSolver<Eigen::Matrix2cf> solver(e);
        std::vector<cf> ref{solver.eigenvalues()(0), solver.eigenvalues()(1)};
        // Eigen returns eigenvalues in no fixed order, while eigenDecompose is expected to put the
        // larger one first.
        std::sort(ref.begin(), ref.end(), [](cf a, cf b) { return a.real() > b.real(); });
        // Float errors grow with the entries, so the tolerances scale with the largest one.
        const float scale = e.cwiseAbs().maxCoeff();

        EXPECT_EQ(C(values.get(0, 1)), cf(0.0f));
        EXPECT_EQ(C(values.get(1, 0)), cf(0.0f));
        for (int k = 0; k < 2; k++) {
            const cf lambda = C(values.get(k, k));
            EXPECT_NEAR(std::abs(lambda - ref[size_t(k)]), 0.0f, 1e-4f * scale) << k;
            // Column k of vectors belongs to the value at (k, k). An eigenvector is only defined
            // up to a phase factor, so instead of comparing it with Eigen's, the test asks for
            // unit length and for e v = lambda v.
            const Eigen::Vector2cf v(C(vectors.get(0, k)), C(vectors.get(1, k)));
            EXPECT_NEAR(v.norm(), 1.0f, 1e-5f) << k;
            EXPECT_LT((e * v - lambda * v).norm(), 1e-4f * scale) << k;
        }
    }
}

TEST(C22Mat, RefusesComplexEigenvalues) {
    C22Mat rot;
    rot.set(0, 1, {-1.0f, 0.0f});
    rot.set(1, 0, {1.0f, 0.0f}); // a quarter turn: eigenvalues +-j
    C22Mat vectors, values;
    // Both outputs are filled with ones so that a write during the refused decomposition would
    // show; on failure they must stay as they were.
    vectors.ones();
    values.ones();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rot.eigenDecompose(&vectors, &values));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Value is not real\n");
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            EXPECT_EQ(C(vectors.get(r, c)), cf(1.0f));
            EXPECT_EQ(C(values.get(r, c)), cf(1.0f));
        }
}

// ---------------------------------------------------------------------------
// Direction of arrival

// One source at theta_deg on a two-element array: ch1 = ch0 x exp(j 2 pi d sin(theta)),
// each channel with its own white noise.
struct Pair {
    // Samples with the same index in both channels belong to the same instant.
    std::vector<TYPECPX> ch0, ch1;
};

Pair source(double theta_deg, float spacing, int n, float noise_rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // Half of the noise power goes to each component, so noise_rms is the rms of the complex
    // noise.
    const float k = noise_rms / std::sqrt(2.0f);
    // The spacing is in wavelengths. At 0.5 and 30 degrees the phase step is 2 pi x 0.5 x 0.5 = pi
    // / 2, so ch1 is ch0 times j.
    const cf steer = std::polar(1.0f, float(2.0 * M_PI * spacing * std::sin(theta_deg * M_PI / 180.0)));
    Pair p;
    for (int i = 0; i < n; i++) {
        // Both channels share this unit-magnitude sample, and only steer and the independent noise
        // tell them apart. With noise_rms 0 no noise is drawn and the ratio is steer up to
        // rounding.
        const cf s = std::polar(1.0f, float(2.0 * M_PI * (rng() % 1000) / 1000.0));
        p.ch0.push_back(T(s + (noise_rms > 0 ? cf(k * g(rng), k * g(rng)) : cf(0.0f))));
        p.ch1.push_back(T(s * steer + (noise_rms > 0 ? cf(k * g(rng), k * g(rng)) : cf(0.0f))));
    }
    return p;
}

TEST(MusicDOA, EstimatesKnownDirections) {
    struct Case {
        float spacing;
        double theta_deg;
        float noise_rms;
    };
    const Case cases[] = {
        {0.5f, 30.0, 0.1f},   {0.5f, -30.0, 0.1f}, {0.5f, 0.0, 0.1f},   {0.5f, 60.0, 0.1f},
        {0.5f, -75.0, 0.1f},  {0.5f, 17.3, 0.1f},  {0.5f, -44.6, 0.3f}, {0.25f, 40.0, 0.1f},
        {0.25f, -12.0, 0.3f}, {0.4f, 5.0, 0.1f},   {0.4f, -65.0, 0.1f}, {0.1f, 20.0, 0.05f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("spacing " + std::to_string(c.spacing) + " theta " + std::to_string(c.theta_deg));
        const Pair p = source(c.theta_deg, c.spacing, 4096, c.noise_rms, 3);
        MusicDOA doa(c.spacing);
        const float est = doa.music(p.ch0.data(), p.ch1.data(), 4096);
        EXPECT_NEAR(est, c.theta_deg, 1.0); // the scan steps one degree
        EXPECT_EQ(est, std::round(est));
    }
}

TEST(MusicDOA, NoiseFreeSourcesLandOnWholeDegrees) {
    struct Case {
        float spacing;
        double theta_deg;
    };
    // 30 degrees at half-wavelength spacing makes the noise vector (j, 1).
    for (const Case c : {Case{0.5f, 0.0}, Case{0.5f, 30.0}, Case{0.5f, -30.0}, Case{0.5f, -90.0}, Case{0.5f, 89.0},
                         Case{0.3f, 45.0}, Case{1.0f, 20.0}}) {
        SCOPED_TRACE("spacing " + std::to_string(c.spacing) + " theta " + std::to_string(c.theta_deg));
        // At a spacing of 1.0 the phase repeats: 20 degrees looks like about -41.1 degrees. The
        // one-degree scan has no point exactly there, so 20 still wins. At 0.5 the same happens
        // between -90 and +90, but the scan stops at 89.
        const Pair p = source(c.theta_deg, c.spacing, 512, 0.0f, 4);
        MusicDOA doa(c.spacing);
        EXPECT_EQ(doa.music(p.ch0.data(), p.ch1.data(), 512), float(c.theta_deg));
        // The returned vector belongs to the caller. At the source angle the steering vector is
        // orthogonal to the noise vector, so the quantity MUSIC divides by approaches zero, and
        // the spectrum still has to be finite.
        std::unique_ptr<std::vector<float>> s(doa.getDOAEstimation());
        for (float v : *s) EXPECT_TRUE(std::isfinite(v));
    }
    // Two equal channels: broadside.
    std::vector<TYPECPX> same{{0.3f, 0.1f}, {-0.5f, 0.9f}, {1.0f, -1.0f}};
    MusicDOA doa(0.5f);
    EXPECT_EQ(doa.music(same.data(), same.data(), 3), 0.0f);
}

TEST(MusicDOA, PseudoSpectrumAgreesWithNumpy) {
    const float spacing = 0.45f;
    const Pair p = source(-23.4, spacing, 2048, 0.2f, 5);
    MusicDOA doa(spacing);
    const float est = doa.music(p.ch0.data(), p.ch1.data(), 2048);
    std::unique_ptr<std::vector<float>> s(doa.getDOAEstimation());
    ASSERT_EQ(s->size(), 180u);
    // The spectrum is in dB relative to its own peak, so its maximum is exactly 0.
    EXPECT_EQ(*std::max_element(s->begin(), s->end()), 0.0f);
    // Index k stands for angle k - 90, covering -90 to 89 degrees: an estimate of -23 is found at
    // index 67.
    EXPECT_EQ((*s)[size_t(est + 90)], 0.0f);

    const std::string dir = pyref::scratchSubdir("music_doa");
    ASSERT_TRUE(pyref::writeRaw(dir + "/ch0.c64", p.ch0));
    ASSERT_TRUE(pyref::writeRaw(dir + "/ch1.c64", p.ch1));
    // The spacing is passed as text and has to match the constant at the top of this test.
    ASSERT_TRUE(pyref::runScript("music_doa_ref.py", "'" + dir + "' 0.45", 60));
    const auto ref = pyref::readRaw<double>(dir + "/spectrum.f64");
    ASSERT_EQ(ref.size(), 180u);

    const size_t ref_peak = size_t(std::max_element(ref.begin(), ref.end()) - ref.begin());
    EXPECT_EQ(est, float(int(ref_peak) - 90));
    for (size_t k = 0; k < 180; k++) {
        if (ref[k] <= -30.0) continue; // deep nulls are rounding noise
        EXPECT_NEAR((*s)[k], ref[k], 0.05) << "angle " << int(k) - 90;
    }
}

TEST(MusicDOA, NothingToEstimateKeepsThePreviousSpectrum) {
    MusicDOA doa(0.5f);
    // Before any estimate the spectrum already has its full size and is all zeros.
    std::unique_ptr<std::vector<float>> before(doa.getDOAEstimation());
    ASSERT_EQ(before->size(), 180u);
    for (float v : *before) EXPECT_EQ(v, 0.0f);

    const Pair p = source(25.0, 0.5f, 1024, 0.1f, 6);
    EXPECT_NEAR(doa.music(p.ch0.data(), p.ch1.data(), 1024), 25.0f, 1.0f);
    std::unique_ptr<std::vector<float>> good(doa.getDOAEstimation());

    std::vector<TYPECPX> silent(1024, TYPECPX{0.0f, 0.0f});
    // A silent channel, or no samples at all, gives 0 and must leave the stored spectrum alone. 0
    // is also the result for a source at broadside, so the return value by itself does not mark an
    // input without an estimate.
    EXPECT_EQ(doa.music(p.ch0.data(), silent.data(), 1024), 0.0f);
    EXPECT_EQ(doa.music(silent.data(), p.ch1.data(), 1024), 0.0f);
    EXPECT_EQ(doa.music(p.ch0.data(), p.ch1.data(), 0), 0.0f);
    std::unique_ptr<std::vector<float>> after(doa.getDOAEstimation());
    EXPECT_EQ(*after, *good);
}

} // namespace
