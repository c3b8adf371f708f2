// Processor time of one empty task: create (heap, bindings, thread), run,
// end and clean up, through the registry as the program does, for 1, 100,
// 1,000 and 10,000 tasks in a row. The counter cpu_ms_per_task is user +
// system time of the whole process (getrusage) divided by the tasks; it
// should stay flat as the count grows. Every task must start and end
// without error: one that does not fails the benchmark and the exit status.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "objects/object_bindings.h"
#include "js/taskset.h"
#include "task_bench.h"

namespace {



EndCounter g_counter;
std::string g_script;  // kept for the whole run
bool g_failed = false;

bool waitForNoTasks(JSTaskSet* set) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (set->hasRunningTasks()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_EmptyTaskCpu(benchmark::State& state) {
    JSTaskSet* set = JSTaskSet::getInstance();
    const long n = long(state.range(0));
    double cpu = 0;
    long tasks = 0;
    for (auto _ : state) {
        const long ended0 = g_counter.ended, failed0 = g_counter.failed;
        const double c0 = cpuSeconds();
        long created = 0;
        for (long i = 0; i < n; i++)
            if (set->createTask("t", g_script.c_str(), {}, nullptr, nullptr, false, 0) >= 0) created++;
        const bool drained = waitForNoTasks(set);
        cpu += cpuSeconds() - c0;
        tasks += n;
        const long ended = g_counter.ended - ended0, failed = g_counter.failed - failed0;
        if (created != n || ended != n || failed != 0 || !drained) {
            char why[160];
            snprintf(why, sizeof why, "%ld of %ld tasks started, %ld ended, %ld failed%s", created, n, ended, failed,
                     drained ? "" : ", registry not drained");
            state.SkipWithError(why);
            g_failed = true;
            break;
        }
    }
    state.counters["cpu_ms_per_task"] = tasks ? 1000.0 * cpu / double(tasks) : 0.0;
}

} // namespace

BENCHMARK(BM_EmptyTaskCpu)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tasks bind every script class, as the program's do.
int main(int argc, char** argv) {
    installObjectBindings();
    char dir[] = "/tmp/tavex-task-cost-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    g_script = std::string(dir) + "/empty.js";
    int rc = 1;
    FILE* f = fopen(g_script.c_str(), "w");
    if (!f || fputs("// empty\n", f) < 0 || fclose(f) != 0) {
        perror(g_script.c_str());
    } else {
        JSTaskSet* set = JSTaskSet::getInstance();
        set->registerObserver(&g_counter);
        // The first task starts the process-wide services: not part of the count.
        if (set->createTask("warm", g_script.c_str(), {}, nullptr, nullptr, false, 0) < 0 || !waitForNoTasks(set) ||
            g_counter.failed != 0) {
            fprintf(stderr, "the warm-up task did not run\n");
        } else {
            benchmark::Initialize(&argc, argv);
            if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
                benchmark::RunSpecifiedBenchmarks();
                benchmark::Shutdown();
                rc = g_failed ? 1 : 0;
            }
        }
    }
    unlink(g_script.c_str());
    rmdir(dir);
    return rc;
}
