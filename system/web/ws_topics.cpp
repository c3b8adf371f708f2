#include "system/web/ws_topics.h"

#include <cstdio>
#include <stdexcept>

#include "base/log_limit.h"
#include "system/web/origin_check.h"

namespace {
int g_client_count = 0;                                     // under sharedMutex()
int g_max_clients = WSDataStreamHandler::kDefaultMaxClients;  // under sharedMutex()

// Websockets the topics refuse, of any topic; never destroyed (connections
// may be refused while the process exits).
LogLimit& refusalLog() {
    static auto* log = new LogLimit();
    return *log;
}

std::string peerOf(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    return ri ? ri->remote_addr : "?";
}

void sendEmpty(mg_connection* conn) {
    const char e = 'e';
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, &e, 1);
}
} // namespace

WSClientContext::WSClientContext(int id) : id_(id), queue_(kQueueSize) {}

WSClientContext::~WSClientContext() = default;

void WSClientContext::push(const WSFrame& frame) { queue_.tryAdd(frame); }

WSFrame WSClientContext::pop() { return queue_.tryPop(); }

// Never destroyed: connections may close while the process exits.
std::mutex& WSDataStreamHandler::sharedMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<std::string, WSDataStreamHandler::Topic>& WSDataStreamHandler::topics() {
    static auto* t = new std::map<std::string, Topic>;
    return *t;
}

WSDataStreamHandler::WSDataStreamHandler(const char* topic) : topic_(topic ? topic : "") {
    std::lock_guard<std::mutex> lock(sharedMutex());
    data_ = &topics()[topic_];
}

class WSDataStreamHandler::Held : public CivetRequestData {
public:
    Held(Topic* topic, WSClientContext* client) : topic_(topic), client_(client) {}
    ~Held() override { detach(topic_, client_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    WSClientContext* client() const { return client_; }

private:
    Topic* const topic_;
    WSClientContext* const client_;
};

WSClientContext* WSDataStreamHandler::attachClient(int cap) {
    std::lock_guard<std::mutex> shared(sharedMutex());
    if (g_client_count >= (cap < 0 ? g_max_clients : cap)) return nullptr;
    auto* client = new WSClientContext(++data_->last_id);
    data_->clients[client->id()] = client;
    ++g_client_count;
    return client;
}

void WSDataStreamHandler::detachClient(WSClientContext* client) { detach(data_, client); }

void WSDataStreamHandler::detach(Topic* topic, WSClientContext* client) {
    if (!client) return;
    {
        std::lock_guard<std::mutex> shared(sharedMutex());
        auto it = topic->clients.find(client->id());
        if (it != topic->clients.end() && it->second == client) topic->clients.erase(it);
        --g_client_count;
    }
    delete client;
}

int WSDataStreamHandler::clientCount() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    return g_client_count;
}

void WSDataStreamHandler::setMaxClients(int n) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    g_max_clients = n;
}

WSClientContext* WSDataStreamHandler::contextOf(const CivetRequest& request) {
    auto* held = dynamic_cast<Held*>(request.handlerData());
    return held ? held->client() : nullptr;
}

bool WSDataStreamHandler::handleConnection(CivetRequest& request) {
    CivetServer* server = request.server();
    const mg_connection* conn = request.conn();
    // The core closes a refused upgrade without a word: the client gets
    // its status here.
    mg_connection* writable = request.conn();
    // A page of another origin must not read what the topic posts, nor
    // take its places.
    if (origincheck::fromOtherOrigin(origincheck::headersOf(conn))) {
        refusalLog().print(stderr, "websocket topic %s: refused a websocket from %s, opened by a page of another "
                           "origin\n", topic_.c_str(), peerOf(conn).c_str());
        civetReply(writable, 403, "text/plain", "Forbidden: websocket from a page of another origin\n");
        return false;
    }
    // A websocket keeps its worker while it is open: it takes a place of
    // the pool shared with pages and streams, never the last free one.
    if (server && !server->holdWorkerForWebSocket(request)) {
        civetReply(writable, 503, "text/plain", "Server busy, try again later\n");
        return false;
    }
    // The server's websocket places bound the clients: a cap of the topics'
    // own would refuse some the places let in, without a word.
    const int cap = server ? server->websocketPlaces() : -1;
    WSClientContext* client = attachClient(cap);
    if (!client) {
        refusalLog().print(stderr, "websocket topic %s: refused a websocket from %s: the topics hold all "
                           "their clients (%d)\n", topic_.c_str(), peerOf(conn).c_str(), clientCount());
        civetReply(writable, 503, "text/plain", "Server busy, try again later\n");
        return false;
    }
    // The request's from now on: its end gives the client back, also when
    // the core fails the handshake and never calls handleClose.
    request.setHandlerData(std::make_unique<Held>(data_, client));
    return true;
}

void WSDataStreamHandler::handleReadyState(CivetRequest& request) {
    mg_connection* conn = request.conn();
    WSClientContext* client = contextOf(request);
    if (client) mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, "Hello", 5);
    else mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
}

bool WSDataStreamHandler::handleData(CivetRequest& request, int flags, char* data, size_t length) {
    mg_connection* conn = request.conn();
    // Pings and pongs of the keep-alive are not requests.
    const int opcode = flags & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return true;
    if (length == 0 || !data) return false;
    WSClientContext* client = contextOf(request);
    if (!client) {
        sendEmpty(conn);
        return true;
    }
    if (data[0] != 'd') return true;
    const WSFrame m = client->pop();
    if (!m || m->size() < 2) {
        sendEmpty(conn);
        return true;
    }
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, reinterpret_cast<const char*>(m->data()), m->size());
    return true;
}

void WSDataStreamHandler::handleClose(CivetRequest& request) { request.setHandlerData(nullptr); }

bool WSDataStreamHandler::postData(const char* topic, WSData* message) {
    std::unique_ptr<WSData> owned(message);
    if (!message || !topic) return false;
    auto hasClients = [topic] {
        auto it = topics().find(topic);
        return it != topics().end() && !it->second.clients.empty() ? &it->second : nullptr;
    };
    {
        std::lock_guard<std::mutex> shared(sharedMutex());
        if (!hasClients()) return false;
    }
    // Once, outside the lock: a spectrum's transforms hold up no connection.
    const std::vector<unsigned char> bytes = message->serialize();
    auto frame = std::make_shared<std::vector<unsigned char>>();
    if (!bytes.empty()) {
        frame->reserve(bytes.size() + 1);
        frame->push_back('f');
        frame->insert(frame->end(), bytes.begin(), bytes.end());
    }
    const WSFrame shared_frame = std::move(frame);
    std::lock_guard<std::mutex> shared(sharedMutex());
    Topic* t = hasClients();
    if (!t) return false;
    for (auto& c : t->clients) c.second->push(shared_frame);
    return true;
}
