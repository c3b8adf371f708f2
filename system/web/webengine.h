// The script web server engine: the process-wide owner of the HTTP server
// that scripts publish pages, streams, waterfalls, uploads and websocket
// topics on. The server starts with the first publication, not before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/civetserver.h"
#include "system/web/stream_handler.h"

class JSTask;
class SliceOuputQueue;
class StreamHub;
class EndpointCatalog;

// One published HTTP endpoint.
class RegisteredHandler {
public:
    RegisteredHandler();  // a new uuid
    // Drops the engine's share of the handler: it is deleted once the
    // requests routed to it have ended.
    ~RegisteredHandler();
    RegisteredHandler(const RegisteredHandler&) = delete;
    RegisteredHandler& operator=(const RegisteredHandler&) = delete;

    std::shared_ptr<CivetHandler> handler;
    std::string uri;
    std::string uuid;
    std::string mailbox;  // remote-control mailbox name, empty when none
    bool stream = false;  // a channelizer-slice stream: listed in the catalogue
    int64_t sample_rate = 0;
    int64_t center_frequency = 0;
    bool device = false;
    int64_t device_center_frequency = 0;
    int64_t min_rx = -1;
    int64_t max_rx = -1;
    int64_t rx_sample_rate = 0;
    std::string device_name;
    std::string device_serial;
};

class WebEngine {
public:
    static int http_port;  // set before the engine is first used
    // Web mode: "[INFO] WebServer root in : R" and "[INFO] Running WebServer
    // on port N" once the server listens.
    static bool announce_port;
    static constexpr const char* kCatalogUri = "/api/endpoints";

    // The process's engine: built on first use, never destroyed (a request
    // arriving during exit still finds its table).
    static WebEngine* getInstance();

    // An engine of its own on that port (tests); destroying it stops its server.
    explicit WebEngine(int port);
    ~WebEngine();
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    // Publications: false when the server could not start (nothing is
    // registered; the next publication tries again) or the arguments are
    // refused; true otherwise, also when the URI was already published
    // (the first endpoint stays).
    bool registerHandler(JSTask* task, const char* uri, const char* scriptPath, bool auth);
    bool publishSpectrum(const char* uri, const char* queueName, int fftLength, int fftPerSecond);
    bool publishStream(const char* uri, const char* queueName, StreamType type, int poolSize);
    bool publishStream(const char* uri, StreamHub* hub, StreamType type, int poolSize);
    // The slice is kept alive as long as its stream is published.
    bool publishStream(const char* uri, const std::shared_ptr<SliceOuputQueue>& slice, StreamType type, int poolSize);
    bool addIQUploadHandler(const char* uri, const char* queueName);
    // A websocket topic; not listed, not removable.
    bool publishWS(const char* uri, const char* topic);
    // Names the mailbox that gets the tune requests of a channel stream
    // published at the URI (replacing an earlier name; the box is looked up
    // at each request); false when the server cannot start, and with one
    // line when no channel stream is published there.
    bool setRemoteControl(const char* uri, const char* mailboxName);
    // Removes a published URI: its requests are ended and the handler is
    // deleted after the last one. Never starts the server; false when the
    // URI was not published.
    bool unregisterHandler(const char* uri);

    // The document root; changes are refused once the server runs.
    bool updateRootPath(const char* path);
    std::string getRootPath();

    // Starts the server when it does not run; true once it answers. What
    // was published before this call is answered from the first request:
    // the server answers nothing until it has been called or publications
    // have settled (kSettleMs without one).
    bool start();
    static constexpr int kSettleMs = 100;
    // Whether a server could listen on port at the numeric address (empty:
    // every IPv4 interface, as this engine binds); why says what stops it.
    static bool canListen(const std::string& address, int port, std::string& why);
    bool isRunning() const { return running_.load(); }
    int getPort() const { return port_; }
    // Published HTTP URIs (tests).
    std::vector<std::string> uris();

    // The server's options, key and value alternately, in the order printed.
    static std::vector<std::string> serverOptions(const std::string& ports, const std::string& root);
    // What the server holds its clients to (section "http_server").
    static CivetLimits serverLimits();

    // The catalogue's GET body: the published slice streams as JSON.
    std::string catalogJSON();
    // A tune request for the stream of that uuid: its message goes to the
    // stream's mailbox. The box's verdict; false when anything is missing.
    bool postTune(const std::string& uuid, const std::string* action, const std::string* freq);
    // The tune message for a stream URI and frequency.
    static std::string tuneMessage(const std::string& uri, int64_t freq);

private:
    class Route;
    // The server thread's work.
    void serve();
    // Starts the server when needed; false when it cannot run.
    bool ensureServer();
    bool launch();
    // Lets requests through: at once (force), or once publications settled.
    void openRequests(bool force);
    // Marks a publication under way: the server answers no request
    // before it has ended.
    class Publishing;
    // Registers a new endpoint unless the URI is taken; make builds the
    // handler (null: refused). False when refused or no server.
    template <typename Make>
    bool publish(const char* uri, Make make);
    void route(const std::string& uri, const std::shared_ptr<CivetHandler>& handler);

    std::mutex mutex_;  // the table, the routes, the server pointer, the start
    const int port_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> start_failed_{false};
    bool starting_ = false;
    // Requests are held until the publications made before start() are in.
    bool opened_ = false;
    int publishing_ = 0;
    std::chrono::steady_clock::time_point published_;
    bool process_wide_ = false;  // getInstance's: never destroyed
    CivetServer* server_ = nullptr;
    std::unique_ptr<EndpointCatalog> catalog_;
    std::thread thread_;
    std::map<std::string, std::unique_ptr<RegisteredHandler>> table_;
    // One route per URI ever published, never freed: the core may hand a
    // request to a route an instant after its removal.
    std::map<std::string, Route*> routes_;
    // Websocket handlers are never removed from the server.
    std::vector<std::unique_ptr<CivetWebSocketHandler>> ws_handlers_;
};
