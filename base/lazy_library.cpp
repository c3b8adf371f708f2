#include "base/lazy_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

namespace {
[[noreturn]] void missing(const char* what, const char* error, const char* package) {
    fprintf(stderr, "[ERROR] %s: %s; the Debian package %s is needed\n", what, error ? error : "not found", package);
    fflush(stderr);
    fflush(stdout);
    // Other threads may be running: no exit handlers.
    _exit(127);
}
}  // namespace

void* LazyLibrary::symbol(const char* name) {
    std::call_once(once_, [this] {
        handle_ = dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
        if (!handle_) missing(soname_, dlerror(), package_);
    });
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) missing(name, dlerror(), package_);
    return p;
}
