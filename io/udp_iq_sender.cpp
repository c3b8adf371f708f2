/*
 * Opens one IPv4 UDP socket in the constructor and keeps it until the destructor closes it. A
 * set-up step that fails leaves fd_ at -1, and send then returns false. sendIQ cuts one channel
 * into datagrams and hands each to send, CF32 straight from the block's memory and CS16 through
 * scratch_. That buffer is reused by later calls without a lock, so threads sharing a sender must
 * take turns.
 */
#include "io/udp_iq_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/iq_block_ops.h"

UdpIqSender::UdpIqSender(const std::string& host, uint16_t port, bool multicast) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fprintf(stderr, "Error : UDP connection to %s failed, cannot open UDP socket\n", host.c_str());
        return;
    }
    if (multicast) {
        // A TTL of 1 keeps multicast datagrams on the local network, as routers do not forward
        // them.
        const unsigned char ttl = 1;
        if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            fprintf(stderr, "Error : UDP connection to %s failed, cannot set multicast TTL\n", host.c_str());
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    dest_.sin_family = AF_INET;
    dest_.sin_port = htons(port);
    // inet_pton gives 1 only for a valid dotted address; a host name gives 0 and ends here.
    if (inet_pton(AF_INET, host.c_str(), &dest_.sin_addr) != 1) {
        fprintf(stderr, "Error : UDP connection to %s failed\n", host.c_str());
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // A connected socket skips the route lookup of every datagram. Where the
    // kernel refuses (a broadcast address), each datagram names its target.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&dest_), sizeof dest_) == 0;
}

UdpIqSender::~UdpIqSender() {
    if (fd_ >= 0) ::close(fd_);
    free(scratch_);
}

bool UdpIqSender::send(const void* data, size_t len) {
    if (fd_ < 0) return false;
    bool refused_before = false;
    for (;;) {
        const ssize_t n = connected_ ? ::send(fd_, data, len, 0)
                                     : sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&dest_), sizeof dest_);
        if (n >= 0) return size_t(n) == len;
        if (errno == EINTR) continue;
        // A connected socket reports a refusal of an earlier datagram on the
        // next send, which then goes nowhere: send it again, as an
        // unconnected socket would have sent it.
        if (errno == ECONNREFUSED && connected_ && !refused_before) {
            // Only one refusal is forgiven per call; a second one returns false, so a closed port
            // cannot keep the loop running.
            refused_before = true;
            continue;
        }
        return false;
    }
}

bool UdpIqSender::sendIQ(const CpxBlock* block, int channel, Format format) {
    if (!block || block->type != CF32 || !iqblock::readable(block)) return false;
    if (channel > 0 && channel >= block->channels) return false;
    // Tested before the socket, so an empty block gives true even on an unusable sender.
    if (block->length == 0) return true;
    if (fd_ < 0) return false;
    const TYPECPX* samples = static_cast<const TYPECPX*>(channelData(block, size_t(channel > 0 ? channel : 0)));
    const size_t total = block->length;
    if (format == kCF32) {
        // 10000 samples go out as 4096, 4096 and 1808.
        for (size_t first = 0; first < total; first += kCF32PerDatagram) {
            const size_t n = std::min(kCF32PerDatagram, total - first);
            if (!send(samples + first, n * sizeof(TYPECPX))) {
                // Saved first, because fprintf may change errno.
                const int e = errno;
                fprintf(stderr, "UDP error : %d %s\n", e, strerror(e));
                return false;
            }
        }
        return true;
    }
    // Kept for later calls; after a failed allocation the next CS16 call tries again.
    if (!scratch_) {
        scratch_ = static_cast<int16_t*>(alignedAlloc(kCS16PerDatagram * 2 * sizeof(int16_t)));
        if (!scratch_) return false;
    }
    for (size_t first = 0; first < total; first += kCS16PerDatagram) {
        const size_t n = std::min(kCS16PerDatagram, total - first);
        // Each sample is two values, re and im, hence n * 2: a last piece of 3616 samples converts
        // 7232 values and sends 14464 bytes.
        iqblock::toCS16Values(&samples[first].re, n * 2, scratch_);
        if (!send(scratch_, n * 2 * sizeof(int16_t))) return false;
    }
    return true;
}
