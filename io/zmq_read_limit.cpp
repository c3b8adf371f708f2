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
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"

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
// What a publisher's table of subscriptions holds for a topic: some 34 bytes
// a node, one node per byte it does not share (measured: 26-34 bytes per
// topic byte), and where it parts from the others a table of branches of up
// to 256 pointers (measured: 2,203 bytes per topic that forces one).
constexpr uint64_t kTopicNodeCost = 40;
constexpr uint64_t kTopicBranchCost = 2304;
// What one subscriber, and all of a publisher's subscribers together, may
// make its table hold: besides memory, libzmq walks the whole table each
// time a subscriber leaves, in the thread that publishes.
constexpr uint64_t kPeerTopicsCost = 4 << 20;
constexpr uint64_t kSocketTopicsCost = 8 << 20;
// A publisher's peer gone this long before a call into its socket has its
// subscriptions out of the table [ms].
constexpr int64_t kTopicsGoneMs = 100;
// How long the check of the count may take: a loopback connection and one
// message.
constexpr int kCheckMs = 5000;
// A peer gone this long before the script found no message waiting has
// none left in libzmq [ms]; how often that is looked at [ms].
constexpr int64_t kSettleMs = 1000;
constexpr int64_t kDrainStepMs = 100;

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
    ZmqReadLimit* limit = threadLimit();
    if (limit) limit->beforeRead(fd);
    const ssize_t n = g_recv.load(std::memory_order_acquire)(fd, buf, len, flags);
    if (n <= 0) return n;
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

std::string ZmqReadLimit::failure() {
    if (!install()) return "its imports cannot be redirected here";
    struct Made {
        std::mutex mutex;
        bool once = false;
        Proof proof;
        int64_t again_ms = 0;
    };
    static auto* made = new Made;
    std::lock_guard<std::mutex> lock(made->mutex);
    const int64_t start = steadyMs();
    if (!made->once || (!made->proof.why.empty() && !made->proof.lasting && start >= made->again_ms)) {
        made->proof = prove();
        made->once = true;
        const int64_t end = steadyMs();
        made->again_ms = end + 2 * (end - start);
    }
    return made->proof.why;
}

std::unique_ptr<ZmqReadLimit> ZmqReadLimit::make(uint64_t peer_limit, uint64_t socket_limit, bool takes,
                                                 std::string* why) {
    const std::string failed = failure();
    if (why) *why = failed;
    if (!failed.empty()) {
        errno = install() ? ENOTSUP : ENOSYS;
        return nullptr;
    }
    return std::unique_ptr<ZmqReadLimit>(new ZmqReadLimit(peer_limit, socket_limit, takes));
}

ZmqReadLimit::Proof ZmqReadLimit::prove() {
    // A folder of its own: nobody else can listen or connect there.
    const char* tmp = getenv("TMPDIR");
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    // A unix socket's path has room for 107 bytes: where TMPDIR leaves too
    // few, /tmp does as well for a folder nobody else may enter.
    const std::string leaf = "/tavex-zmq-XXXXXX/check";
    if (parent.size() + leaf.size() >= sizeof(sockaddr_un::sun_path)) parent = "/tmp";
    std::string folder = parent + "/tavex-zmq-XXXXXX";
    if (!mkdtemp(&folder[0]))
        return Proof{"no private folder for its pair in " + parent + ": " + strerror(errno), false};
    const std::string endpoint = "ipc://" + folder + "/check";
    Proof proof = check(endpoint, endpoint);
    // libzmq removes its socket's file when the socket closes.
    unlink((folder + "/check").c_str());
    rmdir(folder.c_str());
    return proof;
}

ZmqReadLimit::Proof ZmqReadLimit::check(const std::string& bind, const std::string& connect) {
    // First a message whose cost does not depend on how libzmq's reads
    // split it: an empty part, one that fits in the message object itself,
    // one longer than the read buffer, which libzmq reads straight into the
    // part. Once it is taken, one part that does not fit in the message
    // object (kept in the read buffer when it came whole in one read). Their
    // bytes are a token of this check: what comes otherwise came from
    // another peer, which says nothing of the count.
    const std::vector<std::vector<size_t>> messages = {{0, size_t(kInlineBody) - 1, 100000},
                                                       {size_t(kInlineBody) + 1}};
    uint64_t expected = 0;
    for (size_t size : messages[0]) expected += ZmqFrameCount::partCost(size);
    std::string body(100000, '\0');
    std::random_device entropy;
    for (size_t k = 0; k < body.size(); k += 4) {
        const uint32_t r = entropy();
        memcpy(&body[k], &r, std::min<size_t>(4, body.size() - k));
    }
    std::unique_ptr<ZmqReadLimit> probe(new ZmqReadLimit(UINT64_MAX / 2, UINT64_MAX / 2, true));
    void* counted = zmq_ctx_new();
    void* plain = zmq_ctx_new();
    void* in = nullptr;
    void* out = nullptr;
    auto run = [&]() -> Proof {
        auto lost = [](const std::string& why) { return Proof{why + ": " + zmq_strerror(zmq_errno()), false}; };
        if (!counted || !plain) return lost("no context");
        if (!probe->attach(counted))
            return Proof{std::string("its threads cannot be named: ") + zmq_strerror(zmq_errno()), true};
        in = zmq_socket(counted, ZMQ_PULL);
        out = zmq_socket(plain, ZMQ_PUSH);
        if (!in || !out) return lost("no socket");
        const int linger = 0, wait = kCheckMs;
        zmq_setsockopt(in, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(out, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(in, ZMQ_RCVTIMEO, &wait, sizeof wait);
        zmq_setsockopt(out, ZMQ_SNDTIMEO, &wait, sizeof wait);
        if (zmq_bind(in, bind.c_str()) != 0 || zmq_connect(out, connect.c_str()) != 0) return lost("no pair");
        for (size_t n = 0; n < messages.size(); n++) {
            const std::vector<size_t>& sizes = messages[n];
            for (size_t i = 0; i < sizes.size(); i++)
                if (zmq_send(out, body.data(), sizes[i], i + 1 < sizes.size() ? ZMQ_SNDMORE : 0) != int(sizes[i]))
                    return lost("its message not sent");
            int fd = -1;
            for (size_t i = 0; i < sizes.size(); i++) {
                zmq_msg_t m;
                zmq_msg_init(&m);
                Proof wrong{std::string(), true};
                if (zmq_msg_recv(&m, in, 0) < 0) {
                    wrong = lost("its message did not come back");
                } else if (zmq_msg_size(&m) != sizes[i] || (zmq_msg_more(&m) != 0) != (i + 1 < sizes.size()) ||
                           memcmp(zmq_msg_data(&m), body.data(), sizes[i]) != 0) {
                    wrong = Proof{"what came back was not its message", false};
                } else if (sizes[i] > 0) {
                    // Only a body that fits in the message object is kept there.
                    const auto* at = static_cast<const unsigned char*>(zmq_msg_data(&m));
                    const auto* object = reinterpret_cast<const unsigned char*>(&m);
                    if ((at >= object && at < object + sizeof m) != (sizes[i] < kInlineBody))
                        wrong.why = "a part of " + std::to_string(sizes[i]) + " bytes is kept otherwise";
                }
                fd = zmq_msg_get(&m, ZMQ_SRCFD);
                zmq_msg_close(&m);
                if (!wrong.why.empty()) return wrong;
            }
            // libzmq hands over a message once all of it has been read. Its
            // sender's count, or all there is for one without a source
            // descriptor.
            auto held = [&] { return fd >= 0 ? probe->heldFrom(fd) : probe->held(); };
            if (n == 0 && held() != expected)
                return Proof{"counted " + std::to_string(held()) + " bytes of a message that holds " +
                                 std::to_string(expected),
                             true};
            probe->taken(fd);
            if (held() != 0) return Proof{"a message taken still counts (no source descriptor)", true};
        }
        return Proof{std::string(), true};
    };
    const Proof proof = run();
    if (in) zmq_close(in);
    if (out) zmq_close(out);
    if (counted) zmq_ctx_term(counted);
    if (plain) zmq_ctx_term(plain);
    return proof;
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
    if (waiting_ > 0) room_.notify_all();
    auto gone = gone_.begin();
    while (gone != gone_.end() && &gone->second != p) ++gone;
    if (gone == gone_.end()) return;
    gone_held_ -= cost;
    if (p->messages.empty()) forget(gone);
}

void ZmqReadLimit::forget(std::multimap<int, Peer>::iterator gone) {
    total_ -= gone->second.held;
    gone_held_ -= gone->second.held;
    subscribed_ -= gone->second.subscribed;
    gone_.erase(gone);
}

uint64_t ZmqReadLimit::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_ + subscribed_;
}

uint64_t ZmqReadLimit::connection(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    return it == peers_.end() || it->second.cut ? 0 : it->second.serial;
}

bool ZmqReadLimit::departed(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A gone peer's messages come before those of a new one on the same
    // descriptor, as a rule; but libzmq may never hand on some it counted
    // (it dropped them), and reads its connections in turns. When the one
    // there now has a whole message too, either may have sent it: it counts
    // as the live one's, whose request is then not lost.
    if (fd < 0 || gone_.count(fd) == 0) return false;
    auto it = peers_.find(fd);
    return it == peers_.end() || it->second.messages.empty();
}

void ZmqReadLimit::lookedAfter(int64_t start_ms) {
    if (takes_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto gone = gone_.begin(); gone != gone_.end();) {
        if (gone->second.gone_ms <= start_ms - kTopicsGoneMs)
            forget(gone++);
        else
            ++gone;
    }
}

uint64_t ZmqReadLimit::heldFrom(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    return it == peers_.end() ? 0 : it->second.held;
}

void ZmqReadLimit::drained() {
    // libzmq hands what it read to the socket a moment after: a peer gone
    // a second before the script found nothing waiting has nothing left.
    // Looked at once in a while, not at every empty receive.
    const int64_t now = steadyMs();
    if (now < next_drain_ms_.load(std::memory_order_relaxed)) return;
    next_drain_ms_.store(now + kDrainStepMs, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto gone = gone_.begin(); gone != gone_.end();) {
        if (gone->second.gone_ms <= now - kSettleMs)
            forget(gone++);
        else
            ++gone;
    }
}

void ZmqReadLimit::subscribe(Peer& p, const ZmqTopic& topic) {
    // libzmq keeps a topic once per subscriber however often it comes; one
    // cancel per subscription is the most it may need to let it go.
    const uint64_t key = topic.hash ^ (topic.size * 0x9E3779B97F4A7C15ull);
    const uint64_t cost = ZmqFrameCount::topicCost(topic.size);
    if (!topic.cancel) {
        if (p.topics[key]++ > 0) return;
        p.subscribed += cost;
        subscribed_ += cost;
        return;
    }
    auto it = p.topics.find(key);
    if (it == p.topics.end() || --it->second > 0) return;
    p.topics.erase(it);
    p.subscribed -= cost;
    subscribed_ -= cost;
}

bool ZmqReadLimit::read(int fd, const unsigned char* data, size_t bytes, size_t buffer) {
    enum class Cause { kRefused, kPeer, kSocket, kPeerTopics, kSocketTopics } cause = Cause::kRefused;
    int victim = fd;
    uint64_t victim_held = 0, total = 0;
    bool identity = false, topic = false, part = false;
    uint64_t refused_size = 0;
    std::string name;
    const uint64_t peer_topics = std::min(peer_limit_, kPeerTopicsCost);
    const uint64_t socket_topics = std::min(socket_limit_, kSocketTopicsCost);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Peer& p = peers_[fd];
        if (p.serial == 0) p.serial = ++serials_;
        if (p.cut) return false;
        if (!takes_) p.stream.publisher();
        p.stream.maxPart(part_cap_.load(std::memory_order_relaxed));
        done_.clear();
        const bool refused = !p.stream.feed(data, bytes, &done_, buffer);
        for (const ZmqTopic& t : p.stream.topics()) subscribe(p, t);
        for (uint64_t whole : done_) {
            if (takes_) {
                p.messages.push_back(Whole{whole, completed_++});
                p.queued += whole;
            } else {
                p.kept += whole;
            }
        }
        const uint64_t held = p.queued + p.kept + p.stream.pending();
        total_ = total_ - p.held + held;
        p.held = held;
        // What departed peers left is on its way out when the owner drops
        // it: up to a socket's worth of it cuts no live peer.
        const uint64_t counted = drops_departed_.load(std::memory_order_relaxed)
                                     ? total_ - std::min(gone_held_, socket_limit_)
                                     : total_;
        if (!refused && p.held <= peer_limit_ && counted <= socket_limit_ && p.subscribed <= peer_topics &&
            subscribed_ <= socket_topics)
            return true;
        identity = p.stream.refusedKind() == ZmtpFrames::Kind::kIdentity;
        part = p.stream.refusedKind() == ZmtpFrames::Kind::kPart;
        topic = p.stream.topicRefused();
        refused_size = p.stream.refusedSize();
        Peer* most = &p;
        if (refused) {
            cause = Cause::kRefused;
        } else if (p.held > peer_limit_) {
            cause = Cause::kPeer;
        } else if (p.subscribed > peer_topics) {
            cause = Cause::kPeerTopics;
        } else if (counted > socket_limit_) {
            cause = Cause::kSocket;
            for (auto& [other_fd, other] : peers_)
                if (!other.cut && other.held > most->held) {
                    most = &other;
                    victim = other_fd;
                }
        } else {
            // Of those still here, the one whose subscriptions cost most;
            // none while only departed ones' are still in the table, which
            // the socket is about to take out.
            cause = Cause::kSocketTopics;
            for (auto& [other_fd, other] : peers_)
                if (!other.cut && other.subscribed > most->subscribed) {
                    most = &other;
                    victim = other_fd;
                }
            if (most->subscribed == 0) return true;
        }
        total = cause == Cause::kSocketTopics ? subscribed_ : total_;
        // libzmq drops its message half received; those it has whole stay
        // for the script. The reader cut off never sees this read: the
        // messages it ended never come.
        if (most == &p && takes_)
            for (size_t n = done_.size(); n > 0; n--) {
                p.queued -= p.messages.back().cost;
                p.messages.pop_back();
            }
        victim_held = cause == Cause::kPeerTopics || cause == Cause::kSocketTopics ? most->subscribed : most->held;
        total_ -= most->held - most->queued;
        most->held = most->queued;
        // Its subscriptions stay in libzmq's table, and count, until the
        // socket has seen it gone.
        most->cut = true;
        // Named and shut down before its close can come: that waits for
        // this lock.
        name = zmqPeerName(victim);
        shutdown(victim, SHUT_RDWR);
    }
    cuts_.fetch_add(1, std::memory_order_acq_rel);
    // Each cause its own line, so that one does not hide another's.
    switch (cause) {
        case Cause::kRefused:
            if (topic) {
                log_.printFor(stderr, "topic",
                              "ZMQ peer %s cut off : a subscription of %llu bytes, larger than any a subscriber "
                              "uses (%llu at most).\n",
                              name.c_str(), (unsigned long long)refused_size,
                              (unsigned long long)ZmqFrameCount::kMaxTopicBytes);
                break;
            }
            if (part) {
                log_.printFor(stderr, "part",
                              "ZMQ peer %s cut off : a message part of %llu bytes, larger than the %llu a socket "
                              "takes (zmq/max_message_mib).\n",
                              name.c_str(), (unsigned long long)refused_size,
                              (unsigned long long)part_cap_.load(std::memory_order_relaxed));
                break;
            }
            log_.printFor(stderr, identity ? "identity" : "command",
                          "ZMQ peer %s cut off : %s of %llu bytes, larger than any a ZeroMQ peer sends (%llu at "
                          "most).\n",
                          name.c_str(), identity ? "an identity" : "a command", (unsigned long long)refused_size,
                          (unsigned long long)(identity ? ZmqFrameCount::kMaxIdentityBytes
                                                        : ZmqFrameCount::kMaxCommandBytes));
            break;
        case Cause::kPeer:
            log_.printFor(stderr, "peer",
                          "ZMQ peer %s cut off : %llu MiB read from it that the script has not taken "
                          "(zmq/peer_queue_mib, zmq/max_message_mib).\n",
                          name.c_str(), (unsigned long long)(victim_held >> 20));
            break;
        case Cause::kSocket:
            log_.printFor(stderr, "socket",
                          "ZMQ peer %s cut off : it holds %llu MiB of the %llu MiB that its socket's peers sent "
                          "and the script has not taken (zmq/socket_held_mib).\n",
                          name.c_str(), (unsigned long long)(victim_held >> 20), (unsigned long long)(total >> 20));
            break;
        case Cause::kPeerTopics:
            log_.printFor(stderr, "peer topics",
                          "ZMQ peer %s cut off : its subscriptions would make libzmq hold %llu KiB, more than the "
                          "%llu KiB one subscriber may.\n",
                          name.c_str(), (unsigned long long)(victim_held >> 10),
                          (unsigned long long)(peer_topics >> 10));
            break;
        case Cause::kSocketTopics:
            log_.printFor(stderr, "socket topics",
                          "ZMQ peer %s cut off : its subscriptions make libzmq hold %llu KiB of the %llu KiB that "
                          "all subscribers of its socket may.\n",
                          name.c_str(), (unsigned long long)(victim_held >> 10),
                          (unsigned long long)(socket_topics >> 10));
            break;
    }
    return victim != fd;
}

void ZmqReadLimit::beforeRead(int fd) {
    const uint64_t hold_back = hold_back_.load(std::memory_order_acquire);
    if (hold_back == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_++;
    for (;;) {
        auto it = peers_.find(fd);
        if (released_ || it == peers_.end() || it->second.cut || it->second.queued < hold_back) break;
        // In steps, the peer looked up again each time.
        room_.wait_for(lock, std::chrono::milliseconds(100));
    }
    waiting_--;
}

void ZmqReadLimit::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    room_.notify_all();
}

void ZmqReadLimit::closing(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    // The message half received goes with the connection.
    total_ -= p.held - p.queued;
    p.held = p.queued;
    if (!p.messages.empty() || p.subscribed > 0) {
        // libzmq keeps the connection's queue until the script has read it.
        p.held += kGoneCost;
        total_ += kGoneCost;
        p.gone_ms = steadyMs();
        gone_held_ += p.held;
        gone_.emplace(fd, std::move(p));
    }
    peers_.erase(it);
}

// ---------------------------------------------------------------------------
// ZmtpFrames

void ZmtpFrames::frameStarts() { state_ = version_ == 1 ? State::kLength : State::kFlags; }

ZmtpFrames::Step ZmtpFrames::oldLength(uint64_t length) {
    // The length counts the flags byte: libzmq drops a stream whose length
    // leaves it no room.
    if (length == 0) {
        state_ = State::kBroken;
        return Step::kBroken;
    }
    size_ = length - 1;
    return sized();
}

ZmtpFrames::Step ZmtpFrames::sized() {
    identity_ = false;
    left_ = size_;
    state_ = version_ == 1 ? State::kOldFlags : State::kBody;
    // Only ZMTP 3 hands some commands on, by their name.
    naming_ = kind_ == Kind::kCommand && version_ == 3;
    named_ = 0;
    subscription_ = false;
    name_due_ = naming_ && size_ == 0;
    if (name_due_) naming_ = false;
    return Step::kSized;
}

bool ZmtpFrames::subscription(const unsigned char* body, uint64_t size) {
    if (size == 0) return false;
    const unsigned length = body[0];
    return (length == 9 && size > 9 && memcmp(body + 1, "SUBSCRIBE", 9) == 0) ||
           (length == 6 && size > 6 && memcmp(body + 1, "CANCEL", 6) == 0);
}

ZmtpFrames::Step ZmtpFrames::whole(const unsigned char* body, uint64_t size, size_t* at, size_t frame) {
    identity_ = false;
    size_ = size;
    body_ = size;
    left_ = 0;
    subscription_ = kind_ == Kind::kCommand && version_ == 3 && subscription(body, size);
    cancel_ = subscription_ && body[0] == 6;
    if (subscription_) name_[0] = body[0];
    *at += frame;
    return Step::kWhole;
}

ZmtpFrames::Step ZmtpFrames::next(const unsigned char* data, size_t bytes, size_t* at) {
    for (;;) {
        // A frame's head comes byte by byte; a whole short frame at once.
        const bool head = *at < bytes;
        const unsigned char b = head ? data[*at] : 0;
        switch (state_) {
            case State::kFlags:
                if (!head) return Step::kRead;
                kind_ = identity_ ? Kind::kIdentity : (b & kCommandFrame) ? Kind::kCommand : Kind::kPart;
                more_ = (b & kMoreFrame) != 0;
                if (!(b & kLongFrame) && bytes - *at >= 2 && data[*at + 1] <= bytes - *at - 2)
                    return whole(data + *at + 2, data[*at + 1], at, 2u + data[*at + 1]);
                (*at)++;
                need_ = (b & kLongFrame) ? 8 : 1;
                size_ = 0;
                state_ = State::kSize;
                break;
            case State::kSize:
                if (!head) return Step::kRead;
                (*at)++;
                size_ = (size_ << 8) | b;
                if (--need_ == 0) return sized();
                break;
            case State::kLength:
                if (!head) return Step::kRead;
                kind_ = identity_ ? Kind::kIdentity : Kind::kPart;
                if (b != kLongLength && b != 0 && b < bytes - *at) {
                    more_ = (data[*at + 1] & kMoreFrame) != 0;
                    return whole(data + *at + 2, b - 1u, at, 1u + b);
                }
                (*at)++;
                if (b != kLongLength) return oldLength(b);
                need_ = 8;
                size_ = 0;
                state_ = State::kLongLength;
                break;
            case State::kLongLength:
                if (!head) return Step::kRead;
                (*at)++;
                size_ = (size_ << 8) | b;
                if (--need_ == 0) return oldLength(size_);
                break;
            case State::kOldFlags:
                if (!head) return Step::kRead;
                (*at)++;
                more_ = (b & kMoreFrame) != 0;
                state_ = State::kBody;
                break;
            case State::kBody: {
                if (name_due_) {
                    name_due_ = false;
                    return Step::kNamed;
                }
                if (left_ == 0) {
                    frameStarts();
                    return Step::kEnded;
                }
                if (!head) return Step::kRead;
                uint64_t take = std::min<uint64_t>(left_, bytes - *at);
                if (naming_) {
                    // The name's length byte, then only as much of the name
                    // as tells SUBSCRIBE (9) or CANCEL (6) from the rest.
                    take = std::min<uint64_t>(take, (named_ == 0 ? 1u : 1u + name_[0]) - named_);
                    memcpy(name_ + named_, data + *at, size_t(take));
                    named_ += uint32_t(take);
                    const unsigned length = name_[0];
                    // Done at a name that cannot be one of those, at its
                    // end, or at the end of a body shorter than its name.
                    naming_ = (length == 9 || length == 6) && named_ < 1 + length && take < left_;
                    subscription_ = !naming_ && subscription(name_, named_);
                    cancel_ = subscription_ && name_[0] == 6;
                    name_due_ = !naming_;
                }
                *at += size_t(take);
                left_ -= take;
                body_ = take;
                return Step::kBody;
            }
            case State::kGreeting:
                if (!head) return Step::kRead;
                if (seen_ == 0 && b != kSignature) {
                    // ZMTP 1.0 from its first byte on, which starts the identity.
                    version_ = 1;
                    identity_ = true;
                    frameStarts();
                    break;
                }
                if (seen_ < kSignatureBytes) head_[seen_] = b;
                seen_++;
                (*at)++;
                if (seen_ == kSignatureBytes && !(b & kMoreFrame)) {
                    // A long ZMTP 1.0 frame that ends its message, the
                    // identity: 0xFF, 8 bytes of length, its flags.
                    version_ = 1;
                    identity_ = true;
                    kind_ = Kind::kIdentity;
                    more_ = false;
                    uint64_t length = 0;
                    for (uint32_t k = 1; k < kSignatureBytes - 1; k++) length = (length << 8) | head_[k];
                    const Step step = oldLength(length);
                    if (state_ == State::kOldFlags) state_ = State::kBody;  // its flags came
                    return step;
                }
                if (seen_ == kSignatureBytes + 1) {
                    version_ = b == 0 ? 1 : b == 1 ? 2 : 3;
                    greeting_ = version_ < 3 ? kOldGreetingBytes : kGreetingBytes;
                } else if (greeting_ != 0 && seen_ == greeting_) {
                    identity_ = version_ < 3;
                    frameStarts();
                }
                break;
            case State::kBroken:
                *at = bytes;
                return Step::kBroken;
        }
    }
}

// ---------------------------------------------------------------------------
// ZmqFrameCount

// With NULL security, the only kind our sockets speak, a peer's commands are
// READY, ERROR, PING and PONG: a socket type, an identity and a reason of at
// most 255 bytes each, a ping's context of at most 16. READY may carry
// properties of the peer's application as well (libzmq's ZMQ_METADATA),
// a few short names and values in any use seen: well under 1 KiB in all.
// 64 KiB leaves room for any of them and is small beside a part. SUBSCRIBE
// and CANCEL carry a topic of any length, and are counted as parts.
const uint64_t ZmqFrameCount::kMaxCommandBytes = 64 << 10;
// ZMTP 1.0 and 2.0 give an identity at most 255 bytes.
const uint64_t ZmqFrameCount::kMaxIdentityBytes = 255;
// Subscribers filter by short names: a topic is a prefix of the messages
// wanted, rarely more than a few dozen bytes.
const uint64_t ZmqFrameCount::kMaxTopicBytes = 1024;

uint64_t ZmqFrameCount::topicCost(uint64_t size) { return kTopicNodeCost * size + kTopicBranchCost; }

namespace {

// Keyed for the process, so that a peer cannot choose topics that count as
// one.
uint64_t topicSeed() {
    static const uint64_t seed = [] {
        std::random_device entropy;
        return (uint64_t(entropy()) << 32 | entropy()) | 1;
    }();
    return seed;
}

}  // namespace

bool ZmqFrameCount::topicNamed() {
    const uint64_t size = frames_.size() - frames_.nameBytes();
    current_ = ZmqTopic{frames_.cancel(), size, topicSeed()};
    topic_ = Topic::kTopic;
    if (size <= kMaxTopicBytes) return true;
    topic_refused_ = true;
    return false;
}

bool ZmqFrameCount::topicBytes(const unsigned char* data, size_t bytes) {
    if (topic_ == Topic::kFirstByte) {
        if (bytes == 0) return true;
        // libzmq takes a part starting with 1 for a subscription, with 0 for
        // a cancel, any other for a message a publisher drops.
        if (data[0] > 1) {
            topic_ = Topic::kNone;
            return true;
        }
        current_ = ZmqTopic{data[0] == 0, frames_.size() - 1, topicSeed()};
        topic_ = Topic::kTopic;
        data++;
        bytes--;
    }
    uint64_t h = current_.hash;
    for (size_t i = 0; i < bytes; i++) h = (h ^ data[i]) * 0x100000001b3ull;
    current_.hash = h;
    return true;
}

uint64_t ZmqFrameCount::partCost(uint64_t size) {
    return kPartCost + size + (size > kInlineBody ? kAllocationCost : 0);
}

uint64_t ZmqFrameCount::bufferCost(uint64_t size) {
    return size + kBufferCountCost + (size + kInlineBody - 1) / kInlineBody * kBufferPartCost + kAllocationCost;
}

bool ZmqFrameCount::sized(bool whole, size_t buffer) {
    const uint64_t size = frames_.size();
    if (max_part_ != 0 && !publisher_ && size > max_part_ && frames_.kind() == ZmtpFrames::Kind::kPart) return false;
    switch (frames_.kind()) {
        case ZmtpFrames::Kind::kIdentity:
            if (size > kMaxIdentityBytes) return false;
            break;
        case ZmtpFrames::Kind::kCommand:
            // Of ZMTP 3, judged by its name: it may be a subscription.
            if (version() < 3 && size > kMaxCommandBytes) return false;
            break;
        case ZmtpFrames::Kind::kPart:
            break;
    }
    part_ = frames_.kind() == ZmtpFrames::Kind::kPart;
    topic_ = Topic::kNone;
    if (publisher_ && part_) {
        // A subscription's mark and its topic, or a message that a
        // publisher drops and no subscriber sends.
        if (size > kMaxTopicBytes + 1) {
            current_ = ZmqTopic{false, size - 1, 0};
            topic_refused_ = true;
            return false;
        }
        topic_ = Topic::kFirstByte;
    }
    // libzmq keeps in its read buffer (ZMTP 2.0 and 3) a frame not below
    // kInlineBody bytes whose body has come whole in this read: its bytes
    // are the buffer's. Any other frame's body counts as it comes.
    kept_ = buffer != 0 && version() >= 2 && size >= kInlineBody && whole;
    frame_ = kept_ ? kPartCost : partCost(size) - size;
    return true;
}

void ZmqFrameCount::ended(std::deque<uint64_t>* done) {
    if (topic_ == Topic::kTopic) {
        // It costs what the table holds, counted by whoever keeps the
        // topics; the message that carried it is gone once it is read.
        topics_.push_back(current_);
        frame_ = 0;
        kept_ = false;
    }
    topic_ = Topic::kNone;
    if (part_) {
        parts_++;
        message_ += frame_;
        if (kept_) keeper_ = Keeper::kCurrent;
        if (!frames_.more()) {
            messages_++;
            done->push_back(message_);
            if (keeper_ == Keeper::kCurrent) {
                keeper_ = Keeper::kDone;
                kept_at_ = done->size() - 1;
            }
            message_ = 0;
        }
    } else if (frames_.kind() == ZmtpFrames::Kind::kCommand) {
        commands_++;
    }
    frame_ = 0;
}

bool ZmqFrameCount::feed(const unsigned char* data, size_t bytes, std::deque<uint64_t>* done, size_t buffer) {
    if (refused_) return false;
    keeper_ = Keeper::kNone;
    topics_.clear();
    size_t at = 0;
    for (bool reading = true; reading;) {
        switch (frames_.next(data, bytes, &at)) {
            case ZmtpFrames::Step::kRead:
            case ZmtpFrames::Step::kBroken:
                reading = false;
                break;
            case ZmtpFrames::Step::kSized:
                refused_ = !sized(frames_.size() <= bytes - at, buffer);
                break;
            case ZmtpFrames::Step::kBody:
                if (!kept_) frame_ += frames_.body();
                if (topic_ != Topic::kNone) topicBytes(data + at - frames_.body(), size_t(frames_.body()));
                break;
            case ZmtpFrames::Step::kNamed:
                if (frames_.subscription()) {
                    part_ = true;
                    if (publisher_) refused_ = !topicNamed();
                } else {
                    refused_ = frames_.size() > kMaxCommandBytes;
                }
                break;
            case ZmtpFrames::Step::kEnded:
                ended(done);
                break;
            case ZmtpFrames::Step::kWhole:
                // A short frame: none is refused.
                sized(true, buffer);
                part_ = part_ || frames_.subscription();
                if (publisher_) {
                    const unsigned char* body = data + at - frames_.size();
                    if (frames_.subscription()) {
                        topicNamed();
                        topicBytes(body + frames_.nameBytes(), size_t(frames_.size() - frames_.nameBytes()));
                    } else if (topic_ == Topic::kFirstByte) {
                        topicBytes(body, size_t(frames_.size()));
                    }
                }
                if (!kept_) frame_ += frames_.size();
                ended(done);
                break;
        }
        if (refused_) return false;
    }
    if (keeper_ != Keeper::kNone) {
        // The buffer stays as long as the last frame kept in it.
        const uint64_t c = bufferCost(buffer);
        if (keeper_ == Keeper::kCurrent)
            message_ += c;
        else
            (*done)[kept_at_] += c;
    }
    return true;
}
