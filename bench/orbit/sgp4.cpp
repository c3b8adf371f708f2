// SGP4/SDP4 propagation cost over the verification sets that ship with
// python3-sgp4: each set at 0 to 1440 min in 5-min steps, near-earth and
// deep-space apart, sets that fail anywhere in that span left out. One
// iteration is one propagation, sets in file order and minutes ascending as
// a pass search would ask. The label lists the sets used (file positions),
// which bench/orbit/sgp4_peer.py times in python3-sgp4 for the comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orbit/sgp4.h"

namespace {

struct Work {
    std::vector<SGP4> models;
    std::vector<std::pair<size_t, double>> calls;  // model index, minutes
    std::string label;
};

std::string sgp4Folder() {
    FILE* p = popen("/usr/bin/python3 -c 'import sgp4, os; print(os.path.dirname(sgp4.__file__))'", "r");
    if (!p) return "";
    char buf[512] = {0};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

Work load(bool deep) {
    Work w;
    std::ifstream in(sgp4Folder() + "/SGP4-VER.TLE");
    std::string line, l1;
    size_t index = 0;
    w.label = deep ? "deep sets" : "near sets";
    while (std::getline(in, line)) {
        if (line.rfind("1 ", 0) == 0) {
            l1 = line.substr(0, 69);
            continue;
        }
        if (line.rfind("2 ", 0) != 0) continue;
        const size_t here = index++;
        try {
            SGP4 model(Tle("", l1, line.substr(0, 69)));
            if (model.UseDeepSpace() != deep) continue;
            for (int m = 0; m <= 1440; m += 5) model.FindPosition(double(m));
            w.models.push_back(model);
            w.label += " " + std::to_string(here);
        } catch (const std::exception&) {
            // fails somewhere in the span: left out
        }
    }
    for (size_t i = 0; i < w.models.size(); ++i)
        for (int m = 0; m <= 1440; m += 5) w.calls.emplace_back(i, double(m));
    return w;
}

void run(benchmark::State& state, bool deep) {
    Work w = load(deep);
    if (w.calls.empty()) {
        state.SkipWithError("no verification sets (python3-sgp4 missing?)");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = w.calls[i];
        benchmark::DoNotOptimize(w.models[c.first].FindPosition(c.second));
        if (++i == w.calls.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(w.label);
}

void BM_SGP4Near_tavex(benchmark::State& state) { run(state, false); }
void BM_SGP4Deep_tavex(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_SGP4Near_tavex);
BENCHMARK(BM_SGP4Deep_tavex);
BENCHMARK_MAIN();
