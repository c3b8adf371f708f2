// Machines under concurrent posts: the first events of a fresh machine
// start it once, and a state's task may post to its own machine while the
// post that started it is still in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"
#include "tests/fsm/recording_starter.h"
#include "tests/testutil.h"

namespace {

TEST(FsmConcurrency, FirstEventsAtTheSameMomentStartAMachineOnce) {
    fsmtest::RecordingStarter starter;
    constexpr int kMachines = 200;
    std::vector<std::shared_ptr<StateMachine>> machines;
    for (int i = 0; i < kMachines; i++) machines.push_back(StateMachine::create("m", fsmtest::exampleDefinition()));

    testutil::within(60000, "concurrent first posts", [&] {
        for (int i = 0; i < kMachines; i++) {
            std::atomic<int> ready{0};
            auto post = [&](const char* event) {
                ready++;
                while (ready.load() < 2) std::this_thread::yield();  // both post at once
                machines[i]->postEvent(std::make_unique<FsmEvent>(event));
            };
            std::thread a(post, "job1"), b(post, "job2");
            a.join();
            b.join();
        }
    });
    std::map<std::string, int> idle_enters;
    for (const auto& s : starter.started())
        if (s.task == "idle:enter") idle_enters[nlohmann::json::parse(s.context)["fsm_uuid"]]++;
    ASSERT_EQ(idle_enters.size(), size_t(kMachines));
    for (const auto& m : machines) EXPECT_EQ(idle_enters[m->getUUID()], 1) << m->getUUID();
    for (const auto& m : machines) EXPECT_EQ(m->currentStateName(), "busy");
}

TEST(FsmConcurrency, AStateTaskPostsToItsOwnMachineDuringThePost) {
    fsmtest::RecordingStarter starter;
    auto m = StateMachine::create("m", fsmtest::exampleDefinition());
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    // As a state task does: it runs on its own thread and posts while the
    // post that started it still holds the machine; the start returns once
    // the task is under way.
    starter.setHook([&](const fsmtest::Started& s) {
        if (s.task != "busy:enter") return;
        const std::string uuid = nlohmann::json::parse(s.context)["fsm_uuid"];
        std::atomic<bool> running{false};
        std::lock_guard<std::mutex> lock(threads_mutex);
        threads.emplace_back([uuid, &running] {
            running = true;
            FsmRep::getInstance()->getFSM(uuid)->postEvent(std::make_unique<FsmEvent>("finished"));
        });
        ASSERT_TRUE(testutil::waitUntil([&] { return running.load(); }));
    });
    testutil::within(30000, "posts from state tasks", [&] {
        for (int i = 0; i < 50; i++) {
            m->postEvent(std::make_unique<FsmEvent>("job"));
            // The task's post ends the round: busy -> idle.
            ASSERT_TRUE(testutil::waitUntil([&] { return m->currentStateName() == "idle"; }, 20000));
        }
        std::lock_guard<std::mutex> lock(threads_mutex);
        for (auto& t : threads) t.join();
    });
    starter.setHook(nullptr);
    int leaves = 0;
    for (const auto& t : starter.tasks()) leaves += t == "busy:leave";
    EXPECT_EQ(leaves, 50);
}

} // namespace
