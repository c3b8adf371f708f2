// The process-wide registry of state machines, keyed by machine UUID. The
// registry and the script handles share each machine; machines stay
// registered until the process ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class StateMachine;

class FsmRep {
public:
    // Built on first use and never destroyed: task threads may still look
    // machines up while the process exits.
    static FsmRep* getInstance();
    // Whether getInstance has built the registry (a start-up check).
    static bool exists();

    // Takes the machine over, or returns the one registered under its UUID
    // (the given one is then the caller's); null for null.
    std::shared_ptr<StateMachine> addFSM(StateMachine* machine);
    // The machine of a UUID (byte-wise, case matters), or null.
    std::shared_ptr<StateMachine> getFSM(const std::string& uuid);
    std::shared_ptr<StateMachine> getFSM(const char* uuid);
    void removeFSM(const std::shared_ptr<StateMachine>& machine);

    size_t size();

private:
    FsmRep() = default;

    std::mutex mutex_;  // the map only; never held with a machine's
    std::map<std::string, std::shared_ptr<StateMachine>> machines_;
};
