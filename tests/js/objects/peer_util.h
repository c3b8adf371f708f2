// Small helpers shared by the sample-container tests: temp folders and the
// Python/numpy reference scripts that sit next to the tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace peer {

// Debian's interpreter: it sees numpy, the one first on PATH may not.
inline const char* python() { return "/usr/bin/python3"; }

inline std::string script(const char* name) { return std::string(TAVEX_SOURCE_DIR) + "/tests/js/objects/" + name; }

// A fresh folder under /tmp, removed by the caller with removeDir.
inline std::string makeTempDir() {
    char tmpl[] = "/tmp/tavex-iqdata-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

inline void removeDir(const std::string& dir) {
    if (dir.rfind("/tmp/tavex-iqdata-", 0) != 0) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
}

// Runs a command line and returns its standard output; *status gets the exit status.
inline std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

} // namespace peer
