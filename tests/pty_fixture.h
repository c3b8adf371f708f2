// A pseudo-terminal pair standing in for a serial device (a GPS receiver, a
// modem): the code under test opens `path` (the slave side), the test plays
// the device at `master`. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace testutil {

// One NMEA sentence: "$", the body, "*", its checksum in two hex digits, CR LF.
inline std::string nmeaSentence(const std::string& body) {
    unsigned x = 0;
    for (char c : body) x ^= unsigned(uint8_t(c));
    char hex[8];
    snprintf(hex, sizeof hex, "%02X", x);
    return "$" + body + "*" + hex + "\r\n";
}

class Pty {
public:
    // raw: both sides pass bytes untouched, as a serial line carrying bytes
    // does. Otherwise the line keeps its default settings (echo on, as a
    // GPS port has before its reader sets it up) and the echo coming back
    // at the master is drained around each send.
    explicit Pty(bool raw = false) : raw_(raw) {
        char name[256];
        termios settings;
        memset(&settings, 0, sizeof settings);
        cfmakeraw(&settings);
        if (openpty(&master, &slave, name, raw ? &settings : nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed: " << strerror(errno);
            return;
        }
        path = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Throws away what waits at the master (the line's echo).
    void drain() const {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
    }
    // Sends every byte, waiting at most timeout_ms for room each time.
    void send(const std::string& bytes, int timeout_ms = 10000) const {
        if (!raw_) drain();
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            pollfd p{master, POLLOUT, 0};
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (poll(&p, 1, timeout_ms) <= 0) break;
        }
        ASSERT_EQ(done, bytes.size()) << "the line took only part of the bytes";
        if (!raw_) drain();
    }
    // Sends what fits now and drains the echo; never waits (for a line
    // nobody may be reading).
    void offer(const std::string& bytes) const {
        drain();
        const ssize_t n = write(master, bytes.data(), bytes.size());
        (void)n;
    }
    // Reads exactly n bytes (each read bounded), pausing after each read.
    std::string receive(size_t n, int timeout_ms = 10000, int pause_us = 0) const {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) break;
            const ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) break;
            got.append(buf, size_t(r));
            if (pause_us) usleep(useconds_t(pause_us));
        }
        return got;
    }

    int master = -1, slave = -1;
    std::string path;

private:
    bool raw_;
};

}  // namespace testutil
