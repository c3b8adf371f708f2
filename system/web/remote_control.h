// The remote-control server of the -c option: "/api/tasks" on 127.0.0.1:8001
// unless the configuration file names another address or port, with optional
// digest authentication.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/civetserver.h"
#include "system/web/digest_auth.h"
#include "system/web/tasks_handler.h"

struct RemoteControlSettings {
    static constexpr int kDefaultPort = 8001;
    static constexpr uint64_t kDefaultMaxUploadMiB = 4;

    std::string listen = "127.0.0.1";  // the numeric address to bind
    int port = kDefaultPort;            // 0: any free port
    std::string listen_error;           // why the configured "listen" was refused; empty: usable
    std::string passwords;              // digest passwords file; empty: none
    uint64_t max_upload_bytes = kDefaultMaxUploadMiB << 20;
    int64_t nonce_lifetime_s = DigestAuth::kDefaultNonceLifetimeS;
    std::vector<std::string> allowed_hosts;  // host names besides IP literals and "localhost"
    int64_t body_time_limit_s = 30;          // a request body arrives whole within this
};

// "host", "host:port", "[ipv6]" or "[ipv6]:port" (a bare IPv6 address is a
// host); a missing port is kDefaultPort. False, with `error` naming the
// fault, for anything else: a host that is not a numeric address, a port
// outside 1..65535.
bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& error);

// Section "remote_control" of the configuration file at confPath (keys
// "listen", "passwords", "max_upload_mib", "nonce_lifetime_s",
// "allowed_hosts", "body_time_limit_s"); built-in values where absent. A "listen" value that does not parse sets
// listen_error.
RemoteControlSettings loadRemoteControlSettings(const std::string& confPath);

// "127.0.0.1:8001", "[::1]:8001": the address and port as the user writes them.
std::string listenText(const std::string& host, int port);

// The server's options; empty, with `error` set, when the listen address is
// not a numeric IPv4 or IPv6 address.
std::vector<std::string> remoteControlOptions(const RemoteControlSettings& settings, std::string& error);
// What the server holds its clients to: every request names it by an IP
// literal, "localhost" or an allowed host.
CivetLimits remoteControlLimits(const RemoteControlSettings& settings);

// Asks for digest credentials from the passwords file on every request.
class DigestAuthHandler : public CivetAuthHandler {
public:
    static constexpr const char* kRealm = "Password Required";
    DigestAuthHandler(std::string passwordsFile, int64_t nonceLifetimeS)
        : file_(std::move(passwordsFile)), digest_(kRealm, nonceLifetimeS * 1000) {}
    bool authorize(CivetServer* server, mg_connection* conn) override;

private:
    std::string file_;
    DigestAuth digest_;
};

class RemoteControlServer {
public:
    static constexpr const char* kUri = "/api/tasks";

    // The running server, or null when the settings cannot be used (an
    // address that is not one, a passwords file that cannot be read) or the
    // port cannot be bound; the reason is written to standard error.
    static std::unique_ptr<RemoteControlServer> start(const RemoteControlSettings& settings,
                                                      const std::string& scriptsDir);
    ~RemoteControlServer();

    // The bound port (the asked one, or the one picked for 0).
    int port();
    CivetServer* server() { return server_.get(); }

private:
    RemoteControlServer() = default;
    std::string scripts_dir_;
    std::unique_ptr<TasksHandler> handler_;
    std::unique_ptr<DigestAuthHandler> auth_;
    std::unique_ptr<CivetServer> server_;  // last: stopped before the handlers go
};
