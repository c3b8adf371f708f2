// Runs the numpy/scipy reference scripts of this folder under Debian's python
// (the one that sees numpy) and hands raw little-endian files both ways,
// through one private scratch directory per test process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pyref {

inline std::string scriptPath(const std::string& name) {
    return std::string(TAVEX_SOURCE_DIR) + "/tests/dsp/ref/" + name;
}

// Removed with everything in it at exit.
inline const std::string& scratchDir() {
    // Plain storage: the exit handler runs after static strings are gone.
    static char made[32] = "/tmp/pyref-XXXXXX";
    static const std::string dir = [] {
        if (!mkdtemp(made)) return std::string("/tmp");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return std::string(made);
    }();
    return dir;
}

// A fresh name in the scratch directory (pid included for the /tmp fallback).
inline std::string scratchName(const std::string& stem) {
    static std::atomic<int> seq{0};
    return scratchDir() + "/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
}

// A new directory for scripts that read and write several named files.
inline std::string scratchSubdir(const std::string& stem) {
    const std::string dir = scratchName(stem);
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    return dir;
}

template <typename T>
bool writeRaw(const std::string& path, const std::vector<T>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
    return bool(f);
}

template <typename T>
std::vector<T> readRaw(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v;
    if (!f) return v;
    const std::streamsize bytes = f.tellg();
    f.seekg(0);
    v.resize(size_t(bytes) / sizeof(T));
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
    return v;
}

// `python3 <script> <args>` bounded to `seconds`; false (with a test failure
// recorded) unless it exits 0.
inline bool runScript(const std::string& script, const std::string& args, int seconds = 120) {
    const std::string cmd =
        "timeout " + std::to_string(seconds) + " /usr/bin/python3 '" + scriptPath(script) + "' " + args;
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return rc == 0;
}

// `python3 <script> [lead] <in> <out> [args]`: `input` goes in as raw values
// and the output file comes back as Out values (empty on failure, with a
// test failure recorded).
template <typename Out, typename In>
std::vector<Out> run(const std::string& script, const std::string& lead, const std::vector<In>& input,
                     const std::string& args = "") {
    const std::string base = scratchName(lead.empty() ? "run" : lead);
    const std::string in = base + ".in", out = base + ".out";
    EXPECT_TRUE(writeRaw(in, input)) << in;
    runScript(script, (lead.empty() ? "" : lead + " ") + "'" + in + "' '" + out + "' " + args);
    std::vector<Out> result = readRaw<Out>(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

}  // namespace pyref
