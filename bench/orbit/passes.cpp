// Pass prediction and TLE matching cost. BM_PassDay: one iteration is one
// satellite-day of pass search (180 s scan, crossings, highest elevation)
// over one station, cycling over 100 synthetic sets of one kind.
// BM_MatchTleSet: one iteration reads a 10,000-set text and matches it
// against 100 measured carriers, as one findMatchingTLE call does under the
// module lock.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orbit/passes.h"
#include "orbit/tle_set.h"

namespace {

// Builds two-line element sets as text from seeded random orbits, with element ranges for each
// orbit kind, and feeds them to both benchmarks. The pass benchmark parses its sets and builds the
// models before timing, so its loop pays for the predictor and search alone. The matching
// benchmark joins all four kinds into one text and parses it inside the loop.
constexpr double kDeg = M_PI / 180.0;
// 2026-03-14 09:26:53 UTC, about three and a half hours after the epoch in makeSet.
const DateTime kStart(DateTime::kUnixEpochTicks + 1773480413LL * DateTime::kTicksPerSecond);
const CoordGeodetic kStation(48.85 * kDeg, 2.35 * kDeg, 0.035);

// Lines of a set at epoch 2026-03-14 06:00 (checksums are not verified).
std::pair<std::string, std::string> makeSet(int catalog, double incl, double node, double ecc, double argp,
                                            double ma, double mm, double bstar_mantissa) {
    char l1[80], l2[80];
    // B* is five digits after an implied decimal point, with its sign in a separate column: a
    // mantissa of 20 gives 00020-4, or 0.00020e-4 = 2e-8.
    snprintf(l1, sizeof l1, "1 %05dU 98067A   26073.25000000  .00000000  00000-0 %c%05d-4 0  9990", catalog,
             bstar_mantissa < 0 ? '-' : ' ', int(std::fabs(bstar_mantissa)));
    // Eccentricity is written without its decimal point, so 0.01 becomes 0100000. The fixed widths
    // keep each field in its column.
    snprintf(l2, sizeof l2, "2 %05d %8.4f %8.4f %07d %8.4f %8.4f %11.8f563530", catalog, incl, node,
             int(std::lround(ecc * 1e7)), argp, ma, mm);
    return {l1, l2};
}

// These values are benchmark arguments: their order must match the names array in BM_PassDay, and
// their range its DenseRange.
enum Kind { kLeo, kMeo, kGeo, kEccentric };

std::vector<std::pair<std::string, std::string>> sets(Kind kind, int n, unsigned seed) {
    std::mt19937 rng(seed);
    auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; i++) {
        const int cat = 10000 + i;
        switch (kind) {
            case kLeo: out.push_back(makeSet(cat, u(0, 100), u(0, 359), u(0.0001, 0.01), u(0, 359), u(0, 359), u(14.0, 15.9), 20)); break;
            case kMeo: out.push_back(makeSet(cat, u(50, 65), u(0, 359), u(0.0005, 0.02), u(0, 359), u(0, 359), u(2.0, 4.5), 0)); break;
            case kGeo: out.push_back(makeSet(cat, u(0, 5), u(0, 359), u(0.0001, 0.001), u(0, 359), u(0, 359), u(1.0, 1.003), 0)); break;
            // An argument of perigee of 270 degrees puts the apogee, where the satellite lingers,
            // in the north like the station.
            case kEccentric: out.push_back(makeSet(cat, u(60, 66), u(0, 359), u(0.6, 0.74), 270, u(0, 359), u(2.0, 2.01), 0)); break;
        }
    }
    return out;
}

void BM_PassDay(benchmark::State& state) {
    const auto lines = sets(Kind(state.range(0)), 100, 7);
    std::vector<Tle> tles;
    std::vector<SGP4> models;
    for (const auto& l : lines) tles.emplace_back("x", l.first, l.second);
    for (const Tle& t : tles) models.emplace_back(t);
    size_t i = 0, passes = 0;
    uint64_t positions = 0;
    for (auto _ : state) {
        PassPredictor p(models[i++ % models.size()], kStation);
        const auto list = p.generatePassList(kStart, DateTime(kStart.TickCount() + 86400LL * 1000000), 180);
        passes += list.size();
        positions += p.propagations();
        benchmark::DoNotOptimize(list.data());
    }
    // Sets are taken in order, so a run of fewer than 100 iterations averages only the first ones.
    state.counters["passes_per_day"] = benchmark::Counter(double(passes) / double(state.iterations()));
    state.counters["positions_per_day"] = benchmark::Counter(double(positions) / double(state.iterations()));
    static const char* names[] = {"LEO", "MEO", "GEO", "eccentric"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_PassDay)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_MatchTleSet(benchmark::State& state) {
    std::string text;
    int k = 0;
    for (Kind kind : {kLeo, kMeo, kGeo, kEccentric}) {
        for (const auto& l : sets(kind, 2500, 11 + k++)) text += "SAT\n" + l.first + "\n" + l.second + "\n";
    }
    std::vector<CarrierShiftObservation> obs;
    // One observation a second from kStart, in milliseconds, the carrier falling 30 Hz a step:
    // 1500 Hz above 145.9 MHz at i = 0, 1470 Hz below at i = 99.
    for (int i = 0; i < 100; i++)
        obs.push_back({uint64_t(1773480413000LL + 1000LL * i), uint64_t(145.9e6 + 30.0 * (50 - i))});
    size_t rows = 0;
    for (auto _ : state) {
        const std::vector<Tle> tles = parseTleSet(text.data(), text.size());
        rows += matchTleSet(tles, kStation, obs).size();
    }
    benchmark::DoNotOptimize(rows);
    state.SetLabel("10000 sets x 100 observations");
}
BENCHMARK(BM_MatchTleSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
