// Runs the numpy/scipy reference script (sigref.py) on a sample vector and
// reads its result back. Data passes through raw little-endian files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sigref {

inline std::string scriptPath() { return std::string(TAVEX_SOURCE_DIR) + "/tests/dsp/ref/sigref.py"; }

// One private scratch directory per test process, removed at exit (the
// files in it are removed after each run).
struct ScratchDir {
    std::string path = "/tmp";
    bool made = false;
    ScratchDir() {
        char tmpl[] = "/tmp/sigref-XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
            made = true;
        }
    }
    ~ScratchDir() {
        if (made) rmdir(path.c_str());
    }
};

inline const std::string& scratchDir() {
    static ScratchDir dir;
    return dir.path;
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

// Runs `sigref.py <command> <in> <out> <args>` under Debian's python (the one
// that sees numpy), bounded to two minutes; the output file holds Out values.
template <typename Out, typename In>
std::vector<Out> run(const std::string& command, const std::vector<In>& input, const std::string& args = "") {
    static int counter = 0;
    const std::string base = scratchDir() + "/" + command + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    const std::string in = base + ".in", out = base + ".out";
    EXPECT_TRUE(writeRaw(in, input));
    const std::string cmd = "timeout 120 /usr/bin/python3 " + scriptPath() + " " + command + " " + in + " " + out + " " + args;
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::vector<Out> result = readRaw<Out>(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

} // namespace sigref
