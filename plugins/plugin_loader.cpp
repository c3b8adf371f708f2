#include "plugins/plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/file_checks.h"
#include "base/log_limit.h"

#include "js/vmsystem.h"
#include "plugins/plugin_check.h"
#include "plugins/tavex_env.h"

PluginManager* PluginManager::getInstance() {
    static PluginManager* instance = new PluginManager();
    return instance;
}

namespace {

// [offset, offset + size) within a file of `file` bytes, without overflow.
bool inside(uint64_t offset, uint64_t size, uint64_t file) { return offset <= file && size <= file - offset; }

// The processor this program runs on, as ELF names it (none: not checked).
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint16_t kMachine = EM_RISCV;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#else
constexpr uint16_t kMachine = EM_NONE;
#endif

// ELF files of this program's word size (ElfW: 64-bit, or 32-bit as on armhf).
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// A library that is not there is what a script retrying in a loop asks for:
// said a few times, then counted. A file that is there but refused is said
// each time, naming it.
void sayRefused(bool absent, const std::string& line) {
    if (absent) {
        TAVEX_LOG_LIMITED_FOR(stderr, line, "%s\n", line.c_str());
        return;
    }
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

// dlopen is declared not to throw, yet a library's start-up code may: called
// through a pointer that may throw (volatile, so never called directly), the
// exception reaches the loader's catch instead of std::terminate.
void* (*volatile openLibrary)(const char*, int) = dlopen;

// The program's own signal handling, kept across a plug-in's load: what its
// start-up code changes (SIGTERM ignored, the stop signals blocked) would
// leave the program deaf to a stop. Signals the program left at their
// default are the plug-in's to take; the loading thread's mask is put back
// whole.
class ProgramSignals {
public:
    ProgramSignals() {
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction& sa = kept_[sig];
            memset(&sa, 0, sizeof sa);
            own_[sig] = sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &sa) == 0 &&
                        ((sa.sa_flags & SA_SIGINFO) || sa.sa_handler != SIG_DFL);
        }
        sigemptyset(&mask_);
        pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    }

    // Puts back what changed since; one line naming it, and what could not
    // be put back.
    void restore(const std::string& path) {
        std::string changed, stuck;
        auto note = [](std::string& list, const std::string& what) { list += (list.empty() ? "" : ", ") + what; };
        for (int sig = 1; sig < NSIG; sig++) {
            if (!own_[sig] || same(sig)) continue;
            note(changed, signalName(sig));
            if (sigaction(sig, &kept_[sig], nullptr) != 0 || !same(sig)) note(stuck, signalName(sig));
        }
        sigset_t now;
        sigemptyset(&now);
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        if (!sameSet(now, mask_)) {
            note(changed, "the blocked signals");
            pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
            pthread_sigmask(SIG_BLOCK, nullptr, &now);
            if (!sameSet(now, mask_)) note(stuck, "the blocked signals");
        }
        if (changed.empty()) return;
        fprintf(stderr, "\33[43m[Warning]\33[0m plugin %s changed the handling of %s while it loaded: %s\n",
                path.c_str(), changed.c_str(),
                stuck.empty() ? "the program's is back" : ("could not put back " + stuck).c_str());
        fflush(stderr);
    }

private:
    static bool sameSet(const sigset_t& a, const sigset_t& b) {
        for (int sig = 1; sig < NSIG; sig++)
            if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
        return true;
    }

    bool same(int sig) const {
        struct sigaction now;
        memset(&now, 0, sizeof now);
        if (sigaction(sig, nullptr, &now) != 0) return false;
        const struct sigaction& was = kept_[sig];
        return now.sa_handler == was.sa_handler && now.sa_flags == was.sa_flags && sameSet(now.sa_mask, was.sa_mask);
    }

    static std::string signalName(int sig) {
        const char* abbrev = sigabbrev_np(sig);
        return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    }

    std::vector<struct sigaction> kept_ = std::vector<struct sigaction>(NSIG);  // off a task's stack
    std::vector<bool> own_ = std::vector<bool>(NSIG);
    sigset_t mask_;
};

} // namespace

bool libraryFileFits(const std::string& path, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    const char* reason = nullptr;
    struct stat st;
    const int fd = filecheck::openRegular(path.c_str(), O_RDONLY, 0, &reason, &st);
    if (fd < 0) return fail(reason);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const uint64_t size = uint64_t(st.st_size);
    auto readAt = [fd](uint64_t at, void* out, size_t n) { return filecheck::preadAll(fd, out, n, at) == n; };
    // Anything but a little-endian ELF file of this program's word size is
    // the dynamic loader's to name.
    ElfW(Ehdr) eh;
    if (size < sizeof eh || !readAt(0, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_phentsize != sizeof(ElfW(Phdr)))
        return true;
    // The loader passes over such a file as if it were not there.
    if (kMachine != EM_NONE && eh.e_machine != kMachine)
        return fail("built for another processor (ELF machine " + std::to_string(eh.e_machine) + ", this is " +
                    std::to_string(kMachine) + ")");
    // The section headers come last: a file cut anywhere loses them.
    if (eh.e_shnum > 0 && !inside(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(ElfW(Shdr)), size))
        return fail("section headers beyond the end of the file (truncated?)");
    if (!inside(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(ElfW(Phdr)), size))
        return fail("program headers beyond the end of the file (truncated?)");
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        ElfW(Phdr) ph;
        if (!readAt(eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph)) return fail("program headers unreadable");
        if (ph.p_type == PT_LOAD && !inside(ph.p_offset, ph.p_filesz, size))
            return fail("segment " + std::to_string(i) + " beyond the end of the file (truncated?)");
    }
    return true;
}

PluginManager::Library::Library(const std::string& directory, const std::string& name)
    : path(directory + name + ".so") {
    struct stat st;
    absent = stat(path.c_str(), &st) != 0;
}

bool PluginManager::checked(const Library& lib) {
    std::string why;
    // A name without a folder is the dynamic loader's to search for.
    if (lib.path.find('/') != std::string::npos && !libraryFileFits(lib.path, &why)) {
        sayRefused(lib.absent, "Error loading plugin : " + lib.path + ": " + why);
        return false;
    }
    // Opened in the check program first: what its start-up code does there
    // cannot throw through this process's loader, crash or end it.
    if (!plugincheck::loadsCleanly(lib.path, &why)) {
        sayRefused(lib.absent, "Error loading plugin : " + lib.path + ": " + why);
        return false;
    }
    return true;
}

IPluginFactory* PluginManager::addPlugin(const std::string& directory, const std::string& name) {
    const Library lib(directory, name);
    return checked(lib) ? open(lib, name, nullptr) : nullptr;
}

IPluginFactory* PluginManager::open(const Library& lib, const std::string& name, bool* in_loader) {
    const std::string& path = lib.path;
    const bool absent = lib.absent;
    // Every symbol bound now: one missing is refused here, with the dynamic
    // loader's line, instead of ending the program when first called.
    if (in_loader) *in_loader = true;
    void* handle = openLibrary(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (in_loader) *in_loader = false;
    if (!handle) {
        const char* said = dlerror();
        const std::string text = said ? said : "";
        // The loader names the file at fault, which may be another one (a
        // library the plug-in needs): then the plug-in is named too.
        sayRefused(absent, "Error loading plugin : " +
                               (text.compare(0, path.size(), path) == 0 ? text : path + ": " + text));
        return nullptr;
    }
    auto get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
    auto set_tools = reinterpret_cast<void (*)(StackTools*)>(dlsym(handle, "setTools"));
    if (!get_factory) {
        fprintf(stderr, "Error loading plugin : %s has no GetPluginFactory\n", path.c_str());
        fflush(stderr);
        dlclose(handle);
        return nullptr;
    }
    IPluginFactory* factory = get_factory();
    // The entry is built from a second opening of the library, which asks
    // for the factory once more and keeps that answer: libraries may count
    // on being asked twice per load.
    void* entry_handle = factory ? openLibrary(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (entry_handle) {
        dlclose(handle);  // the library stays loaded through entry_handle
        handle = entry_handle;
        get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
        set_tools = reinterpret_cast<void (*)(StackTools*)>(dlsym(handle, "setTools"));
        factory = get_factory ? get_factory() : nullptr;
    }
    if (!factory) {
        fprintf(stderr, "Error loading plugin : %s gave no factory\n", path.c_str());
        fflush(stderr);
        dlclose(handle);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plugins_.find(name);
        if (it != plugins_.end()) replaced_.push_back(it->second);
        plugins_[name] = Plugin{handle, path, true, factory, set_tools};
    }
    if (set_tools) {
        try {
            set_tools(&tools_);
        } catch (...) {
            // the library's own trouble: it is loaded all the same
        }
    }
    return factory;
}

void PluginManager::runExitCode() {
    std::vector<void*> handles;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& kv : plugins_) handles.push_back(kv.second.handle);
        for (const Plugin& p : replaced_) handles.push_back(p.handle);
        plugins_.clear();
        replaced_.clear();
    }
    // Each load holds one reference: the last close runs the library's exit code.
    for (void* handle : handles)
        if (handle) dlclose(handle);
}

bool PluginManager::plugin(const std::string& name, Plugin* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plugins_.find(name);
    if (it == plugins_.end()) return false;
    if (out) *out = it->second;
    return true;
}

IJSClass* PluginManager::allocInstance(const std::string& library, const std::string& class_name) {
    Plugin entry;
    if (!plugin(library, &entry) || !entry.factory) return nullptr;
    // Outside the lock: the factory is the library's code.
    return entry.factory->create(class_name.c_str());
}

bool PluginManager::loadLibrary(const std::string& directory, const std::string& name) {
    const Library lib(directory, name);
    if (!checked(lib)) return false;
    // One load at a time in the program, so that each puts back the
    // signal handling it found, not what another library's code set.
    std::lock_guard<std::mutex> one_load(load_mutex_);
    ProgramSignals program_signals;
    bool in_loader = false, threw = false;
    std::string thrown;
    IPluginFactory* factory = nullptr;
    try {
        factory = open(lib, name, &in_loader);
        if (factory && VMSystem::getInstance()->getVerboseMode()) {
            auto text = [](const char* s) { return s ? s : "(null)"; };
            printf("[INFO] loadPluginLib() Name = %s\n This library contains the following objects:\n",
                   text(factory->name()));
            for (uint64_t i = 0; i < factory->count(); i++)
                printf(" - plugin: %s / Version [%s]\n", text(factory->className(i)), text(factory->version()));
            fflush(stdout);
        }
    } catch (const std::exception& e) {
        threw = true;
        thrown = e.what() ? e.what() : "";
        factory = nullptr;
    } catch (...) {
        threw = true;
        thrown = "not a standard exception";
        factory = nullptr;
    }
    const std::string& path = lib.path;
    program_signals.restore(path);
    if (factory) return true;
    if (!threw) return false;  // addPlugin said why
    // Out of the dynamic loader, an exception leaves the loader's lock held
    // by this thread, and nothing can take it back: the check loaded the
    // library, so its start-up code throws only here.
    if (in_loader)
        fprintf(stderr,
                "Error loading plugin : %s: its start-up code threw an exception (%s) in the program, not in the "
                "check: the dynamic loader stays locked, so library loads and the program's end wait for a stop "
                "signal\n",
                path.c_str(), thrown.c_str());
    else
        fprintf(stderr, "Error loading plugin : %s: it threw an exception (%s)\n", path.c_str(), thrown.c_str());
    fflush(stderr);
    return false;
}

bool PluginManager::importClass(duk_context* ctx, const std::string& library, const std::string& class_name) {
    TavexEnv* env = TavexEnv::getEnv(ctx);
    if (!env) return false;
    IJSClass* cls = allocInstance(library, class_name);
    TavexEnv::keepClass(cls);
    return cls && env->vmRegister(ctx, cls);
}

std::unique_ptr<TaskPluginEnv> PluginManager::makeTaskEnv(JSTask*, duk_context* ctx) {
    return std::make_unique<TavexEnv>(ctx);
}

void installPlugins() { VMSystem::getInstance()->setPluginHost(PluginManager::getInstance()); }
