// Told by the task registry when tasks are created and when they end.
#pragma once

class JSTaskSetObserver {
public:
    virtual ~JSTaskSetObserver() = default;
    virtual void notifyTaskCreated(long tid, long parent_tid) = 0;
    virtual void notifyTaskEnded(long tid) = 0;
    // Told just before notifyTaskEnded when the task's script failed.
    virtual void notifyTaskFailed(long) {}
};
