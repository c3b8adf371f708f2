// One raw SocketCAN socket bound to one network interface, exchanging
// classic 16-byte CAN frames. The socket calls go through CanSocketCalls,
// so that tests run the frame packing over a socket pair.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class StopQuery;

// The system calls a CAN link makes; the default makes them for real.
class CanSocketCalls {
public:
    virtual ~CanSocketCalls() = default;
    // A raw CAN socket, or -1.
    virtual int openSocket();
    // The interface index of name (at most 15 characters), or -1.
    virtual int interfaceIndex(int fd, const char* name);
    virtual int bindInterface(int fd, int index);
    virtual int setErrorFilter(int fd, uint32_t mask);
    virtual ssize_t writeFrame(int fd, const void* frame, size_t size);
    virtual ssize_t readFrame(int fd, void* frame, size_t size);
    virtual int closeSocket(int fd);
};

// The calls new links use: the real ones unless a test set its own (null
// restores the real ones). Set it before links are made.
CanSocketCalls& canSocketCalls();
void setCanSocketCalls(CanSocketCalls* calls);

// Error classes delivered to receive like data frames: transmit time-out,
// missing acknowledgement and bus-off.
constexpr uint32_t kCanErrorFilter = 0x01 | 0x20 | 0x40;
constexpr size_t kCanFrameSize = 16;
constexpr size_t kCanMaxData = 8;

class CanLink {
public:
    CanLink();
    // Closes the socket.
    ~CanLink();
    CanLink(const CanLink&) = delete;
    CanLink& operator=(const CanLink&) = delete;

    // Binds a new raw socket to the interface and sets the error filter.
    // False, with a line on standard error, when a socket is open already,
    // the socket cannot be made, or the name (empty, over 15 characters or
    // unknown, or holding a zero byte) cannot be bound: the link never
    // binds to every bus.
    bool openInterface(const std::string& name);
    // True when there is no socket afterwards; a failed close keeps it.
    bool closeInterface();
    bool isOpen() const { return fd_ >= 0; }

    // One frame of the identifier word and the first 8 bytes at most.
    // False (with a line on standard error) when nothing was written.
    bool send(uint32_t id, const uint8_t* bytes, int length);

    struct Frame {
        uint32_t id = 0;
        std::vector<uint8_t> data;
    };
    // Waits for the next frame (until `stop` asks to give up: *stopped set)
    // and reads it; false, with an empty frame, when the read fails.
    bool receive(Frame& out, StopQuery* stop = nullptr, bool* stopped = nullptr);

    // The 16 bytes of a classic frame: identifier word, data length, three
    // zero bytes, data padded with zeros.
    static void pack(uint32_t id, const uint8_t* bytes, int length, uint8_t out[kCanFrameSize]);

private:
    CanSocketCalls& calls_;
    int fd_ = -1;
};
