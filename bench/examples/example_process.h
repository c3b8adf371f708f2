// Runs the bundled examples as their users do (the tavex program on the
// example's boot.js, in the example's folder, the SoapySDR test module
// playing the recording in real time) and peer programs (or pipelines)
// beside them, and takes each process's CPU time as the kernel accounts it
// to the parent (wait4: user + system time of every thread, from exec to
// exit), with its system time and context switches. Each side says what it
// found, and a peer that found nothing gives no ratio.
// To measure another build beside this one (before and after a change),
// TAVEX_BIN names its program, TAVEX_EXAMPLES its examples folder and
// TAVEX_TEST_MODULE the folder of its test module; TAVEX_EXAMPLE_SECONDS and
// TAVEX_EXAMPLE_ROUNDS (10 and 3) shorten a run, as the benchmarks' own
// test does. TAVEX_ADSB_PEER and TAVEX_ATEST replace a peer program (the
// tests give one that finds nothing).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <system_error>

namespace examplebench {

// ---------------------------------------------------------------------------
// Runs and their usage

struct Run {
    double cpu = 0;      // user + system, seconds
    double sys = 0;      // system alone, seconds
    long waits = 0;      // voluntary context switches: a thread gave up the processor to wait
    long preempted = 0;  // involuntary ones: the processor was taken from a running thread
    int status = -1;     // exit status; -1 when it did not exit by itself
    std::string out;     // standard output
};

inline void addUsage(Run* r, const rusage& ru) {
    r->sys += double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) * 1e-6;
    r->cpu += double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6 + double(ru.ru_stime.tv_sec) +
              double(ru.ru_stime.tv_usec) * 1e-6;
    r->waits += ru.ru_nvcsw;
    r->preempted += ru.ru_nivcsw;
}

// ---------------------------------------------------------------------------
// Places and environment

// Folder of the build this benchmark belongs to.
inline std::filesystem::path buildFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / ".." / "..").lexically_normal();
}

inline std::string fromEnv(const char* name, const std::string& otherwise) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : otherwise;
}

inline std::string tavexProgram() { return fromEnv("TAVEX_BIN", (buildFolder() / "app" / "tavex").string()); }

inline std::string examplesFolder() { return fromEnv("TAVEX_EXAMPLES", TAVEX_SOURCE_DIR "/examples"); }

inline std::string testModuleFolder() {
    return fromEnv("TAVEX_TEST_MODULE", (buildFolder() / "tests" / "doubles" / "soapy_tavextest").string());
}

inline bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The environment of this process with `env` put first.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& env) {
    std::vector<std::string> vars = env;
    for (char** e = environ; *e; e++) {
        const char* eq = strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) + 1 : strlen(*e));
        bool given = false;
        for (const std::string& v : env) given |= v.compare(0, name.size(), name) == 0;
        if (!given) vars.push_back(*e);
    }
    return vars;
}

// ---------------------------------------------------------------------------
// Starting and collecting processes

// Starts argv[0] (a path) in `cwd` with `in` as standard input and `out` as
// standard output (-1: /dev/null), standard error dropped; -1 on failure.
// Spawned without a copy of this process: a forked child would be charged
// for tearing down the copy of the benchmark's address space at exec,
// which neither program costs when a user starts it.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::vector<std::string>& env, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const std::vector<std::string> vars = environmentWith(env);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Reads `fd` to its end into r->out, killing `pids` once `limit_s` seconds
// have passed; then waits for each, adding up their usage. The status is
// 0 only when every one exited with 0 by itself.
inline void collect(int fd, const std::vector<pid_t>& pids, int limit_s, Run* r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    bool killed = false;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            r->out.append(buf, size_t(n));
        } else if (!killed && std::chrono::steady_clock::now() > deadline) {
            for (pid_t pid : pids) kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(fd);
    r->status = killed ? -1 : 0;
    for (pid_t pid : pids) {
        int status = 0;
        rusage ru{};
        if (wait4(pid, &status, 0, &ru) != pid) {
            r->status = -1;
            continue;
        }
        addUsage(r, ru);
        if (r->status == 0) r->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

// Runs argv[0] (a path) in `cwd` with `env` added to the environment,
// standard output captured, standard error dropped; killed after
// `limit_s` seconds.
inline Run runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env = {}, int limit_s = 120) {
    Run r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    const pid_t pid = spawnProcess(argv, cwd, env, -1, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    collect(fds[0], {pid}, limit_s, &r);
    return r;
}

// `first | second`, both in `cwd`: the second's output captured; the CPU
// and switches of both added up, as a shell's pipeline costs its user.
inline Run runPipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                       const std::string& cwd, int limit_s = 120) {
    Run r;
    int link[2], out[2];
    if (pipe2(link, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(link[0]);
        close(link[1]);
        return r;
    }
    const pid_t a = spawnProcess(first, cwd, {}, -1, link[1]);
    close(link[1]);
    const pid_t b = a < 0 ? -1 : spawnProcess(second, cwd, {}, link[0], out[1]);
    close(link[0]);
    close(out[1]);
    if (b < 0) {
        if (a >= 0) {
            kill(a, SIGKILL);
            waitpid(a, nullptr, 0);
        }
        close(out[0]);
        return r;
    }
    collect(out[0], {a, b}, limit_s, &r);
    return r;
}

// ---------------------------------------------------------------------------
// Runs of tavex and what they print

// tavex on the example `name` for `seconds` (its first argument).
inline Run runExample(const std::string& name, int seconds) {
    return runProcess({tavexProgram(), "-f", "boot.js", "--args", std::to_string(seconds)},
                      examplesFolder() + "/" + name, {"SOAPY_SDR_PLUGIN_PATH=" + testModuleFolder()});
}

// tavex on a script that ends at once: what starting and ending the
// program costs, whatever it runs.
inline Run runEmptyScript(const std::string& folder) {
    const std::string path = folder + "/empty.js";
    std::ofstream(path) << "// nothing\n";
    return runProcess({tavexProgram(), "-f", path}, folder);
}

// The distinct values of "key" in the example's printed JSON lines.
inline std::set<std::string> printedValues(const std::string& out, const std::string& key) {
    std::set<std::string> seen;
    const std::string tag = "\"" + key + "\":";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        size_t from = out.find_first_not_of(' ', at + tag.size());
        if (from == std::string::npos) break;
        if (out[from] == '"') from++;
        const size_t to = out.find_first_of("\",}", from);
        if (to != std::string::npos) seen.insert(out.substr(from, to - from));
    }
    return seen;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A fresh private folder under the temporary folder, removed with its
// contents at the end of the scope; path() is empty when none could be made.
class TempFolder {
public:
    explicit TempFolder(const char* stem) {
        std::string t = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (mkdtemp(t.data())) path_ = t;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// ---------------------------------------------------------------------------
// Rounds, load and peers

inline int fromEnvInt(const char* name, int otherwise) {
    const int v = atoi(fromEnv(name, "0").c_str());
    return v > 0 ? v : otherwise;
}

// Seconds of signal per run, and rounds.
inline int exampleSeconds() { return fromEnvInt("TAVEX_EXAMPLE_SECONDS", 10); }
inline int exampleRounds() { return fromEnvInt("TAVEX_EXAMPLE_ROUNDS", 3); }

// Names the peer program's Debian package version in the context block, as
// the library peers are named ("peer <name>").
inline bool namePeerPackage(const char* package) {
    const Run r = runProcess({"/usr/bin/dpkg-query", "-W", "-f=${Version}", package}, "/");
    benchmark::AddCustomContext(std::string("peer ") + package, r.status == 0 ? r.out : "(not installed)");
    return true;
}

// One busy loop per processor beside the runs while it lives: the load
// under which a chain of paced threads must still be woken in time.
class BusyLoops {
public:
    explicit BusyLoops(bool on) {
        if (!on) return;
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned k = 0; k < n; k++)
            loops_.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (std::thread& t : loops_) t.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    size_t count() const { return loops_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

inline double loadAverage() {
    double one = 0;
    return getloadavg(&one, 1) == 1 ? one : -1;
}

// ---------------------------------------------------------------------------
// Comparing sides

// One program of a comparison: how it runs, and what it found in a run
// (frames, vessels, aircraft: the same unit for every side).
struct Side {
    std::string name;  // counter prefix: "tavex" first, then the peers
    std::function<Run()> run;
    std::function<size_t(const Run&)> found;
    std::vector<Run> runs;
};

inline size_t leastFound(const Side& s) {
    size_t least = SIZE_MAX;
    for (const Run& r : s.runs) least = std::min(least, s.found(r));
    return s.runs.empty() ? 0 : least;
}

// The run of least CPU, whose system time and switches are reported
// beside it.
inline const Run& bestRun(const Side& s) {
    size_t best = 0;
    for (size_t k = 1; k < s.runs.size(); k++)
        if (s.runs[k].cpu < s.runs[best].cpu) best = k;
    return s.runs[best];
}

// True when `peer` (the text that names it) found something and at least
// half of what `us` found (the same unit); else false, with the benchmark's
// error set: no ratio is reported for a peer that did not do the job.
inline bool peerDidTheJob(benchmark::State& state, const std::string& peer, size_t theirs, const std::string& us,
                          size_t ours, const std::string& unit) {
    if (theirs != 0 && 2 * theirs >= ours) return true;
    state.SkipWithError((peer + " found " + std::to_string(theirs) + " " + unit + ", " + us + " " +
                         std::to_string(ours) + ": no ratio for a peer that did not do the job")
                            .c_str());
    return false;
}

// Every side exampleRounds() times, one run of each per round in turn, so
// that a busy spell of the machine falls on all; with `loaded`, one busy
// loop per processor runs beside them. Then tavex on a script that ends at
// once (start_cpu_s). Counters per side: <name>_cpu_s (least CPU of its
// runs, every thread, start to end), <name>_sys_s, <name>_waits and
// <name>_preempted of that run (system time, and the times a thread gave
// up the processor to wait or had it taken), <name>_<unit> (the least it
// found in a run); per peer <name>_over_tavex, its CPU over ours. False,
// with the benchmark's error set, when a run failed, tavex found fewer than
// `least_ours`, or a peer found nothing or under half of what tavex found:
// no ratio is reported for a peer that did not do the job.
inline bool compareSides(benchmark::State& state, std::vector<Side>& sides, const std::string& unit,
                         size_t least_ours, bool loaded, const std::string& folder) {
    Run start;
    double load = 0;
    size_t busy = 0;
    for (auto _ : state) {
        load = loadAverage();
        BusyLoops loops(loaded);
        busy = loops.count();
        for (int k = 0; k < exampleRounds(); k++)
            for (Side& s : sides) s.runs.push_back(s.run());
        start = runEmptyScript(folder);
    }
    state.counters["load_avg_1min"] = load;
    state.counters["busy_loops"] = double(busy);
    for (const Side& s : sides)
        for (const Run& r : s.runs)
            if (r.status != 0) {
                state.SkipWithError(("a run failed: " + s.name).c_str());
                return false;
            }
    if (start.status != 0) {
        state.SkipWithError("a run failed: tavex on an empty script");
        return false;
    }
    const size_t ours = leastFound(sides[0]);
    if (ours < least_ours) {
        state.SkipWithError(("the example missed " + unit + ": " + std::to_string(ours) + " of " +
                             std::to_string(least_ours)).c_str());
        return false;
    }
    for (size_t k = 1; k < sides.size(); k++)
        if (!peerDidTheJob(state, "the peer " + sides[k].name, leastFound(sides[k]), "tavex", ours, unit)) return false;
    const double our_cpu = bestRun(sides[0]).cpu;
    for (const Side& s : sides) {
        const Run& b = bestRun(s);
        state.counters[s.name + "_cpu_s"] = b.cpu;
        state.counters[s.name + "_sys_s"] = b.sys;
        state.counters[s.name + "_waits"] = double(b.waits);
        state.counters[s.name + "_preempted"] = double(b.preempted);
        state.counters[s.name + "_" + unit] = double(leastFound(s));
        if (&s != &sides[0]) state.counters[s.name + "_over_tavex"] = b.cpu / our_cpu;
    }
    state.counters["start_cpu_s"] = start.cpu;
    return true;
}

} // namespace examplebench
