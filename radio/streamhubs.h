// Process-wide registry of stream hubs: exactly one hub per receiver, made on
// first request, and hubs over sample queues found again by their key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "radio/streamhub.h"

class HubChangeListener {
public:
    virtual ~HubChangeListener() = default;
    virtual void hubAdded(StreamHub* hub) = 0;
    virtual void hubRemoved(StreamHub* hub) = 0;
};

class StreamHubs {
public:
    static StreamHubs* getInstance();

    // The receiver's hub, built (threads started) on the first request; null
    // for an empty pointer.
    StreamHub* getDeviceFor(std::shared_ptr<RadioDevice> receiver);
    // Registers a hub under its getUKey() unless that key is taken.
    void addHub(StreamHub* hub);
    // The receiver's hub when one was made (none is made here, and the
    // receiver is not asked anything), else null.
    StreamHub* findFor(const std::shared_ptr<RadioDevice>& receiver);
    StreamHub* getDevice(const char* key);
    StreamHub* getDevice(std::string key);
    // Forgets the hub (it is not deleted).
    void removeHub(StreamHub* hub);
    // Tells every hub that a task ended, so its ports are unplugged.
    void notifyTaskEnded(int64_t tid);
    // Only the first listener is kept; false for null.
    bool registerListener(HubChangeListener* listener);

private:
    StreamHubs() = default;
    ~StreamHubs() = default;  // hubs live until the process ends

    std::mutex mutex_;
    std::map<std::string, StreamHub*> hubs_;
    HubChangeListener* listener_ = nullptr;
};
