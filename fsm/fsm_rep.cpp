/*
 * Builds the registry on first use through a function-local static and guards its map with one
 * mutex. Machines come in as raw pointers and go out as shared ones, so ownership passes to the
 * registry in addFSM.
 */
#include "fsm/fsm_rep.h"

#include <atomic>

#include "fsm/state_machine.h"

namespace {
std::atomic<bool> g_built{false};
}

FsmRep* FsmRep::getInstance() {
    static FsmRep* instance = [] {
        auto* r = new FsmRep();
        g_built = true;
        return r;
    }();
    return instance;
}

bool FsmRep::exists() { return g_built.load(); }

std::shared_ptr<StateMachine> FsmRep::addFSM(StateMachine* machine) {
    if (!machine) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Look up before wrapping: a second shared_ptr made from a pointer already registered would
    // delete the machine twice.
    auto it = machines_.find(machine->getUUID());
    if (it != machines_.end()) return it->second;
    std::shared_ptr<StateMachine> p(machine);
    machines_.emplace(machine->getUUID(), p);
    return p;
}

std::shared_ptr<StateMachine> FsmRep::getFSM(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = machines_.find(uuid);
    return it == machines_.end() ? nullptr : it->second;
}

std::shared_ptr<StateMachine> FsmRep::getFSM(const char* uuid) {
    return uuid ? getFSM(std::string(uuid)) : nullptr;
}

void FsmRep::removeFSM(const std::shared_ptr<StateMachine>& machine) {
    if (!machine) return;
    std::shared_ptr<StateMachine> released;  // destroyed outside the lock
    // Declared after released, so the mutex is unlocked before the last reference can destroy the
    // machine.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = machines_.find(machine->getUUID());
    if (it == machines_.end()) return;
    released = std::move(it->second);
    machines_.erase(it);
}

size_t FsmRep::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return machines_.size();
}
