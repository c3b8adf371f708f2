/*
 * Keeps opened receivers in one map of shared pointers and tells a single listener as they come
 * and go. One mutex guards both the map and the listener pointer; the pointer is copied under the
 * lock and called after it is released. An arrival is announced once the entry is in the map, a
 * removal before the entry is erased.
 */
#include "radio/devices.h"

Devices* Devices::getInstance() {
    // Built on the first call; C++ makes this initialisation happen once even when threads race
    // for it.
    static Devices instance;
    return &instance;
}

std::shared_ptr<RadioDevice> Devices::addDevice(RadioDevice* device, bool notify) {
    if (!device) return {};
    const std::string key = device->registryKey();
    std::shared_ptr<RadioDevice> entry;
    DeviceChangeListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(key);
        if (it != devices_.end()) return it->second;
        // Ownership starts only after the duplicate check. Wrapped earlier, a device whose key is
        // taken would be deleted on return although it still belongs to the caller.
        entry = std::shared_ptr<RadioDevice>(device);
        devices_.emplace(key, entry);
        listener = listener_;
    }
    // Without the lock, so that a listener may call back into the registry.
    if (listener && notify) listener->deviceAdded(entry);
    return entry;
}

void Devices::removeDevice(std::shared_ptr<RadioDevice> device) {
    if (!device) return;
    const std::string key = device->registryKey();
    std::shared_ptr<RadioDevice> entry;
    DeviceChangeListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(key);
        if (it == devices_.end()) return;
        // This copy keeps the found receiver alive during the listener call, so the pointer
        // comparison afterwards cannot match a new receiver placed at the same address.
        entry = it->second;
        listener = listener_;
    }
    if (listener) listener->deviceRemoved(device);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(key);
    // The entry may have been replaced while the listener ran; only that one goes.
    if (it != devices_.end() && it->second == entry) devices_.erase(it);
}

std::shared_ptr<RadioDevice> Devices::getDevice(const char* key) {
    if (!key) return {};
    return getDevice(std::string(key));
}

std::shared_ptr<RadioDevice> Devices::getDevice(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(key);
    return it == devices_.end() ? std::shared_ptr<RadioDevice>() : it->second;
}

std::vector<std::string> Devices::getKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(devices_.size());
    for (const auto& kv : devices_) keys.push_back(kv.first);
    return keys;
}

bool Devices::registerListener(DeviceChangeListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) return false;
    listener_ = listener;
    return true;
}
