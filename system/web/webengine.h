// The script web server engine.
#pragma once

#include <string>

class WebEngine {
public:
    static int http_port;  // before the engine is built

    static WebEngine* getInstance();
    int getPort() const { return port_; }
    // The document root it serves, kept by the runtime's system services
    // (scripts set it there through System.setWebRoot).
    std::string getRootPath() const;

private:
    WebEngine();
    int port_;
};
