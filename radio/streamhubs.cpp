/*
 * Keeps a map from key to hub pointer, with one mutex over the map and the listener.
 * getDeviceFor() fills it on demand, addHub() and removeHub() also report to the listener, and
 * lookups return null on a miss. Listener calls and task-end notices go out after the mutex is
 * released, so they may call back into the registry.
 */
#include "radio/streamhubs.h"

#include <cstdint>
#include <vector>

StreamHubs* StreamHubs::getInstance() {
    static StreamHubs instance;
    return &instance;
}

StreamHub* StreamHubs::getDeviceFor(std::shared_ptr<RadioDevice> receiver) {
    if (!receiver) return nullptr;
    std::string key = receiver->registryKey();
    // Built under the mutex so that two first requests get one hub.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hubs_.find(key);
    if (it != hubs_.end()) return it->second;
    // The constructor runs with the mutex held, so it must not call the registry. The listener is
    // not told of hubs made here.
    StreamHub* hub = new StreamHub(receiver);
    hubs_.emplace(key, hub);
    return hub;
}

void StreamHubs::addHub(StreamHub* hub) {
    if (!hub) return;
    std::string key = hub->getUKey();
    HubChangeListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A taken key keeps its first hub, and the listener hears nothing of the refused one.
        if (!hubs_.emplace(key, hub).second) return;
        listener = listener_;
    }
    if (listener) listener->hubAdded(hub);
}

StreamHub* StreamHubs::findFor(const std::shared_ptr<RadioDevice>& receiver) {
    if (!receiver) return nullptr;
    // By the receiver, not its key: asking a driver for it may wait.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : hubs_)
        if (kv.second->getRadio() == receiver) return kv.second;
    return nullptr;
}

StreamHub* StreamHubs::getDevice(const char* key) {
    if (!key) return nullptr;
    return getDevice(std::string(key));
}

StreamHub* StreamHubs::getDevice(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hubs_.find(key);
    return it == hubs_.end() ? nullptr : it->second;
}

void StreamHubs::removeHub(StreamHub* hub) {
    if (!hub) return;
    std::string key = hub->getUKey();
    HubChangeListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = hubs_.find(key);
        if (it == hubs_.end() || it->second != hub) return;
        listener = listener_;
    }
    if (listener) listener->hubRemoved(hub);
    // The lock was dropped for hubRemoved(), during which the hub could still be found, so the key
    // is looked up again and erased only if it still holds this hub.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hubs_.find(key);
    if (it != hubs_.end() && it->second == hub) hubs_.erase(it);
}

void StreamHubs::notifyTaskEnded(int64_t tid) {
    std::vector<StreamHub*> hubs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& kv : hubs_) hubs.push_back(kv.second);
    }
    for (StreamHub* hub : hubs) hub->notifyTaskEnded(tid);
}

bool StreamHubs::registerListener(HubChangeListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A later listener is ignored, yet the call still returns true.
    if (!listener_) listener_ = listener;
    return true;
}
