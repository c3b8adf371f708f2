#include "io/zmq_read_hook.h"

#include "base/socket_hooks.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using EpollCtlFn = int (*)(int, int, int, epoll_event*);

constexpr const char* kZmqSoname = "libzmq.so.5";

std::mutex g_registry_mutex;
std::unordered_map<int, ZmqReadHook*>& registry() {
    static auto* r = new std::unordered_map<int, ZmqReadHook*>;
    return *r;
}
std::atomic<int> g_next_number{1};

// The 64-bit processors whose import tables base/socket_hooks reads;
// elsewhere nothing is redirected and zmqHookImports() fails.
#if defined(__x86_64__) || defined(__aarch64__)
#define TAVEX_ZMQ_REDIRECT 1
#endif

#if defined(TAVEX_ZMQ_REDIRECT)
// libzmq's epoll_ctl, stored before its slot leads to the wrapper.
void* g_epoll_ctl = nullptr;
EpollCtlFn epollCtl() { return reinterpret_cast<EpollCtlFn>(__atomic_load_n(&g_epoll_ctl, __ATOMIC_ACQUIRE)); }

// What libzmq last asked its poller for each descriptor, and which are held.
struct Polled {
    int epfd = -1;
    epoll_event event{};
    bool asked = false;  // libzmq's poller has it
    bool held = false;
};
// In parts by descriptor: the context's I/O threads each ask their poller
// a few times a batch, and one lock for all of them was a quarter to half
// of four busy publishers' throughput.
constexpr int kPolledParts = 64;
struct PolledPart {
    std::mutex mutex;
    std::unordered_map<int, Polled> table;
};
PolledPart& polledPart(int fd) {
    static auto* parts = new PolledPart[kPolledParts];
    return parts[unsigned(fd) % kPolledParts];
}

ZmqReadHook* threadHook();

int pollingCtl(int epfd, int op, int fd, epoll_event* event) {
    const EpollCtlFn ctl = epollCtl();
    // Only a counted context's threads read descriptors that may be held.
    if (!threadHook()) return ctl(epfd, op, fd, event);
    PolledPart& part = polledPart(fd);
    std::lock_guard<std::mutex> lock(part.mutex);
    auto& table = part.table;
    if (op == EPOLL_CTL_DEL || !event) {
        table.erase(fd);
        return ctl(epfd, op, fd, event);
    }
    Polled& p = table[fd];
    p.epfd = epfd;
    p.event = *event;
    p.asked = true;
    if (!p.held || !(event->events & EPOLLIN)) return ctl(epfd, op, fd, event);
    epoll_event without = *event;
    without.events &= ~uint32_t(EPOLLIN);
    return ctl(epfd, op, fd, &without);
}

void forgetPolled(int fd) {
    if (!epollCtl()) return;
    PolledPart& part = polledPart(fd);
    std::lock_guard<std::mutex> lock(part.mutex);
    part.table.erase(fd);
}

// The hook whose context runs the calling thread; null on any other
// thread. A thread's name is set when it starts and a context's hook
// outlives its threads, so the answer is kept for the thread's life.
ZmqReadHook* threadHook() {
    thread_local bool resolved = false;
    thread_local ZmqReadHook* limit = nullptr;
    if (resolved) return limit;
    resolved = true;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return nullptr;
    char* end = nullptr;
    const long number = strtol(name, &end, 10);
    if (end == name || *end != '/' || strncmp(end + 1, "ZMQbg", 5) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = registry().find(int(number));
    limit = it == registry().end() ? nullptr : it->second;
    return limit;
}

ssize_t countingRecv(int fd, void* buf, size_t len, int flags) {
    ZmqReadHook* limit = threadHook();
    if (limit && !limit->beforeRead(fd)) {
        errno = EAGAIN;
        return -1;
    }
#if defined(__SANITIZE_THREAD__)
    // The read is libzmq's, whose calls into ThreadSanitizer's runtime go
    // unchecked (tests/tsan.supp): through the runtime's recv the buffer,
    // which libzmq hands to the script's thread through atomics it cannot
    // see, would be taken for a race.
    const ssize_t n = syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
#else
    const ssize_t n = sockethooks::sysRecv(fd, buf, len, flags);
#endif
    if (n <= 0) return n;
    if (!limit || limit->read(fd, static_cast<const unsigned char*>(buf), size_t(n), len)) return n;
    errno = ECONNRESET;
    return -1;
}

int countingClose(int fd) {
    // Forgotten before the number can be given out again.
    if (ZmqReadHook* limit = threadHook()) limit->closing(fd);
    forgetPolled(fd);
    return sockethooks::closeFd(fd);
}

// libzmq's slots lead to the wrappers above; the originals the wrappers
// call are the C library's recv and epoll_ctl, and the process's close()
// (sockethooks::closeFd), so that no other side's hook is passed on the way
// and a table entry of a number libzmq closes goes with it.
bool install() {
    static const bool ok = [] {
        // close first: a descriptor counted is always forgotten at its close.
        void* close_was = nullptr;
        void* recv_was = nullptr;
        return sockethooks::redirectImport(kZmqSoname, "close", reinterpret_cast<void*>(&countingClose), &close_was) &&
               sockethooks::redirectImport(kZmqSoname, "recv", reinterpret_cast<void*>(&countingRecv), &recv_was);
    }();
    return ok;
}

bool installPolling() {
    static const bool ok = [] {
        if (!install()) return false;
        return sockethooks::redirectImport(kZmqSoname, "epoll_ctl", reinterpret_cast<void*>(&pollingCtl),
                                           &g_epoll_ctl);
    }();
    return ok;
}

void holdReads(int fd, bool held) {
    const EpollCtlFn ctl = epollCtl();
    if (!ctl) return;
    PolledPart& part = polledPart(fd);
    std::lock_guard<std::mutex> lock(part.mutex);
    auto& table = part.table;
    auto it = table.find(fd);
    if (it == table.end()) {
        if (held) table[fd].held = true;
        return;
    }
    Polled& p = it->second;
    if (p.held == held) return;
    p.held = held;
    if (!p.asked) {
        if (!held) table.erase(it);
        return;
    }
    // The poller looks at the descriptor's state again: input already
    // waiting wakes libzmq's thread at once.
    epoll_event event = p.event;
    if (held) event.events &= ~uint32_t(EPOLLIN);
    ctl(p.epfd, EPOLL_CTL_MOD, fd, &event);
}
#else
bool install() { return false; }
bool installPolling() { return false; }
void holdReads(int, bool) {}
#endif

}  // namespace

bool zmqHookImports() { return install(); }

bool zmqHookPolling() { return installPolling(); }

void zmqHoldReads(int fd, bool held) { holdReads(fd, held); }

int zmqHookAdd(ZmqReadHook* hook) {
    const int number = g_next_number.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry()[number] = hook;
    return number;
}

void zmqHookRemove(int number) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry().erase(number);
}
