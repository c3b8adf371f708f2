#include "js/taskset.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "js/sourceloader.h"
#include "radio/streamhubs.h"

JSTaskSet* JSTaskSet::getInstance() {
    // Never destroyed: the cleanup thread and late tasks use it until the process ends.
    static JSTaskSet* instance = new JSTaskSet();
    return instance;
}

namespace {
// Stream hubs learn of ended tasks, so a task's ports are unplugged even
// when its script never released them.
class HubTaskWatcher : public JSTaskSetObserver {
public:
    void notifyTaskCreated(long, long) override {}
    void notifyTaskEnded(long tid) override { StreamHubs::getInstance()->notifyTaskEnded(tid); }
};
} // namespace

JSTaskSet::JSTaskSet() {
    static HubTaskWatcher hub_watcher;
    observers_.push_back(&hub_watcher);
    // Lives as long as the process; deletes ended tasks outside their threads.
    std::thread([this] { finalizerTask(); }).detach();
}

void JSTaskSet::finalizerTask() {
    for (;;) {
        semaphore_.wait(1);
        std::vector<JSTask*> batch;
        {
            std::lock_guard<std::mutex> lock(ended_mutex_);
            batch.swap(ended_);
        }
        // Deleted outside the lock: ending tasks never wait for a deletion.
        for (JSTask* task : batch) delete task;
        changed(batch.size());
    }
}

void JSTaskSet::changed(size_t ended) {
    {
        std::lock_guard<std::mutex> lock(change_mutex_);
        ended_count_ -= ended;
        changes_++;
    }
    change_cv_.notify_all();
}

void JSTaskSet::waitForChange(uint64_t seen, int timeout_ms) {
    std::unique_lock<std::mutex> lock(change_mutex_);
    change_cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), [&] { return changes_ != seen; });
}

// Builds, starts and registers a task under the task mutex, so creations
// never overlap and a task is visible only once its bindings exist; then
// tells the observers. start(task) returns false when the task cannot run;
// it never loads anything itself.
int64_t JSTaskSet::spawn(const std::string& name, const std::vector<std::string>& args, JSExtender* extender,
                         bool notify, int64_t parent_tid, const std::function<bool(JSTask*)>& start) {
    int64_t tid;
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        auto* task = new JSTask(name, extenders_, extender, parent_tid);
        if (!args.empty()) task->setParams(args);
        tid = task->getTID();
        {
            std::lock_guard<std::mutex> map_lock(map_mutex_);
            starting_ = tid;
            starting_ended_ = false;
        }
        const bool started = start(task);
        std::lock_guard<std::mutex> map_lock(map_mutex_);
        starting_ = -1;
        if (!started) {
            delete task;
            return -1;
        }
        // A task whose end report came while it was being started goes
        // straight to the cleanup thread, now that nothing here uses it.
        if (starting_ended_) {
            endTask(task);
        } else {
            tasks_[tid] = task;
            live_count_ = tasks_.size();
        }
    }
    if (notify) {
        std::lock_guard<std::mutex> lock(observer_mutex_);
        for (JSTaskSetObserver* o : observers_) o->notifyTaskCreated(tid, parent_tid);
    }
    return tid;
}

// Scripts are opened and read here, before spawn takes the task mutex: a slow
// URL or a file that blocks must not stall every other task's calls.
int64_t JSTaskSet::createTask(const std::string& name, const char* path, const std::vector<std::string>& args,
                              SnippetQueue* output, JSExtender* extender, bool notify, int64_t parent_tid) {
    SourceLoader* loader = SourceLoader::loaderFactory(path);
    if (!loader || !loader->getRootResource()) {
        delete loader;
        JSTask::skipTID();
        return -1;
    }
    return spawn(name, args, extender, notify, parent_tid,
                 [&](JSTask* t) { return t->start(loader, loader->getRootResource(), output); });
}

int64_t JSTaskSet::createTask(const std::string& name, SourceLoader* loader, const char* path,
                              const std::vector<std::string>& args, SnippetQueue*, JSExtender* extender,
                              bool notify, int64_t parent_tid) {
    if (!loader) return -1;
    SourceCode* code = loader->loadRelatedResource(path);
    if (!code) return -1;
    SourceLoader* own = SourceLoader::loaderFactory(code->getResourcePath());
    // The task's own copy: the creator's loader may be gone before it ends.
    auto* copy = new SourceCode();
    copy->setName(code->getName());
    copy->setResourcePath(code->getResourcePath());
    bool stored = copy->setContent(code->getContent(), code->getLength());
    loader->releaseResource(code);
    if (!own || !stored) {
        delete own;
        delete copy;
        return -1;
    }
    return spawn(name, args, extender, notify, parent_tid, [&](JSTask* t) { return t->start(own, copy, nullptr); });
}

int64_t JSTaskSet::createInteractiveTask(const std::string& name, SnippetQueue* input, SnippetQueue* output,
                                         JSExtender* extender, bool notify, int64_t parent_tid) {
    return spawn(name, {}, extender, notify, parent_tid,
                 [&](JSTask* t) { return t->startInteractive(input, output); });
}

bool JSTaskSet::isRunning(int64_t tid) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    std::lock_guard<std::mutex> map_lock(map_mutex_);
    auto it = tasks_.find(tid);
    if (it == tasks_.end() || !it->second) return false;
    DukThread::TState s = it->second->getState();
    return s != DukThread::tsInteractiveWait && s != DukThread::tsEnding && s != DukThread::tsCrashed;
}

void JSTaskSet::waitForEnd(int64_t tid, JSTask* waiter) {
    KillSignal own;  // never killed: a caller outside the tasks waits for the end only
    KillSignal* signal = waiter ? &waiter->signal() : &own;
    SignalList::Entry entry(end_waiters_, signal);
    // An ending task is waited for until it is gone from the registry: its
    // end is then complete, its mailboxes deleted and its hub ports
    // unplugged. An interactive task waiting for input is not waited for.
    auto ended = [&] {
        std::lock_guard<std::mutex> lock(task_mutex_);
        std::lock_guard<std::mutex> map_lock(map_mutex_);
        auto it = tasks_.find(tid);
        return it == tasks_.end() || !it->second || it->second->getState() == DukThread::tsInteractiveWait;
    };
    if (waiter) waiter->waitFor(-1, ended);
    else signal->waitFor(-1, ended);
}

void JSTaskSet::watchKills() {
    std::call_once(kill_watch_, [this] {
        // Lives as long as the process, as the registry does.
        std::thread([this] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::vector<std::pair<int64_t, std::string>> found;
                {
                    std::lock_guard<std::mutex> map_lock(map_mutex_);
                    const int64_t now = getTimeStamp();
                    for (auto& kv : tasks_) {
                        JSTask* task = kv.second;
                        if (!task || task->unreachable) continue;
                        const int64_t since = task->killHoldsSince();
                        const DukThread::TState state = task->getState();
                        // An ending task's own teardown is bounded by the engine.
                        if (since == 0 || now - since < kKillReachMs || state == DukThread::tsEnding) continue;
                        task->unreachable = true;
                        unreachable_count_++;
                        found.emplace_back(kv.first, task->getTaskName());
                    }
                }
                for (const auto& [tid, name] : found)
                    fprintf(stderr,
                            "Task %ld [%s] still runs %lld ms after its kill: it is in a call the kill cannot "
                            "reach; the program's end does not wait for it\n",
                            long(tid), name.c_str(), (long long)kKillReachMs);
                if (!found.empty()) {
                    fflush(stderr);
                    changed();
                }
            }
        }).detach();
    });
}

bool JSTaskSet::kill(int64_t tid) {
    watchKills();
    std::lock_guard<std::mutex> lock(task_mutex_);
    std::lock_guard<std::mutex> map_lock(map_mutex_);
    auto it = tasks_.find(tid);
    if (it == tasks_.end()) return false;
    for (auto& kv : tasks_)
        if (kv.second && kv.second->getParentTID() == tid) kv.second->killRequest();
    if (it->second) it->second->killRequest();
    return true;
}

void JSTaskSet::killAll() {
    watchKills();
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        std::lock_guard<std::mutex> map_lock(map_mutex_);
        for (auto& kv : tasks_)
            if (kv.second) kv.second->stopRequest();
    }
    changed();
}

// Under map_mutex_.
void JSTaskSet::endTask(JSTask* task) {
    {
        std::lock_guard<std::mutex> ended_lock(ended_mutex_);
        ended_.push_back(task);
        ended_count_++;
    }
    semaphore_.release(1);
}

// Takes the map lock only: a task's end never waits for the start of
// another, so ended threads are joined (and their stacks reused) at once.
void JSTaskSet::taskHasEnded(int64_t tid, bool failed) {
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        auto it = tasks_.find(tid);
        if (it != tasks_.end()) {
            JSTask* task = it->second;
            tasks_.erase(it);
            if (task && task->unreachable) unreachable_count_--;
            // Counted as ended before it stops counting as live: in between,
            // hasRunningTasks() would be false before the observers heard of
            // the end (the task's deletion joins its thread after them).
            endTask(task);
            live_count_ = tasks_.size();
        } else if (tid == starting_) {
            starting_ended_ = true;
        } else {
            printf("%s TID:%ld not found ???\n", "void JSTaskSet::taskHasEnded(long int, bool)", long(tid));
            fflush(stdout);
        }
    }
    changed();
    end_waiters_.notifyAll();
    std::lock_guard<std::mutex> lock(observer_mutex_);
    for (JSTaskSetObserver* o : observers_) {
        if (failed) o->notifyTaskFailed(tid);
        o->notifyTaskEnded(tid);
    }
}

TaskDescriptor* JSTaskSet::getTaskDescriptor(int64_t tid) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    std::lock_guard<std::mutex> map_lock(map_mutex_);
    auto it = tasks_.find(tid);
    if (it == tasks_.end() || !it->second) return nullptr;
    auto* d = new TaskDescriptor();
    d->tid = tid;
    it->second->fillTaskDescriptor(d);
    return d;
}

std::vector<TaskDescriptor*>* JSTaskSet::getTaskDef() {
    auto* list = new std::vector<TaskDescriptor*>();
    std::lock_guard<std::mutex> lock(task_mutex_);
    std::lock_guard<std::mutex> map_lock(map_mutex_);
    for (auto& kv : tasks_) {
        if (!kv.second) continue;
        auto* d = new TaskDescriptor();
        d->tid = kv.first;
        kv.second->fillTaskDescriptor(d);
        list->push_back(d);
    }
    return list;
}

std::thread* JSTaskSet::getTaskThread(int64_t tid) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    std::lock_guard<std::mutex> map_lock(map_mutex_);
    auto it = tasks_.find(tid);
    return it == tasks_.end() || !it->second ? nullptr : it->second->getThread();
}

void JSTaskSet::registerObserver(JSTaskSetObserver* observer) {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observers_.push_back(observer);
}

void JSTaskSet::addJSExtender(JSExtender* extender) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    extenders_.push_back(extender);
}

void JSTaskSet::addExistingExtenders(std::vector<JSExtender*>& out) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    out.insert(out.end(), extenders_.begin(), extenders_.end());
}

void JSTaskSet::taskConsole(JSTask* task, const std::string& text) {
    printf("(%s:%ld)> %s\n", task->getTaskName().c_str(), long(task->getTID()), text.c_str());
    fflush(stdout);
}
