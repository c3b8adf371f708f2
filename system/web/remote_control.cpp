/*
 * Turns the remote_control section of a configuration file into a civetweb server that answers at
 * one URI. A refused listen address travels as text: loadRemoteControlSettings stores it in
 * listen_error, remoteControlOptions answers it with an empty option list, and start reports it
 * and returns null. start checks the settings and the passwords file before it builds anything,
 * then creates the handlers, binds the server and registers the handlers by raw pointer. The
 * RemoteControlServer object owns them all, so it must live as long as requests are served.
 */
#include "system/web/remote_control.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/config_file.h"
#include "system/web/upload_cap.h"

namespace {

void report(const std::string& what) {
    fprintf(stderr, "\33[43m[ERROR]\33[0m remote control server: %s\n", what.c_str());
    fflush(stderr);
}

// inet_pton takes only a complete numeric address, so a host name such as "localhost" fails here
// and no name lookup takes place.
bool isIPv4(const std::string& host) {
    unsigned char addr[4];
    return inet_pton(AF_INET, host.c_str(), addr) == 1;
}

bool isIPv6(const std::string& host) {
    unsigned char addr[16];
    return inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Why the server cannot take this (parsed, numeric) host; empty when it can.
std::string unservedHost(const std::string& host) {
    // civetweb answers feature 8 when it was built with IPv6.
    if (!isIPv4(host) && isIPv6(host) && !mg_check_feature(8))
        return "listen address [" + host + "] is IPv6, which this build of civetweb does not serve";
    // A host that is neither IPv4 nor IPv6 also ends here, so callers establish first that it is
    // numeric.
    return "";
}

} // namespace

bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& error) {
    std::string h = text;
    std::string p;
    bool has_port = false;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        const size_t close = text.find(']');
        const std::string rest = close == std::string::npos ? "" : text.substr(close + 1);
        if (close == std::string::npos || (!rest.empty() && rest[0] != ':')) {
            error = "[" + text + "] is not [IPv6 address] or [IPv6 address]:port";
            return false;
        }
        // For "[::1]:8001", close is 4, h becomes "::1", rest is ":8001" and p "8001".
        h = text.substr(1, close - 1);
        has_port = !rest.empty();
        if (has_port) p = rest.substr(1);
    } else {
        // One colon separates the port; more make a bare IPv6 address.
        const size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            h = text.substr(0, colon);
            p = text.substr(colon + 1);
            has_port = true;
        }
    }
    if (bracketed ? !isIPv6(h) : !isIPv4(h) && !isIPv6(h)) {
        error = "listen address [" + h + "] is not a numeric " + (bracketed ? "IPv6" : "IPv4 or IPv6") + " address";
        return false;
    }
    int n = RemoteControlSettings::kDefaultPort;
    if (has_port) {
        n = 0;
        bool digits = !p.empty() && p.size() <= 5;
        for (char c : p) digits = digits && c >= '0' && c <= '9';
        if (digits) n = std::stoi(p);
        if (!digits || n < 1 || n > 65535) {
            error = "listen port [" + p + "] is not a TCP port (1 to 65535)";
            return false;
        }
    }
    // host and port are written only here, so after a refusal the caller's values stand.
    host = h;
    port = n;
    return true;
}

std::string listenText(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

RemoteControlSettings loadRemoteControlSettings(const std::string& confPath) {
    RemoteControlSettings s;
    ConfigFile conf;
    if (conf.load(confPath)) {
        if (auto v = conf.get("remote_control", "listen")) {
            std::string why;
            // After a parse failure s.listen still holds the built-in loopback address;
            // listen_error is what keeps the server from opening there instead of where the user
            // asked.
            if (parseListenAddress(*v, s.listen, s.port, why)) why = unservedHost(s.listen);
            if (!why.empty()) s.listen_error = "remote_control/listen in " + confPath + ": " + why;
        }
        if (auto v = conf.get("remote_control", "passwords")) s.passwords = *v;
        if (auto v = conf.get("remote_control", "allowed_hosts")) s.allowed_hosts = parseHostList(*v);
    }
    s.max_upload_bytes =
        loadUploadCapBytes(confPath, "remote_control", RemoteControlSettings::kDefaultMaxUploadMiB);
    s.nonce_lifetime_s =
        conf.getInt("remote_control", "nonce_lifetime_s", DigestAuth::kDefaultNonceLifetimeS, 1, 86400, "s");
    s.body_time_limit_s = conf.getInt("remote_control", "body_time_limit_s", 30, 1, 86400, "s");
    return s;
}

std::vector<std::string> remoteControlOptions(const RemoteControlSettings& settings, std::string& error) {
    // Tested first because an address that failed to parse leaves a valid default in listen, which
    // would pass the checks below.
    if (!settings.listen_error.empty()) {
        error = settings.listen_error;
        return {};
    }
    if (!isIPv4(settings.listen) && !isIPv6(settings.listen)) {
        error = "listen address [" + settings.listen + "] is not a numeric IPv4 or IPv6 address";
        return {};
    }
    error = unservedHost(settings.listen);
    if (!error.empty()) return {};
    const std::string where = listenText(settings.listen, settings.port);
    // A request that has not arrived whole within 2 s is dropped, so idle
    // or half-open connections cannot hold every worker.
    // The core answers other origins' preflights unless told not to.
    return {"num_threads",           "10",   "enable_keep_alive",        "no",
            "keep_alive_timeout_ms", "0",    "request_timeout_ms",       "2000",
            "enable_auth_domain_check", "no", "listening_ports",         where,
            "access_control_allow_origin", ""};
}

CivetLimits remoteControlLimits(const RemoteControlSettings& settings) {
    CivetLimits limits;
    limits.check_hosts = true;
    limits.hosts = settings.allowed_hosts;
    // The upper bound of 86400 s given at loading makes 86400000 ms, well within an int; settings
    // filled in by code must stay at or below 2147483 s.
    limits.body_time_limit_ms = int(settings.body_time_limit_s * 1000);
    return limits;
}

bool DigestAuthHandler::authorize(CivetServer*, mg_connection* conn) { return digest_.authorize(conn, file_); }

std::unique_ptr<RemoteControlServer> RemoteControlServer::start(const RemoteControlSettings& settings,
                                                                const std::string& scriptsDir) {
    std::string error;
    std::vector<std::string> options = remoteControlOptions(settings, error);
    if (options.empty()) {
        report(error + "; the server stays closed");
        return nullptr;
    }
    if (!settings.passwords.empty()) {
        std::ifstream f(settings.passwords);
        char c;
        // Opening is not enough: a directory can open and then fail to read, so one byte is tried.
        // An empty file reaches end of file and is accepted.
        if (!f.is_open() || (!f.get(c) && !f.eof())) {
            report("passwords file [" + settings.passwords + "] cannot be read; the server stays closed");
            return nullptr;
        }
    }
    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<RemoteControlServer> rc(new RemoteControlServer());
    rc->scripts_dir_ = scriptsDir;
    rc->handler_ = std::make_unique<TasksHandler>(rc->scripts_dir_.c_str(), settings.max_upload_bytes);
    if (!settings.passwords.empty())
        rc->auth_ = std::make_unique<DigestAuthHandler>(settings.passwords, settings.nonce_lifetime_s);
    try {
        rc->server_ = std::make_unique<CivetServer>(options, remoteControlLimits(settings));
    } catch (const CivetException& e) {
        report(e.what());
        return nullptr;
    }
    // Said before the first request can be served.
    if (settings.passwords.empty() && !isLoopbackAddress(settings.listen)) {
        fprintf(stderr,
                "\33[43m[Warning]\33[0m remote control server: listening on %s without passwords: whoever reaches "
                "it can run and kill tasks and store scripts (set \"passwords\" in section remote_control)\n",
                settings.listen.c_str());
        fflush(stderr);
    }
    // The check comes first, so no request is served before it is in place.
    if (rc->auth_) rc->server_->addAuthHandler(kUri, rc->auth_.get());
    rc->server_->addHandler(kUri, rc->handler_.get());
    return rc;
}

// server_ is null when its constructor threw in start and the half-built object is dropped.
RemoteControlServer::~RemoteControlServer() {
    if (server_) server_->close();
}

// Needs a built server_, which every object returned by start has. The options name one listening
// port, so the first entry is the one.
int RemoteControlServer::port() {
    std::vector<int> ports = server_->getListeningPorts();
    return ports.empty() ? -1 : ports[0];
}
