#include "base/messaging/mailbox.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/config_file.h"
#include "base/log_limit.h"
#include "base/messaging/mqtt_bridge.h"

// ---------------------------------------------------------------------------
// Message

Message::Message(int64_t from, const char* data, uint64_t length) : from_(from), length_(length) {
    // A length without bytes would promise data that is not there.
    if (!data || length == 0) {
        length_ = 0;
        return;
    }
    // On a 32-bit processor length + 1 could wrap to a tiny buffer.
    if (length >= uint64_t(SIZE_MAX)) throw std::bad_alloc();
    data_ = static_cast<char*>(malloc(size_t(length) + 1));
    if (!data_) throw std::bad_alloc();
    memcpy(data_, data, length);
    data_[length] = 0;
}

Message::Message(const TMBoxMessage* record)
    : Message(record ? record->from : 0, record ? record->data : nullptr, record ? record->length : 0) {}

Message::~Message() { free(data_); }

// ---------------------------------------------------------------------------
// MailBox

uint32_t MailBox::defaultCapacity() {
    static const uint32_t n = uint32_t(settings().getInt("mailbox", "capacity", kDefaultCapacity, 1, 1000000, "messages"));
    return n;
}

MailBox::MailBox(const char* name) : name_(name ? name : "") {}

MailBox::~MailBox() {
    shutdown();
    bridge_.reset();
    for (Message* m : queue_) delete m;
}

void MailBox::shutdown() {
    closed_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_changed_.notify_all();
    }
    waiters_.notifyAll();
    // Waits for a bind in progress, which sees closed_ and gives up.
    std::lock_guard<std::mutex> bridge_lock(bridge_mutex_);
    if (bridge_) bridge_->stop();
}

bool MailBox::isBridged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_ == Mode::Read || mode_ == Mode::Write;
}

uint32_t MailBox::getCapacity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

bool MailBox::appendLocked(Message* message, bool from_broker) {
    if (capacity_ == 0) {
        // Nothing to drop to make room: the box cannot hold anything.
        if (from_broker)
            full_log_.print(stderr,
                            "Warning : Received a MQTT message : MBox [%s] has a capacity of 0, message deleted.\n",
                            name_.c_str());
        else
            full_log_.print(stderr,
                            "Warning : Posting message from task #%ld -  MBox [%s] has a capacity of 0, "
                            "message deleted.\n",
                            long(message->getFrom()), name_.c_str());
        delete message;
        return false;
    }
    if (queue_.size() >= capacity_) {
        const size_t held = queue_.size();  // what the poster found, before the trim
        // A capacity lowered below the count trims the box at the next post.
        while (queue_.size() >= capacity_) {
            delete queue_.front();
            queue_.pop_front();
        }
        if (from_broker)
            full_log_.print(stderr, "Warning : Received a MQTT message : MBox [%s] is full, oldest message deleted.\n",
                            name_.c_str());
        else
            full_log_.print(stderr,
                            "Warning : Posting message from task #%ld -  MBox [%s] has %d messages pending and is "
                            "full, oldest message deleted.\n",
                            long(message->getFrom()), name_.c_str(), int(held));
    }
    queue_.push_back(message);
    // Under the box lock is fine: waiters look at the box without holding theirs.
    waiters_.notifyAll();
    return true;
}

bool MailBox::postMessage(Message* message, const KeepWaiting& keep_waiting) {
    if (!message) return false;
    MqttBridge* bridge = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A bind in progress decides what kind of box this is; the bind
        // itself gives up after its connection time-out.
        while (mode_ == Mode::Binding && !closed_) {
            mode_changed_.wait_for(lock, std::chrono::milliseconds(10));
            if (mode_ != Mode::Binding) break;
            if (keep_waiting && !keep_waiting()) {
                delete message;
                return false;
            }
        }
        if (closed_ && mode_ != Mode::Local) {
            delete message;
            return false;
        }
        if (mode_ == Mode::Local || mode_ == Mode::Binding) return appendLocked(message, false);
        if (mode_ == Mode::Read) {
            fprintf(stderr, "MBox[%s] : Posting a message on MQTT read only Box, message ignored.\n", name_.c_str());
            fflush(stderr);
            delete message;
            return false;
        }
        bridge = bridge_.get();
    }
    const auto& topic = bridge->params().topic;
    if (!topic || topic->empty()) {
        fprintf(stderr, "MBox[%s] : Posting a message on MQTT but TOPIC not defined\n", name_.c_str());
        fflush(stderr);
        delete message;
        return false;
    }
    if (!MqttBridge::canPublishTo(*topic)) {
        fprintf(stderr, "MBox[%s] : Posting a message on MQTT but the TOPIC cannot be published to\n",
                name_.c_str());
        fflush(stderr);
        delete message;
        return false;
    }
    if (message->getLength() == 0) {
        // An empty payload has a meaning of its own to brokers; nothing is sent.
        fprintf(stderr, "MBox[%s] : Posting an empty message on MQTT, nothing published\n", name_.c_str());
        fflush(stderr);
        delete message;
        return false;
    }
    return bridge->enqueue(message, keep_waiting);
}

bool MailBox::postMessage(TMBoxMessage* record) {
    if (!record) return false;
    Message* message = nullptr;
    try {
        message = new Message(record);
    } catch (const std::bad_alloc&) {
    }
    free(record->data);
    free(record);
    return message ? postMessage(message) : false;
}

Message* MailBox::pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return nullptr;
    Message* m = queue_.front();
    queue_.pop_front();
    return m;
}

void MailBox::putBack(Message* message) {
    if (!message) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Above the capacity for a moment at most: the next post trims the box.
    queue_.push_front(message);
}

TMBoxMessage* MailBox::popTMessage() {
    Message* m = pop();
    if (!m) return nullptr;
    auto* record = static_cast<TMBoxMessage*>(malloc(sizeof(TMBoxMessage)));
    if (record) {
        record->from = m->getFrom();
        record->length = m->getLength();
        record->data = nullptr;
        if (m->getLength() > 0) {
            record->data = static_cast<char*>(malloc(m->getLength()));
            if (record->data) {
                memcpy(record->data, m->getData(), m->getLength());
            } else {
                free(record);
                record = nullptr;
            }
        }
    }
    if (!record) {
        putBack(m);  // no record to hand over: the message stays
        return nullptr;
    }
    delete m;
    return record;
}

bool MailBox::hasMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty();
}

bool MailBox::isFull() {
    MqttBridge* bridge = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != Mode::Write) return queue_.size() >= capacity_;
        bridge = bridge_.get();
    }
    // A write box holds nothing itself: full is its publish queue full, when
    // a post would wait.
    return bridge->queueFull();
}

void MailBox::setMaxCapacity(int capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = uint32_t(capacity);
}

bool MailBox::isSendingMessage() {
    MqttBridge* bridge = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != Mode::Write) return false;
        bridge = bridge_.get();
    }
    return bridge->unsent();
}

size_t MailBox::publishQueued() {
    MqttBridge* bridge = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != Mode::Write) return 0;
        bridge = bridge_.get();
    }
    return bridge->queued();
}

void MailBox::mqttMessageReceived(int64_t from, const char* data, uint64_t length) {
    Message* message = new Message(from, data, length);
    std::lock_guard<std::mutex> lock(mutex_);
    appendLocked(message, true);
}

bool MailBox::mqttBind(const MQTTParams& params, const KeepWaiting& keep_waiting) {
    if (const char* problem = MqttBridge::settingsProblem(params)) {
        fprintf(stderr, "ERROR : MBox[%s] : MQTT %s, not bridged.\n", name_.c_str(), problem);
        fflush(stderr);
        return false;
    }
    std::lock_guard<std::mutex> bridge_lock(bridge_mutex_);
    uint32_t queue_max;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != Mode::Local || closed_) return false;  // bound once, for good
        mode_ = Mode::Binding;
        queue_max = capacity_;
    }
    auto bridge = std::make_unique<MqttBridge>(this, params, queue_max);
    MqttBridge::ConnectResult result = bridge->connect(keep_waiting, closed_);
    if (result == MqttBridge::ConnectResult::Accepted && !closed_) {
        std::lock_guard<std::mutex> lock(mutex_);
        bridge_ = std::move(bridge);
        mode_ = params.read_only ? Mode::Read : Mode::Write;
        mode_changed_.notify_all();
        return true;
    }
    const int refusal = bridge->refusalCode();
    // Stopped before the box lock is taken: the network thread may need it.
    bridge.reset();
    const char* host = params.host ? params.host->c_str() : "(no host)";
    // A script may retry in a loop: each broker is said, then counted.
    const std::string broker = std::string(host) + ":" + std::to_string(params.port);
    if (result == MqttBridge::ConnectResult::Refused && refusal != 0) {
        // Reached, but it said no: a password to fix, not a network.
        TAVEX_LOG_LIMITED_FOR(stderr, broker, "ERROR : MQTT on %s:%d : %s, check parameters.\n", host,
                              int(params.port), mqttRefusalText(refusal, params.login.has_value()).c_str());
    } else if (result == MqttBridge::ConnectResult::Refused || result == MqttBridge::ConnectResult::Failed) {
        TAVEX_LOG_LIMITED_FOR(stderr, broker, "ERROR : Could not connect to MQTT on %s:%d, check parameters.\n", host,
                              int(params.port));
    }
    // Nothing of the bridge is left: the box goes on as a local box.
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::Local;
    mode_changed_.notify_all();
    return false;
}
