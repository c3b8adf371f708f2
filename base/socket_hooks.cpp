// The process's accept(), recv() and close(), and the table of descriptors
// (see socket_hooks.h).
#include "base/socket_hooks.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sockethooks {
namespace {

// The call a wrapper wraps, found once. A relaxed atomic rather than a
// guarded static: close() is also called from inside the sanitizers'
// runtimes (their symbolizer, with their own locks held), where a guarded
// static's first read looks like a data race to ThreadSanitizer, whose
// report then waits for the lock its own thread holds.
template <typename Fn>
Fn nextCall(std::atomic<Fn>& slot, const char* name) {
    Fn f = slot.load(std::memory_order_relaxed);
    if (!f) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_relaxed);
    }
    return f;
}

using AcceptFn = int (*)(int, sockaddr*, socklen_t*);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using CloseFn = int (*)(int);
std::atomic<AcceptFn> g_next_accept{nullptr};
std::atomic<RecvFn> g_next_recv{nullptr};
std::atomic<CloseFn> g_next_close{nullptr};

std::atomic<Hook*> g_table[kTableFds];

std::atomic<AcceptWatch> g_watches[2];
std::atomic<int> g_accepting{0};

}  // namespace

int sysAccept(int fd, sockaddr* addr, socklen_t* len) {
    const AcceptFn next = nextCall(g_next_accept, "accept");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, addr, len);
}

ssize_t sysRecv(int fd, void* buf, size_t len, int flags) {
    const RecvFn next = nextCall(g_next_recv, "recv");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, buf, len, flags);
}

int sysClose(int fd) {
    const CloseFn next = nextCall(g_next_close, "close");
    if (!next) return int(syscall(SYS_close, fd));
    return next(fd);
}

int closeFd(int fd) {
    if (fd >= 0 && fd < kTableFds && g_table[fd].load(std::memory_order_relaxed)) {
        if (Hook* h = g_table[fd].exchange(nullptr, std::memory_order_acq_rel)) h->closed(fd);
    }
    return sysClose(fd);
}

bool attach(int fd, Hook* hook) {
    if (fd < 0 || fd >= kTableFds) return false;
    if (Hook* was = g_table[fd].exchange(hook, std::memory_order_acq_rel)) was->closed(fd);
    return true;
}

bool detach(int fd, Hook* hook) {
    if (fd < 0 || fd >= kTableFds) return false;
    return g_table[fd].compare_exchange_strong(hook, nullptr, std::memory_order_acq_rel);
}

void watchAccepts(AcceptWatch watch) {
    for (auto& w : g_watches) {
        AcceptWatch none = nullptr;
        if (w.load() == watch || w.compare_exchange_strong(none, watch)) return;
    }
}

int acceptsUnderWay() { return g_accepting.load(); }

}  // namespace sockethooks

// The process's accept(): the C library's, then the watchers.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    sockethooks::g_accepting.fetch_add(1);
    const int r = sockethooks::sysAccept(fd, addr, len);
    if (r >= 0) {
        const int saved = errno;
        for (auto& w : sockethooks::g_watches)
            if (const sockethooks::AcceptWatch watch = w.load(std::memory_order_acquire))
                watch(r, addr, len, __builtin_return_address(0));
        errno = saved;
    }
    sockethooks::g_accepting.fetch_sub(1);
    return r;
}

// The process's recv(): a descriptor's entry reads in its place.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    sockethooks::Hook* h =
        fd >= 0 && fd < sockethooks::kTableFds ? sockethooks::g_table[fd].load(std::memory_order_acquire) : nullptr;
    if (h) return h->recv(fd, buf, len, flags);
    return sockethooks::sysRecv(fd, buf, len, flags);
}

// The process's close(): a descriptor's entry goes with it.
extern "C" int close(int fd) { return sockethooks::closeFd(fd); }
