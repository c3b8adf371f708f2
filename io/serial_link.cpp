/*
 * Turns a device path and a baud rate into a raw, non-blocking descriptor and hands it to the
 * ChunkLink base through start. The rate is looked up before the device is touched, and the open
 * runs under the base's mutex. Until start takes the descriptor, a failing setup step closes it
 * here.
 */
#include "io/serial_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

speed_t SerialLink::speedOf(long baud) {
    switch (baud) {
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    // 0 means refused: open checks for it, so 250000 fails before any device is opened.
    default: return 0;
    }
}

bool SerialLink::open(const std::string& path, long baud) {
    const speed_t speed = speedOf(baud);
    std::lock_guard<std::mutex> lock(mutex_);
    if (isOpen() || speed == 0) return false;
    stopLocked(true);
    // O_NOCTTY: a daemon never takes the line as its controlling terminal (a
    // hang-up would kill it). O_NONBLOCK: the open never waits for a carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        fprintf(stderr, "SerialPort.open() : Error %i / %s\n", e, strerror(e));
        return false;
    }
    termios tty;
    if (tcgetattr(fd, &tty) != 0) {
        // Copied first, since close and fprintf may change errno.
        const int e = errno;
        ::close(fd);
        fprintf(stderr, "Error %i from tcgetattr: %s\n", e, strerror(e));
        return false;
    }
    // Input flags stay as the device has them.
    tty.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG));
    tty.c_oflag &= tcflag_t(~(OPOST | ONLCR));
    tty.c_cflag &= tcflag_t(~(PARENB | CSTOPB | CRTSCTS | CSIZE));
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    // In tenths of a second: with VMIN at 0, a blocking read gives up after 1 second without a
    // byte.
    tty.c_cc[VTIME] = 10;
    tty.c_cc[VMIN] = 0;
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        const int e = errno;
        ::close(fd);
        fprintf(stderr, "Error %i from tcsetattr: %s\n", e, strerror(e));
        return false;
    }
    return start(fd);
}
