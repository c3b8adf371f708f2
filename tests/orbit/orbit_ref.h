// Reference data for the orbit tests: the verification sets and expected
// output that ship with python3-sgp4, and the Python reference scripts of
// ref/ run under Debian's python.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace orbitref {

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string sgp4Folder() {
    static const std::string dir = [] {
        int status = 0;
        std::string out = testutil::runCommand(
            "/usr/bin/python3 -c 'import sgp4, os; print(os.path.dirname(sgp4.__file__))'", &status);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return status == 0 ? out : std::string();
    }();
    return dir;
}

// Standard output of `python3 ref/<script> <args>`; a failure is recorded
// when it does not exit 0.
inline std::string runRef(const std::string& script, const std::string& args = "") {
    int status = 0;
    const std::string cmd = "timeout 300 /usr/bin/python3 -B '" + std::string(TAVEX_SOURCE_DIR) +
                            "/tests/orbit/ref/" + script + "' " + args;
    std::string out = testutil::runCommand(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out.substr(0, 2000);
    return out;
}

struct VerSet {
    std::string line1, line2;  // cut to 69 characters
    double start = 0, stop = 0, step = 0;
};

// The element sets of SGP4-VER.TLE in file order.
inline std::vector<VerSet> verificationSets() {
    std::vector<VerSet> sets;
    std::istringstream in(readFile(sgp4Folder() + "/SGP4-VER.TLE"));
    std::string line;
    VerSet cur;
    while (std::getline(in, line)) {
        if (line.rfind("1 ", 0) == 0) {
            cur = VerSet();
            cur.line1 = line.substr(0, 69);
        } else if (line.rfind("2 ", 0) == 0) {
            cur.line2 = line.substr(0, 69);
            std::istringstream rest(line.substr(69));
            rest >> cur.start >> cur.stop >> cur.step;
            sets.push_back(cur);
        }
    }
    return sets;
}

struct State {
    double t = 0;
    int error = 0;
    double r[3] = {0, 0, 0};
    double v[3] = {0, 0, 0};
};

// tcppver.out: per set (in file order) the listed states.
inline std::vector<std::vector<State>> expectedOutput() {
    std::vector<std::vector<State>> out;
    std::istringstream in(readFile(sgp4Folder() + "/tcppver.out"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("xx") != std::string::npos) {
            out.emplace_back();
            continue;
        }
        std::istringstream f(line);
        State s;
        if (!(f >> s.t >> s.r[0] >> s.r[1] >> s.r[2] >> s.v[0] >> s.v[1] >> s.v[2])) continue;
        if (!out.empty()) out.back().push_back(s);
    }
    return out;
}

// ref/sgp4_ref.py: per set the python3-sgp4 states at every requested minute.
inline std::vector<std::vector<State>> peerOutput() {
    std::vector<std::vector<State>> out;
    std::istringstream in(runRef("sgp4_ref.py"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("set ", 0) == 0) {
            out.emplace_back();
            continue;
        }
        std::istringstream f(line);
        State s;
        if (!(f >> s.t >> s.error)) continue;
        if (s.error == 0 && !(f >> s.r[0] >> s.r[1] >> s.r[2] >> s.v[0] >> s.v[1] >> s.v[2])) continue;
        if (!out.empty()) out.back().push_back(s);
    }
    return out;
}

}  // namespace orbitref
