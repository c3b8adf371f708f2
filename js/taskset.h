// The process-wide registry of script tasks and its cleanup thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "js/codesnippet.h"
#include "js/jstask.h"
#include "js/taskset_observer.h"
#include "base/semaphore.h"

class SourceLoader;

// Snapshot of one task for listings; the caller deletes it.
struct TaskDescriptor {
    int64_t tid = 0;
    int64_t os_tid = 0;
    int64_t parent_tid = 0;
    std::string name;
    int64_t running_ms = 0;
    bool has_mailbox = false;
    DukThread::TState state = DukThread::Init;
    uint64_t bytes_in_use = 0;
    uint64_t second_counter = 0;
};

class JSTaskSet {
public:
    static JSTaskSet* getInstance();

    // Starts the script at path (file, URL or archive); the new TID or -1.
    int64_t createTask(const std::string& name, const char* path, const std::vector<std::string>& args,
                       SnippetQueue* output, JSExtender* extender, bool notify, int64_t parent_tid);
    // Starts the resource at path of an existing loader; the new TID or -1.
    int64_t createTask(const std::string& name, SourceLoader* loader, const char* path,
                       const std::vector<std::string>& args, SnippetQueue* output, JSExtender* extender,
                       bool notify, int64_t parent_tid);
    int64_t createInteractiveTask(const std::string& name, SnippetQueue* input, SnippetQueue* output,
                                  JSExtender* extender, bool notify, int64_t parent_tid);

    // True from creation until the task's script has returned (a killed
    // task counts until it has unwound); an interactive task waiting for
    // input is not running.
    bool isRunning(int64_t tid);
    // Blocks until tid has ended (and released its mailboxes and ports) or
    // waits for interactive input. With a waiter, its kill request ends the
    // wait with "Task killed" (a script error).
    void waitForEnd(int64_t tid, JSTask* waiter);
    // Tells those waits that a task now waits for interactive input.
    void wakeEndWaiters() { end_waiters_.notifyAll(); }
    bool kill(int64_t tid);
    // Kill request for every task (the program is stopping): each gets its
    // last words first (JSTask::stopRequest).
    void killAll();
    bool hasRunningTasks() const { return live_count_ > 0 || ended_count_ > 0; }
    // The same without the tasks a kill has not ended within kKillReachMs
    // (said once each on standard error): the program's end does not wait
    // for those.
    bool hasReachableTasks() const { return live_count_ > unreachable_count_ || ended_count_ > 0; }
    // Live tasks a kill could not end in time.
    size_t unreachableTasks() const { return unreachable_count_; }
    // How long a kill (past a stop's last words) may take to end a task.
    static constexpr int64_t kKillReachMs = 1000;
    // Counts every task end, deletion and killAll: a waiter compares it
    // before and after waitForChange.
    uint64_t changes() const {
        std::lock_guard<std::mutex> lock(change_mutex_);
        return changes_;
    }
    // Waits up to timeout_ms (bounded) until changes() differs from `seen`.
    void waitForChange(uint64_t seen, int timeout_ms);
    void taskHasEnded(int64_t tid, bool failed);
    TaskDescriptor* getTaskDescriptor(int64_t tid);
    std::vector<TaskDescriptor*>* getTaskDef();
    std::thread* getTaskThread(int64_t tid);
    void registerObserver(JSTaskSetObserver* observer);
    void addJSExtender(JSExtender* extender);
    void addExistingExtenders(std::vector<JSExtender*>& out);
    void taskConsole(JSTask* task, const std::string& text);

private:
    JSTaskSet();
    ~JSTaskSet() = default;
    int64_t spawn(const std::string& name, const std::vector<std::string>& args, JSExtender* extender, bool notify,
                  int64_t parent_tid, const std::function<bool(JSTask*)>& start);
    void finalizerTask();
    void endTask(JSTask* task);

    std::mutex task_mutex_;
    // Guards tasks_ and the task being started (taken inside task_mutex_,
    // except by end reports, which never wait for a start under way).
    std::mutex map_mutex_;
    std::map<int64_t, JSTask*> tasks_;
    int64_t starting_ = -1;
    bool starting_ended_ = false;
    std::vector<JSTask*> ended_;
    std::mutex ended_mutex_;
    SignalList end_waiters_;  // waits for a task's end
    MSemaphore semaphore_{0};
    std::mutex observer_mutex_;
    std::vector<JSTaskSetObserver*> observers_;
    std::vector<JSExtender*> extenders_;
    std::atomic<size_t> live_count_{0};
    std::atomic<size_t> unreachable_count_{0};  // under map_mutex_ when changed
    // Started by the first kill: marks the killed tasks still running
    // kKillReachMs after their kill holds.
    void watchKills();
    std::once_flag kill_watch_;
    std::atomic<size_t> ended_count_{0};
    mutable std::mutex change_mutex_;
    std::condition_variable change_cv_;
    uint64_t changes_ = 0;  // under change_mutex_
    // One more change; `ended` deleted tasks leave the count in the same
    // step, so whoever sees no task running also sees the change.
    void changed(size_t ended = 0);
};
