// MQTT brokers for tests, all on loopback ports: a real mosquitto process,
// and two misbehaving ones of our own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

extern char** environ;

namespace mqtttest {

using testutil::waitUntil;

// Binds s to a port of the system's choice on 127.0.0.1; returns the port.
inline int bindLoopback(int s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    const int port = bindLoopback(s);
    close(s);
    return port;
}

inline bool portOpen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A mosquitto broker process on a loopback port, stopped by the destructor.
// persist: sessions and their queued messages outlive a stop and start.
class Broker {
public:
    explicit Broker(int port, bool persist = false) : port_(port), persist_(persist) { start(); }
    ~Broker() { stop(); }
    int port() const { return port_; }

    void start() {
        const std::string& dir = tmp_.path();
        conf_ = dir + "/mosq-" + std::to_string(port_) + ".conf";
        std::ofstream conf(conf_);
        conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
        if (persist_) {
            // A broker started as root writes as user mosquitto.
            const std::string db = dir + "/db";
            mkdir(db.c_str(), 0777);
            chmod(dir.c_str(), 0755);
            chmod(db.c_str(), 0777);
            conf << "persistence true\npersistence_location " << db << "/\n";
        }
        conf.close();
        std::string log = dir + "/mosq-" + std::to_string(port_) + ".log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const char* argv[] = {"/usr/sbin/mosquitto", "-c", conf_.c_str(), nullptr};
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        ready_ = pid_ > 0 && waitUntil([this] { return portOpen(port_); });
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    bool ready() const { return ready_; }

private:
    testutil::TempDir tmp_;
    int port_;
    bool persist_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string conf_;
};

// mosquitto_sub with a lasting session (fixed client id, clean session off,
// QoS 1): what the broker takes while it is away is kept for it. Its lines go
// to a file.
class Subscriber {
public:
    Subscriber(int port, const std::string& topic, const std::string& id) {
        out_ = tmp_.file("sub.txt");
        const std::string p = std::to_string(port);
        const char* argv[] = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", p.c_str(), "-t", topic.c_str(),
                              "-q", "1", "-c", "-i", id.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Subscriber() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }
    // Every line received so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> got;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) got.push_back(line);
        return got;
    }

private:
    testutil::TempDir tmp_;
    std::string out_;
    pid_t pid_ = -1;
};

// A broker of our own: Silent never answers; NoAck answers the connection
// but never confirms a publication and counts the PUBLISH packets it gets.
class FakeBroker {
public:
    enum Kind { Silent, NoAck };
    explicit FakeBroker(Kind kind) : kind_(kind) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        port_ = bindLoopback(listen_);
        listen(listen_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeBroker() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    int publishes() const { return publishes_; }
    int connects() const { return connects_; }
    int accepted() const { return accepted_; }

private:
    void run() {
        std::vector<int> clients;
        while (!stop_) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listen_, &set);
            int top = listen_;
            for (int c : clients) {
                FD_SET(c, &set);
                top = std::max(top, c);
            }
            timeval tv{0, 20000};
            if (select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            if (FD_ISSET(listen_, &set)) {
                int c = accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    clients.push_back(c);
                    accepted_++;
                }
            }
            for (size_t i = 0; i < clients.size(); i++) {
                int c = clients[i];
                if (!FD_ISSET(c, &set)) continue;
                unsigned char buf[4096];
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) {
                    close(c);
                    clients.erase(clients.begin() + long(i--));
                    continue;
                }
                if (kind_ == Silent) continue;
                feed(c, buf, size_t(n));
            }
        }
        for (int c : clients) close(c);
    }

    // Splits the byte stream into MQTT packets: type nibble, varint length.
    void feed(int c, const unsigned char* data, size_t n) {
        pending_.append(reinterpret_cast<const char*>(data), n);
        for (;;) {
            if (pending_.size() < 2) return;
            size_t len = 0, pos = 1;
            int shift = 0;
            for (;;) {
                if (pos >= pending_.size()) return;
                unsigned char b = static_cast<unsigned char>(pending_[pos++]);
                len |= size_t(b & 0x7F) << shift;
                shift += 7;
                if (!(b & 0x80)) break;
            }
            if (pending_.size() < pos + len) return;
            int type = static_cast<unsigned char>(pending_[0]) >> 4;
            if (type == 1) {  // CONNECT: accept
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                (void)!write(c, connack, sizeof connack);
                connects_++;
            } else if (type == 3) {  // PUBLISH: never confirmed
                publishes_++;
            }
            pending_.erase(0, pos + len);
        }
    }

    Kind kind_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> publishes_{0};
    std::atomic<int> connects_{0};
    std::atomic<int> accepted_{0};
    std::string pending_;
    std::thread thread_;
};

} // namespace mqtttest
