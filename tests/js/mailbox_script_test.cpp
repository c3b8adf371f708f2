// Mailboxes seen from script tasks: a kill reaches a task waiting for a
// message or blocked in a bridge, and the boxes of an ended task go.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "base/messaging/postmaster.h"
#include "js/taskset.h"
#include "tests/base/messaging/brokers.h"
#include "tests/testutil.h"

namespace {

using mqtttest::FakeBroker;
using testutil::waitUntil;

TEST(MailboxScript, KilledWaiterEndsAndItsBoxesGo) {
    JSTaskSet* set = JSTaskSet::getInstance();
    PostMaster* pm = PostMaster::getInstance();
    testutil::TempDir tmp;
    std::string path = tmp.write("popwait.js", "MBoxCreate('kw-in'); MBoxCreate('kw-other'); MBoxPopWait('kw-in', 0);");
    int64_t tid = set->createTask("kw", path.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(waitUntil([&] { return pm->getBox("kw-other") != nullptr; }));
    EXPECT_TRUE(pm->taskHasMailbox(tid));
    EXPECT_TRUE(set->isRunning(tid));
    EXPECT_TRUE(set->kill(tid));
    EXPECT_TRUE(waitUntil([&] { return !set->isRunning(tid); }));
    EXPECT_TRUE(waitUntil([&] { return pm->getBox("kw-in") == nullptr && pm->getBox("kw-other") == nullptr; }));
    EXPECT_FALSE(pm->taskHasMailbox(tid));
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

class MqttBridgeTest : public testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

DukThread::TState taskState(int64_t tid) {
    std::unique_ptr<TaskDescriptor> d(JSTaskSet::getInstance()->getTaskDescriptor(tid));
    return d ? d->state : DukThread::Init;
}

TEST_F(MqttBridgeTest, KillReachesTasksBlockedInTheBridge) {
    FakeBroker noack(FakeBroker::NoAck), silent(FakeBroker::Silent);
    JSTaskSet* set = JSTaskSet::getInstance();
    PostMaster* pm = PostMaster::getInstance();
    testutil::TempDir tmp;
    std::string poster = tmp.write(
        "full-poster.js", "MBoxCreate('kill-w', {host: '127.0.0.1', port: " + std::to_string(noack.port()) +
                              ", topic: 't', mode: 'write'});\n"
                              "for (var i = 0; i < 100; i++) MBoxPost('kill-w', 'm' + i);\n");
    std::string binder = tmp.write(
        "silent-binder.js", "MBoxCreate('kill-b', {host: '127.0.0.1', port: " + std::to_string(silent.port()) +
                                ", topic: 't', mode: 'write'});\n");
    for (const std::string& path : {poster, binder}) {
        int64_t tid = set->createTask("blocked", path.c_str(), {}, nullptr, nullptr, false, 0);
        ASSERT_GE(tid, 0);
        // The bind waits too: the poster is blocked in a post only once one went out.
        if (path == poster) {
            ASSERT_TRUE(waitUntil([&] { return noack.publishes() == 1; }, 5000));
        }
        // Blocked in a native wait: the task says so.
        ASSERT_TRUE(waitUntil([&] { return taskState(tid) == DukThread::tsWaiting; }, 3000)) << path;
        // The first publication left before the poster blocked; the broker
        // reads it on its own thread.
        if (path == poster) {
            EXPECT_TRUE(waitUntil([&] { return noack.publishes() == 1; }));
        }
        EXPECT_TRUE(set->isRunning(tid));
        EXPECT_TRUE(set->kill(tid));
        EXPECT_TRUE(waitUntil([&] { return !set->isRunning(tid); }, 2000)) << path;
        EXPECT_TRUE(waitUntil([&] { return !pm->taskHasMailbox(tid); }, 2000));
    }
    EXPECT_EQ(pm->getBox("kill-w"), nullptr);
    EXPECT_EQ(pm->getBox("kill-b"), nullptr);
    EXPECT_EQ(noack.publishes(), 1);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

} // namespace
