// Runs the bundled examples as their users do (the tavex program on the
// example's boot.js, in the example's folder, the SoapySDR test module
// playing the recording in real time) and a peer program beside them, and
// takes each process's CPU time as the kernel accounts it to the parent
// (wait4: user + system time of every thread, from exec to exit).
// To measure another build beside this one (before and after a change),
// TAVEX_BIN names its program, TAVEX_EXAMPLES its examples folder and
// TAVEX_TEST_MODULE the folder of its test module; TAVEX_EXAMPLE_SECONDS and
// TAVEX_EXAMPLE_ROUNDS (10 and 3) shorten a run, as the benchmarks' own
// test does.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace examplebench {

struct Run {
    double cpu = 0;      // user + system, seconds
    int status = -1;     // exit status; -1 when it did not exit by itself
    std::string out;     // standard output
};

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

// Runs argv[0] (a path) in `cwd` with `env` added to the environment,
// standard output captured, standard error dropped; killed after
// `limit_s` seconds. Spawned without a copy of this process: a forked
// child would be charged for tearing down the copy of the benchmark's
// address space at exec, which neither program costs when a user starts it.
inline Run runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env = {}, int limit_s = 120) {
    Run r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> vars = env;
    for (char** e = environ; *e; e++) {
        const char* eq = strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) + 1 : strlen(*e));
        bool given = false;
        for (const std::string& v : env) given |= v.compare(0, name.size(), name) == 0;
        if (!given) vars.push_back(*e);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    bool killed = false;
    char buf[65536];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 500) > 0) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, size_t(n));
        } else if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(fds[0]);
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.cpu = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6 + double(ru.ru_stime.tv_sec) +
            double(ru.ru_stime.tv_usec) * 1e-6;
    r.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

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

// Both programs `rounds` times, one run of each per round in turn, so that a
// busy spell of the machine falls on both; each side's best (least) CPU.
struct Compared {
    std::vector<Run> ours, peer;
    Run start;  // tavex on a script that ends at once
    static double best(const std::vector<Run>& runs) {
        double b = 1e30;
        for (const Run& r : runs) b = std::min(b, r.cpu);
        return b;
    }
};

// The example `name` against `peer` (run in `folder`), then the start cost;
// sets the counters tavex_cpu_s, peer_cpu_s, peer_over_tavex, start_cpu_s
// and `found` (the distinct values of "key" the example printed in its
// worst run). False, with the benchmark's error set, when a run failed or
// the example found fewer than `sent`.
inline bool compareWithPeer(benchmark::State& state, const std::string& name, const std::vector<std::string>& peer,
                            const std::string& folder, const std::string& key, const char* found, size_t sent,
                            Compared* out) {
    Compared& c = *out;
    for (auto _ : state) {
        for (int k = 0; k < exampleRounds(); k++) {
            c.ours.push_back(runExample(name, exampleSeconds()));
            c.peer.push_back(runProcess(peer, folder));
        }
        c.start = runEmptyScript(folder);
    }
    size_t least = sent;
    bool failed = c.start.status != 0;
    for (const Run& r : c.ours) {
        failed |= r.status != 0;
        least = std::min(least, printedValues(r.out, key).size());
    }
    for (const Run& r : c.peer) failed |= r.status != 0;
    if (failed) {
        state.SkipWithError("a run failed");
        return false;
    }
    const double ours = Compared::best(c.ours), theirs = Compared::best(c.peer);
    state.counters["tavex_cpu_s"] = ours;
    state.counters["peer_cpu_s"] = theirs;
    state.counters["peer_over_tavex"] = theirs / ours;
    state.counters["start_cpu_s"] = c.start.cpu;
    state.counters[found] = double(least);
    if (least < sent) {
        state.SkipWithError((std::string("the example missed ") + found).c_str());
        return false;
    }
    return true;
}

} // namespace examplebench
