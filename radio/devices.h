// Process-wide registry of opened receivers, by unique key, under shared
// ownership: a registered receiver lives while the registry or a user holds it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "radio/radiodevice.h"

class DeviceChangeListener {
public:
    virtual ~DeviceChangeListener() = default;
    virtual void deviceAdded(std::shared_ptr<RadioDevice> device) = 0;
    virtual void deviceRemoved(std::shared_ptr<RadioDevice> device) = 0;
};

class Devices {
public:
    static Devices* getInstance();

    // Registers device under its getUKey() and returns the registry's pointer.
    // When the key is taken, the registered device is returned and `device`
    // stays its caller's. Null device: empty pointer.
    std::shared_ptr<RadioDevice> addDevice(RadioDevice* device, bool notify);
    void removeDevice(std::shared_ptr<RadioDevice> device);
    std::shared_ptr<RadioDevice> getDevice(const char* key);
    std::shared_ptr<RadioDevice> getDevice(std::string key);
    std::vector<std::string> getKeys();
    // Only the first listener is kept; false for null or a second one.
    bool registerListener(DeviceChangeListener* listener);

private:
    Devices() = default;
    ~Devices() = default;

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<RadioDevice>> devices_;
    DeviceChangeListener* listener_ = nullptr;
};
