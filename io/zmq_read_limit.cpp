#include "io/zmq_read_limit.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using CloseFn = int (*)(int);

constexpr const char* kZmqSoname = "libzmq.so.5";
// What libzmq's greeting says: 0xFF, then 8 bytes, then a byte whose bit 0
// is set, then the major version; 12 bytes in all for ZMTP 1.0 and 2.0, 64
// for ZMTP 3 (a frame of ZMTP 1.0 may start with 0xFF as well).
constexpr unsigned char kSignature = 0xFF;
constexpr uint32_t kSignatureBytes = 10;
constexpr uint32_t kOldGreetingBytes = 12;
constexpr uint32_t kGreetingBytes = 64;
// ZMTP 1.0: a length of 0xFF says that 8 bytes of length follow.
constexpr unsigned char kLongLength = 0xFF;
// ZMTP 2.0 and 3: a frame's flags (0x01: more parts follow; 0x02: an 8-byte
// size follows, else a 1-byte one; 0x04: a command).
constexpr unsigned char kMoreFrame = 0x01;
constexpr unsigned char kLongFrame = 0x02;
constexpr unsigned char kCommandFrame = 0x04;
// What libzmq holds for each part received beside its bytes: the message
// itself, and for a body longer than fits in it, the allocation's header.
constexpr uint64_t kPartCost = 64;
constexpr uint64_t kInlineBody = 33;
constexpr uint64_t kAllocationCost = 64;
// A read buffer that parts are kept in carries a reference count and room
// for the shared part of one message (40 bytes) per kInlineBody bytes.
constexpr uint64_t kBufferCountCost = 8;
constexpr uint64_t kBufferPartCost = 40;
// What libzmq keeps of a connection gone while the script has not read its
// messages: the pair of message queues between it and the socket, 256
// message objects each.
constexpr uint64_t kGoneCost = 2 * 256 * 64;
// How long the check of the count may take: a loopback connection and one
// message.
constexpr int kCheckMs = 5000;

std::mutex g_registry_mutex;
std::unordered_map<int, ZmqReadLimit*>& registry() {
    static auto* r = new std::unordered_map<int, ZmqReadLimit*>;
    return *r;
}
std::atomic<int> g_next_number{1};

// The 64-bit processors whose import relocations are read here; elsewhere
// (32-bit arm's tables are of another form) nothing is redirected and make()
// fails, leaving libzmq's own limits.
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

// The limit whose context runs the calling thread; null on any other
// thread. A thread's name is set when it starts and a context's limit
// outlives its threads, so the answer is kept for the thread's life.
ZmqReadLimit* threadLimit() {
    thread_local bool resolved = false;
    thread_local ZmqReadLimit* limit = nullptr;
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
    const ssize_t n = g_recv.load(std::memory_order_acquire)(fd, buf, len, flags);
    if (n <= 0) return n;
    ZmqReadLimit* limit = threadLimit();
    if (!limit || limit->read(fd, static_cast<const unsigned char*>(buf), size_t(n), len)) return n;
    errno = ECONNRESET;
    return -1;
}

int countingClose(int fd) {
    // Forgotten before the number can be given out again.
    if (ZmqReadLimit* limit = threadLimit()) limit->closing(fd);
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
#else
bool install() { return false; }
#endif

}  // namespace

std::string zmqPeerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[INET6_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "(local)";
}

ZmqReadLimit::ZmqReadLimit(uint64_t peer_limit, uint64_t socket_limit, bool takes)
    : number_(g_next_number.fetch_add(1)), peer_limit_(peer_limit), socket_limit_(socket_limit), takes_(takes) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry()[number_] = this;
}

ZmqReadLimit::~ZmqReadLimit() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry().erase(number_);
}

const std::string& ZmqReadLimit::failure() {
    static const std::string why = install() ? prove() : std::string("its imports cannot be redirected here");
    return why;
}

std::unique_ptr<ZmqReadLimit> ZmqReadLimit::make(uint64_t peer_limit, uint64_t socket_limit, bool takes) {
    if (!failure().empty()) {
        errno = install() ? ENOTSUP : ENOSYS;
        return nullptr;
    }
    return std::unique_ptr<ZmqReadLimit>(new ZmqReadLimit(peer_limit, socket_limit, takes));
}

std::string ZmqReadLimit::prove() {
    // First a message whose cost does not depend on how libzmq's reads
    // split it: an empty part, one that fits in the message object itself,
    // one longer than the read buffer, which libzmq reads straight into the
    // part. Once it is taken, one part that does not fit in the message
    // object (kept in the read buffer when it came whole in one read).
    const std::vector<std::vector<size_t>> messages = {{0, size_t(kInlineBody) - 1, 100000},
                                                       {size_t(kInlineBody) + 1}};
    uint64_t expected = 0;
    for (size_t size : messages[0]) expected += ZmqFrameCount::partCost(size);
    std::unique_ptr<ZmqReadLimit> probe(new ZmqReadLimit(UINT64_MAX / 2, UINT64_MAX / 2, true));
    void* counted = zmq_ctx_new();
    void* plain = zmq_ctx_new();
    void* in = nullptr;
    void* out = nullptr;
    auto check = [&]() -> std::string {
        if (!counted || !plain || !probe->attach(counted)) return std::string("no context: ") + zmq_strerror(zmq_errno());
        in = zmq_socket(counted, ZMQ_PULL);
        out = zmq_socket(plain, ZMQ_PUSH);
        if (!in || !out) return std::string("no socket: ") + zmq_strerror(zmq_errno());
        const int linger = 0, wait = kCheckMs;
        zmq_setsockopt(in, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(out, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(in, ZMQ_RCVTIMEO, &wait, sizeof wait);
        zmq_setsockopt(out, ZMQ_SNDTIMEO, &wait, sizeof wait);
        char endpoint[64] = {};
        size_t length = sizeof endpoint;
        if (zmq_bind(in, "tcp://127.0.0.1:*") != 0 || zmq_getsockopt(in, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0 ||
            zmq_connect(out, endpoint) != 0)
            return std::string("no loopback pair: ") + zmq_strerror(zmq_errno());
        const std::string body(100000, 'c');
        for (size_t n = 0; n < messages.size(); n++) {
            const std::vector<size_t>& sizes = messages[n];
            for (size_t i = 0; i < sizes.size(); i++)
                if (zmq_send(out, body.data(), sizes[i], i + 1 < sizes.size() ? ZMQ_SNDMORE : 0) != int(sizes[i]))
                    return std::string("its message not sent: ") + zmq_strerror(zmq_errno());
            for (size_t i = 0; i < sizes.size(); i++) {
                zmq_msg_t m;
                zmq_msg_init(&m);
                std::string wrong;
                if (zmq_msg_recv(&m, in, 0) < 0) {
                    wrong = std::string("its message did not come back: ") + zmq_strerror(zmq_errno());
                } else if (zmq_msg_size(&m) != sizes[i] || (zmq_msg_more(&m) != 0) != (i + 1 < sizes.size())) {
                    wrong = "its message came back otherwise";
                } else if (n == 0 && i == 0 && probe->held() != expected) {
                    // libzmq hands over a message once all of it has been read.
                    wrong = "counted " + std::to_string(probe->held()) + " bytes of a message that holds " +
                            std::to_string(expected);
                } else if (sizes[i] > 0) {
                    // Only a body that fits in the message object is kept there.
                    const auto* at = static_cast<const unsigned char*>(zmq_msg_data(&m));
                    const auto* object = reinterpret_cast<const unsigned char*>(&m);
                    if ((at >= object && at < object + sizeof m) != (sizes[i] < kInlineBody))
                        wrong = "a part of " + std::to_string(sizes[i]) + " bytes is kept otherwise";
                }
                if (wrong.empty() && i + 1 == sizes.size()) {
                    probe->taken(zmq_msg_get(&m, ZMQ_SRCFD));
                    if (probe->held() != 0) wrong = "a message taken still counts (no source descriptor)";
                }
                zmq_msg_close(&m);
                if (!wrong.empty()) return wrong;
            }
        }
        return std::string();
    };
    const std::string why = check();
    if (in) zmq_close(in);
    if (out) zmq_close(out);
    if (counted) zmq_ctx_term(counted);
    if (plain) zmq_ctx_term(plain);
    return why;
}

bool ZmqReadLimit::attach(void* context) { return zmq_ctx_set(context, ZMQ_THREAD_NAME_PREFIX, number_) == 0; }

ZmqReadLimit::Peer* ZmqReadLimit::sender(int fd) {
    if (fd >= 0) {
        auto gone = gone_.lower_bound(fd);
        if (gone != gone_.end() && gone->first == fd) return &gone->second;
        auto it = peers_.find(fd);
        return it == peers_.end() ? nullptr : &it->second;
    }
    Peer* first = nullptr;
    auto earlier = [&first](Peer& p) {
        if (p.stream.anonymous() && !p.messages.empty() &&
            (!first || p.messages.front().seq < first->messages.front().seq))
            first = &p;
    };
    for (auto& gone : gone_) earlier(gone.second);
    for (auto& live : peers_) earlier(live.second);
    return first;
}

void ZmqReadLimit::taken(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer* p = sender(fd);
    if (!p || p->messages.empty()) return;
    const uint64_t cost = p->messages.front().cost;
    p->messages.pop_front();
    p->queued -= cost;
    p->held -= cost;
    total_ -= cost;
    if (!p->messages.empty()) return;
    for (auto gone = gone_.begin(); gone != gone_.end(); ++gone)
        if (&gone->second == p) {
            forget(gone);
            break;
        }
}

void ZmqReadLimit::forget(std::multimap<int, Peer>::iterator gone) {
    total_ -= gone->second.held;
    gone_.erase(gone);
}

uint64_t ZmqReadLimit::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

bool ZmqReadLimit::read(int fd, const unsigned char* data, size_t bytes, size_t buffer) {
    int victim = fd;
    uint64_t victim_held = 0, total = 0;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Peer& p = peers_[fd];
        if (p.cut) return false;
        done_.clear();
        const uint64_t cost = p.stream.feed(data, bytes, takes_ ? &done_ : nullptr, buffer);
        for (uint64_t whole : done_) {
            p.messages.push_back(Whole{whole, completed_++});
            p.queued += whole;
        }
        p.held += cost;
        total_ += cost;
        if (p.held <= peer_limit_ && total_ <= socket_limit_) return true;
        total = total_;
        Peer* most = &p;
        if (p.held <= peer_limit_)
            for (auto& [other_fd, other] : peers_)
                if (!other.cut && other.held > most->held) {
                    most = &other;
                    victim = other_fd;
                }
        // libzmq drops its message half received; those it has whole stay
        // for the script. The reader cut off never sees this read: the
        // messages it ended never come.
        if (most == &p)
            for (size_t n = done_.size(); n > 0; n--) {
                p.queued -= p.messages.back().cost;
                p.messages.pop_back();
            }
        victim_held = most->held;
        total_ -= most->held - most->queued;
        most->held = most->queued;
        most->cut = true;
        // Named and shut down before its close can come: that waits for
        // this lock.
        name = zmqPeerName(victim);
        shutdown(victim, SHUT_RDWR);
    }
    cuts_.fetch_add(1, std::memory_order_acq_rel);
    if (victim == fd && victim_held > peer_limit_)
        log_.print(stderr,
                   "ZMQ peer %s cut off : %llu MiB read from it that the script has not taken "
                   "(zmq/peer_queue_mib, zmq/max_message_mib).\n",
                   name.c_str(), (unsigned long long)(victim_held >> 20));
    else
        log_.print(stderr,
                   "ZMQ peer %s cut off : it holds %llu MiB of the %llu MiB that its socket's peers sent and the "
                   "script has not taken (zmq/socket_held_mib).\n",
                   name.c_str(), (unsigned long long)(victim_held >> 20), (unsigned long long)(total >> 20));
    return victim != fd;
}

void ZmqReadLimit::closing(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    // The message half received goes with the connection.
    total_ -= p.held - p.queued;
    p.held = p.queued;
    if (!p.messages.empty()) {
        // libzmq keeps the connection's queue until the script has read it.
        p.held += kGoneCost;
        total_ += kGoneCost;
        gone_.emplace(fd, std::move(p));
    }
    peers_.erase(it);
}

// ---------------------------------------------------------------------------
// ZmqFrameCount

uint64_t ZmqFrameCount::partCost(uint64_t size) {
    return kPartCost + size + (size > kInlineBody ? kAllocationCost : 0);
}

uint64_t ZmqFrameCount::bufferCost(uint64_t size) {
    return size + kBufferCountCost + (size + kInlineBody - 1) / kInlineBody * kBufferPartCost + kAllocationCost;
}

uint64_t ZmqFrameCount::sized(bool kept) {
    frame_ = version_ == 1 ? Frame::kOldFlags : Frame::kBody;
    kept_ = false;
    if (command_) return 0;
    uint64_t c;
    if (kept) {
        // Its bytes are the buffer's.
        kept_ = true;
        keeper_ = Keeper::kCurrent;
        c = kPartCost;
    } else {
        c = partCost(size_) - size_;  // the body's bytes count as they come
    }
    message_ += c;
    return c;
}

void ZmqFrameCount::ended(std::deque<uint64_t>* done) {
    frame_ = version_ == 1 ? Frame::kLength : Frame::kFlags;
    if (identity_) {
        identity_ = false;
    } else if (command_) {
        commands_++;
    } else {
        parts_++;
        if (!more_) {
            messages_++;
            if (done) {
                done->push_back(message_);
                if (keeper_ == Keeper::kCurrent) {
                    keeper_ = Keeper::kDone;
                    kept_at_ = done->size() - 1;
                }
            } else if (keeper_ == Keeper::kCurrent) {
                keeper_ = Keeper::kDone;
                kept_at_ = SIZE_MAX;
            }
            message_ = 0;
        }
    }
}

uint64_t ZmqFrameCount::feed(const unsigned char* data, size_t bytes, std::deque<uint64_t>* done, size_t buffer) {
    uint64_t cost = 0;
    size_t at = 0;
    keeper_ = Keeper::kNone;
    // libzmq keeps in its read buffer (ZMTP 2.0 and 3) a part not below
    // kInlineBody bytes whose body has come whole in this read.
    auto kept = [&] { return buffer != 0 && version_ >= 2 && size_ >= kInlineBody && size_ <= bytes - at; };
    while (at < bytes) {
        switch (frame_) {
            case Frame::kGreeting: {
                const unsigned char b = data[at];
                if (seen_ == 0 && b != kSignature) {
                    // ZMTP 1.0 from its first byte on, which starts the identity.
                    version_ = 1;
                    identity_ = true;
                    frame_ = Frame::kLength;
                    break;
                }
                if (seen_ < kSignatureBytes) head_[seen_] = b;
                seen_++;
                at++;
                if (seen_ == kSignatureBytes && !(b & 0x01)) {
                    // A long ZMTP 1.0 frame that ends its message: the identity.
                    version_ = 1;
                    identity_ = true;
                    frame_ = Frame::kLength;
                    cost += feed(head_, kSignatureBytes, done);
                } else if (seen_ == kSignatureBytes + 1) {
                    version_ = b == 0 ? 1 : b == 1 ? 2 : 3;
                    greeting_ = version_ < 3 ? kOldGreetingBytes : kGreetingBytes;
                } else if (greeting_ != 0 && seen_ == greeting_) {
                    identity_ = version_ < 3;
                    frame_ = version_ == 1 ? Frame::kLength : Frame::kFlags;
                }
                break;
            }
            case Frame::kLength: {
                // ZMTP 1.0: the length counts the flags byte.
                const unsigned char b = data[at++];
                command_ = identity_;
                if (b == kLongLength) {
                    need_ = 8;
                    size_ = 0;
                    frame_ = Frame::kLongLength;
                } else if (b == 0) {
                    frame_ = Frame::kBroken;
                } else {
                    size_ = b - 1u;
                    cost += sized(false);
                }
                break;
            }
            case Frame::kLongLength:
                size_ = (size_ << 8) | data[at++];
                if (--need_ > 0) break;
                if (size_ == 0) {
                    frame_ = Frame::kBroken;
                    break;
                }
                size_--;
                cost += sized(false);
                break;
            case Frame::kOldFlags:
                more_ = (data[at++] & kMoreFrame) != 0;
                frame_ = Frame::kBody;
                break;
            case Frame::kFlags:
                command_ = identity_ || (data[at] & kCommandFrame) != 0;
                more_ = (data[at] & kMoreFrame) != 0;
                need_ = (data[at++] & kLongFrame) ? 8 : 1;
                size_ = 0;
                frame_ = Frame::kSize;
                break;
            case Frame::kSize:
                size_ = (size_ << 8) | data[at++];
                if (--need_ > 0) break;
                cost += sized(kept());
                break;
            case Frame::kBody: {
                const uint64_t take = std::min<uint64_t>(size_, bytes - at);
                at += size_t(take);
                size_ -= take;
                if (!command_ && !kept_) {
                    cost += take;
                    message_ += take;
                }
                break;
            }
            case Frame::kBroken:
                // libzmq drops the connection: nothing of it is held.
                return cost;
        }
        // A frame ends once its body has come, an empty one as soon as its
        // size (ZMTP 1.0: its flags).
        if (frame_ == Frame::kBody && size_ == 0) ended(done);
    }
    if (keeper_ != Keeper::kNone) {
        // The buffer stays as long as the last part kept in it.
        const uint64_t c = bufferCost(buffer);
        cost += c;
        if (keeper_ == Keeper::kCurrent)
            message_ += c;
        else if (done && kept_at_ < done->size())
            (*done)[kept_at_] += c;
    }
    return cost;
}
