// One script task: its own capped engine heap and its own thread.
#pragma once

#include <duktape.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "js/codesnippet.h"
#include "base/log_limit.h"
#include "base/semaphore.h"
#include "base/kill_signal.h"
#include "base/stop_query.h"

class JSTask;
class JSExtender;
class SourceCode;
class SourceLoader;
class TaskPluginEnv;
struct TaskDescriptor;

// The run block shared by the task thread and the heap allocator.
struct DukThread {
    enum TState : int32_t {
        Init = 0,
        tsRunning = 1,
        tsSleeping = 2,
        tsWaiting = 3,
        tsInteractiveWait = 4,
        tsEnding = 5,
        tsKillRequest = 6,
        tsCrashed = 7,
    };

    std::atomic<uint8_t> stop{0};
    duk_context* ctx = nullptr;
    SourceCode* root = nullptr;
    JSTask* task = nullptr;
    std::atomic<int32_t> state{Init};
    std::atomic<int64_t> start_ts{0};
    SnippetQueue* input = nullptr;
    SnippetQueue* output = nullptr;
    std::atomic<int64_t> os_tid{0};
    int64_t parent_tid = 0;
    std::atomic<uint64_t> bytes_in_use{0};
    uint64_t second_counter = 0;
    uint64_t byte_limit = 0;
    // A page run: the allocator refuses its script memory once the run must
    // stop, and the run must stop at deadline_ms (0: none) as at a kill.
    bool refuse_when_stopping = false;
    std::atomic<int64_t> deadline_ms{0};
    // A script over its cap asks again and again: its refusals are said once.
    LogLimit refusals;

    // The kill request: sticky, and what every wait of the task blocks on.
    KillSignal signal;
    // When the first kill request came (0: none).
    std::atomic<int64_t> kill_ms{0};
    // When the script's run ended (0 while it runs): finalizers that run
    // later get kTeardownGraceMs of engine time, then the engine stops them.
    std::atomic<int64_t> teardown_ms{0};
    static constexpr int64_t kTeardownGraceMs = 2000;
    // A stop of the whole program (a stop signal) lets the script say its
    // last words: from last_words_ms on, its waits throw a catchable error,
    // yet print, the other built-ins and script code go on for
    // kLastWordsMs; after that the kill holds as any other. 0: none.
    std::atomic<int64_t> last_words_ms{0};
    static constexpr int64_t kLastWordsMs = 1000;
    // The last words' first refused wait is the script's cue to say them; a
    // wait it begins after that (a retry loop that catches everything) ends
    // them at once.
    std::atomic<bool> last_words_told{false};
    std::atomic<bool> last_words_over{false};
    // Released once the task's bindings exist.
    MSemaphore started{0};

    bool stopping() const { return signal.killed() || teardown_ms.load(std::memory_order_relaxed) != 0; }
    // Killed, and past its last words if it had any: script code and
    // built-ins end the script from here on.
    bool killEnforced() const;
    // Stores a state, never over a kill request; only the thread's own end
    // (tsEnding, tsCrashed) replaces that.
    void setState(TState s);
    // Asked by the engine at every interrupt: true ends the running script.
    bool engineShouldStop() const;

    // Run blocks are known to the engine's check, so a heap whose allocator
    // data is anything else (a test's, a page script's) is never misread.
    DukThread();
    ~DukThread();
    DukThread(const DukThread&) = delete;
    DukThread& operator=(const DukThread&) = delete;
};

class JSTask : public StopQuery {
public:
    static constexpr uint64_t kHeapLimit = 33554432;  // 32 MiB per task

    JSTask(const std::string& name, const std::vector<JSExtender*>& extenders, JSExtender* extender,
           int64_t parent_tid);
    virtual ~JSTask();
    JSTask(const JSTask&) = delete;
    JSTask& operator=(const JSTask&) = delete;

    virtual void sendConsole(const std::string& text);
    virtual void sendConsole(const char* text);
    virtual void reportLoadJS(const char* path);

    void setParams(const std::vector<std::string>& args);
    // Runs root with loader. Both were loaded before (never under the task
    // registry's lock); the task owns the loader, and root when it is not the
    // loader's, from here on, also when the start fails.
    bool start(SourceLoader* loader, SourceCode* root, SnippetQueue* output);
    bool startInteractive(SnippetQueue* input, SnippetQueue* output);

    // Sticky: no later state store undoes it.
    void killRequest();
    // The kill of a program that stops (a stop signal): a task not killed
    // before gets its last words first (DukThread::last_words_ms).
    void stopRequest();
    bool hasKillPending() const { return run_.stopping() || run_.stop; }
    // Since when a kill holds (past the last words), 0 while none does.
    int64_t killHoldsSince() const;
    // Set once a kill has not ended the task in time (JSTaskSet says so).
    std::atomic<bool> unreachable{false};
    bool shouldStop() const override { return hasKillPending(); }
    KillSignal* stopSignal() override { return &run_.signal; }
    DukThread::TState getState() const { return DukThread::TState(run_.state.load()); }
    // Sets the state around blocking waits; throws "Task killed" (a script
    // error) when a kill request is pending or the task is ending.
    void markState(DukThread::TState state);
    // Counts a wait refused for a kill (begins: refused before it started)
    // against the task's last words; the refusal itself is the caller's.
    void waitRefused(bool begins);
    // What the task's waits block on (see KillSignal).
    KillSignal& signal() { return run_.signal; }
    // Waits up to timeout_ms (negative: no bound) for ready(); throws "Task
    // killed" when the task is killed or ending meanwhile. False on time-out.
    bool waitFor(int64_t timeout_ms, const std::function<bool()>& ready = nullptr);
    [[noreturn]] void exitCall();
    // Ends the script as exit() does once a kill holds: what a global
    // checks before it acts.
    void checkKill() {
        if (run_.killEnforced()) exitCall();
    }
    bool killEnforced() const { return run_.killEnforced(); }
    // exit() from the script: the task ends as asked, which is no failure.
    [[noreturn]] void requestExit() {
        exit_requested_ = true;
        exitCall();
    }

    void execEnded(bool failed);
    void clearResources();
    void fillTaskDescriptor(TaskDescriptor* d);

    int64_t getTID() const { return tid_; }
    int64_t getParentTID() const { return run_.parent_tid; }
    std::string getTaskName() const;
    void rename(const char* name);
    int getArgc() const { return int(args_.size()); }
    std::string getArgv(int i) const;
    int64_t getStartTS() const { return run_.start_ts; }
    std::thread* getThread() { return thread_.get(); }
    SourceLoader* getSourceLoader() const { return loader_; }
    void setSourceLoader(SourceLoader* loader);
    bool isInteractive() const { return run_.input != nullptr; }
    SnippetQueue* getInputQueue() const { return run_.input; }
    SnippetQueue* getOutputQueue() const { return run_.output; }
    duk_context* getContext() const { return run_.ctx; }

    // Bytes the task's script heap holds now, for tests and listings.
    uint64_t getBytesInUse() const { return run_.bytes_in_use; }

    // Uses up a task id without a task (a start from a path that failed to
    // load keeps using up its id, as when tasks were built before loading).
    static void skipTID() { seqID++; }

    // The task whose thread is calling, or null outside task threads.
    static JSTask* current();

    // The task of an engine context (hidden global), or null.
    static JSTask* fromContext(duk_context* ctx);

    // The text of the thrown value at idx: its "stack" text when it has
    // one, else its string value, URL passwords masked. Read under
    // protection: a getter or toString that throws gives a fixed line,
    // never an engine fatal.
    static std::string errorText(duk_context* ctx, duk_idx_t idx);

private:
    friend void js_thread(DukThread* run);
    bool launch(SourceCode* root, SnippetQueue* input, SnippetQueue* output);
    void runInteractive();

    int64_t tid_;
    mutable std::mutex name_mutex_;
    std::string name_;
    DukThread run_;
    std::vector<std::string> args_;
    SourceLoader* loader_ = nullptr;
    std::unique_ptr<std::thread> thread_;
    // Outlives the heap: the heap's finalizers release plug-in instances.
    std::unique_ptr<TaskPluginEnv> plugin_env_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> exit_requested_{false};
    LogLimit console_full_;  // a console queue nobody reads

    static std::atomic<int64_t> seqID;
};

void js_thread(DukThread* run);

// What the script running on the calling thread asks before and while it
// waits on anything outside the engine (transfers, commands, locked
// databases): its task, or what a run without a task (a page script) set
// with ScriptStopScope; null on other threads.
StopQuery* currentStop();

// Sets currentStop() of the calling thread for its scope.
class ScriptStopScope {
public:
    explicit ScriptStopScope(StopQuery* stop);
    ~ScriptStopScope();
    ScriptStopScope(const ScriptStopScope&) = delete;
    ScriptStopScope& operator=(const ScriptStopScope&) = delete;

private:
    StopQuery* saved_;
};

// A heap over run's counters with the tasks' capped allocator and fatal
// handler; the engine's stop check asks run (byte_limit must be set).
duk_context* createCappedHeap(DukThread* run);

// Safe-call body running a script text: a verified precompiled dump or
// source compiled as global code, called with the global object as this.
// A precompiled text runs only when `trusted` says it came from a trusted
// place (SourceCode::isBytecodeTrusted); it is refused otherwise.
// Stack: [text-pointer length filename trusted] -> [result].
duk_ret_t compileExecuteScript(duk_context* ctx, void*);

// Adds globals to every new task while it is constructed.
class JSExtender {
public:
    virtual ~JSExtender() = default;
    virtual void configure(JSTask* task, duk_context* ctx) = 0;
};
