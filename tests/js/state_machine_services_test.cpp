// The system services build the state-machine registry and hand the
// machines their task starter before any task runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"
#include "js/jstask.h"
#include "js/taskset.h"
#include "tests/testutil.h"

namespace {

std::atomic<int> g_seen{-1};

// Runs while the task is built, before its script can run.
struct Probe : JSExtender {
    void configure(JSTask*, duk_context*) override {
        g_seen = FsmRep::exists() && StateMachine::scriptStarter() != nullptr ? 1 : 0;
    }
};

TEST(StateMachineServices, RegistryExistsBeforeTheFirstTaskRuns) {
    // Alone in its process, as ctest runs it, nothing has built it yet.
    if (FsmRep::exists()) GTEST_SKIP() << "an earlier test of this process built the registry";
    static Probe probe;
    testutil::TempDir dir;
    const std::string path = dir.write("first.js", "1;");
    JSTaskSet* set = JSTaskSet::getInstance();
    const int64_t tid = set->createTask("first", path.c_str(), {}, nullptr, &probe, false, 0);
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !set->isRunning(tid); }));
    EXPECT_EQ(g_seen.load(), 1);
}

} // namespace
