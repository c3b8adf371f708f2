// A library's import slots pointed at wrappers (see socket_hooks.h).
#include "base/socket_hooks.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace sockethooks {

// The 64-bit processors whose import relocations are read here; elsewhere
// (32-bit arm's tables are of another form) nothing is redirected.
#if defined(__x86_64__)
#define TAVEX_IMPORT_REDIRECT 1
static constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
#define TAVEX_IMPORT_REDIRECT 1
static constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#endif

#if defined(TAVEX_IMPORT_REDIRECT)
namespace {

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

bool redirectIn(const link_map* lib, const char* name, void* to, void** original) {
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
            if (!__atomic_load_n(original, __ATOMIC_ACQUIRE)) {
                if (dladdr(current, &where) && uintptr_t(where.dli_fbase) == base) current = dlsym(RTLD_DEFAULT, name);
                if (!current) return false;
                // Before the slot leads to the wrapper: other threads may
                // call it at once.
                __atomic_store_n(original, current, __ATOMIC_RELEASE);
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

}  // namespace

bool redirectImport(const char* soname, const char* name, void* to, void** original) {
    static std::mutex* redirecting = new std::mutex();
    std::lock_guard<std::mutex> lock(*redirecting);
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return false;
    link_map* lib = nullptr;
    const bool done = dlinfo(handle, RTLD_DI_LINKMAP, &lib) == 0 && lib && redirectIn(lib, name, to, original);
    dlclose(handle);  // the library stays: the program opened it too
    return done;
}
#else
bool redirectImport(const char*, const char*, void*, void**) { return false; }
#endif

}  // namespace sockethooks
