// A TCP client link: a connected IPv4 stream socket run as a ChunkLink. The
// end of the stream (the peer closed its side) or an error on either
// direction ends the connection; what arrived before stays readable.
#pragma once

#include <cstdint>
#include <string>

#include "base/stop_query.h"
#include "io/chunk_link.h"

class TcpLink : public ChunkLink {
public:
    TcpLink() : ChunkLink("TcpSocket", "socket", true) {}
    ~TcpLink() override = default;

    // Resolves host (a name or a dotted address; the first IPv4 address)
    // and connects to port. False when connected already, or (with a
    // message on standard error) when the name does not resolve or the
    // connection fails; also when `stop` asks while the connection is made.
    bool open(const std::string& host, uint16_t port, StopQuery* stop = nullptr);
    bool isConnected() const { return isOpen(); }
};
