// Named mailboxes: bounded FIFOs of short messages between tasks, plug-ins,
// the web side and (through an MQTT bridge) programs outside the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/kill_signal.h"
#include "base/log_limit.h"

// Plain record of the plug-in box interface: malloc'ed by its maker and
// released with free by its receiver (data first, then the record).
struct TMBoxMessage {
    int64_t from;     // sender task id
    uint64_t length;  // bytes at data
    char* data;       // `length` bytes, no terminating zero; null when length is 0
};

// The box as plug-ins see it. The slot order is part of the plug-in ABI.
class TMBox {
public:
    virtual const char* getMBoxName() = 0;
    // Takes the record (and its data) over in every case; null gives false.
    virtual bool postMessage(TMBoxMessage* message) = 0;
    virtual bool hasMessage() = 0;
    virtual bool isSendingMessage() = 0;
    // The oldest message as a new malloc'ed record, or null when empty.
    virtual TMBoxMessage* popTMessage() = 0;
    virtual bool isFull() = 0;
    // Negative values become huge counts (-1 gives 4294967295): no bound.
    virtual void setMaxCapacity(int capacity) = 0;
    virtual ~TMBox() = default;
};

// One message; whoever holds it last deletes it. The payload always carries a
// terminating zero so it can be read as text; a message has a payload exactly
// when its length is above 0.
class Message {
public:
    Message(int64_t from, const char* data, uint64_t length);
    // Copies sender, length and bytes; the record stays the caller's.
    explicit Message(const TMBoxMessage* record);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    int64_t getFrom() const { return from_; }
    uint64_t getLength() const { return length_; }
    const char* getData() const { return data_; }

private:
    int64_t from_;
    uint64_t length_;
    char* data_ = nullptr;
};

// Broker settings of a bridged box; unset texts are empty optionals.
struct MQTTParams;
class MqttBridge;

// Called by a waiting poster or binder at every step; false gives up.
using KeepWaiting = std::function<bool()>;

class MailBox : public TMBox {
public:
    static constexpr uint32_t kDefaultCapacity = 20;
    // Messages a new box holds: setting "mailbox/capacity", kDefaultCapacity
    // when unset (read once).
    static uint32_t defaultCapacity();
    // How long a poster without a KeepWaiting waits for room in a publish queue.
    static constexpr int kPostWaitLimitMs = 5000;

    explicit MailBox(const char* name);
    ~MailBox() override;
    MailBox(const MailBox&) = delete;
    MailBox& operator=(const MailBox&) = delete;

    const char* getMBoxName() override { return name_.c_str(); }
    bool postMessage(TMBoxMessage* message) override;
    bool hasMessage() override;
    bool isSendingMessage() override;
    TMBoxMessage* popTMessage() override;
    bool isFull() override;
    void setMaxCapacity(int capacity) override;

    // Takes the message over in every case. A local box never refuses a post
    // (a full one drops its oldest message); a write box queues it for
    // publication and, while that queue is full, waits in steps, asking
    // keep_waiting (or at most kPostWaitLimitMs without it) whether to go on.
    bool postMessage(Message* message, const KeepWaiting& keep_waiting = nullptr);
    // The oldest message (the caller owns it) or null at once.
    Message* pop();
    // Gives a popped message back as the oldest one, for a reader that could
    // not hand it over; the box owns it again.
    void putBack(Message* message);
    uint32_t getCapacity();
    // Messages in a write box's publish queue (not those the publisher has
    // taken); 0 for other boxes.
    size_t publishQueued();

    // Bridges the box to a broker topic; true once the broker accepted the
    // connection. Network waits are bounded and ask keep_waiting; no lock
    // that posters or readers need is held meanwhile.
    bool mqttBind(const MQTTParams& params, const KeepWaiting& keep_waiting = nullptr);
    // A message from the broker, under the read box's full-box rule.
    void mqttMessageReceived(int64_t from, const char* data, uint64_t length);
    bool isBridged();

    // Stops the bridge (publisher and network threads, broker connection)
    // and refuses further posts; idempotent. The post office calls it when
    // the owner ends, before the last user lets go of the box.
    void shutdown();
    bool isClosed() const { return closed_; }
    // The tasks waiting for a message here; told of every new message and
    // of the shutdown.
    SignalList& waiters() { return waiters_; }

private:
    enum class Mode { Local, Binding, Read, Write };

    // Appends under the box mutex, dropping the oldest messages while full.
    bool appendLocked(Message* message, bool from_broker);

    const std::string name_;
    std::mutex mutex_;  // guards queue_, capacity_ and mode_
    std::condition_variable mode_changed_;
    uint32_t capacity_ = defaultCapacity();
    std::deque<Message*> queue_;  // oldest first; owned
    Mode mode_ = Mode::Local;
    std::atomic<bool> closed_{false};
    SignalList waiters_;
    // A box nobody reads overflows at every post: said once per interval.
    LogLimit full_log_;

    // Serialises bind and shutdown; never taken by posters or readers.
    std::mutex bridge_mutex_;
    std::unique_ptr<MqttBridge> bridge_;  // set for good once a bind succeeded
};
