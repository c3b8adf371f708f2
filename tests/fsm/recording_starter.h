// A state-script starter that records what the machines would start.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fsm/state_machine.h"

namespace fsmtest {

struct Started {
    std::string task, path, context;
};

class RecordingStarter : public StateScriptStarter {
public:
    RecordingStarter() { StateMachine::setScriptStarter(this); }
    ~RecordingStarter() override { StateMachine::setScriptStarter(nullptr); }

    void startStateScript(const std::string& task, const std::string& path, const std::string& context) override {
        const Started rec{task, path, context};
        std::function<void(const Started&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started_.push_back(rec);
            hook = hook_;
        }
        if (hook) hook(rec);
    }

    std::vector<Started> started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    std::vector<std::string> tasks() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        for (const Started& s : started_) names.push_back(s.task);
        return names;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        started_.clear();
    }
    // Runs for each start, in the starting thread, as a new task would.
    void setHook(std::function<void(const Started&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::vector<Started> started_;
    std::function<void(const Started&)> hook_;
};

// The two-state example: idle (on_enter idle.js), busy (on_enter busy.js,
// on_leave done.js); idle -> busy on "job.*", busy -> idle on "finished".
inline const char* exampleDefinition() {
    return R"({"scripts": "fsm",
  "states": [{"name": "idle", "on_enter": "idle.js"},
             {"name": "busy", "on_enter": "busy.js", "on_leave": "done.js"}],
  "transitions": [{"from": "idle", "to": "busy", "on": "job.*"},
                  {"from": "busy", "to": "idle", "on": "finished"}],
  "start": "idle"})";
}

} // namespace fsmtest
