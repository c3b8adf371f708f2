#include "system/web/webengine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/config_file.h"
#include "base/log_limit.h"
#include "base/messaging/postmaster.h"
#include "base/uuid.h"
#include "js/jstask.h"
#include "js/sourceloader.h"
#include "js/vmsystem.h"
#include "radio/stream_slicer.h"
#include "system/web/endpoint_catalog.h"
#include "system/web/iq_upload_handler.h"
#include "system/web/json_text.h"
#include "system/web/origin_check.h"
#include "system/web/page_handler.h"
#include "system/web/waterfall_handler.h"
#include "system/web/ws_topics.h"

int WebEngine::http_port = 8080;
bool WebEngine::announce_port = false;

namespace {

// The web server's workers.
constexpr int kWorkers = 15;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A page keeps its own loader: it serves requests after its task ended.
// Files resolve as the task's do (without a task, as given); an archive is
// opened again.
std::shared_ptr<SourceLoader> pageLoaderFor(SourceLoader* task_loader) {
    if (task_loader && dynamic_cast<ArchiveSourceLoader*>(task_loader)) {
        auto archive = std::make_shared<ArchiveSourceLoader>(task_loader->getRootPath());
        return archive->getRootResource() ? archive : nullptr;
    }
    return std::make_shared<LocalSourceLoader>(nullptr);
}

// Ends what a handler runs before it leaves the server.
void stopHandler(CivetHandler* h) {
    if (auto* page = dynamic_cast<JSTaskHandler*>(h)) page->stop();
    else if (auto* stream = dynamic_cast<StreamHandlerFactory*>(h)) stream->shutdown();
}

} // namespace

// ---------------------------------------------------------------------------
// Routing

// What the core calls for a published URI: it hands each request to the
// URI's current handler and holds a share of it until the request ends, so
// a handler removed meanwhile is deleted only after its last request.
class WebEngine::Route : public CivetHandler {
public:
    void set(std::shared_ptr<CivetHandler> h) {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = std::move(h);
    }

    bool handleGet(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handleGet, &CivetHandler::handleGet);
    }
    bool handlePost(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handlePost, &CivetHandler::handlePost);
    }
    bool handleHead(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handleHead, &CivetHandler::handleHead);
    }
    bool handlePut(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handlePut, &CivetHandler::handlePut);
    }
    bool handleDelete(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handleDelete, &CivetHandler::handleDelete);
    }
    bool handleOptions(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handleOptions, &CivetHandler::handleOptions);
    }
    bool handlePatch(CivetRequest& r, int* st) override {
        return dispatch(r, st, &CivetHandler::handlePatch, &CivetHandler::handlePatch);
    }

private:
    using Plain = bool (CivetHandler::*)(CivetRequest&);
    using WithStatus = bool (CivetHandler::*)(CivetRequest&, int*);

    bool dispatch(CivetRequest& r, int* status, WithStatus with_status, Plain plain) {
        mg_connection* c = r.conn();
        *status = -1;
        // Whatever changes something answers only pages of its own origin.
        const mg_request_info* ri = mg_get_request_info(c);
        const char* method = ri && ri->request_method ? ri->request_method : "";
        if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 && strcmp(method, "OPTIONS") != 0 &&
            origincheck::refuseOtherOrigin(c)) {
            *status = 403;
            return true;
        }
        std::shared_ptr<CivetHandler> h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            h = target_;
        }
        if (!h) return false;  // removed: the core goes on as for an unknown URI
        CivetHandler* serving = h.get();
        if (h->isHandlerFactory()) {
            serving = h->makeInstance(r);
            if (!serving) {
                mg_printf(c, "HTTP/1.1 500 ERROR\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                             "Handler pool exhausted");
                *status = 500;
                return true;
            }
        }
        struct Release {
            CivetHandler* factory;
            CivetHandler* serving;
            CivetRequest& r;
            ~Release() {
                if (serving != factory) factory->releaseInstance(serving, r);
            }
        } release{h.get(), serving, r};
        int st = -1;
        bool handled = (serving->*with_status)(r, &st);
        if (st < 0) handled = (serving->*plain)(r);
        if (st >= 0) *status = st;
        else if (handled) *status = 1;
        return handled;
    }

    std::mutex mutex_;
    std::shared_ptr<CivetHandler> target_;
};

class WebEngine::Publishing {
public:
    explicit Publishing(WebEngine& e) : e_(e) {
        std::lock_guard<std::mutex> lock(e_.mutex_);
        ++e_.publishing_;
    }
    ~Publishing() {
        std::lock_guard<std::mutex> lock(e_.mutex_);
        --e_.publishing_;
        e_.published_ = std::chrono::steady_clock::now();
    }
    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;

private:
    WebEngine& e_;
};

RegisteredHandler::RegisteredHandler() : uuid(localuuid::generate_uuid()) {}

RegisteredHandler::~RegisteredHandler() { handler.reset(); }

// ---------------------------------------------------------------------------
// Server set-up

WebEngine* WebEngine::getInstance() {
    static WebEngine* instance = [] {
        auto* e = new WebEngine(http_port);
        e->process_wide_ = true;
        return e;
    }();
    return instance;
}

WebEngine::WebEngine(int port) : port_(port) {}

WebEngine::~WebEngine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& e : table_) stopHandler(e.second->handler.get());
    table_.clear();
    for (auto& r : routes_) delete r.second;
}

// The core runs CGI programs and server-side includes of matching files by
// default: a file dropped into the root would run, or print any file the
// server's user can read. Off unless the configuration file names patterns.
static void addServerSideProgramOptions(std::vector<std::string>& options) {
    for (const char* key : {"cgi_pattern", "ssi_pattern"}) {
        options.push_back(key);
        options.push_back(settings().get("http_server", key).value_or(""));
    }
}

std::vector<std::string> WebEngine::serverOptions(const std::string& ports, const std::string& root) {
    std::vector<std::string> options = {
            "num_threads", std::to_string(kWorkers), "enable_keep_alive", "no", "keep_alive_timeout_ms", "0", "request_timeout_ms", "10000",
            "enable_auth_domain_check", "no", "listening_ports", ports, "document_root", root, "error_log_file",
            root + "/error.log",
            // Files of the installation that clients must not read or list.
            "hide_files_patterns", "**error.log$|**passwords.txt$|**tavex.conf$",
            // A websocket holds a worker. After this many ms without a frame
            // the server pings; a client that answers neither of two pings is
            // closed at the third time-out, some 15 s after its last frame.
            // Clients that answer (browsers do) stay however long they listen.
            "enable_websocket_ping_pong", "yes", "websocket_timeout_ms", "5000",
            // Websocket frames go out in two writes: without this the second
            // waits for the client's delayed ACK, some 40 ms per answer.
            "tcp_nodelay", "1",
            // The core answers every origin's preflight and lets any page
            // read the files unless told otherwise: none unless configured.
            "access_control_allow_origin", settings().get("http_server", "access_control_allow_origin").value_or("")};
    addServerSideProgramOptions(options);
    return options;
}

CivetLimits WebEngine::serverLimits() {
    CivetLimits limits;
    // A browser anywhere names the server by address, "localhost" or an
    // allowed name: a rebound name reaches it from the LAN as well.
    limits.check_hosts = true;
    limits.hosts = parseHostList(settings().get("http_server", "allowed_hosts").value_or(""));
    limits.body_time_limit_ms =
        int(settings().getInt("http_server", "body_time_limit_s", 60, 1, 86400, "s") * 1000);
    // At most a third of the workers: the places are then at least twice
    // the reserve and the websockets' at least the reserve.
    limits.reserved_workers = int(settings().getInt("http_server", "reserved_workers", 3, 1, kWorkers / 3, "workers"));
    return limits;
}

std::string WebEngine::getRootPath() { return VMSystem::getInstance()->getWebRoot(); }

bool WebEngine::updateRootPath(const char* path) {
    if (!path) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || starting_) return false;
    return VMSystem::getInstance()->setWebRoot(path);
}

void WebEngine::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    VMSystem* sys = VMSystem::getInstance();
    sys->holdWebRoot(true);  // the root cannot change while the server is built and runs
    std::string root = sys->getWebRoot();
    std::vector<std::string> options = serverOptions(std::to_string(port_), root);
    printf("[INFO] Configuring web server :\n");
    for (size_t i = 0; i + 1 < options.size(); i += 2)
        printf("\tParameter [%s]=[%s]\n", options[i].c_str(), options[i + 1].c_str());
    fflush(stdout);

    server_ = nullptr;
    try {
        // The first publication registers its handler once the server
        // listens: requests wait for it (openRequests).
        CivetLimits limits = serverLimits();
        limits.held = true;
        server_ = new CivetServer(options, limits);
        opened_ = false;
        catalog_ = std::make_unique<EndpointCatalog>(this);
        server_->addHandler(kCatalogUri, catalog_.get());
    } catch (const std::exception& e) {
        delete server_;
        server_ = nullptr;
        catalog_.reset();
        fprintf(stderr, "Web server stopped , error %s \n", e.what());
        fflush(stderr);
        sys->holdWebRoot(false);
        running_ = false;
        starting_ = false;
        start_failed_ = true;
        return;
    }
    running_ = true;
    starting_ = false;
    lock.unlock();
    printf("[INFO] Web server is now running, listening on TCP port %d.\n", port_);
    // The root it serves is known only now: the boot may have set it.
    if (announce_port && process_wide_)
        printf("[INFO] WebServer root in : %s\n[INFO] Running WebServer on port %d\n", root.c_str(), port_);
    fflush(stdout);

    while (!stop_) {
        sleepMs(20);
        openRequests(false);
    }

    // Stopping waits for the workers, and a worker may be waiting for the
    // engine lock (the catalogue): the server goes outside the lock.
    lock.lock();
    CivetServer* server = server_;
    server_ = nullptr;
    running_ = false;
    lock.unlock();
    delete server;
    sys->holdWebRoot(false);
}

bool WebEngine::start() {
    if (!launch()) return false;
    // The script's start(): what it published is in place.
    openRequests(true);
    return true;
}

void WebEngine::openRequests(bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!server_ || opened_) return;
    const bool settled = publishing_ == 0 &&
                         std::chrono::steady_clock::now() - published_ >= std::chrono::milliseconds(kSettleMs);
    if (!force && !settled) return;
    server_->open();
    opened_ = true;
}

bool WebEngine::launch() {
    if (running_) return true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!starting_ && !running_) {
            if (thread_.joinable()) thread_.join();  // ended after a failed start
            start_failed_ = false;
            starting_ = true;
            thread_ = std::thread(&WebEngine::serve, this);
        }
    }
    while (!running_ && !start_failed_) sleepMs(2);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            // The thread has ended or is ending after the failed start.
            if (thread_.joinable()) thread_.join();
            return false;
        }
        // The process-wide server runs until the process ends: nobody joins it.
        if (process_wide_ && thread_.joinable()) thread_.detach();
    }
    sleepMs(100);
    return true;
}

bool WebEngine::canListen(const std::string& address, int port, std::string& why) {
    if (port < 1 || port > 65535) {
        why = "not a TCP port";
        return false;
    }
    sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        if (address.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(uint16_t(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        len = sizeof *v6;
    } else {
        why = "not a numeric address";
        return false;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    // The servers' own socket options: a port left in TIME_WAIT is free.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Bound, never listening: a client that connected in between would be
    // accepted and then reset, as if the server were broken. A port a
    // server listens on refuses the bind all the same.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (!ok) why = strerror(errno);
    close(fd);
    return ok;
}

bool WebEngine::ensureServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_) return true;
    }
    launch();
    std::lock_guard<std::mutex> lock(mutex_);
    return server_ != nullptr;
}

// ---------------------------------------------------------------------------
// Publications

void WebEngine::route(const std::string& uri, const std::shared_ptr<CivetHandler>& handler) {
    Route*& r = routes_[uri];
    if (!r) r = new Route();
    r->set(handler);
    server_->addHandler(uri, r);
}

template <typename Make>
bool WebEngine::publish(const char* uri, Make make) {
    if (!uri) return false;
    Publishing publishing(*this);
    if (!ensureServer()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (table_.count(uri)) return true;
    }
    // Handlers may read files or start threads: built outside the lock.
    auto entry = std::make_unique<RegisteredHandler>();
    try {
        if (!make(*entry) || !entry->handler) return false;
    } catch (const std::exception&) {
        return false;
    }
    entry->uri = uri;
    std::unique_ptr<RegisteredHandler> loser;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_) return false;
        if (table_.count(uri)) {
            loser = std::move(entry);  // another publication came first
        } else {
            route(uri, entry->handler);
            table_[uri] = std::move(entry);
        }
    }
    if (loser) stopHandler(loser->handler.get());
    return true;
}

bool WebEngine::registerHandler(JSTask* task, const char* uri, const char* scriptPath, bool auth) {
    if (!scriptPath) return false;
    return publish(uri, [&](RegisteredHandler& e) {
        SourceLoader* task_loader = task ? task->getSourceLoader() : nullptr;
        const std::string mapped = mapScriptPath(task_loader, scriptPath);
        e.handler = std::make_shared<JSTaskHandler>(pageLoaderFor(task_loader), mapped.c_str(), auth);
        return true;
    });
}

bool WebEngine::publishSpectrum(const char* uri, const char* queueName, int fftLength, int fftPerSecond) {
    if (!queueName) return false;
    return publish(uri, [&](RegisteredHandler& e) {
        e.handler = std::make_shared<GifWaterfallHandler>(queueName, fftLength, fftPerSecond, nullptr, nullptr);
        return true;
    });
}

bool WebEngine::publishStream(const char* uri, const char* queueName, StreamType type, int poolSize) {
    if (!queueName) return false;
    return publish(uri, [&](RegisteredHandler& e) {
        e.handler = std::make_shared<StreamHandlerFactory>(queueName, type, poolSize);
        return true;
    });
}

bool WebEngine::publishStream(const char* uri, StreamHub* hub, StreamType type, int poolSize) {
    if (!hub) return false;
    return publish(uri, [&](RegisteredHandler& e) {
        e.handler = std::make_shared<StreamHandlerFactory>(hub, type, poolSize);
        return true;
    });
}

bool WebEngine::publishStream(const char* uri, const std::shared_ptr<SliceOuputQueue>& slice, StreamType type,
                              int poolSize) {
    if (!slice) return false;
    return publish(uri, [&](RegisteredHandler& e) {
        // The slice lives until the handler that reads it is gone.
        std::shared_ptr<SliceOuputQueue> keep = slice;
        e.handler = std::shared_ptr<CivetHandler>(new StreamHandlerFactory(slice.get(), type, poolSize),
                                                  [keep](CivetHandler* h) { delete h; });
        e.stream = true;
        e.sample_rate = slice->getSampleRate();
        e.center_frequency = slice->getCenterFrequency();
        e.device_center_frequency = 0;
        e.device = false;
        StreamSlicer* owner = slice->getOwner();
        if (owner && owner->hasDevice()) {
            std::shared_ptr<RadioDevice> radio = owner->getDevice();
            if (radio) {
                e.device = true;
                e.min_rx = radio->getMinRx();
                e.max_rx = radio->getMaxRx();
                e.rx_sample_rate = radio->getRxSampleRate();
                const char* name = radio->getHardwareName();
                const char* serial = radio->getSerialNumber();
                e.device_name = name ? name : "";
                e.device_serial = serial ? serial : "";
                e.device_center_frequency = radio->getRxCenterFreq();
            }
        }
        return true;
    });
}

bool WebEngine::addIQUploadHandler(const char* uri, const char* queueName) {
    if (!queueName) return false;
    return publish(uri, [&](RegisteredHandler& e) {
        e.handler = std::make_shared<IQUploadHandler>(queueName);
        return true;
    });
}

bool WebEngine::publishWS(const char* uri, const char* topic) {
    if (!uri || !topic) return false;
    Publishing publishing(*this);
    if (!ensureServer()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!server_) return false;
    if (table_.count(uri)) return true;
    ws_handlers_.push_back(std::make_unique<WSDataStreamHandler>(topic));
    server_->addWebSocketHandler(uri, ws_handlers_.back().get());
    return true;
}

bool WebEngine::setRemoteControl(const char* uri, const char* mailboxName) {
    if (!uri || !mailboxName) return false;
    Publishing publishing(*this);
    if (!ensureServer()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table_.find(uri);
        if (it != table_.end() && it->second->stream) {
            it->second->mailbox = mailboxName;
            return true;
        }
    }
    // Only a channel stream takes tune requests, and a name given before
    // its publication is not kept: such a call would control nothing.
    static LogLimit refusals(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);
    refusals.printFor(stderr, uri,
                      "WebServer::remoteControl() no channel stream is published at %s (publishDDC it first): "
                      "mailbox [%s] not named\n",
                      uri, mailboxName);
    return false;
}

bool WebEngine::unregisterHandler(const char* uri) {
    if (!uri) return false;
    std::unique_ptr<RegisteredHandler> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_) return false;
        auto it = table_.find(uri);
        if (it == table_.end()) return false;
        // The core's removal waits for the requests it routed there: they
        // are ended first.
        stopHandler(it->second->handler.get());
        server_->removeHandler(uri);
        routes_[uri]->set(nullptr);
        gone = std::move(it->second);
        table_.erase(it);
    }
    // Outside the lock: whichever of this thread and a request still
    // holding the handler lets go last deletes it.
    gone.reset();
    return true;
}

// ---------------------------------------------------------------------------
// Catalogue and remote tuning

std::vector<std::string> WebEngine::uris() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : table_) out.push_back(e.first);
    return out;
}

std::string WebEngine::catalogJSON() {
    std::string out = "[";
    std::lock_guard<std::mutex> lock(mutex_);
    bool first = true;
    for (const auto& kv : table_) {
        const RegisteredHandler& e = *kv.second;
        if (!e.stream) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"uuid\":";
        jsontext::appendString(out, e.uuid);
        out += ",\"uri\":";
        jsontext::appendString(out, e.uri);
        out += ",\"samplerate\":";
        jsontext::appendInt(out, e.sample_rate);
        out += ",\"center_frequency\":";
        jsontext::appendInt(out, e.center_frequency);
        out += ",\"minrx\":";
        jsontext::appendInt(out, e.device ? e.min_rx : 0);
        out += ",\"maxrx\":";
        jsontext::appendInt(out, e.device ? e.max_rx : 0);
        out += ",\"srrx\":";
        jsontext::appendInt(out, e.device ? e.rx_sample_rate : 0);
        out += ",\"physical_device\":";
        jsontext::appendBool(out, e.device);
        out += ",\"device_name\":";
        jsontext::appendString(out, e.device ? e.device_name : std::string());
        out += ",\"device_serial\":";
        jsontext::appendString(out, e.device ? e.device_serial : std::string());
        out += ",\"device_center_frequency\":";
        jsontext::appendInt(out, e.device ? e.device_center_frequency : 0);
        out += '}';
    }
    out += ']';
    return out;
}

std::string WebEngine::tuneMessage(const std::string& uri, int64_t freq) {
    std::string text = "{\"action\": \"tune\", \"stream\": ";
    jsontext::appendString(text, uri);
    text += ",\"frequency\": ";
    jsontext::appendInt(text, freq);
    text += '}';
    return text;
}

bool WebEngine::postTune(const std::string& uuid, const std::string* action, const std::string* freq) {
    std::string mailbox, uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& kv : table_) {
            if (kv.second->stream && kv.second->uuid == uuid) {
                mailbox = kv.second->mailbox;
                uri = kv.second->uri;
                break;
            }
        }
    }
    // The mailbox registry is used outside the engine lock.
    if (mailbox.empty()) return false;
    std::shared_ptr<MailBox> box = PostMaster::getInstance()->findBox(mailbox.c_str());
    if (!box) return false;
    if (!action || *action != "tune" || !freq) return false;
    const int64_t hz = strtoll(freq->c_str(), nullptr, 10);
    const std::string text = tuneMessage(uri, hz);
    return box->postMessage(new Message(0, text.data(), text.size()));
}
