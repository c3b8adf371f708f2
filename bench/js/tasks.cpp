// Task life cycle through the registry: create, run a short script, end and
// clean up, for 100 to 10,000 tasks (time per task should stay flat); and
// what 2,000 sleeping tasks cost the processor (CPU seconds per wall second,
// as the counter cpu_per_s: 0.02 is 2 % of one core).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "js/objects/object_bindings.h"
#include "js/taskset.h"

namespace {

std::string scriptFile(const char* name, const char* text) {
    std::string path = "/tmp/tavex-bench-" + std::to_string(getpid()) + "-" + name;
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
    return path;
}

void waitForNoTasks(JSTaskSet* set) {
    while (set->hasRunningTasks()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

void BM_TaskLifecycle_tavex(benchmark::State& state) {
    JSTaskSet* set = JSTaskSet::getInstance();
    static const std::string path = scriptFile("short.js", "var s = 0; for (var i = 0; i < 100; i++) s += i;");
    const int n = int(state.range(0));
    // The first task starts the process-wide services: not part of the count.
    set->createTask("warm", path.c_str(), {}, nullptr, nullptr, false, 0);
    waitForNoTasks(set);
    for (auto _ : state) {
        for (int i = 0; i < n; i++) set->createTask("t", path.c_str(), {}, nullptr, nullptr, false, 0);
        waitForNoTasks(set);
    }
    state.counters["per_task"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    unlink(path.c_str());
}

void BM_SleepingTasksCpu_tavex(benchmark::State& state) {
    JSTaskSet* set = JSTaskSet::getInstance();
    static const std::string path = scriptFile("sleeper.js", "sleep(Infinity);");
    const int n = int(state.range(0));
    std::vector<int64_t> tids;
    for (int i = 0; i < n; i++) tids.push_back(set->createTask("s", path.c_str(), {}, nullptr, nullptr, false, 0));
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += cpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_per_s"] = cpu / wall;
    for (int64_t t : tids) set->kill(t);
    waitForNoTasks(set);
    unlink(path.c_str());
}

} // namespace

BENCHMARK(BM_TaskLifecycle_tavex)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SleepingTasksCpu_tavex)->Arg(0)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tasks bind every script class, as the program's do.
int main(int argc, char** argv) {
    installObjectBindings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
