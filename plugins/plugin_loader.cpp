#include "plugins/plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

IPluginFactory* PluginManager::addPlugin(const std::string& directory, const std::string& name) {
    const std::string path = directory + name + ".so";
    std::string why;
    struct stat st;
    const bool absent = stat(path.c_str(), &st) != 0;
    // A name without a folder is the dynamic loader's to search for.
    if (path.find('/') != std::string::npos && !libraryFileFits(path, &why)) {
        sayRefused(absent, "Error loading plugin : " + path + ": " + why);
        return nullptr;
    }
    // Opened in the check program first: what its start-up code does there
    // cannot throw through this process's loader, crash or end it.
    if (!plugincheck::loadsCleanly(path, &why)) {
        sayRefused(absent, "Error loading plugin : " + path + ": " + why);
        return nullptr;
    }
    // Every symbol bound now: one missing is refused here, with the dynamic
    // loader's line, instead of ending the program when first called.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
    void* entry_handle = factory ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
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
    IPluginFactory* factory = addPlugin(directory, name);
    if (!factory) return false;
    if (VMSystem::getInstance()->getVerboseMode()) {
        auto text = [](const char* s) { return s ? s : "(null)"; };
        printf("[INFO] loadPluginLib() Name = %s\n This library contains the following objects:\n",
               text(factory->name()));
        for (uint64_t i = 0; i < factory->count(); i++)
            printf(" - plugin: %s / Version [%s]\n", text(factory->className(i)), text(factory->version()));
        fflush(stdout);
    }
    return true;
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
