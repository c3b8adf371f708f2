// Preloaded into the program by tests: fsync and fdatasync take three
// seconds before they run, as on a disk busy with other writes. Nothing
// else changes.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>

namespace {

void wait() {
    timespec t{3, 0};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    wait();
    return real ? real(fd) : 0;
}

extern "C" int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    wait();
    return real ? real(fd) : 0;
}
