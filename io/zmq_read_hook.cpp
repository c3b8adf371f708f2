#include "io/zmq_read_hook.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using CloseFn = int (*)(int);
using EpollCtlFn = int (*)(int, int, int, epoll_event*);

constexpr const char* kZmqSoname = "libzmq.so.5";

std::mutex g_registry_mutex;
std::unordered_map<int, ZmqReadHook*>& registry() {
    static auto* r = new std::unordered_map<int, ZmqReadHook*>;
    return *r;
}
std::atomic<int> g_next_number{1};

// The 64-bit processors whose import relocations are read here; elsewhere
// (32-bit arm's tables are of another form) nothing is redirected and
// zmqHookImports() fails.
#if defined(__x86_64__)
#define TAVEX_ZMQ_REDIRECT 1
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
#define TAVEX_ZMQ_REDIRECT 1
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#endif

#if defined(TAVEX_ZMQ_REDIRECT)
// Set before the slot that leads to the wrapper: threads of other contexts
// may call it at once.
std::atomic<RecvFn> g_recv{nullptr};
std::atomic<CloseFn> g_close{nullptr};
std::atomic<EpollCtlFn> g_epoll_ctl{nullptr};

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
    const EpollCtlFn ctl = g_epoll_ctl.load(std::memory_order_acquire);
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
    if (!g_epoll_ctl.load(std::memory_order_acquire)) return;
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
    const ssize_t n = g_recv.load(std::memory_order_acquire)(fd, buf, len, flags);
    if (n <= 0) return n;
    if (!limit || limit->read(fd, static_cast<const unsigned char*>(buf), size_t(n), len)) return n;
    errno = ECONNRESET;
    return -1;
}

int countingClose(int fd) {
    // Forgotten before the number can be given out again.
    if (ZmqReadHook* limit = threadHook()) limit->closing(fd);
    forgetPolled(fd);
    return g_close.load(std::memory_order_acquire)(fd);
}

// ---------------------------------------------------------------------------
// libzmq's imports

struct RelroRange {
    uintptr_t base;
    uintptr_t start = 0, end = 0;
};

int findRelro(dl_phdr_info* info, size_t, void* data) {
    auto* r = static_cast<RelroRange*>(data);
    if (info->dlpi_addr != r->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            r->start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            r->end = r->start + info->dlpi_phdr[i].p_memsz;
        }
    return 1;
}

// Points every import slot of `name` in the library at `to`, after storing
// the function the library called until then into *from. False when there
// is none.
template <typename Fn>
bool redirect(const link_map* lib, const char* name, void* to, std::atomic<Fn>* from) {
    const uintptr_t base = lib->l_addr;
    // The loader relocates some of these entries in place, not everywhere.
    auto at = [base](ElfW(Addr) p) { return p < base ? base + p : p; };
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const ElfW(Rela)* tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    bool rela_plt = true;
    for (const ElfW(Dyn)* d = lib->l_ld; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
            case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
            case DT_STRTAB: strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
            case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
            case DT_PLTREL: rela_plt = d->d_un.d_val == DT_RELA; break;
            case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
            default: break;
        }
    }
    if (!symtab || !strtab || !rela_plt) return false;
    RelroRange relro{base};
    dl_iterate_phdr(findRelro, &relro);
    const long page = sysconf(_SC_PAGESIZE);
    bool found = false;
    for (int t = 0; t < 2; t++) {
        for (size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); i++) {
            const ElfW(Rela)& r = tables[t][i];
            const uint32_t type = uint32_t(ELF64_R_TYPE(r.r_info));
            if ((type != kJumpSlot && type != kGlobDat) || ELF64_R_SYM(r.r_info) == 0) continue;
            if (strcmp(strtab + symtab[ELF64_R_SYM(r.r_info)].st_name, name) != 0) continue;
            void** slot = reinterpret_cast<void**>(base + r.r_offset);
            // Not bound yet (lazy binding): the slot leads back into the
            // library; the loader would bind it to the global definition.
            void* current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
            Dl_info where{};
            if (!from->load()) {
                if (dladdr(current, &where) && uintptr_t(where.dli_fbase) == base) current = dlsym(RTLD_DEFAULT, name);
                if (!current) return false;
                from->store(reinterpret_cast<Fn>(current), std::memory_order_release);
            }
            const uintptr_t s = uintptr_t(slot);
            // The loader protects whole pages of it only: the last, partial
            // one stays writable.
            const bool read_only = s >= relro.start && s < (relro.end & ~uintptr_t(page - 1));
            void* first = reinterpret_cast<void*>(s & ~uintptr_t(page - 1));
            if (read_only && mprotect(first, size_t(page), PROT_READ | PROT_WRITE) != 0) return false;
            __atomic_store_n(slot, to, __ATOMIC_RELEASE);
            if (read_only) mprotect(first, size_t(page), PROT_READ);
            found = true;
        }
    }
    return found;
}

bool install() {
    static const bool ok = [] {
        void* handle = dlopen(kZmqSoname, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) return false;
        link_map* lib = nullptr;
        const bool found = dlinfo(handle, RTLD_DI_LINKMAP, &lib) == 0 && lib;
        // close first: a descriptor counted is always forgotten at its close.
        const bool done = found && redirect(lib, "close", reinterpret_cast<void*>(&countingClose), &g_close) &&
                          redirect(lib, "recv", reinterpret_cast<void*>(&countingRecv), &g_recv);
        dlclose(handle);  // the library stays: the program opened it too
        return done;
    }();
    return ok;
}

bool installPolling() {
    static const bool ok = [] {
        if (!install()) return false;
        void* handle = dlopen(kZmqSoname, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) return false;
        link_map* lib = nullptr;
        const bool done = dlinfo(handle, RTLD_DI_LINKMAP, &lib) == 0 && lib &&
                          redirect(lib, "epoll_ctl", reinterpret_cast<void*>(&pollingCtl), &g_epoll_ctl);
        dlclose(handle);
        return done;
    }();
    return ok;
}

void holdReads(int fd, bool held) {
    const EpollCtlFn ctl = g_epoll_ctl.load(std::memory_order_acquire);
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
