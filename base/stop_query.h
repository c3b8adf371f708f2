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
