// Plug-ins with one mistake each, built from this file with one of:
//   MISTAKE_THROW          a static constructor throws
//   MISTAKE_CRASH          a static constructor dereferences null
//   MISTAKE_MISSING_SYMBOL calls a function no library defines
//   (neither)              sound, but linked to a library that is not
//                          installed where the dynamic loader looks
// Apart from that each is a plug-in with one class-less factory.
#include <cstdint>
#include <stdexcept>

#include "plugins/tavex_plugin.h"

#if defined(MISTAKE_MISSING_SYMBOL)
extern "C" const char* tavexNoSuchFunction();
#elif !defined(MISTAKE_THROW) && !defined(MISTAKE_CRASH)
extern "C" const char* tavexGoneName();
#endif

namespace {

#if defined(MISTAKE_THROW)
struct Start {
    Start() { throw std::runtime_error("no radio attached"); }
} g_start;
#elif defined(MISTAKE_CRASH)
struct Start {
    Start() {
        static volatile uintptr_t nowhere = 0;
        *reinterpret_cast<volatile int*>(nowhere) = 1;
    }
} g_start;
#endif

class Factory : public IPluginFactory {
public:
    const char* name() override {
#if defined(MISTAKE_MISSING_SYMBOL)
        return tavexNoSuchFunction();
#elif !defined(MISTAKE_THROW) && !defined(MISTAKE_CRASH)
        return tavexGoneName();
#else
        return "mistake";
#endif
    }
    const char* version() override { return "1"; }
    uint64_t count() override { return 0; }
    const char* className(uint64_t) override { return nullptr; }
    IJSClass* create(const char*) override { return nullptr; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
    static Factory factory;
    return &factory;
}
