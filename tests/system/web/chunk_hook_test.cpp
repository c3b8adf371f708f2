// The chunk filter on the core's connections decides by behaviour: at the
// first server's start whether the core needs it (a core that reads chunk
// extensions itself has it stand aside, said in one line), and at the first
// body looked up whether the core's reads pass it (a core that reads
// another way turns it off, said in one line). The core "reading another
// way" or "reading extensions itself" is this machine's core with its recv
// import pointed elsewhere. A body that came with its head is read in a
// few reads, not a byte at a time, whichever way it was decided.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/socket_hooks.h"
#include "system/chunk_ext_filter.h"
#include "system/civet_chunk_hook.h"
#include "system/civetserver.h"
#include "tests/system/web/loopback_client.h"

namespace {
std::atomic<int> g_fionread{0};
}

// The FIONREAD asks of the process: a body read a byte at a time asks once
// per byte.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == FIONREAD) ++g_fionread;
    return next(fd, request, arg);
}

namespace {

// Answers the length of parameter "a", and whether the body was refused as
// malformed.
class Lengths : public CivetHandler {
public:
    bool handlePost(CivetRequest& r) override {
        std::string a;
        r.getParam("a", a);
        const bool malformed = r.body().cut == CivetBodyState::Cut::kMalformed;
        civetReply(r.conn(), 200, "text/plain", "a:" + std::to_string(a.size()) + (malformed ? " malformed" : ""));
        return true;
    }
};

bool sendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// The reply to one request on a fresh connection: "<status> <body>".
std::string ask(int port, const std::string& request) {
    const int fd = connectLoopback(port, 10);
    if (fd < 0 || !sendAll(fd, request)) {
        if (fd >= 0) ::close(fd);
        return "(not sent)";
    }
    std::string out;
    char buf[4096];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) {
        out.append(buf, size_t(r));
        const size_t head = out.find("\r\n\r\n");
        const size_t cl = out.find("Content-Length: ");
        if (head != std::string::npos && cl != std::string::npos && cl < head &&
            out.size() - head - 4 >= std::stoul(out.substr(cl + 16)))
            break;
    }
    ::close(fd);
    if (out.size() < 12) return "(no reply)";
    const size_t head = out.find("\r\n\r\n");
    return out.substr(9, 3) + " " + (head == std::string::npos ? "" : out.substr(head + 4));
}

std::string chunked(const std::string& ext, const std::string& data) {
    char size[32];
    snprintf(size, sizeof size, "%zx", data.size());
    return "POST /len HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(size) + ext + "\r\n" + data + "\r\n0\r\n\r\n";
}

std::string form(size_t value_bytes) {
    const std::string body = "a=" + std::string(value_bytes, 'v');
    return "POST /len HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The core's library, for pointing its recv import elsewhere.
std::string coreLibrary() {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&mg_start), &info) && info.dli_fname ? info.dli_fname : "";
}

// A core that reads extensions itself: the process's recv, then the
// extensions taken out by a filter of the test's own, per descriptor.
std::mutex g_own_mutex;
std::map<int, ChunkExtFilter>* g_own = new std::map<int, ChunkExtFilter>();

ssize_t readingExtensions(int fd, void* buf, size_t len, int flags) {
    const ssize_t r = recv(fd, buf, len, flags);
    if (r <= 0 || (flags & MSG_PEEK)) return r;
    std::lock_guard<std::mutex> lock(g_own_mutex);
    return ssize_t((*g_own)[fd].filter(static_cast<char*>(buf), size_t(r)));
}

// A core that reads another way: the C library's recv, past the process's.
ssize_t readingPast(int fd, void* buf, size_t len, int flags) { return sockethooks::sysRecv(fd, buf, len, flags); }

// Runs body in a process of its own with standard error in a file; exits 0
// when it returned "" (else says what failed).
template <typename F>
void inOwnProcess(F body) {
    char path[] = "/tmp/tavex-chunkhook-XXXXXX";
    const int err = mkstemp(path);
    unlink(path);
    const int real = dup(2);
    dup2(err, 2);
    std::string failed = body([err] {
        std::string said(8192, '\0');
        said.resize(size_t(std::max<ssize_t>(0, pread(err, &said[0], said.size(), 0))));
        return said;
    });
    dup2(real, 2);
    if (!failed.empty()) fprintf(stderr, "%s\n", failed.c_str());
    exit(failed.empty() ? 0 : 1);
}

// False where the child would start as this process stands (a fork).
bool freshProcess() {
    if (getenv("TAVEX_EMULATOR")) return false;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return true;
}

// Whether this machine's core reads extensions itself, proven in the
// test's process (not in the child that runs the test's body, which must
// prove it afresh).
bool coreReadsExtensions() {
    static const bool reads = [] {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return false;
        civetguard::proveChunkFilter();
        return civetguard::coreReadsExtensions();
    }();
    return reads;
}

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kRedirects = true;
#else
constexpr bool kRedirects = false;
#endif

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

const char* const kStandsAside = "reads chunk extensions itself; the chunk filter stands aside";
const char* const kReadPast = "was read past the chunk filter; chunk extensions are refused as malformed";

// A form of 8 KiB that came with its head: the FIONREAD asks its reading
// took (a byte at a time: one per byte).
std::string formInBlocks(int port, std::string* failed) {
    const int before = g_fionread.load();
    const std::string reply = ask(port, form(8190));
    const int asks = g_fionread.load() - before;
    if (reply != "200 a:8190") *failed += "form reply [" + reply + "]; ";
    if (asks > 16) *failed += "the 8 KiB form took " + std::to_string(asks) + " reads; ";
    return reply;
}

TEST(ChunkHookDeathTest, ACoreThatNeedsTheFilterHasItAndReadsFormsInBlocks) {
    if (coreReadsExtensions()) GTEST_SKIP() << "this machine's HTTP core reads chunk extensions itself";
    if (!freshProcess()) GTEST_SKIP() << "no fresh process for the test under the emulator";
    EXPECT_EXIT(inOwnProcess([](auto said) {
                    std::string failed;
                    CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "16"});
                    Lengths handler;
                    server.addHandler("/len", &handler);
                    const int port = server.getListeningPorts().at(0);
                    const std::string r = ask(port, chunked(";n=\"v\"", "a=bbbbb"));
                    if (r != "200 a:5") failed += "extension reply [" + r + "]; ";
                    formInBlocks(port, &failed);
                    server.close();
                    if (said().find("chunk") != std::string::npos) failed += "said [" + said() + "]; ";
                    return failed;
                }),
                testing::ExitedWithCode(0), "");
}

TEST(ChunkHookDeathTest, ACoreThatReadsExtensionsItselfHasTheFilterStandAside) {
    // This machine's core, or one made to read them.
    const bool made = !coreReadsExtensions();
    if (made && !kRedirects) GTEST_SKIP() << "import tables are not read on this processor";
    if (!freshProcess()) GTEST_SKIP() << "no fresh process for the test under the emulator";
    const std::string core = coreLibrary();
    ASSERT_FALSE(core.empty());
    EXPECT_EXIT(inOwnProcess([&core, made](auto said) {
                    void* was = nullptr;
                    if (made && !sockethooks::redirectImport(core.c_str(), "recv",
                                                             reinterpret_cast<void*>(&readingExtensions), &was))
                        return std::string("the core's recv import was not redirected");
                    std::string failed;
                    CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "16"});
                    Lengths handler;
                    server.addHandler("/len", &handler);
                    const int port = server.getListeningPorts().at(0);
                    if (!civetguard::coreReadsExtensions()) failed += "not proven; ";
                    for (const char* ext : {";x", ";n=\"q;v\"", " ;a=1;b"}) {
                        const std::string r = ask(port, chunked(ext, "a=bbbbb"));
                        if (r != "200 a:5") failed += std::string("extension ") + ext + " reply [" + r + "]; ";
                    }
                    formInBlocks(port, &failed);
                    server.close();
                    if (count(said(), kStandsAside) != 1) failed += "said [" + said() + "]; ";
                    return failed;
                }),
                testing::ExitedWithCode(0), "");
}

TEST(ChunkHookDeathTest, ACoreThatReadsAnotherWayTurnsTheFilterOffWithOneLine) {
    if (!kRedirects) GTEST_SKIP() << "import tables are not read on this processor";
    if (coreReadsExtensions()) GTEST_SKIP() << "this machine's HTTP core reads chunk extensions itself";
    if (!freshProcess()) GTEST_SKIP() << "no fresh process for the test under the emulator";
    const std::string core = coreLibrary();
    ASSERT_FALSE(core.empty());
    EXPECT_EXIT(inOwnProcess([&core](auto said) {
                    std::string failed;
                    CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "16"});
                    Lengths handler;
                    server.addHandler("/len", &handler);
                    const int port = server.getListeningPorts().at(0);
                    void* was = nullptr;
                    if (!sockethooks::redirectImport(core.c_str(), "recv", reinterpret_cast<void*>(&readingPast), &was))
                        return std::string("the core's recv import was not redirected");
                    // Its first body shows the filter never saw the head: said
                    // once, and extensions are refused as the core refuses them.
                    for (int i = 0; i < 2; i++) {
                        const std::string r = ask(port, chunked(";x", "a=bbbbb"));
                        if (r != "200 a:0 malformed") failed += "extension reply [" + r + "]; ";
                    }
                    const std::string plain = ask(port, chunked("", "a=bbbbb"));
                    if (plain != "200 a:5") failed += "plain chunked reply [" + plain + "]; ";
                    const std::string small = ask(port, form(3));
                    if (small != "200 a:3") failed += "form reply [" + small + "]; ";
                    server.close();
                    if (count(said(), kReadPast) != 1) failed += "said [" + said() + "]; ";
                    return failed;
                }),
                testing::ExitedWithCode(0), "");
}

}  // namespace
