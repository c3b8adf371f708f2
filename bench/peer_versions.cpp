// Linked into every benchmark program: names the versions of the peer
// libraries the program loaded (liquid-dsp, FFTW, libzmq, civetweb, SQLite,
// and the C library whose memcpy and socket calls the baselines use) in the
// context block Google Benchmark prints first and writes into its JSON
// output, as "peer <library>". bench/ratios.py prints them beside the ratios.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <string>

namespace {

// The symbol when a library the program loaded has it, else null.
void* loaded(const char* symbol) { return dlsym(RTLD_DEFAULT, symbol); }

void name(const char* library, const std::string& version) {
    benchmark::AddCustomContext(std::string("peer ") + library, version);
}

const bool g_named = [] {
    using Text = const char* (*)();
    if (void* f = loaded("liquid_libversion")) name("liquid-dsp", reinterpret_cast<Text>(f)());
    if (void* v = loaded("fftwf_version")) name("fftw", static_cast<const char*>(v));
    if (void* f = loaded("zmq_version")) {
        int major = 0, minor = 0, patch = 0;
        reinterpret_cast<void (*)(int*, int*, int*)>(f)(&major, &minor, &patch);
        name("libzmq", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
    }
    if (void* f = loaded("mg_version")) name("civetweb", reinterpret_cast<Text>(f)());
    if (void* f = loaded("sqlite3_libversion")) name("sqlite", reinterpret_cast<Text>(f)());
    name("glibc", gnu_get_libc_version());
    return true;
}();

} // namespace
