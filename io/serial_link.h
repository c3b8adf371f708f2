// A raw byte link over a serial device (a POSIX terminal): 8 data bits, no
// parity, one stop bit, no flow control, no line editing or translation.
#pragma once

#include <termios.h>

#include <string>

#include "io/chunk_link.h"

class SerialLink : public ChunkLink {
public:
    static constexpr int kDefaultBaud = 9600;

    SerialLink() : ChunkLink("SerialPort", "port", false) {}
    ~SerialLink() override = default;

    // The termios speed of an accepted baud rate (1200 ... 460800), or 0.
    static speed_t speedOf(long baud);

    // Opens the device and starts the threads. False when open already, or
    // (with a message on standard error) when the device cannot be opened
    // or set up; the baud rate must be one speedOf accepts.
    bool open(const std::string& path, long baud = kDefaultBaud);
};
