#include "base/messaging/mqtt_bridge.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/lazy_library.h"

namespace {

constexpr int kStepMs = 10;
constexpr int kQueueStepMs = 50;
constexpr int kNetworkStepMs = 100;  // how soon the network thread sees a stop
constexpr int kDisconnectWaitMs = 100;
// Retries stay well inside a waiting post's limit: a broker that is back is
// found while QoS 1 posts still wait for it, not seconds after they gave up.
constexpr int kReconnectFirstMs = 250;
constexpr int kReconnectMaxMs = MailBox::kPostWaitLimitMs / 10;

void mosquittoInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

// ---------------------------------------------------------------------------
// AckLock

bool AckLock::take(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return free_; })) return false;
    free_ = false;
    return true;
}

bool AckLock::taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !free_;
}

void AckLock::give() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = true;
    }
    cond_.notify_all();
}

// ---------------------------------------------------------------------------
// Callbacks

void mosq_log_callback(mosquitto*, void*, int level, const char* text) {
    if (level != MOSQ_LOG_WARNING && level != MOSQ_LOG_ERR) return;
    fprintf(stderr, "MQTT Error/Warning : %i:%s\n", level, text ? text : "");
    fflush(stderr);
}

void MqttBridge::on_connect(mosquitto* mosq, void* obj, int rc) {
    auto* self = static_cast<MqttBridge*>(obj);
    if (!self) return;
    // A clean session forgets subscriptions: ask again after every connection.
    if (rc == 0 && self->params_.read_only && self->params_.topic && !self->params_.topic->empty())
        mosquitto_subscribe(mosq, nullptr, self->params_.topic->c_str(), self->params_.qos);
    if (rc == 0) {
        // A new connection: the client sends what was in flight again, and
        // the broker's silence is counted from now (before posts see the
        // connection, so that none finds the old count).
        self->in_flight_since_ms_ = self->ack_.taken() ? steadyMs() : 0;
        self->stall_reported_ = false;
    }
    bool back = false;
    {
        std::lock_guard<std::mutex> lock(self->state_mutex_);
        back = rc == 0 && self->result_ == ConnectResult::Accepted && !self->connected_;
        self->connected_ = rc == 0;
        if (self->result_ == ConnectResult::Pending) {
            self->result_ = rc == 0 ? ConnectResult::Accepted : ConnectResult::Refused;
            self->refusal_ = rc;
        }
    }
    self->state_changed_.notify_all();
    if (back) {
        self->back_log_.print(stderr, "MBox[%s] : MQTT broker %s:%d reached again.\n", self->box_->getMBoxName(),
                              self->params_.host ? self->params_.host->c_str() : "", int(self->params_.port));
        self->reportLost();
        self->outage_reported_ = false;
    }
}

void MqttBridge::on_disconnect(mosquitto*, void* obj, int) {
    auto* self = static_cast<MqttBridge*>(obj);
    if (!self) return;
    self->connectionDropped();
}

void MqttBridge::connectionDropped() {
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Only the fall of a working connection: failed retries and our own
        // disconnect say nothing.
        lost = connected_ && result_ == ConnectResult::Accepted && !disconnecting_ && !net_stop_;
        connected_ = false;
        if (result_ == ConnectResult::Pending) result_ = ConnectResult::Failed;
    }
    state_changed_.notify_all();
    if (lost) {
        lost_log_.print(stderr, "MBox[%s] : MQTT broker %s:%d lost, reconnecting.\n", box_->getMBoxName(),
                        params_.host ? params_.host->c_str() : "", int(params_.port));
    }
}

std::string mqttRefusalText(int code, bool login_sent) {
    // MQTT 3.1.1 CONNACK codes (the client speaks 3.1.1).
    switch (code) {
    case 4:
    case 5:
        return login_sent ? "the broker refused the login" : "the broker wants a login (login, pass)";
    case 1: return "the broker refused the connection: protocol version not accepted";
    case 2: return "the broker refused the connection: client identifier not accepted";
    case 3: return "the broker refused the connection: service unavailable";
    default: return "the broker refused the connection: code " + std::to_string(code);
    }
}

uint64_t MqttBridge::maxMessageBytes() {
    static const uint64_t bytes =
        uint64_t(settings().getInt("mqtt", "max_message_kib", kDefaultMaxMessageKiB, 1, 262144, "KiB")) << 10;
    return bytes;
}

void MqttBridge::on_message(mosquitto*, void* obj, const mosquitto_message* message) {
    auto* self = static_cast<MqttBridge*>(obj);
    if (!self || !message || message->payloadlen <= 0 || !message->payload) return;
    // Refused before it is copied into the box: a box of such messages would
    // hold their sum, and a reader's heap could not take one of them.
    if (uint64_t(message->payloadlen) > maxMessageBytes()) {
        self->oversize_log_.print(stderr,
                                  "MBox[%s] : MQTT message of %d bytes refused, larger than mqtt/max_message_kib "
                                  "(%llu KiB).\n",
                                  self->box_->getMBoxName(), message->payloadlen,
                                  (unsigned long long)(maxMessageBytes() >> 10));
        return;
    }
    self->box_->mqttMessageReceived(0, static_cast<const char*>(message->payload), uint64_t(message->payloadlen));
}

void MqttBridge::on_publish(mosquitto*, void* obj, int) {
    auto* self = static_cast<MqttBridge*>(obj);
    if (!self) return;
    self->in_flight_since_ms_ = 0;
    self->ack_.give();
    if (self->stall_reported_.exchange(false)) {
        fprintf(stderr, "MBox[%s] : MQTT broker %s:%d confirms messages again.\n", self->box_->getMBoxName(),
                self->params_.host ? self->params_.host->c_str() : "", int(self->params_.port));
        fflush(stderr);
        self->reportLost();
    }
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Publisher

namespace {

// The first refusal of an outage is said at once; the rest are counted and
// said when the broker is back or the box closes.
void sayRefused(threadControl* control) {
    if (control->refused.fetch_add(1) == 0) {
        fprintf(stderr, "Error sending Mqtt message.\n");
        fflush(stderr);
    }
}

} // namespace

void mqtt_communication_thread(threadControl* control) {
    control->running = true;
    while (!control->stop) {
        Message* message = control->queue->popTimed(kQueueStepMs);
        if (!message) continue;
        // One publication in flight: wait until the previous one is confirmed.
        bool taken = false;
        while (!control->stop && !(taken = control->ack->take(kQueueStepMs))) {
        }
        if (control->stop) {
            if (taken) control->ack->give();
            delete message;
            control->dropped++;
            control->unsent--;
            break;
        }
        if (message->getLength() > 0) {
            // A held message still counts as in flight: later ones wait in
            // the publish queue (bounded) until the broker confirms it.
            if (control->bridge->publish(message) == MqttBridge::Handover::Refused) {
                sayRefused(control);
                control->ack->give();
            }
        } else {
            control->ack->give();
        }
        // After the lock was taken: whoever sees the count drop sees the
        // publication in flight until the broker confirms it.
        control->unsent--;
        delete message;
    }
    control->running = false;
}

// ---------------------------------------------------------------------------
// MqttBridge

MqttBridge::MqttBridge(MailBox* box, const MQTTParams& params, uint32_t queue_max)
    : box_(box),
      params_(params),
      queue_(int(std::clamp<uint32_t>(queue_max, 1, INT_MAX)), "mqtt publish") {
    control_.bridge = this;
    control_.ack = &ack_;
    control_.queue = &queue_;
}

MqttBridge::~MqttBridge() {
    stop();
    // Posts that never went out are dropped.
    while (Message* m = queue_.tryPop()) delete m;
}

const char* MqttBridge::settingsProblem(const MQTTParams& params) {
    if (!lazy_mosquitto().openForScript()) return lazy_mosquitto().problem().c_str();
    if (params.qos < 0 || params.qos > 2) return "qos must be 0, 1 or 2";
    if (!params.topic) return nullptr;
    const std::string& topic = *params.topic;
    if (topic.find('\0') != std::string::npos) return "topic holds a NUL character";
    // A write box's topic is checked at each post, where the refusal is seen.
    if (params.read_only && !topic.empty() &&
        (mosquitto_sub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS ||
         mosquitto_validate_utf8(topic.c_str(), int(topic.size())) != MOSQ_ERR_SUCCESS))
        return "topic cannot be subscribed to";
    return nullptr;
}

bool MqttBridge::canPublishTo(const std::string& topic) {
    return lazy_mosquitto().open() && topic.find('\0') == std::string::npos && topic.size() <= 65535 &&
           mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS &&
           mosquitto_validate_utf8(topic.c_str(), int(topic.size())) == MOSQ_ERR_SUCCESS;
}

MqttBridge::ConnectResult MqttBridge::connect(const KeepWaiting& keep_waiting, const std::atomic<bool>& abandon) {
    // Read boxes get the publisher too; it simply stays idle.
    if (!lazy_mosquitto().open()) return ConnectResult::Failed;
    publisher_ = std::thread(mqtt_communication_thread, &control_);

    mosquittoInitOnce();
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) return ConnectResult::Failed;
    // Our own thread drives the client, so stopping it never needs a thread cancel.
    mosquitto_threaded_set(client_, true);
    mosquitto_log_callback_set(client_, mosq_log_callback);
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    if (params_.read_only) mosquitto_message_callback_set(client_, on_message);
    else mosquitto_publish_callback_set(client_, on_publish);
    if (params_.login &&
        mosquitto_username_pw_set(client_, params_.login->c_str(), params_.pass ? params_.pass->c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS)
        return ConnectResult::Failed;
    if (!params_.host) return ConnectResult::Failed;
    // Non-blocking: the TCP handshake and the broker's answer come through the network thread.
    if (mosquitto_connect_async(client_, params_.host->c_str(), params_.port, kKeepAliveS) != MOSQ_ERR_SUCCESS)
        return ConnectResult::Failed;
    try {
        network_ = std::thread(&MqttBridge::networkLoop, this);
    } catch (const std::system_error&) {
        return ConnectResult::Pending;  // no thread: undone without a message
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    std::unique_lock<std::mutex> lock(state_mutex_);
    while (result_ == ConnectResult::Pending) {
        if (std::chrono::steady_clock::now() >= deadline) return ConnectResult::Failed;
        state_changed_.wait_for(lock, std::chrono::milliseconds(kStepMs));
        if (result_ != ConnectResult::Pending) break;
        lock.unlock();
        bool go_on = !abandon && (!keep_waiting || keep_waiting());
        lock.lock();
        if (!go_on) return ConnectResult::Pending;
    }
    return result_;
}

void MqttBridge::networkLoop() {
    int delay_ms = kReconnectFirstMs;
    while (!net_stop_) {
        int rc = mosquitto_loop(client_, kNetworkStepMs, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            delay_ms = kReconnectFirstMs;
            // Said once the broker has left a publication unconfirmed for a
            // post's wait, whether or not anyone posts then.
            noticeStall();
            continue;
        }
        // The first attempt failed before the broker answered, or a working
        // connection fell.
        connectionDropped();
        // Reconnection, spaced out, unless we are leaving.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
        while (!net_stop_ && !disconnecting_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        while (!net_stop_ && disconnecting_) std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        if (net_stop_) break;
        mosquitto_reconnect_async(client_);
        delay_ms = std::min(delay_ms * 2, kReconnectMaxMs);
    }
}

bool MqttBridge::connected() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return connected_;
}

int MqttBridge::refusalCode() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return result_ == ConnectResult::Refused ? refusal_ : 0;
}

namespace {

// The posts refused while the broker was stalled and while it was away,
// for a line: ", N[ more] post(s) refused (answered false) while the
// broker was stalled, M ... away"; empty for none.
std::string refusedPosts(int stalled, int away, const char* more = "") {
    std::string out;
    for (const auto& [n, how] : {std::pair<int, const char*>{stalled, "stalled"}, {away, "away"}})
        if (n)
            out += ", " + std::to_string(n) + more + " post(s) refused (answered false) while the broker was " + how;
    return out;
}

}  // namespace

void MqttBridge::reportLost() {
    const int refused = control_.refused.exchange(0);
    const int stalled = refused_stalled_.exchange(0);
    const int away = refused_away_.exchange(0);
    if (refused <= 1 && stalled == 0 && away == 0) return;  // the one refusal was said when it happened
    std::string parts = refusedPosts(stalled, away);
    if (refused) parts += ", " + std::to_string(refused) + " taken into the box, then refused by the MQTT client";
    fprintf(stderr, "MBox[%s] : %d MQTT message(s) not published: %s.\n", box_->getMBoxName(),
            refused + stalled + away, parts.c_str() + 2);
    fflush(stderr);
}

bool MqttBridge::stalled() const {
    const int64_t since = in_flight_since_ms_.load();
    return since != 0 && steadyMs() - since >= MailBox::kPostWaitLimitMs;
}

bool MqttBridge::noticeStall() {
    if (!stalled() || !connected()) return false;
    if (!stall_reported_.exchange(true)) {
        fprintf(stderr,
                "MBox[%s] : MQTT broker %s:%d stopped reading: no confirmation for %d s, messages posted are not "
                "published.\n",
                box_->getMBoxName(), params_.host ? params_.host->c_str() : "", int(params_.port),
                MailBox::kPostWaitLimitMs / 1000);
        fflush(stderr);
    }
    return true;
}

bool MqttBridge::refuseWhileStalled(Message* message) {
    refused_stalled_++;
    delete message;
    return false;
}

bool MqttBridge::refuseWhileAway(Message* message) {
    refused_away_++;
    if (!outage_reported_.exchange(true)) {
        fprintf(stderr, "MBox[%s] : MQTT broker not connected, messages posted are not published.\n",
                box_->getMBoxName());
        fflush(stderr);
    }
    delete message;
    return false;
}

bool MqttBridge::enqueue(Message* message, const KeepWaiting& keep_waiting) {
    // Counted before the stop flag is read: the close waits for the posts
    // under way, so a message queued as it closes is in its count.
    posting_++;
    struct Leave {
        std::atomic<int>& n;
        ~Leave() { n--; }
    } leave{posting_};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MailBox::kPostWaitLimitMs);
    while (!control_.stop) {
        // With the broker away, QoS 0 could only be lost: the poster hears it
        // now. QoS 1 and 2 wait in the bounded queue for the reconnection; once
        // a post has waited its limit for room in vain, later ones of the same
        // outage are refused at once instead of each waiting again.
        const bool away = !connected();
        if (away && (params_.qos == 0 || outage_reported_)) {
            if (params_.qos > 0 && add(message, 0)) return true;
            return refuseWhileAway(message);
        }
        // Connected, but the broker has confirmed nothing for as long as a
        // post waits for one that is gone: refused at once until it
        // confirms again; what was queued before goes out then.
        if (!away && noticeStall()) return refuseWhileStalled(message);
        if (add(message, kQueueStepMs)) {
            // The box may have stopped meanwhile: its close counts what is left queued.
            return true;
        }
        if (away && std::chrono::steady_clock::now() >= deadline) return refuseWhileAway(message);
        bool go_on = keep_waiting ? keep_waiting() : std::chrono::steady_clock::now() < deadline;
        if (!go_on) break;
    }
    if (!control_.stop && !keep_waiting) {
        full_log_.print(stderr, "MBox[%s] : MQTT publish queue full, message dropped.\n", box_->getMBoxName());
    }
    delete message;
    return false;
}

bool MqttBridge::add(Message* message, int ms) {
    control_.unsent++;
    if (ms > 0 ? queue_.addTimed(message, ms) : queue_.tryAdd(message)) return true;
    control_.unsent--;
    return false;
}

bool MqttBridge::unsent() {
    // The count first: once it has dropped, the publication it went into
    // holds the lock until the broker confirms it.
    return !control_.stop && (control_.unsent.load() > 0 || ack_.taken());
}

MqttBridge::Handover MqttBridge::publish(const Message* message) {
    if (!client_ || !params_.topic) return Handover::Refused;
    if (message->getLength() > uint64_t(INT_MAX)) return Handover::Refused;
    // Set before the handover: the confirmation (the network thread) may
    // come before mosquitto_publish returns, and must find it to clear.
    in_flight_since_ms_ = steadyMs();
    const int rc = mosquitto_publish(client_, nullptr, params_.topic->c_str(), int(message->getLength()),
                                     message->getData(), params_.qos, false);
    // Confirmed when the broker acknowledges it, or for QoS 0 when it has
    // been written whole.
    if (rc == MOSQ_ERR_SUCCESS) return Handover::Sent;
    // With QoS 1 or 2 the client queues the message before it tries to send
    // it, and sends it again after reconnecting; QoS 0 is sent now or never.
    if (params_.qos > 0 && (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST)) return Handover::Held;
    in_flight_since_ms_ = 0;
    return Handover::Refused;
}

void MqttBridge::stop() {
    stopPublisher();
    stopNetwork();
}

void MqttBridge::stopPublisher() {
    if (control_.stop.exchange(true)) return;
    // A publication the broker never confirmed may be lost as well.
    const bool unconfirmed = !params_.read_only && ack_.taken();
    ack_.give();  // a publisher waiting for a confirmation
    if (publisher_.joinable()) publisher_.join();
    // A post sees the flag within one queue step.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * kQueueStepMs);
    while (posting_.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // What is still queued goes with the bridge: emptying the queue now
    // would only let waiting posters in. Say what is lost: also what the
    // client refused (said once) and the posts refused while the broker was
    // away, since the last time the broker came back.
    const int refused = control_.refused.exchange(0);
    const int stalled = refused_stalled_.exchange(0);
    const int away = refused_away_.exchange(0);
    size_t queued = queue_.size() + size_t(control_.dropped) + size_t(refused);
    if (queued || unconfirmed || stalled || away) {
        fprintf(stderr, "MBox[%s] : closed with %zu MQTT message(s) not published%s%s.\n", box_->getMBoxName(), queued,
                unconfirmed ? " and one not confirmed by the broker" : "", refusedPosts(stalled, away, " more").c_str());
        fflush(stderr);
    }
}

void MqttBridge::stopNetwork() {
    if (!client_) return;
    disconnecting_ = true;
    if (network_.joinable() && mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS) {
        // Give the network thread the chance to send the goodbye.
        std::unique_lock<std::mutex> lock(state_mutex_);
        state_changed_.wait_for(lock, std::chrono::milliseconds(kDisconnectWaitMs), [this] { return !connected_; });
    }
    net_stop_ = true;
    if (network_.joinable()) network_.join();
    mosquitto_destroy(client_);
    client_ = nullptr;
}
