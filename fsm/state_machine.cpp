/*
 * Runs state machines in the posting thread: postEvent takes the machine's mutex, starts the
 * machine if needed, asks the current state for a target, then calls leave on the old state and
 * enter on the new one. Those two stamp the time, build a JSON context and hand the script to the
 * process-wide starter. Locks are taken machine first, state second, so a state must not call a
 * locking method of its machine during a step. The machine owns its states; transitions hold plain
 * pointers to them.
 */
#include "fsm/state_machine.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/stop_query.h"
#include "base/uuid.h"
#include "fsm/event_pattern.h"

namespace {

// Not owned; it must outlive the last state change that may use it.
std::atomic<StateScriptStarter*> g_starter{nullptr};

} // namespace

std::string stateContext(const std::string& fsm_name, const std::string& trigger, const std::string& state,
                         bool entering, double time_spent, const std::string& state_uuid,
                         const std::string& fsm_uuid) {
    nlohmann::ordered_json j;
    j["fsm_name"] = fsm_name;
    j["trigged_by_event"] = trigger;
    j["current_state"] = state;
    j["event_type"] = entering ? "enter" : "leave";
    if (!entering) j["time_spent"] = time_spent;
    j["state_uuid"] = state_uuid;
    j["fsm_uuid"] = fsm_uuid;
    return j.dump();
}

// ---------------------------------------------------------------------------
// States

FSMState::FSMState(StateMachine* machine, std::string name)
    : machine_(machine), name_(std::move(name)), uuid_(localuuid::generate_uuid()),
      home_(machine ? machine->getScriptsHome() : std::string()) {}

// Defined here, where EventPattern is complete: the unique_ptr values in patterns_ need that to
// delete it.
FSMState::~FSMState() = default;

void FSMState::setScriptsHome(const std::string& home) {
    std::lock_guard<std::mutex> lock(mutex_);
    home_ = home;
}

void FSMState::setEnterScript(const std::string& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_enter_ = script;
}

void FSMState::setLeaveScript(const std::string& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_leave_ = script;
}

bool FSMState::addTransitionTo(const std::string& key, FSMState* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    return transitions_.emplace(key, target).second;
}

FSMState* FSMState::next(const std::string& event, const StopQuery* stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto exact = transitions_.find(event);
    // An exact key wins before any pattern is compiled, so a name with characters special in
    // expressions, such as "a+b", still works as a plain key.
    if (exact != transitions_.end()) return exact->second;
    // With the keys "ab?" and "a.", the event "ab" takes the target of "a.", as '.' sorts before
    // 'b'.
    for (const auto& kv : transitions_) {
        // Compiled once; a key that does not compile throws each time it is reached.
        std::unique_ptr<EventPattern>& pattern = patterns_[kv.first];
        if (!pattern) pattern = std::make_unique<EventPattern>(kv.first);
        if (pattern->matchesWhole(event, stop)) return kv.second;
    }
    return nullptr;
}

int64_t FSMState::enteredAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_at_;
}

void FSMState::enter(const std::string& event) {
    std::string script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entered_at_ = getTimeStamp();
        script = on_enter_;
    }
    if (script.empty()) return;
    // getName and getUUID read const members without a lock. A getter that locks, such as
    // getScriptsHome, would deadlock here, as postEvent and reset hold the machine's mutex.
    const std::string ctx = stateContext(machine_ ? machine_->getName() : std::string(), event, name_, true, 0.0,
                                         uuid_, machine_ ? machine_->getUUID() : "");
    startScript(script, ctx, ":enter");
}

void FSMState::leave(const std::string& event) {
    std::string script;
    int64_t stay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stay = getTimeStamp() - entered_at_;
        entered_at_ = 0;
        script = on_leave_;
    }
    if (script.empty()) return;
    // The stay is in milliseconds; 2500 is reported as 2.5 seconds.
    const std::string ctx = stateContext(machine_ ? machine_->getName() : std::string(), event, name_, false,
                                         double(stay) / 1000.0, uuid_, machine_ ? machine_->getUUID() : "");
    startScript(script, ctx, ":leave");
}

// Outside the state's mutex: the task registry waits for the new task.
void FSMState::startScript(const std::string& script, const std::string& context, const char* suffix) {
    std::string home;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        home = home_;
    }
    // Read once into a local, so a concurrent setScriptStarter(nullptr) cannot slip in between the
    // test and the call.
    StateScriptStarter* starter = StateMachine::scriptStarter();
    // A script that cannot start is the task registry's to report; the
    // transition stays.
    if (starter) starter->startStateScript(name_ + suffix, home + script, context);
}

// ---------------------------------------------------------------------------
// Machines

StateMachine::StateMachine(std::string name) : name_(std::move(name)), uuid_(localuuid::generate_uuid()) {}

void StateMachine::setScriptStarter(StateScriptStarter* starter) { g_starter = starter; }
StateScriptStarter* StateMachine::scriptStarter() { return g_starter.load(); }

std::string StateMachine::getScriptsHome() {
    std::lock_guard<std::mutex> lock(mutex_);
    return home_;
}

void StateMachine::setScriptsHome(const std::string& home) {
    std::lock_guard<std::mutex> lock(mutex_);
    home_ = home;
}

bool StateMachine::addState(std::unique_ptr<FSMState> state, bool initial) {
    if (!state) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = state->getName();
    if (states_.count(name)) return false;
    FSMState* s = state.get();
    states_.emplace(name, std::move(state));
    if (initial) initial_ = s;
    return true;
}

bool StateMachine::setInitState(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(name);
    if (it == states_.end()) return false;
    // A running machine stays where it is; the new initial state counts from the next reset or
    // first start.
    initial_ = it->second.get();
    return true;
}

bool StateMachine::addTransition(const std::string& from, const std::string& key, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto f = states_.find(from);
    auto t = states_.find(to);
    if (f == states_.end() || t == states_.end()) return false;
    f->second->addTransitionTo(key, t->second.get());
    return true;
}

// The pointer stays valid as long as the machine, which never removes a state.
FSMState* StateMachine::getState(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(name);
    return it == states_.end() ? nullptr : it->second.get();
}

// The caller holds mutex_, which is not recursive; that is why reset and postEvent share this
// body.
bool StateMachine::resetLocked() {
    if (!initial_) return false;
    current_ = initial_;
    // An entry that fails (a state context that cannot be written) leaves
    // the machine not started: the next event tries again.
    current_->enter("reset");
    started_ = true;
    return true;
}

bool StateMachine::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resetLocked();
}

void StateMachine::postEvent(std::unique_ptr<FsmEvent> event, const StopQuery* stop) {
    if (!event) return;
    const std::string name = event->getName();
    if (name.size() > kMaxEventName)
        throw std::length_error("StateMachine::postEvent( event_name ) event name of " + std::to_string(name.size()) +
                                " bytes, longer than " + std::to_string(kMaxEventName));
    // Another post may match a long while: the wait for it ends on a stop.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    // A free mutex is taken without asking stop. Otherwise stop is asked before each sleep, so a
    // request is noticed about kLockStepMs after it is raised.
    while (!lock.owns_lock()) {
        if (stop && stop->shouldStop()) throw PatternStopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockStepMs));
        if (lock.try_lock()) break;
    }
    // Under the same lock as the step: the first of several concurrent
    // posts starts the machine, once.
    if (!started_ && !resetLocked()) return;
    if (!current_) return;
    // The event that starts the machine is also matched: a first event "go" enters the initial
    // state with the trigger "reset", then follows that state's "go" transition, if it has one.
    FSMState* next = current_->next(name, stop);
    // A transition to the same state runs neither script and keeps the entry time.
    if (!next || next == current_) return;
    current_->leave(name);
    // Moved between leave and enter: an error from leave keeps the old state current, one from
    // enter finds the new one already in place.
    current_ = next;
    next->enter(name);
}

bool StateMachine::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::string StateMachine::currentStateName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ ? current_->getName() : std::string();
}
