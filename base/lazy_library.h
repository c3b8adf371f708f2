#pragma once
// A Debian library opened at its first use instead of at start-up. Mapping
// and relocating a library with all it pulls in costs every run of the
// program, also the runs whose scripts never ask for its service: libcurl,
// libarchive, libsndfile, libssh2, libzmq, libmosquitto and libsqlite3 bring
// some forty libraries and most of the program's start-up time; liquid-dsp,
// FFTW, civetweb and hidapi are bound in full at load.
//
// A library's users call its functions as they are; a file beside them
// defines each one used as a forwarder to the real one:
//
//   TAVEX_LAZY_FUNCTION(g_curl, CURL*, curl_easy_init, (void), ())
#include <mutex>

class LazyLibrary {
public:
    // `soname` as the loader finds it; `package` the Debian package with it.
    constexpr LazyLibrary(const char* soname, const char* package) : soname_(soname), package_(package) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The address of the function `name`, the library opened on the first
    // call. When the library or the function is missing it says what to
    // install and ends the program, as the loader would have at start.
    void* symbol(const char* name);

private:
    const char* const soname_;
    const char* const package_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

// Defines the C function `name` with the library's declaration (its header
// included before) as a forwarder to the library's own.
#define TAVEX_LAZY_FUNCTION(library, ret, name, params, args)                                  \
    extern "C" ret name params {                                                                 \
        static const auto real = reinterpret_cast<decltype(&::name)>((library).symbol(#name)); \
        return real args;                                                                        \
    }
