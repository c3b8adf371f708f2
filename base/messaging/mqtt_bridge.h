// The MQTT side of a bridged mailbox: one libmosquitto client, a network
// thread of our own that drives it, and a publisher thread that hands posted
// messages to the client one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log_limit.h"
#include "base/messaging/mailbox.h"
#include "base/sample_queue.h"

struct mosquitto;
struct mosquitto_message;

struct MQTTParams {
    std::optional<std::string> login;  // none: no credentials are sent
    std::optional<std::string> pass;
    std::optional<std::string> host;   // none: the connection fails
    int32_t port = 1883;
    std::optional<std::string> topic;  // none: nothing subscribed, posts refused
    int32_t qos = 1;                   // passed as given; 0, 1 and 2 are valid
    bool read_only = true;
};

// A lock one thread takes and another gives back: held while a publication
// is in flight.
class AckLock {
public:
    bool take(int timeout_ms);
    void give();
    bool taken();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool free_ = true;
};

class MqttBridge;

// What the publisher thread works with.
struct threadControl {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};  // taken from the queue, then stopped
    std::atomic<int> refused{0};  // refused by the client (no broker), not yet reported
    // Posted messages not yet handed to the client: queued, or taken by the
    // publisher (waiting for the broker to confirm the one before). Counted
    // before a message enters the queue and after the publisher has taken
    // the lock of the publication in flight for it.
    std::atomic<int> unsent{0};
    MqttBridge* bridge = nullptr;
    AckLock* ack = nullptr;
    ConsumerProducerQueue<Message*>* queue = nullptr;
};

void mqtt_communication_thread(threadControl* control);

class MqttBridge {
public:
    // Longest wait for the broker's answer to a connection request.
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kKeepAliveS = 60;
    static constexpr int64_t kDefaultMaxMessageKiB = 1024;

    // The largest message a read box takes from the broker: setting
    // "mqtt/max_message_kib", kDefaultMaxMessageKiB when unset (read once).
    // Well under a task's heap, so that popping one always fits; a box then
    // holds at most its capacity times this.
    static uint64_t maxMessageBytes();

    enum class ConnectResult { Pending, Accepted, Refused, Failed };

    MqttBridge(MailBox* box, const MQTTParams& params, uint32_t queue_max);
    ~MqttBridge();  // stops everything that still runs

    // Starts the publisher, the client and the network thread and waits
    // (bounded, asking keep_waiting) for the broker's answer.
    ConnectResult connect(const KeepWaiting& keep_waiting, const std::atomic<bool>& abandon);
    // Publisher first, then the broker connection; idempotent.
    void stop();

    // Why the broker settings cannot work (qos, a topic the library refuses
    // for this direction), or null when they can.
    static const char* settingsProblem(const MQTTParams& params);
    // Whether the library would publish to the topic (no wildcards, within
    // the length limit, valid UTF-8).
    static bool canPublishTo(const std::string& topic);

    const MQTTParams& params() const { return params_; }
    bool readOnly() const { return params_.read_only; }
    bool stopping() const { return control_.stop; }
    // Waits in steps for room; false (message deleted) when stopped or given
    // up; with the broker away, at once for QoS 0 and, for QoS 1 and 2, when
    // the queue is full and the outage has already cost a post its wait; at
    // once while the broker has left a publication unconfirmed for a post's
    // wait (stalled), from that moment on, however full the queue.
    bool enqueue(Message* message, const KeepWaiting& keep_waiting);
    // Connected to the broker now (the connection may drop at any time).
    bool connected();
    // The broker's CONNACK code when it refused the connection (Refused),
    // else 0; mqttRefusalText() names it.
    int refusalCode();
    // A message posted has not reached the broker yet: queued, taken by the
    // publisher, or handed to the client and not yet confirmed (for QoS 0:
    // not yet written whole). False once stopped.
    bool unsent();
    size_t queued() { return control_.stop ? 0 : size_t(queue_.size()); }
    // The publish queue holds its maximum: a post now would wait for room
    // (up to MailBox::kPostWaitLimitMs) unless the broker is known away or
    // stalled, which refuses it at once.
    bool queueFull() { return !control_.stop && queue_.isFull(); }

    enum class Handover {
        Sent,     // on its way; the broker's confirmation gives the lock back
        Held,     // no connection: the client keeps it and sends it once reconnected
        Refused,  // the client did not take it: the message is lost
    };
    // Publisher step: hands one message to the client.
    Handover publish(const Message* message);

    // Client callbacks (network thread).
    static void on_connect(mosquitto* mosq, void* obj, int rc);
    static void on_disconnect(mosquitto* mosq, void* obj, int rc);
    static void on_message(mosquitto* mosq, void* obj, const mosquitto_message* message);
    static void on_publish(mosquitto* mosq, void* obj, int mid);

private:
    void networkLoop();
    // Says how many messages an outage cost, once the broker is back.
    void reportLost();
    // A connection the box had is gone: says so once per outage.
    void connectionDropped();
    // A post refused because the broker is away: counted, said once per outage.
    bool refuseWhileAway(Message* message);
    // Whether the broker has left a publication unconfirmed past a post's
    // wait limit.
    bool stalled() const;
    // stalled() while the connection stands (the broker stopped reading),
    // said once per stall.
    bool noticeStall();
    // A post refused because the broker stopped reading: counted.
    bool refuseWhileStalled(Message* message);
    void stopPublisher();
    void stopNetwork();
    // Adds message to the publish queue (tryAdd, or addTimed for ms),
    // counted as unsent.
    bool add(Message* message, int ms);

    MailBox* box_;
    MQTTParams params_;
    AckLock ack_;
    ConsumerProducerQueue<Message*> queue_;
    threadControl control_;
    std::thread publisher_;
    LogLimit full_log_;  // a broker that stopped taking messages
    LogLimit oversize_log_;  // messages from the broker above maxMessageBytes()
    // A broker that takes the connection and then breaks it again and again.
    LogLimit lost_log_;
    LogLimit back_log_;

    mosquitto* client_ = nullptr;
    std::thread network_;
    std::atomic<bool> net_stop_{false};
    std::atomic<bool> disconnecting_{false};

    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    ConnectResult result_ = ConnectResult::Pending;
    int refusal_ = 0;
    bool connected_ = false;

    // Posts refused while the broker is stalled or away, reported once it
    // is back.
    std::atomic<int> refused_stalled_{0};
    std::atomic<int> refused_away_{0};
    std::atomic<int> posting_{0};  // posts inside enqueue()
    std::atomic<bool> outage_reported_{false};
    // When the publication in flight was handed to the client (steady clock,
    // ms; 0: none waits for its confirmation), and whether a stall was said.
    std::atomic<int64_t> in_flight_since_ms_{0};
    std::atomic<bool> stall_reported_{false};
};

void mosq_log_callback(mosquitto* mosq, void* obj, int level, const char* text);

// What a broker's refusal (CONNACK code) means for the user: a login it
// refused, or the library's text for the code.
std::string mqttRefusalText(int code, bool login_sent);
