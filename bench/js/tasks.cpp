// Task life cycle through the registry: create, run a short script, end and
// clean up, for 100 to 10,000 tasks (time per task should stay flat); and
// what 2,000 sleeping tasks cost the processor (CPU seconds per wall second,
// as the counter cpu_per_s: 0.02 is 2 % of one core).
//
// Every run checks that each task started, ran its script to the end and did
// not fail: a benchmark of tasks that never ran is reported as an error.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "objects/object_bindings.h"
#include "js/taskset.h"
#include "task_bench.h"

namespace {

// The scripts, written once per process in a private folder (under $TMPDIR)
// and removed when the process ends; never between runs.
class ScriptFolder {
public:
    ScriptFolder() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavex-bench-tasks-XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~ScriptFolder() {
        for (const std::string& p : files_) unlink(p.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    // The path of a script holding text, or "" when it cannot be written.
    std::string write(const char* name, const char* text) {
        if (dir_.empty()) return "";
        const std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return "";
        files_.push_back(path);
        const bool ok = fputs(text, f) >= 0;
        return fclose(f) == 0 && ok ? path : "";
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

ScriptFolder& scripts() {
    static ScriptFolder folder;
    return folder;
}

const std::string& shortScript() {
    static const std::string path = scripts().write("short.js", "var s = 0; for (var i = 0; i < 100; i++) s += i;");
    return path;
}

const std::string& sleeperScript() {
    static const std::string path = scripts().write("sleeper.js", "sleep(Infinity);");
    return path;
}


EndCounter& endCounter() {
    static EndCounter* counter = [] {
        auto* c = new EndCounter;  // the registry keeps it until the process ends
        JSTaskSet::getInstance()->registerObserver(c);
        return c;
    }();
    return *counter;
}

void waitForNoTasks(JSTaskSet* set) {
    while (set->hasRunningTasks()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}


// Set by any run that reports an error; the exit status tells a script.
std::atomic<bool> g_failed{false};

void fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    state.SkipWithError(why.c_str());
}

// Starts n tasks of the script; false (and the run marked as an error) when
// one of them does not start. Their TIDs go to tids when given.
bool startTasks(benchmark::State& state, const std::string& path, int n, std::vector<int64_t>* tids = nullptr) {
    if (path.empty()) {
        fail(state, "the script file could not be written");
        return false;
    }
    for (int i = 0; i < n; i++) {
        const int64_t tid = JSTaskSet::getInstance()->createTask("t", path.c_str(), {}, nullptr, nullptr, false, 0);
        if (tid < 0) {
            fail(state, "a task did not start: " + path);
            return false;
        }
        if (tids) tids->push_back(tid);
    }
    return true;
}

void BM_TaskLifecycle_tavex(benchmark::State& state) {
    JSTaskSet* set = JSTaskSet::getInstance();
    EndCounter& ends = endCounter();
    const std::string& path = shortScript();
    const int n = int(state.range(0));
    // The first task starts the process-wide services: not part of the count.
    if (!startTasks(state, path, 1)) return;
    waitForNoTasks(set);
    for (auto _ : state) {
        const long ended = ends.ended, failed = ends.failed;
        const bool started = startTasks(state, path, n);
        waitForNoTasks(set);
        if (!started) break;
        if (ends.failed != failed || ends.ended - ended != n) {
            fail(state, "a task's script failed or did not end");
            break;
        }
    }
    state.counters["per_task"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SleepingTasksCpu_tavex(benchmark::State& state) {
    JSTaskSet* set = JSTaskSet::getInstance();
    EndCounter& ends = endCounter();
    const long failed = ends.failed;
    const int n = int(state.range(0));
    std::vector<int64_t> tids;
    const bool started = startTasks(state, sleeperScript(), n, &tids);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        if (!started) break;
        double c0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += cpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Sleepers that ended early were not there to cost anything.
    bool all_asleep = true;
    for (int64_t t : tids) all_asleep = set->isRunning(t) && all_asleep;
    if (started && !all_asleep) fail(state, "a sleeping task ended before it was killed");
    if (wall > 0) state.counters["cpu_per_s"] = cpu / wall;
    for (int64_t t : tids) set->kill(t);
    waitForNoTasks(set);
    if (started && all_asleep && ends.failed - failed > long(tids.size()))
        fail(state, "a task failed other than by its kill");
}

} // namespace

BENCHMARK(BM_TaskLifecycle_tavex)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SleepingTasksCpu_tavex)->Arg(0)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tasks bind every script class, as the program's do. A run with an error
// (a task that did not start or failed) ends the program with status 1.
int main(int argc, char** argv) {
    installObjectBindings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
