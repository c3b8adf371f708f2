// The task registry: ids, kill requests to children, end and cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <cstdint>
#include <utility>
#include <vector>
#include <unistd.h>

#include "base/messaging/postmaster.h"
#include "js/taskset.h"
#include "radio/nullradio.h"
#include "radio/streamhubs.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;

// True while the registry still lists tid (the snapshot is the caller's to free).
bool listed(int64_t tid) {
    std::unique_ptr<TaskDescriptor> d(JSTaskSet::getInstance()->getTaskDescriptor(tid));
    return d != nullptr;
}

struct Recorder : JSTaskSetObserver {
    std::mutex m;
    std::vector<std::string> events;
    void notifyTaskCreated(long tid, long parent) override {
        std::lock_guard<std::mutex> l(m);
        events.push_back("created " + std::to_string(tid) + "/" + std::to_string(parent));
    }
    void notifyTaskEnded(long tid) override {
        std::lock_guard<std::mutex> l(m);
        events.push_back("ended " + std::to_string(tid));
    }
};

TEST(TaskSet, KillReachesTaskAndDirectChildrenOnly) {
    JSTaskSet* set = JSTaskSet::getInstance();
    testutil::TempDir tmp;
    std::string loop = tmp.write("loop.js", "while (true) sleep(10);");
    int64_t p = set->createTask("p", loop.c_str(), {}, nullptr, nullptr, false, 0);
    int64_t c = set->createTask("c", loop.c_str(), {}, nullptr, nullptr, false, p);
    int64_t g = set->createTask("g", loop.c_str(), {}, nullptr, nullptr, false, c);
    ASSERT_GE(p, 0);
    EXPECT_EQ(c, p + 1);
    EXPECT_EQ(g, p + 2);
    EXPECT_TRUE(set->isRunning(p) && set->isRunning(c) && set->isRunning(g));

    EXPECT_FALSE(set->kill(123456));
    EXPECT_TRUE(set->kill(p));
    EXPECT_TRUE(waitUntil([&] { return !set->isRunning(p) && !set->isRunning(c); }));
    EXPECT_TRUE(waitUntil([&] { return !listed(p) && !listed(c); }));
    EXPECT_TRUE(set->isRunning(g));  // grandchildren keep running

    std::unique_ptr<TaskDescriptor> d(set->getTaskDescriptor(g));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, "g");
    EXPECT_EQ(d->parent_tid, c);
    EXPECT_GT(d->os_tid, 0);
    EXPECT_GT(d->bytes_in_use, 0u);

    EXPECT_TRUE(set->kill(g));
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

TEST(TaskSet, KilledWaiterLeavesWaitTask) {
    JSTaskSet* set = JSTaskSet::getInstance();
    PostMaster* pm = PostMaster::getInstance();
    testutil::TempDir tmp;
    std::string loop = tmp.write("forever.js", "while (true) sleep(10);");
    int64_t target = set->createTask("target", loop.c_str(), {}, nullptr, nullptr, false, 0);
    // The box tells that the waiter is at its waitTask call.
    std::string waiter =
        tmp.write("waiter.js", "MBoxCreate('ts-waiting'); waitTask(" + std::to_string(target) + ");");
    int64_t w = set->createTask("waiter", waiter.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(waitUntil([&] { return pm->getBox("ts-waiting") != nullptr; }));
    EXPECT_TRUE(set->isRunning(w));
    set->kill(w);
    EXPECT_TRUE(waitUntil([&] { return !listed(w); }));
    EXPECT_TRUE(set->isRunning(target));
    set->kill(target);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

TEST(TaskSet, FailedCreationUsesUpItsIdAndObserversHearOfEnds) {
    JSTaskSet* set = JSTaskSet::getInstance();
    // Observers stay registered for the process, so this one is never destroyed.
    static Recorder& rec = *new Recorder;
    set->registerObserver(&rec);
    testutil::TempDir tmp;
    std::string quick = tmp.write("quick.js", "1;");
    int64_t a = set->createTask("a", quick.c_str(), {}, nullptr, nullptr, true, 0);
    int64_t bad = set->createTask("bad", "/nonexistent/x.js", {}, nullptr, nullptr, true, 0);
    int64_t b = set->createTask("b", quick.c_str(), {}, nullptr, nullptr, false, 0);
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(b, a + 2);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
    std::lock_guard<std::mutex> l(rec.m);
    // b was made without notification, yet its end is told.
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "created " + std::to_string(a) + "/0"), rec.events.end());
    EXPECT_EQ(std::find(rec.events.begin(), rec.events.end(), "created " + std::to_string(b) + "/0"), rec.events.end());
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "ended " + std::to_string(b)), rec.events.end());
    std::unique_ptr<std::vector<TaskDescriptor*>> list(set->getTaskDef());
    EXPECT_TRUE(list->empty());
    for (TaskDescriptor* d : *list) delete d;
}

// Whoever sees no running task (the program's main loop deciding its exit
// status, a waiter) must find every end already told to the observers.
TEST(TaskSet, NoRunningTasksMeansEveryEndWasTold) {
    JSTaskSet* set = JSTaskSet::getInstance();
    static Recorder& rec = *new Recorder;  // observers stay registered
    set->registerObserver(&rec);
    testutil::TempDir tmp;
    const std::string quick = tmp.write("quick.js", "1;");
    ASSERT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
    for (int round = 0; round < 300; round++) {
        const int64_t t = set->createTask("q", quick.c_str(), {}, nullptr, nullptr, false, 0);
        ASSERT_GE(t, 0);
        // Spins: the moment it turns false is what is checked.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (set->hasRunningTasks()) ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::lock_guard<std::mutex> l(rec.m);
        ASSERT_NE(std::find(rec.events.begin(), rec.events.end(), "ended " + std::to_string(t)), rec.events.end())
            << "round " << round;
    }
}

// Holds a task's construction (which runs under the registry's task mutex)
// until released.
struct Gate : JSExtender {
    std::atomic<bool> entered{false}, open{false};
    void configure(JSTask*, duk_context*) override {
        entered = true;
        waitUntil([&] { return open.load(); }, 60000);
    }
};

struct EndWatch : JSTaskSetObserver {
    std::atomic<long> watched{-1};
    std::atomic<bool> ended{false};
    void notifyTaskCreated(long, long) override {}
    void notifyTaskEnded(long tid) override {
        if (tid == watched) ended = true;
    }
};

// An ending task reports its end and is cleaned up while another task is
// being started: ended threads never pile up behind a slow creation.
TEST(TaskSet, AnEndDoesNotWaitForAnotherTasksStart) {
    JSTaskSet* set = JSTaskSet::getInstance();
    static EndWatch& watch = *new EndWatch;  // observers stay registered
    set->registerObserver(&watch);
    testutil::TempDir tmp;
    // a ends once the box exists, which is made while b's start is held.
    const std::string until = tmp.write("until.js", "while (!MBoxExists('ts-end-a')) sleep(5);");
    const int64_t a = set->createTask("a", until.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(a, 0);
    watch.watched = long(a);
    Gate gate;
    int64_t b = -1;
    const std::string quick = tmp.write("quick.js", "1;");
    std::thread creator([&] { b = set->createTask("b", quick.c_str(), {}, nullptr, &gate, false, 0); });
    ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }, 30000));
    PostMaster::getInstance()->createBox(-1, "ts-end-a");
    const bool ended = waitUntil([&] { return watch.ended.load(); }, 20000);
    gate.open = true;
    creator.join();
    EXPECT_TRUE(ended) << "task a's end waited for task b's start";
    EXPECT_EQ(b, a + 1);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }, 30000));
    PostMaster::getInstance()->deleteBoxesForTask(-1);
}

// Tasks that end before their creator is done with them: each is still
// deleted once, after its start has returned.
TEST(TaskSet, TasksEndingWhileStartedAreCleanedUp) {
    JSTaskSet* set = JSTaskSet::getInstance();
    testutil::TempDir tmp;
    const std::string empty = tmp.write("empty.js", "");
    for (int i = 0; i < 200; i++) ASSERT_GE(set->createTask("e", empty.c_str(), {}, nullptr, nullptr, false, 0), 0);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }, 60000));
    std::unique_ptr<std::vector<TaskDescriptor*>> list(set->getTaskDef());
    EXPECT_TRUE(list->empty());
    for (TaskDescriptor* d : *list) delete d;
}

TEST(TaskSet, HasRunningTasksUntilTheEndedTaskIsDeleted) {
    JSTaskSet* set = JSTaskSet::getInstance();
    testutil::TempDir tmp;
    std::string quick = tmp.write("quick.js", "1;");
    int64_t t = set->createTask("q", quick.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(t, 0);
    // Not running as soon as the root script returned, even before deletion.
    EXPECT_TRUE(waitUntil([&] { return !set->isRunning(t); }));
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

TEST(TaskSet, WaitForChangeEndsAtTheTaskEndAndAtKillAll) {
    JSTaskSet* set = JSTaskSet::getInstance();
    testutil::TempDir tmp;
    std::string slow = tmp.write("slow.js", "sleep(300);");
    uint64_t seen = set->changes();
    int64_t t = set->createTask("s", slow.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(t, 0);
    // Each wait is woken by the end (and then the deletion), long before
    // its bound; the last change leaves nothing running.
    for (int k = 0; k < 100 && set->hasRunningTasks(); k++) {
        set->waitForChange(seen, 60000);
        EXPECT_NE(set->changes(), seen);
        seen = set->changes();
    }
    EXPECT_FALSE(set->hasRunningTasks());
    // A kill of everything is a change too (the stop signal's wake-up).
    set->killAll();
    EXPECT_NE(set->changes(), seen);
    // Nothing changing: the wait ends at its bound.
    seen = set->changes();
    set->waitForChange(seen, 1);
    EXPECT_EQ(set->changes(), seen);
}

TEST(TaskSet, InteractiveTaskEvaluatesSnippetsUntilQuit) {
    JSTaskSet* set = JSTaskSet::getInstance();
    SnippetQueue in(10), out(10);
    int64_t t = set->createInteractiveTask("i", &in, &out, nullptr, false, 0);
    ASSERT_GE(t, 0);
    const char* code = "print('hi'); 1 + 2";
    in.add(CodeSnippetMake(100, code, int64_t(strlen(code))));
    const char* bad = "throw 'bad'";
    in.add(CodeSnippetMake(100, bad, int64_t(strlen(bad))));
    in.add(CodeSnippetMake(CS_QUIT, nullptr, 0));
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < 5; i++) {
        CodeSnippet* s = out.popTimed(5000);
        ASSERT_NE(s, nullptr) << "snippet " << i;
        got.emplace_back(s->type, s->text ? s->text : "");
        if (s->type == CS_FINISHED) {
            EXPECT_NE(s->context, nullptr);
        }
        CodeSnippetFree(s);
    }
    std::vector<std::pair<int, std::string>> want = {
        {CS_CONSOLE, "hi"}, {CS_FINISHED, ""}, {CS_ERROR, "bad"}, {CS_FINISHED, ""},
        {CS_ERROR, "End requested, exiting..."}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

// A wait that starts while an interactive task evaluates ends once the task
// is back waiting for input: waitTask does not wait on an idle console.
TEST(TaskSet, WaitingForAnInteractiveTaskEndsWhenItIdles) {
    JSTaskSet* set = JSTaskSet::getInstance();
    SnippetQueue in(10), out(10);
    int64_t t = set->createInteractiveTask("idle-console", &in, &out, nullptr, false, -1);
    ASSERT_GE(t, 0);
    const char* code = "sleep(300); 1";
    in.add(CodeSnippetMake(100, code, int64_t(strlen(code))));
    ASSERT_TRUE(waitUntil([&] { return set->isRunning(t); }));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        set->waitForEnd(t, nullptr);
        returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 10000));
    if (!returned) set->kill(t);  // lets the waiter go, so the test can end
    waiter.join();
    in.add(CodeSnippetMake(CS_QUIT, nullptr, 0));
    while (CodeSnippet* s = out.popTimed(2000)) {
        bool last = s->type == CS_ERROR;
        CodeSnippetFree(s);
        if (last) break;
    }
    EXPECT_TRUE(waitUntil([&] { return !listed(t); }));
}

// A console queue nobody reads: printing goes on, the prints it drops are
// said in a few lines, and what it carries shows no URL's password.
TEST(TaskSet, FullConsoleQueueNeverBlocksThePrinter) {
    struct Case {
        const char* script;
        const char* first;    // the one print the queue takes
        const char* dropped;  // the first line said about a dropped print
    } cases[] = {
        {"print('one'); print('two');", "one", "Console queue full !!!\n> two\n"},
        {"print('from http://user:pw@127.0.0.1/x'); for (var i = 0; i < 2000; i++) print('p' + i);",
         "from http://user:***@127.0.0.1/x", "Console queue full !!!\n> p0\n"},
    };
    JSTaskSet* set = JSTaskSet::getInstance();
    testutil::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string path = tmp.write("console.js", c.script);
        SnippetQueue out(1);
        testing::internal::CaptureStderr();
        int64_t t = set->createTask("c", path.c_str(), {}, &out, nullptr, false, 0);
        ASSERT_GE(t, 0);
        EXPECT_TRUE(waitUntil([&] { return !set->isRunning(t); }));
        CodeSnippet* first = out.popTimed(2000);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->text, c.first);
        CodeSnippetFree(first);
        CodeSnippet* fin = out.popTimed(2000);  // the end report waits for room
        ASSERT_NE(fin, nullptr);
        EXPECT_EQ(fin->type, CS_FINISHED);
        CodeSnippetFree(fin);
        EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.dropped), std::string::npos) << err.substr(0, 2000);
        size_t lines = 0;
        for (size_t at = err.find("Console queue full"); at != std::string::npos;
             at = err.find("Console queue full", at + 1))
            lines++;
        EXPECT_LT(lines, 10u) << err.substr(0, 2000);
    }
}

// A script's task ends without releasing its port: the hub unplugs it.
TEST(TaskSet, AnEndedTasksHubPortsAreUnplugged) {
    JSTaskSet* set = JSTaskSet::getInstance();
    auto radio = std::make_shared<NullRadio>("task-end", NullRadio::RAMP, CF32);
    StreamHub* hub = StreamHubs::getInstance()->getDeviceFor(radio);
    ASSERT_NE(hub, nullptr);
    testutil::TempDir tmp;
    std::string script = tmp.write("ends.js", "while (true) sleep(10);");
    int64_t t = set->createTask("porter", script.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(t, 0);
    StreamHubPort* owned = hub->addPort(t, "porter");
    StreamHubPort* other = hub->addPort(-1);
    EXPECT_EQ(hub->getPortCount(), 2);
    set->kill(t);
    EXPECT_TRUE(waitUntil([&] { return hub->getPortCount() == 1; }));
    EXPECT_EQ(hub->findPort(owned->getUUID()), nullptr);
    EXPECT_EQ(hub->findPort(other->getUUID()), other);
    delete owned;
    hub->unplug(other->getUUID());
    delete other;
}

} // namespace
