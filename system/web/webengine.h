// The script web server engine.
#pragma once

#include <mutex>

class WebEngine {
public:
    static int http_port;              // before the engine is built
    static char* default_root_path;    // null: the built-in document root
    static constexpr const char* kBuiltInRoot = "/opt/kestro/";

    static WebEngine* getInstance();
    bool updateRootPath(const char* path);
    int getPort() const { return port_; }
    const char* getRootPath() const;

private:
    WebEngine();
    int port_;
    bool running_ = false;
    std::mutex mutex_;
};
