// The task's side of a link endpoint's waiting read: the task shows as
// waiting while the read runs with the task as its stop query, and a kill
// request that came meanwhile ends the call with "Task killed".
#pragma once

#include "js/jstask.h"

namespace linkwait {

// Runs read(StopQuery*) (null without a task) and returns its result; the
// result is dropped (its destructor runs) when the task was killed.
template <typename Read>
auto waiting(JSTask* task, Read&& read) -> decltype(read(static_cast<StopQuery*>(nullptr))) {
    if (!task) return read(static_cast<StopQuery*>(nullptr));
    task->markState(DukThread::tsWaiting);
    auto result = read(static_cast<StopQuery*>(task));
    task->markState(DukThread::tsRunning);
    return result;
}

}  // namespace linkwait
