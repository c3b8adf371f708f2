// Runs a numpy/scipy reference script of the overlap-save and filter-bank
// tests under Debian's python and hands raw little-endian files both ways.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace osref {

inline std::string script(const std::string& name) {
    return std::string(TAVEX_SOURCE_DIR) + "/tests/dsp/ref/" + name;
}

// A scratch directory per test process, removed at exit.
inline const std::string& scratchDir() {
    // Plain storage: the exit handler runs after static strings are gone.
    static char made[32] = "/tmp/osref-XXXXXX";
    static std::string dir = [] {
        if (!mkdtemp(made)) return std::string("/tmp");
        atexit([] {
            char cmd[64];
            snprintf(cmd, sizeof cmd, "rm -rf '%s'", made);
            (void)!system(cmd);
        });
        return std::string(made);
    }();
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

// `python3 <script> <in> <out> <args>`, at most two minutes; returns the
// output file's values (empty on failure, with a test failure recorded).
template <typename Out, typename In>
std::vector<Out> run(const std::string& name, const std::vector<In>& input, const std::string& args) {
    static int seq = 0;
    const std::string base = scratchDir() + "/" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    const std::string in = base + ".in", out = base + ".out";
    EXPECT_TRUE(writeRaw(in, input));
    const std::string cmd = "timeout 120 /usr/bin/python3 '" + script(name) + "' '" + in + "' '" + out + "' " + args;
    const int rc = system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::vector<Out> result = readRaw<Out>(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return result;
}

}  // namespace osref
