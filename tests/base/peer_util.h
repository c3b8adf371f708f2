// Small helpers shared by the sample-container tests: a fixture with its own
// temp folder and the Python/numpy reference scripts next to the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil.h"

namespace peer {

// Runs a reference script of this folder with Debian's interpreter (it sees
// numpy, the one first on PATH may not); returns its output, *status its
// exit status.
inline std::string runScript(const char* name, const std::string& args, int* status) {
    return testutil::runCommand(std::string("/usr/bin/python3 ") + TAVEX_SOURCE_DIR + "/tests/base/" + name + " " +
                                    args,
                                status);
}

// A test with a fresh folder `dir` of its own, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temp folder"; }
    testutil::TempDir tmp;
    const std::string dir = tmp.path();
};

} // namespace peer
