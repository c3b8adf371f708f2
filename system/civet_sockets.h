// Socket addresses as the server wrapper's socket parts keep them: a
// connection in binary (Noted), as the core writes it (PeerKey), and the
// checks that a descriptor still is that connection's socket.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>

#include "system/civet_guard.h"

namespace civetguard {

// A connection as accept() gave it, kept in binary: making the address text
// for every connection would cost as much as the core's own work; it is
// made only for the few connections looked up.
struct Noted {
    uint16_t port = 0, local_port = 0;
    uint8_t family = 0; // 0: none
    uint8_t unused = 0; // no padding: compared as bytes
    uint8_t addr[16] = {};
    bool operator<(const Noted& o) const { return memcmp(this, &o, sizeof *this) < 0; }
    bool operator==(const Noted& o) const { return memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(Noted) == 22, "Noted is compared as bytes");

// The peer address with the server's port; false for another family.
bool notedOf(const sockaddr_storage& peer, int local_port, Noted* n);
// The binary form of a key; false when its text is not an address.
bool notedOf(const PeerKey& key, Noted* n);
PeerKey keyOfNoted(const Noted& n);

// The socket's addresses when it is a connected TCP socket.
bool streamKey(int fd, PeerKey* key);

// A duplicate of descriptor n when it is (still) the socket with that key,
// else -1, *gone telling whether n is closed or something else now; *inode
// takes the socket's inode.
int dupIfKey(int n, const PeerKey& key, unsigned long* inode, bool* gone);

// Wakes the core's listener of a server on these ports at once for its
// stop (see civet_sockets.cpp).
void wakeListeners(const std::set<int>& ports);

// True when fd has input (or an end) within ms.
bool readable(int fd, int ms);
int msSince(std::chrono::steady_clock::time_point t);

}  // namespace civetguard
