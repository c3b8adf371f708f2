// The remote-control server of the -c option: "/api/tasks" on port 8001,
// loopback only unless the configuration file opens it, with optional digest
// authentication.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/civetserver.h"
#include "system/web/digest_auth.h"
#include "system/web/tasks_handler.h"

struct RemoteControlSettings {
    static constexpr int kPort = 8001;
    static constexpr uint64_t kDefaultMaxUploadMiB = 4;

    std::string listen = "127.0.0.1";  // the address to bind
    std::string passwords;              // digest passwords file; empty: none
    uint64_t max_upload_bytes = kDefaultMaxUploadMiB << 20;
    int64_t nonce_lifetime_s = DigestAuth::kDefaultNonceLifetimeS;
};

// Section "remote_control" of the configuration file at confPath (keys
// "listen", "passwords", "max_upload_mib", "nonce_lifetime_s"); built-in
// values where absent.
RemoteControlSettings loadRemoteControlSettings(const std::string& confPath);

// The server's options for `port` (0: any free port); empty, with `error`
// set, when the listen address is not a numeric IPv4 or IPv6 address.
std::vector<std::string> remoteControlOptions(const RemoteControlSettings& settings, int port, std::string& error);

// Whether the address is one of this host's loopback addresses.
bool isLoopbackAddress(const std::string& address);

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
                                                      const std::string& scriptsDir, int port);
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
