// Sends datagrams to one fixed IPv4 destination: raw byte payloads, and one
// channel of a CF32 sample block cut into headerless datagrams of CF32 or
// CS16 samples (native byte order, at most 32768 bytes each). Everything
// happens in the caller's thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/cpxblock.h"

class UdpIqSender {
public:
    enum Format { kCF32 = 0, kCS16 = 1 };
    static constexpr size_t kCF32PerDatagram = 4096;
    static constexpr size_t kCS16PerDatagram = 8192;

    // host is a dotted IPv4 address (no name lookup). Failures are printed
    // on standard error and leave a sender whose sends fail.
    UdpIqSender(const std::string& host, uint16_t port, bool multicast);
    ~UdpIqSender();
    UdpIqSender(const UdpIqSender&) = delete;
    UdpIqSender& operator=(const UdpIqSender&) = delete;

    bool usable() const { return fd_ >= 0; }
    // One datagram; false when it was not sent.
    bool send(const void* data, size_t len);
    // One channel of a CF32 block (a channel of 0 or below is channel 0).
    // False without a block, for a type other than CF32, a channel the block
    // lacks, or when any datagram fails (the rest of the block is not sent).
    // A block of length 0 sends nothing and gives true.
    bool sendIQ(const CpxBlock* block, int channel, Format format);

private:
    int fd_ = -1;
    bool connected_ = false;
    sockaddr_in dest_{};
    int16_t* scratch_ = nullptr;  // CS16 datagram, made at the first CS16 send
};
