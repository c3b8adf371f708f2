/*
 * Opens a raw CAN socket, binds it to one named interface and moves single 16-byte frames through
 * it. Opening, reading, writing and closing go through the CanSocketCalls object a link picks up
 * when it is constructed, so replacing the calls later does not affect existing links. send lays
 * out its bytes with pack, and receive takes the same layout apart after a wait that a StopQuery
 * can end. Both return false while fd_ is negative, which marks a closed link.
 */
#include "io/can_bus.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log_limit.h"
#include "io/step_wait.h"

static_assert(sizeof(can_frame) == kCanFrameSize, "classic CAN frame");

// ---------------------------------------------------------------------------
// The real calls

int CanSocketCalls::openSocket() { return socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW); }

int CanSocketCalls::interfaceIndex(int fd, const char* name) {
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // strncpy would cut a longer name, which could then match another interface.
    if (strlen(name) >= sizeof ifr.ifr_name) return -1;
    strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return -1;
    return ifr.ifr_ifindex;
}

int CanSocketCalls::bindInterface(int fd, int index) {
    sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int CanSocketCalls::setErrorFilter(int fd, uint32_t mask) {
    can_err_mask_t m = mask;
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &m, sizeof m);
}

ssize_t CanSocketCalls::writeFrame(int fd, const void* frame, size_t size) { return write(fd, frame, size); }

ssize_t CanSocketCalls::readFrame(int fd, void* frame, size_t size) { return read(fd, frame, size); }

int CanSocketCalls::closeSocket(int fd) { return ::close(fd); }

namespace {

CanSocketCalls g_real_can_calls;
std::atomic<CanSocketCalls*> g_can_calls{&g_real_can_calls};

constexpr const char* kOpenFn = "bool CanBus::openInterface(char*)";

}  // namespace

CanSocketCalls& canSocketCalls() { return *g_can_calls.load(); }

// The object is not owned here: it must outlive the links made while it is set, because each keeps
// a reference to it.
void setCanSocketCalls(CanSocketCalls* calls) { g_can_calls.store(calls ? calls : &g_real_can_calls); }

// ---------------------------------------------------------------------------
// The link

CanLink::CanLink() : calls_(canSocketCalls()) {}

CanLink::~CanLink() { closeInterface(); }

bool CanLink::openInterface(const std::string& name) {
    if (fd_ >= 0) {
        fprintf(stderr, "%s : Close existing connection first\n", kOpenFn);
        return false;
    }
    const int fd = calls_.openSocket();
    if (fd < 0) {
        // A kernel without CAN, or a sandbox that refuses the family: said
        // as the error it is, with the system's reason.
        const int err = errno;
        TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m %s : Cannot create CAN socket: %s\n", kOpenFn, strerror(err));
        return false;
    }
    // An index of 0 would bind to every interface: a name that has no index
    // fails instead.
    const bool usable = !name.empty() && name.size() < IFNAMSIZ && name.find('\0') == std::string::npos;
    const int index = usable ? calls_.interfaceIndex(fd, name.c_str()) : -1;
    // The socket stays in a local until the bind succeeds, so a failed open leaves the link closed
    // and ready for another try.
    if (index <= 0 || calls_.bindInterface(fd, index) != 0) {
        fprintf(stderr, "%s : Cannot bind CAN socket.\n", kOpenFn);
        calls_.closeSocket(fd);
        return false;
    }
    calls_.setErrorFilter(fd, kCanErrorFilter);
    fd_ = fd;
    return true;
}

bool CanLink::closeInterface() {
    if (fd_ < 0) return true;
    if (calls_.closeSocket(fd_) != 0 && errno != EINTR) {
        // EINTR: the descriptor is gone on Linux all the same.
        fprintf(stderr, "%s : Cannot close CAN socket.\n", "bool CanBus::closeInterface()");
        return false;
    }
    // Cleared so that a later close, such as the destructor's, cannot hit a descriptor number that
    // was given to another file meanwhile.
    fd_ = -1;
    return true;
}

// A null pointer counts as no data and long input is cut: length 12 packs the first 8 bytes and a
// length byte of 8. The identifier is copied in host byte order, as the kernel's can_frame holds
// it, with whatever flag bits the caller set.
void CanLink::pack(uint32_t id, const uint8_t* bytes, int length, uint8_t out[kCanFrameSize]) {
    if (length < 0 || !bytes) length = 0;
    if (length > int(kCanMaxData)) length = int(kCanMaxData);
    memset(out, 0, kCanFrameSize);
    memcpy(out, &id, sizeof id);
    out[4] = uint8_t(length);
    if (length > 0) memcpy(out + 8, bytes, size_t(length));
}

bool CanLink::send(uint32_t id, const uint8_t* bytes, int length) {
    uint8_t frame[kCanFrameSize];
    pack(id, bytes, length, frame);
    const ssize_t n = fd_ >= 0 ? calls_.writeFrame(fd_, frame, sizeof frame) : -1;
    if (n <= 0) {
        // An error line with its reason: no socket (its open failed or never
        // ran), or the system's (a full transmit queue, an interface down).
        const int err = errno;
        // errno was saved before this string is built, since an allocation may change it. It is
        // used only when a write returned a negative value.
        const std::string why = fd_ < 0 ? "no socket is open (open() failed or was not called)"
                                : n == 0 ? "the socket took no byte"
                                         : strerror(err);
        TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m %s : Cannot write data to CAN socket: %s\n",
                          "bool CanBus::send(uint32_t, uint8_t*, int)", why.c_str());
        return false;
    }
    return true;
}

bool CanLink::receive(Frame& out, StopQuery* stop, bool* stopped) {
    out = Frame();
    if (stopped) *stopped = false;
    if (fd_ < 0) return false;
    // A false result is taken as the stop request, so *stopped tells it from a closed link or a
    // failed read, which leave it false.
    if (!stepwait::waitReadable(fd_, stop)) {
        if (stopped) *stopped = true;
        return false;
    }
    uint8_t frame[kCanFrameSize] = {};
    ssize_t n;
    do {
        n = calls_.readFrame(fd_, frame, sizeof frame);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    memcpy(&out.id, frame, sizeof out.id);
    // Capping the received length byte at 8 keeps the copy inside the 16-byte buffer (8 + 8 = 16).
    // After a short read the bytes not filled are zero.
    const size_t length = std::min<size_t>(frame[4], kCanMaxData);
    out.data.assign(frame + 8, frame + 8 + length);
    return true;
}
