// What a blocking call in a lower layer asks while it waits: "should I stop?"
// The script runtime's task answers it (its kill request); the binding of a
// script class passes the task in, so no lower layer knows of tasks.
#pragma once

class KillSignal;

class StopQuery {
public:
    virtual ~StopQuery() = default;
    // True once the caller's owner wants it to give up its wait.
    virtual bool shouldStop() const = 0;
    // What to block on so that a stop wakes the wait at once; null: poll
    // shouldStop() between bounded steps.
    virtual KillSignal* stopSignal() { return nullptr; }
};

// The stop query of the call running on this thread, for blocking work
// below an interface that carries none (a receiver's capture); null when
// no caller set one.
const StopQuery* threadStopQuery();

// Sets threadStopQuery() of the calling thread for its scope.
class ThreadStopScope {
public:
    explicit ThreadStopScope(const StopQuery* stop);
    ~ThreadStopScope();
    ThreadStopScope(const ThreadStopScope&) = delete;
    ThreadStopScope& operator=(const ThreadStopScope&) = delete;

private:
    const StopQuery* saved_;
};

// True when the calling thread's caller asked to stop.
inline bool threadShouldStop() {
    const StopQuery* s = threadStopQuery();
    return s && s->shouldStop();
}
