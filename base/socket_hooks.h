// The one layer under the process's socket calls. Two sides reach below a
// library here: the web side (the HTTP core's accepts and reads) and the
// ZeroMQ side (libzmq's reads, closes and poller calls); each registers its
// part and none calls through the other's.
//
// - accept(), recv() and close() are defined here for the whole process:
//   every library binds to them. accept() tells its watchers each socket it
//   gave; recv() and close() look the descriptor up in one table, whose
//   entry (a Hook, set by the side that owns the descriptor) reads in place
//   of recv() and hears the close. A descriptor with no entry costs one
//   load.
// - A library's own import slots (its GOT, on x86-64 and aarch64) may be
//   pointed at a side's wrappers (redirectImport): only that library's
//   calls pass there. Those wrappers end in the C library's calls (sys*),
//   a close in close() below, so that a table entry of a number closed by
//   that library goes with it.
// Everything ends in the C library's calls, found once with
// dlsym(RTLD_NEXT).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

struct epoll_event;

namespace sockethooks {

// The C library's own calls (or a sanitizer's in front of them).
int sysAccept(int fd, sockaddr* addr, socklen_t* len);
ssize_t sysRecv(int fd, void* buf, size_t len, int flags);
int sysClose(int fd);
// The process's close(): the table entry's closed(), then sysClose().
int closeFd(int fd);

// What a side does with one descriptor of the table.
class Hook {
public:
    // In place of recv(fd, ...), on the thread that called it; sysRecv()
    // reads.
    virtual ssize_t recv(int fd, void* buf, size_t len, int flags) = 0;
    // fd is being closed (or its entry replaced): the entry is gone
    // already, the number not yet given out again. The hook may end itself.
    virtual void closed(int fd) = 0;

protected:
    ~Hook() = default;
};

// Descriptors at or above this have no entry.
constexpr int kTableFds = 1 << 16;

// Sets fd's entry; one it replaces hears closed(fd). False when fd is out
// of the table.
bool attach(int fd, Hook* hook);
// Clears fd's entry if it is still hook; true when it was (closed() is not
// called: the caller ends it).
bool detach(int fd, Hook* hook);

// Called with each socket accept() gave (addr and len as the caller passed
// them) and the address accept() was called from. At most two watchers.
using AcceptWatch = void (*)(int fd, const sockaddr* addr, const socklen_t* len, const void* caller);
void watchAccepts(AcceptWatch watch);
// accept() calls under way: a socket one of them gave may not have been
// seen by the watchers yet.
int acceptsUnderWay();

// Points every import slot of `name` in the open library `soname` at `to`,
// after storing what it called until then into *original (once: a later
// call for the same name keeps the first). False where that cannot be done
// (no such slot, or a processor whose import tables are not read here).
bool redirectImport(const char* soname, const char* name, void* to, void** original);

}  // namespace sockethooks
