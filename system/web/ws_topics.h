// Websocket topics: scripts post messages to a named topic; every websocket
// client of a URI bound to the topic fetches them one at a time by sending a
// frame that begins with 'd'. Each client has a queue of 5 messages; a client
// that does not poll loses messages instead of holding the poster up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sample_queue.h"
#include "system/civetserver.h"
#include "system/web/ws_messages.h"

// What a poll sends: 'f' and a serialised message, made once per post and
// shared, never changed, by the queues of every client.
using WSFrame = std::shared_ptr<const std::vector<unsigned char>>;

// One open websocket connection of a topic.
class WSClientContext {
public:
    static constexpr int kQueueSize = 5;

    explicit WSClientContext(int id);
    ~WSClientContext();
    WSClientContext(const WSClientContext&) = delete;
    WSClientContext& operator=(const WSClientContext&) = delete;

    int id() const { return id_; }
    // Queues the frame when fewer than 5 wait; otherwise drops it.
    void push(const WSFrame& frame);
    // The oldest frame, or null at once.
    WSFrame pop();

private:
    int id_;
    ConsumerProducerQueue<WSFrame> queue_;
};

class WSDataStreamHandler : public CivetWebSocketHandler {
public:
    // Websocket clients held at once by every topic together without a
    // server; a connection's server holds at most its websocket places.
    static constexpr int kDefaultMaxClients = 12;

    explicit WSDataStreamHandler(const char* topic);
    ~WSDataStreamHandler() override = default;

    bool handleConnection(CivetRequest& request) override;
    void handleReadyState(CivetRequest& request) override;
    bool handleData(CivetRequest& request, int flags, char* data, size_t length) override;
    void handleClose(CivetRequest& request) override;

    // Serialises the message once and queues that frame for every client of
    // the topic; owns the message in every case. True when the topic has a
    // client.
    static bool postData(const char* topic, WSData* message);

    // A client entered into the topic without a connection (and its
    // removal); what a connection does, for tools that need no network.
    // A connection's client is its request's (handlerData): given back when
    // the websocket closes or its request ends, whichever comes first.
    // Null when the clients of every topic are at their cap (cap < 0: the
    // one setMaxClients set).
    WSClientContext* attachClient(int cap = -1);
    void detachClient(WSClientContext* client);

    // Clients of every topic, and the cap on them (for tests).
    static int clientCount();
    static void setMaxClients(int n);
    const std::string& topic() const { return topic_; }

private:
    struct Topic {
        int last_id = 0;  // per topic: two URIs of one topic never share an id
        std::map<int, WSClientContext*> clients;
    };
    // A connection's client, kept by its request.
    class Held;

    static std::mutex& sharedMutex();
    static std::map<std::string, Topic>& topics();
    static WSClientContext* contextOf(const CivetRequest& request);
    // Needs no handler: topics are never destroyed, handlers may be.
    static void detach(Topic* topic, WSClientContext* client);

    std::string topic_;
    Topic* data_;
};
