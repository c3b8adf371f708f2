// Preloaded into the program by tests: libzmq's threads keep the names
// they started with, as under a libzmq that named them otherwise, so what
// they read cannot be told apart by context. Nothing else changes.
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>

extern "C" int pthread_setname_np(pthread_t thread, const char* name) {
    using SetName = int (*)(pthread_t, const char*);
    static auto real = reinterpret_cast<SetName>(dlsym(RTLD_NEXT, "pthread_setname_np"));
    if (strstr(name, "ZMQbg")) return 0;
    return real ? real(thread, name) : 0;
}
