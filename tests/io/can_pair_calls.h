// CAN socket calls whose "CAN socket" is one end of a SOCK_SEQPACKET pair;
// the test holds the other end. Interfaces named "can*" exist.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/can_bus.h"

struct PairCalls : CanSocketCalls {
    int peer = -1;
    std::vector<std::string> calls;
    uint32_t filter = 0;
    bool fail_bind = false;

    ~PairCalls() override {
        if (peer >= 0) ::close(peer);
    }
    // Returns one end as the link's socket and keeps the other as peer. A reopen drops the
    // previous peer, but only once the new pair exists, so a failed socketpair leaves the old one
    // in place.
    int openSocket() override {
        calls.push_back("socket");
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return -1;
        if (peer >= 0) ::close(peer);
        peer = sv[1];
        return sv[0];
    }
    int interfaceIndex(int, const char* name) override {
        calls.push_back(std::string("index ") + name);
        // The number itself has no meaning beyond being positive; the tests look for it in "bind
        // 7".
        return strncmp(name, "can", 3) == 0 ? 7 : -1;
    }
    int bindInterface(int, int index) override {
        calls.push_back("bind " + std::to_string(index));
        return fail_bind ? -1 : 0;
    }
    int setErrorFilter(int, uint32_t mask) override {
        calls.push_back("filter");
        filter = mask;
        return 0;
    }
    int closeSocket(int fd) override {
        calls.push_back("close");
        // The link's end is really closed through the base class; peer stays open until the next
        // openSocket or the destructor.
        return CanSocketCalls::closeSocket(fd);
    }
};

