// Helpers the runtime and radio tests share: bounded waits, a watchdog for
// calls that could hang, a temp folder per test, and a command's output.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace testutil {

// Polls `cond` every 2 ms for up to `timeout_ms`; a last look decides.
inline bool waitUntil(const std::function<bool()>& cond, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// Runs f on its own thread; a hang ends the test program instead of ctest's
// whole time-out.
inline void within(int timeout_ms, const char* what, std::function<void()> f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([f, done] {
        f();
        *done = true;
    });
    if (!waitUntil([&] { return done->load(); }, timeout_ms)) {
        fprintf(stderr, "%s did not finish within %d ms\n", what, timeout_ms);
        std::_Exit(3);
    }
    t.join();
}

// Writes `bytes` to `path` as they are (zero bytes included).
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A fresh folder of one test under the test framework's temp folder (shared
// by every test process, so nothing is written there directly), removed with
// its contents at the end of scope. The path is empty when it could not be made.
class TempDir {
public:
    TempDir() {
        std::string base = testing::TempDir();
        if (base.empty() || base.back() != '/') base += '/';
        std::string tmpl = base + "tavex-XXXXXX";
        if (mkdtemp(&tmpl[0])) path_ = tmpl;
        else ADD_FAILURE() << "cannot make a folder like " << tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes `bytes` to `name` in the folder; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = file(name);
        writeFile(p, bytes);
        return p;
    }

private:
    std::string path_;
};

// Runs a shell command line and returns what it wrote to standard output and
// standard error; *status gets its exit status (-1 when it could not start).
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace testutil
