// The script web server engine.
#pragma once

#include <string>
#include <vector>

class WebEngine {
public:
    static int http_port;  // before the engine is built

    static WebEngine* getInstance();
    int getPort() const { return port_; }
    // The document root it serves, kept by the runtime's system services
    // (scripts set it there through System.setWebRoot).
    std::string getRootPath() const;

    // The script web server's options, key and value alternately, for the
    // listening ports and document root given.
    static std::vector<std::string> serverOptions(const std::string& ports, const std::string& root);

private:
    WebEngine();
    int port_;
};
