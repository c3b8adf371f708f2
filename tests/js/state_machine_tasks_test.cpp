// State machines with real tasks: the system services build the registry
// and hand machines their task starter before any task runs; concurrent
// first events start a machine once; a state's task posts to its own
// machine while the post that started it is in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"
#include "js/binding.h"
#include "js/jstask.h"
#include "js/taskset.h"
#include "js/vmsystem.h"
#include "tests/testutil.h"

namespace {

std::atomic<int> g_seen{-1};

// Runs while the task is built, before its script can run.
struct Probe : JSExtender {
    void configure(JSTask*, duk_context*) override {
        g_seen = FsmRep::exists() && StateMachine::scriptStarter() != nullptr ? 1 : 0;
    }
};

TEST(StateMachineTasks, RegistryExistsBeforeTheFirstTaskRuns) {
    // The system services come up before any task, here as in the program
    // (the plug-in side's start-up builds them); the task starter is theirs.
    static Probe probe;
    testutil::TempDir dir;
    const std::string path = dir.write("first.js", "1;");
    JSTaskSet* set = JSTaskSet::getInstance();
    const int64_t tid = set->createTask("first", path.c_str(), {}, nullptr, &probe, false, 0);
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !set->isRunning(tid); }));
    EXPECT_EQ(g_seen.load(), 1);
}

// Counts the state tasks of each machine: each state script calls
// countMe() first.
struct StateTaskCounter : JSExtender {
    void configure(JSTask*, duk_context* ctx) override {
        duk_push_global_object(ctx);
        jsbind::putFunction(ctx, -1, "countMe", jsbind::guard<&StateTaskCounter::countMe>, 0);
        duk_pop(ctx);
    }
    static duk_ret_t countMe(duk_context* ctx) {
        JSTask* task = JSTask::fromContext(ctx);
        if (!task) return 0;
        const std::string uuid = nlohmann::json::parse(task->getArgv(0))["fsm_uuid"];
        std::lock_guard<std::mutex> lock(mutex);
        counts[uuid][task->getTaskName()]++;
        return 0;
    }
    static int count(const std::string& uuid, const std::string& task) {
        std::lock_guard<std::mutex> lock(mutex);
        return counts[uuid][task];
    }
    static std::mutex mutex;
    static std::map<std::string, std::map<std::string, int>> counts;
};
std::mutex StateTaskCounter::mutex;
std::map<std::string, std::map<std::string, int>> StateTaskCounter::counts;

class StateMachineTaskRuns : public ::testing::Test {
protected:
    void SetUp() override {
        VMSystem::getInstance();  // as the program's start does
        static StateTaskCounter counter;  // the task set keeps it for the process
        static bool added = (JSTaskSet::getInstance()->addJSExtender(&counter), true);
        (void)added;
        ASSERT_FALSE(dir.path().empty());
        dir.write("idle.js", "countMe();");
        dir.write("done.js", "countMe();");
    }
    // Every state task has ended before the folder goes.
    void TearDown() override { EXPECT_TRUE(allEnded()); }
    std::shared_ptr<StateMachine> make() {
        const std::string def = R"({"scripts": ")" + dir.path() + R"(",
            "states": [{"name": "idle", "on_enter": "idle.js"},
                       {"name": "busy", "on_enter": "busy.js", "on_leave": "done.js"}],
            "transitions": [{"from": "idle", "to": "busy", "on": "job.*"},
                            {"from": "busy", "to": "idle", "on": "finished"}],
            "start": "idle"})";
        return StateMachine::create("m", def);
    }

    static int count(const std::shared_ptr<StateMachine>& m, const std::string& task) {
        return StateTaskCounter::count(m->getUUID(), task);
    }
    static bool allEnded() {
        return testutil::waitUntil([] { return !JSTaskSet::getInstance()->hasRunningTasks(); }, 60000);
    }

    testutil::TempDir dir;
};

TEST_F(StateMachineTaskRuns, FirstEventsAtTheSameMomentStartTheInitialStateOnce) {
    dir.write("busy.js", "countMe();");
    constexpr int kMachines = 60;
    std::vector<std::shared_ptr<StateMachine>> machines;
    testutil::within(120000, "concurrent first posts", [&] {
        for (int i = 0; i < kMachines; i++) {
            auto m = make();
            machines.push_back(m);
            std::atomic<int> ready{0};
            auto post = [&](const char* event) {
                ready++;
                while (ready.load() < 2) std::this_thread::yield();  // both post at once
                m->postEvent(std::make_unique<FsmEvent>(event));
            };
            std::thread a(post, "job1"), b(post, "job2");
            a.join();
            b.join();
        }
    });
    ASSERT_TRUE(allEnded());
    for (const auto& m : machines) {
        EXPECT_EQ(count(m, "idle:enter"), 1);
        EXPECT_EQ(count(m, "busy:enter"), 1);
        EXPECT_EQ(m->currentStateName(), "busy");
    }
}

TEST_F(StateMachineTaskRuns, AStateTaskPostsToItsOwnMachineWhileThePostGoesOn) {
    // Entering busy, its task sends the machine back to idle at once:
    // often while the post that entered busy still holds the machine.
    dir.write("busy.js", "countMe(); new StateMachine(JSON.parse(argv(0)).fsm_uuid).postEvent('finished');");
    auto m = make();
    constexpr int kRounds = 20;
    testutil::within(120000, "posts from state tasks", [&] {
        for (int i = 0; i < kRounds; i++) {
            m->postEvent(std::make_unique<FsmEvent>("job"));
            ASSERT_TRUE(testutil::waitUntil([&] { return m->currentStateName() == "idle"; }, 30000)) << i;
        }
    });
    ASSERT_TRUE(allEnded());
    EXPECT_EQ(count(m, "busy:enter"), kRounds);
    EXPECT_EQ(count(m, "busy:leave"), kRounds);
    EXPECT_EQ(count(m, "idle:enter"), kRounds + 1);
}

} // namespace
