// Kill requests against running tasks and the wait helper they end: a kill
// is never lost, every wait honours it, and idle tasks cost nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <cstdint>
#include <memory>

#include "js/binding.h"
#include "base/messaging/postmaster.h"
#include "js/taskset.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::waitUntil;
using Wake = KillSignal::Wake;

TEST(KillSignal, WaitsEndOnReadyTimeOrKill) {
    struct Case {
        const char* what;
        int64_t timeout_ms;
        bool ready_later;  // another thread makes ready() true and notifies
        bool kill_later;
        Wake want;
    };
    const Case cases[] = {
        {"time-out", 20, false, false, Wake::TimedOut},
        {"notified ready", -1, true, false, Wake::Ready},
        {"notified ready before a time-out", 10000, true, false, Wake::Ready},
        {"killed without a bound", -1, false, true, Wake::Killed},
        {"killed before a huge bound", KillSignal::kForeverMs * 2, false, true, Wake::Killed},
        // Date.now()-sized and larger: past the clock's range in nanoseconds.
        {"killed before a bound of centuries", int64_t(1e13), false, true, Wake::Killed},
        {"killed before a bound of a time stamp", int64_t(2208988800000), false, true, Wake::Killed},
    };
    for (const Case& c : cases) {
        KillSignal signal;
        std::atomic<bool> flag{false};
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (c.ready_later) {
                flag = true;
                signal.notify();
            }
            if (c.kill_later) signal.kill();
        });
        Wake got = Wake::TimedOut;
        testutil::within(5000, c.what, [&] { got = signal.waitFor(c.timeout_ms, [&] { return flag.load(); }); });
        other.join();
        EXPECT_EQ(got, c.want) << c.what;
    }
    KillSignal killed;
    killed.kill();
    EXPECT_EQ(killed.waitFor(-1), Wake::Killed);  // sticky: later waits end at once
    EXPECT_TRUE(killed.killed());
}

TEST(KillSignal, ListTellsEveryRegisteredWait) {
    // Up to 8 waits are woken outside the list's lock, more under it.
    for (int count : {1, 8, 20}) {
        SignalList list;
        std::atomic<bool> flag{false};
        std::vector<std::thread> waiters;
        std::atomic<int> woken{0};
        std::vector<std::unique_ptr<KillSignal>> signals;
        for (int i = 0; i < count; i++) signals.push_back(std::make_unique<KillSignal>());
        std::atomic<int> registered{0};
        for (auto& s : signals)
            waiters.emplace_back([&, sig = s.get()] {
                SignalList::Entry entry(list, sig);
                registered++;
                if (sig->waitFor(10000, [&] { return flag.load(); }) == Wake::Ready) woken++;
            });
        ASSERT_TRUE(waitUntil([&] { return registered == count; }));
        flag = true;
        list.notifyAll();
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken, count) << count << " waits";
    }
}

// A waiter frees its signal as soon as its wait ends, while other threads
// are still notifying the list: no notify touches a freed signal (the
// notifiers wake it outside the list's lock).
TEST(KillSignal, ASignalFreedAsItsWaitEndsOutlivesTheNotifiers) {
    SignalList list;
    std::atomic<bool> done{false};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 3; i++)
        notifiers.emplace_back([&] {
            while (!done) list.notifyAll();
        });
    int ended = 0;
    for (int round = 0; round < 2000; round++) {
        auto signal = std::make_unique<KillSignal>();
        int looks = 0;
        {
            SignalList::Entry entry(list, signal.get());
            // Ready on the first look after a notify.
            if (signal->waitFor(10000, [&] { return ++looks > 1; }) == Wake::Ready) ended++;
        }
        signal.reset();
    }
    done = true;
    for (auto& t : notifiers) t.join();
    EXPECT_EQ(ended, 2000);
}

// A state store racing a kill request never undoes it.
TEST(TaskKill, StateStoresNeverOverwriteAKill) {
    for (int round = 0; round < 200; round++) {
        JSTask task("k", {}, nullptr, 0);
        std::atomic<bool> go{false};
        std::thread marker([&] {
            while (!go) {}
            for (int i = 0; i < 1000; i++) {
                try {
                    task.markState(i % 2 ? DukThread::tsSleeping : DukThread::tsRunning);
                } catch (const ScriptError& e) {
                    EXPECT_EQ(e.text, "Task killed");
                }
            }
        });
        go = true;
        task.killRequest();
        marker.join();
        ASSERT_EQ(task.getState(), DukThread::tsKillRequest) << "round " << round;
        ASSERT_TRUE(task.hasKillPending());
        EXPECT_THROW(task.markState(DukThread::tsRunning), ScriptError);
    }
}

// Many tasks posting to and popping mailboxes, killed all at once: every
// kill that says true ends its task, and waits on the killed tasks return.
TEST(TaskKill, TasksKilledWhileTheyPostAndPopAllEnd) {
    JSTaskSet* set = JSTaskSet::getInstance();
    TempDir dir;
    std::string path = dir.file("mail.js");
    testutil::writeFile(path,
                        "var me = 'kb' + getTID(); MBoxCreate(me); MBoxCreate('kshared' + getTID());\n"
                        "var peer = 'kb' + argv(0);\n"
                        "while (true) {\n"
                        "  MBoxPost(me, 'x'); try { MBoxPost(peer, 'y'); } catch (e) {} MBoxPop(me);\n"
                        "  MBoxPopWait(me, 2);\n"
                        "  try { MBoxPost('kshared' + getTID(), {a: 1}); } catch (e) {}\n"
                        "}\n");
    for (int round = 0; round < 3; round++) {
        std::vector<int64_t> tids;
        for (int i = 0; i < 60; i++) {
            std::string peer = std::to_string(tids.empty() ? 0 : tids.back());
            // Parent -1: a kill of task 0 would also reach every child of 0.
            int64_t t = set->createTask("m", path.c_str(), {peer}, nullptr, nullptr, false, -1);
            ASSERT_GE(t, 0);
            tids.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them run; not a synchronisation
        for (int64_t t : tids) EXPECT_TRUE(set->kill(t));
        testutil::within(20000, "waiting for killed tasks", [&] {
            for (int64_t t : tids) set->waitForEnd(t, nullptr);
        });
        for (int64_t t : tids) EXPECT_FALSE(set->isRunning(t));
        EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }, 20000)) << "round " << round;
    }
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Sleeping and waiting tasks block; they do not wake to poll. The bound is
// generous (a loaded or sanitizer build); polling every 10 ms costs far more.
TEST(TaskKill, IdleTasksUseNoProcessor) {
    JSTaskSet* set = JSTaskSet::getInstance();
    TempDir dir;
    std::string sleeper = dir.file("idle.js");
    testutil::writeFile(sleeper,
                        "if (argv(0) == 's') sleep(1e9);\n"
                        "else if (argv(0) == 'w') waitTask(parseInt(argv(1)));\n"
                        "else { MBoxCreate('idle' + getTID()); MBoxPopWait('idle' + getTID(), 0); }\n");
    std::vector<int64_t> tids;
    const char* kinds[] = {"s", "w", "m"};
    for (int i = 0; i < 300; i++) {
        // The waiters wait for the first task, a sleeper.
        std::string first = std::to_string(tids.empty() ? 0 : tids.front());
        tids.push_back(set->createTask("idle", sleeper.c_str(), {kinds[i % 3], first}, nullptr, nullptr, false, 0));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (int64_t t : tids) {
            TaskDescriptor* d = set->getTaskDescriptor(t);
            bool idle = d && (d->state == DukThread::tsSleeping || d->state == DukThread::tsWaiting);
            delete d;
            if (!idle) return false;
        }
        return true;
    }, 20000));
    double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = cpuSeconds() - before;
    EXPECT_LT(used, 0.1) << "CPU seconds in one second with 300 idle tasks";
    for (int64_t t : tids) set->kill(t);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }, 20000));
}


// A task whose engine hit a fatal error is stopped for whoever asks: native
// code that polls hasKillPending (queue hand-overs, hub ports) gives up.
TEST(TaskKill, EngineFatalErrorCountsAsAPendingKill) {
    struct Fatal : JSExtender {
        void configure(JSTask*, duk_context* ctx) override {
            duk_push_c_function(
                ctx,
                [](duk_context* c) -> duk_ret_t {
                    duk_fatal(c, "test fatal");
                    return 0;
                },
                0);
            duk_put_global_string(ctx, "boom");
        }
    };
    // The threadsafe style starts the test program again, which the kernel
    // cannot do for a program of another processor without qemu registered.
    if (getenv("TAVEX_EMULATOR")) GTEST_SKIP() << "the death test cannot restart the program under qemu-user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Fatal ext;
            // The task's thread never comes back from the fatal handler, so
            // the child process ends without releasing it.
            auto* task = new JSTask("fatal", {}, &ext, 0);
            auto* in = new SnippetQueue(4);
            auto* out = new SnippetQueue(4);
            task->startInteractive(in, out);
            bool pending_before = task->hasKillPending();
            in->add(CodeSnippetMake(100, "boom()", 6));
            bool reported = false;
            for (int i = 0; i < 50 && !reported; i++) {
                CodeSnippet* s = out->popTimed(100);
                reported = s && s->type == CS_ERROR && s->text && std::string(s->text) == "test fatal";
                CodeSnippetFree(s);
            }
            bool pending_after = task->hasKillPending();
            _exit(!pending_before && reported && pending_after ? 0 : 2);
        },
        testing::ExitedWithCode(0), "Script engine fatal error: test fatal");
}

} // namespace
