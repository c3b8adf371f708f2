// Finite-state machines whose states start scripts when they are entered
// and left. An event is handled at once in the thread that posts it; the
// machines have no thread of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class EventPattern;
class StateMachine;
class StopQuery;

// Starts a state's script as a new task of the runtime: named task_name,
// whose only argument is the state context. Called while the machine's
// mutex is held (so one event's tasks start in order), never a state's.
class StateScriptStarter {
public:
    virtual ~StateScriptStarter() = default;
    virtual void startStateScript(const std::string& task_name, const std::string& path,
                                  const std::string& context) = 0;
};

// One posted event; the machine it is posted to disposes of it.
class FsmEvent {
public:
    explicit FsmEvent(std::string name) : name_(std::move(name)) {}
    std::string getName() const { return name_; }

private:
    std::string name_;
};

// The JSON text a state script gets: compact, keys in a fixed order,
// "time_spent" (seconds) only when leaving (time_spent >= 0). Throws the
// JSON library's error when a text is not valid UTF-8.
std::string stateContext(const std::string& fsm_name, const std::string& trigger, const std::string& state,
                         bool entering, double time_spent, const std::string& state_uuid,
                         const std::string& fsm_uuid);

class FSMState {
public:
    FSMState(StateMachine* machine, std::string name);
    ~FSMState();
    FSMState(const FSMState&) = delete;
    FSMState& operator=(const FSMState&) = delete;

    std::string getName() const { return name_; }
    std::string getUUID() const { return uuid_; }
    void setScriptsHome(const std::string& home);
    void setEnterScript(const std::string& script);
    void setLeaveScript(const std::string& script);

    // Keeps the first target of a key: false when the key is present.
    bool addTransitionTo(const std::string& key, FSMState* target);

    // The target for an event: a key equal to the name first, else the
    // first key, in byte order, that as an ECMAScript expression matches the
    // whole (non-empty) name; null when none. A key that is no valid
    // expression throws std::regex_error when it is reached, and so does a
    // match past its step budget; PatternStopped when stop asks meanwhile.
    FSMState* next(const std::string& event, const StopQuery* stop = nullptr);

    // Stamp the entry or the exit and start the state's script, if any.
    void enter(const std::string& event);
    void leave(const std::string& event);

    int64_t enteredAt();

private:
    void startScript(const std::string& script, const std::string& context, const char* suffix);

    StateMachine* machine_;
    std::mutex mutex_;  // the entry time and the transitions
    const std::string name_;
    const std::string uuid_;
    int64_t entered_at_ = 0;
    std::string home_;
    std::string on_enter_;
    std::string on_leave_;
    std::map<std::string, FSMState*> transitions_;
    std::map<std::string, std::unique_ptr<EventPattern>> patterns_;  // keys compiled so far
};

class StateMachine {
public:
    explicit StateMachine(std::string name);
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // Builds a machine from a definition text and registers it; throws the
    // JSON library's error, registering nothing, when the text is not a
    // valid definition.
    static std::shared_ptr<StateMachine> create(const std::string& name, const std::string& definition);

    // Who starts state scripts, for every machine of the process; none: the
    // states change without starting anything.
    static void setScriptStarter(StateScriptStarter* starter);
    static StateScriptStarter* scriptStarter();

    std::string getName() const { return name_; }
    const char* getUUID() const { return uuid_.c_str(); }
    std::string getScriptsHome();
    void setScriptsHome(const std::string& home);

    // Takes the state unless one of its name is present (then it is
    // dropped and false returned).
    bool addState(std::unique_ptr<FSMState> state, bool initial);
    // False, nothing changed, for a name that is not a state.
    bool setInitState(const std::string& name);
    // False when either state is unknown; else the source keeps the first
    // target of the key.
    bool addTransition(const std::string& from, const std::string& key, const std::string& to);
    FSMState* getState(const std::string& name);

    // Enters the initial state again (no leave of the current one); false
    // without an initial state.
    bool reset();
    // Longest event name postEvent takes [bytes].
    static constexpr size_t kMaxEventName = 262144;
    // How often a post waiting for another one looks again [ms].
    static constexpr int kLockStepMs = 2;

    // Starts the machine on its first event, then moves it along the
    // transition of the event, if any, as one step. Errors of a pattern or
    // of the state context leave the call, and so does PatternStopped when
    // stop asks while a pattern is matched or while the post waits for
    // another; a name longer than kMaxEventName is std::length_error. The
    // event is disposed of always.
    void postEvent(std::unique_ptr<FsmEvent> event, const StopQuery* stop = nullptr);

    // For tests and listings.
    bool isStarted();
    std::string currentStateName();

private:
    bool resetLocked();

    std::string home_;
    const std::string name_;
    const std::string uuid_;
    std::mutex mutex_;  // states, initial and current state, started flag; one event at a time
    bool started_ = false;
    FSMState* initial_ = nullptr;
    FSMState* current_ = nullptr;
    std::map<std::string, std::unique_ptr<FSMState>> states_;
};
