// One thread that looks after every ZeroMQ socket of the program while its
// script is elsewhere. libzmq takes in what a socket's connections tell it
// (a departed peer's pipe to give back, a subscription) only in a call of
// the thread that owns the socket; the keeper makes that call when libzmq
// says there is something (the socket's ZMQ_FD turns readable), and again
// a moment later while a socket asks for it. An idle socket costs no call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class ZmqKeeper {
public:
    enum class Looked {
        kDone,   // nothing more until libzmq signals again
        kAgain,  // look again after kAgainMs
        kBusy,   // its script is in a call: tried again after kAgainMs
    };
    // Called on the keeper's thread, under the keeper's lock; it may only
    // try to take the socket's lock, never wait for it. `signalled`:
    // libzmq's descriptor turned readable since the last look that got in,
    // else it is a look asked for.
    using Look = std::function<Looked(bool signalled)>;
    // A look asked for, and a busy socket's next try, come this long after
    // [ms]: a departed subscriber's topics leave the count 100 ms after it.
    static constexpr int kAgainMs = 110;

    static ZmqKeeper& instance();

    // Looks after a socket whose ZMQ_FD is fd; the thread starts with the
    // first. The id is for forget().
    uint64_t keep(int fd, Look look);
    // Once this returns, the look is not running and is never called again;
    // the thread ends with the last socket. Never called from a look.
    void forget(uint64_t id);
    // Sockets looked after, and whether the thread runs (for tests).
    size_t kept() const;

private:
    ZmqKeeper();
    struct Kept {
        int fd;
        Look look;
        int64_t due_ms = 0;   // a look asked for at [steady ms]; 0: none
        int64_t rest_ms = 0;  // fd not polled before [steady ms]
        bool signalled = false;  // since the last look that got in
    };
    void run(uint64_t generation);
    void wake();

    mutable std::mutex mutex_;
    std::map<uint64_t, Kept> kept_;
    uint64_t ids_ = 0;
    // A thread runs while its generation is the current one.
    uint64_t generation_ = 0;
    std::thread thread_;
    int wake_fd_ = -1;
};
