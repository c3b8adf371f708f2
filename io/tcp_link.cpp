/*
 * Resolves a host to its first IPv4 address, connects a non-blocking socket to it and hands the
 * connected descriptor to the ChunkLink base through start. The connect is polled in short rounds
 * so that a stop request can end it. Until start takes the descriptor, a failing step closes it
 * here.
 */
#include "io/tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Connects the non-blocking socket, asking `stop` every 100 ms; 0 or an
// error number (EINTR when stopped).
int connectStoppable(int fd, const sockaddr_in& addr, StopQuery* stop) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, 100);
        if (rc < 0 && errno != EINTR) return errno;
        if (rc > 0) break;
        if (stop && stop->shouldStop()) return EINTR;
    }
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded (0) or why
    // not, ECONNREFUSED for instance.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

} // namespace

bool TcpLink::open(const std::string& host, uint16_t port, StopQuery* stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isOpen()) return false;
    // The threads of a connection that failed end on their own; join them.
    stopLocked(!hasFailed());
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        fprintf(stderr, "gethostbyname: %s\n", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        fprintf(stderr, "TcpSocket::open() Invalid address : host [%s] unknown\n", host.c_str());
        if (found) freeaddrinfo(found);
        ::close(fd);
        return false;
    }
    sockaddr_in addr;
    // The hints admit only AF_INET, so the address is a sockaddr_in. It is copied before the list
    // is freed, and its port is filled in below because getaddrinfo was given no service.
    memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(port);
    if (connectStoppable(fd, addr, stop) != 0) {
        fprintf(stderr, "TcpSocket::open() Connection to %s refused\n", host.c_str());
        ::close(fd);
        return false;
    }
    return start(fd);
}
