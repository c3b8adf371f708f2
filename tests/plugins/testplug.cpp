// A plug-in library built by the tests, through nothing but the public
// plug-in header. Built twice: as "testplug" (classes PlugProbe and Twin)
// and as "testplug_b" (classes Twin and Hollow, whose create gives null).
// Every create and release prints a line, and release checks that it gets an
// instance of its own class made by this library: anything else aborts.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "plugins/tavex_plugin.h"

#ifndef TESTPLUG_NAME
#error TESTPLUG_NAME names the library
#endif

namespace {

std::atomic<StackTools*> g_tools{nullptr};
std::atomic<int> g_next_id{1};
// The task's environment: every task imports on its own thread and runs
// its methods there.
thread_local ITavexEnv* t_env = nullptr;

StackTools* T() { return g_tools.load(); }

void say(const char* fmt, const char* cls, int id) {
    static const bool quiet = getenv("TESTPLUG_QUIET") != nullptr;
    if (quiet) return;
    printf(fmt, cls, id, TESTPLUG_NAME);
    fflush(stdout);
}

constexpr unsigned kProbeMagic = 0x50524f42;
constexpr unsigned kTwinMagic = 0x5457494e;

struct Probe {
    unsigned magic = kProbeMagic;
    int id = g_next_id++;
    const char* lib = TESTPLUG_NAME;
    int factory = -1;  // which of the library's factories made the class
    CpxSampleQueue* queue = nullptr;
    TMBox* box = nullptr;
};

struct Twin {
    unsigned magic = kTwinMagic;
    int id = g_next_id++;
    char lib[32] = TESTPLUG_NAME;
};

// ---- PlugProbe methods: one or more per tool slot --------------------------

// hold(ms): a library call that takes its time and hears no kill; only with
// TESTPLUG_HOLD set, as the script fuzzer calls every method with huge numbers.
int hold(void* ctx) {
    const int ms = T()->getInt(ctx, 0);
    if (ms > 0 && getenv("TESTPLUG_HOLD")) usleep(useconds_t(ms) * 1000);
    T()->pushBool(ctx, true);
    return 1;
}

int stackSize(void* ctx) {
    T()->pushInt(ctx, T()->getStackSize(ctx));
    return 1;
}

// read(kind, index, ...): the tool of that kind applied to the value at index.
int readValue(void* ctx) {
    StackTools* t = T();
    const char* kind = t->getString(ctx, 0);
    int idx = t->getInt(ctx, 1);
    if (!kind) {
        t->throwException(ctx, "read(kind, index): kind must be a text");
        return 0;
    }
    if (!strcmp(kind, "double")) {
        t->pushDouble(ctx, t->getDouble(ctx, idx));
    } else if (!strcmp(kind, "int")) {
        t->pushInt(ctx, t->getInt(ctx, idx));
    } else if (!strcmp(kind, "bool")) {
        t->pushBool(ctx, t->getBool(ctx, idx));
    } else if (!strcmp(kind, "string")) {
        t->pushString(ctx, t->getString(ctx, idx));
    } else if (!strcmp(kind, "bytes")) {
        vmByteArray* a = t->getByteArray(ctx, idx);
        t->pushByteArray(ctx, a);
        if (a) free(a->data);
        free(a);
    } else if (!strcmp(kind, "bytesInfo")) {
        vmByteArray* a = t->getByteArray(ctx, idx);
        char text[64];
        snprintf(text, sizeof text, "%d:%s", a ? int(a->length) : -1, a && a->data ? "data" : "null");
        if (a) free(a->data);
        free(a);
        t->pushString(ctx, text);
    } else if (!strcmp(kind, "iq")) {
        CpxBlock* b = t->getIQData(ctx, idx);
        if (!b) return 0;
        t->pushIQData(ctx, b);
        CpxBlockFree(b);
    } else if (!strcmp(kind, "iqInfo")) {
        CpxBlock* b = t->getIQData(ctx, idx);
        if (!b) return 0;
        char text[1024];
        char attributes[256] = "";
        // Quotes become single ones: the text is itself inside a JSON text.
        if (b->attributes) snprintf(attributes, sizeof attributes, "%s", b->attributes);
        for (char* c = attributes; *c; c++)
            if (*c == '"') *c = '\'';
        const float* f = b->type == CF32 && b->length ? static_cast<const float*>(b->data) : nullptr;
        const float last = f ? f[2 * size_t(b->length) * b->channels - 1] : 0.0f;
        snprintf(text, sizeof text,
                 "{\"id\":%d,\"type\":%d,\"channels\":%d,\"length\":%u,\"capacity\":%d,\"rate\":%lld,"
                 "\"centre\":%lld,\"ts\":%lld,\"scale\":%g,\"offset\":%g,\"fromStream\":%d,\"fix\":%d,"
                 "\"lat\":%g,\"lon\":%g,\"alt\":%g,\"first\":%g,\"last\":%g,\"attributes\":\"%s\"}",
                 int(b->id), int(b->type), int(b->channels), unsigned(b->length), int(b->capacity),
                 (long long)b->samplerate, (long long)b->center_freq, (long long)b->timestamp, double(b->scale),
                 double(b->offset), int(b->from_stream), int(b->gps_fix), b->latitude, b->longitude, b->altitude,
                 f ? double(f[0]) : 0.0, double(last), attributes);
        CpxBlockFree(b);
        t->pushString(ctx, text);
    } else {
        t->throwException(ctx, "read(kind, index): unknown kind");
    }
    return 1;
}

// throwText(x): throws x when it is a text, else the value on top (x itself).
int throwText(void* ctx) {
    StackTools* t = T();
    const char* text = t->getStackSize(ctx) > 0 ? t->getString(ctx, 0) : nullptr;
    t->throwException(ctx, text);
    return 0;
}

int queueInfo(void* ctx) {
    StackTools* t = T();
    CpxSampleQueue* q = t->getQueue(t->getString(ctx, 0), t->getBool(ctx, 1));
    t->pushInt(ctx, q ? q->maxSize() : -1);
    return 1;
}

int self(void* ctx) {
    StackTools* t = T();
    auto* p = static_cast<Probe*>(t->getObject(ctx));
    if (p && p->magic != kProbeMagic) abort();
    if (p) t->pushInt(ctx, p->id);
    else t->pushString(ctx, nullptr);
    return 1;
}

int named(void* ctx) {
    StackTools* t = T();
    const char* name = t->getString(ctx, 0);
    auto* p = static_cast<Probe*>(t_env ? t_env->getInstance(name) : nullptr);
    if (p && p->magic != kProbeMagic) abort();
    if (p) t->pushInt(ctx, p->id);
    else t->pushString(ctx, nullptr);
    return 1;
}

Probe* mine(void* ctx) {
    auto* p = static_cast<Probe*>(T()->getObject(ctx));
    if (p && p->magic != kProbeMagic) abort();
    return p;
}

void releaseProbe(Probe* p);

// Gives `this` a new instance; returns `this`. Only an object holding a
// PlugProbe of this import takes one: anything else gets undefined. The
// instance it held is the plug-in's again, which releases it.
int rebind(void* ctx) {
    Probe* old = mine(ctx);
    if (!old) return 0;
    Probe* p = new Probe();
    say("create %s #%d by %s\n", "PlugProbe", p->id);
    t_env->pushInstance(p);
    releaseProbe(old);
    return 1;
}

// The instance a rebindKeep took off its object, still in use.
Probe* t_kept = nullptr;

// Like rebind, but the old instance stays in use until dropKept.
int rebindKeep(void* ctx) {
    Probe* old = mine(ctx);
    if (!old || t_kept) return 0;
    Probe* p = new Probe();
    say("create %s #%d by %s\n", "PlugProbe", p->id);
    t_env->pushInstance(p);
    t_kept = old;
    return 1;
}

// The kept instance's id (it must still be whole), then released.
int dropKept(void* ctx) {
    if (!t_kept) return 0;
    if (t_kept->magic != kProbeMagic) abort();
    T()->pushInt(ctx, t_kept->id);
    releaseProbe(t_kept);
    t_kept = nullptr;
    return 1;
}

// Gives `this` a new instance and then its own back: `this` keeps the
// instance it had, the plug-in releases the new one.
int swapBack(void* ctx) {
    Probe* old = mine(ctx);
    if (!old) return 0;
    Probe* p = new Probe();
    say("create %s #%d by %s\n", "PlugProbe", p->id);
    t_env->pushInstance(p);
    t_env->pushInstance(old);
    releaseProbe(p);
    return 1;
}

int keepQueue(void* ctx) {
    StackTools* t = T();
    Probe* p = mine(ctx);
    CpxSampleQueue* q = t->getQueue(t->getString(ctx, 0), false);
    if (p) p->queue = q;
    t->pushBool(ctx, p && q);
    return 1;
}

// A block through the kept queue and back: true when it came back.
int useQueue(void* ctx) {
    StackTools* t = T();
    Probe* p = mine(ctx);
    bool ok = false;
    if (p && p->queue) {
        CpxBlock* b = CpxBlockAlloc(16, 1, CF32);
        if (b && p->queue->tryAdd(b)) b = nullptr;
        CpxBlockFree(b);
        CpxBlock* back = p->queue->tryPop();
        ok = back != nullptr;
        CpxBlockFree(back);
    }
    t->pushBool(ctx, ok);
    return 1;
}

int mboxSame(void* ctx) {
    StackTools* t = T();
    const char* name = t->getString(ctx, 0);
    TMBox* a = t->getMBox(name);
    TMBox* b = t->getMBox(name);
    t->pushBool(ctx, a && a == b && !strcmp(a->getMBoxName(), name));
    return 1;
}

bool post(TMBox* box, const char* text) {
    auto* m = static_cast<TMBoxMessage*>(malloc(sizeof(TMBoxMessage)));
    m->from = 77;
    m->length = text ? strlen(text) : 0;
    m->data = m->length ? static_cast<char*>(malloc(m->length)) : nullptr;
    if (m->data) memcpy(m->data, text, m->length);
    return box->postMessage(m);
}

// mboxPost(name, text): posts through the box getMBox gives.
int mboxPost(void* ctx) {
    StackTools* t = T();
    TMBox* box = t->getMBox(t->getString(ctx, 0));
    t->pushBool(ctx, box && post(box, t->getString(ctx, 1)));
    return 1;
}

// mboxPop(name): the oldest message's text through the box interface, or null.
int mboxPop(void* ctx) {
    StackTools* t = T();
    TMBox* box = t->getMBox(t->getString(ctx, 0));
    TMBoxMessage* m = box ? box->popTMessage() : nullptr;
    if (!m) {
        t->pushString(ctx, nullptr);
        return 1;
    }
    char text[256];
    snprintf(text, sizeof text, "%lld:%.*s", (long long)m->from, int(m->length < 200 ? m->length : 200),
             m->data ? m->data : "");
    free(m->data);
    free(m);
    t->pushString(ctx, text);
    return 1;
}

int keepBox(void* ctx) {
    StackTools* t = T();
    Probe* p = mine(ctx);
    TMBox* box = t->getMBox(t->getString(ctx, 0));
    if (p) p->box = box;
    t->pushBool(ctx, p && box);
    return 1;
}

// Posts through the kept box and reads its state: the post's answer.
int useBox(void* ctx) {
    StackTools* t = T();
    Probe* p = mine(ctx);
    bool ok = false;
    if (p && p->box) {
        ok = post(p->box, t->getString(ctx, 0));
        (void)p->box->hasMessage();
        (void)p->box->isFull();
        (void)p->box->getMBoxName();
    }
    t->pushBool(ctx, ok);
    return 1;
}

// fft(n): |bin 0| of the forward transform of n ones, planned through the
// process's FFT guard: n when the plan works.
int fft(void* ctx) {
    StackTools* t = T();
    int n = t->getInt(ctx, 0);
    if (n < 1 || n > 65536) t->throwException(ctx, "fft(n): n from 1 to 65536");
    FFTWMT* guard = t->getFFTWHelper();
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size_t(n)));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size_t(n)));
    double result = -1;
    fftwf_plan plan = in && out ? guard->planAlloc(n, in, out, -1) : nullptr;
    if (plan) {
        for (int i = 0; i < n; i++) {
            in[i][0] = 1.0f;
            in[i][1] = 0.0f;
        }
        fftwf_execute(plan);
        result = std::hypot(double(out[0][0]), double(out[0][1]));
        guard->planFree(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    t->pushDouble(ctx, result);
    return 1;
}

int lib(void* ctx) {
    T()->pushString(ctx, TESTPLUG_NAME);
    return 1;
}

int factoryOf(void* ctx) {
    Probe* p = mine(ctx);
    T()->pushInt(ctx, p ? p->factory : -1);
    return 1;
}

// ---- Twin and Hollow methods --------------------------------------------

int twinSelf(void* ctx) {
    StackTools* t = T();
    auto* p = static_cast<Twin*>(t->getObject(ctx));
    if (p && p->magic != kTwinMagic) abort();
    if (p) t->pushInt(ctx, p->id);
    else t->pushString(ctx, nullptr);
    return 1;
}

int hollowSelf(void* ctx) {
    StackTools* t = T();
    t->pushBool(ctx, t->getObject(ctx) == nullptr && (!t_env || t_env->getInstance("Hollow") == nullptr));
    return 1;
}

// ---- classes ------------------------------------------------------------

void releaseProbe(Probe* p) {
    if (!p || p->magic != kProbeMagic || strcmp(p->lib, TESTPLUG_NAME) != 0) {
        fprintf(stderr, "PlugProbe of %s released with a foreign instance\n", TESTPLUG_NAME);
        abort();
    }
    say("release %s #%d by %s\n", "PlugProbe", p->id);
    p->magic = 0;
    delete p;
}

class ProbeClass : public IJSClass {
public:
    explicit ProbeClass(int factory) : factory_(factory) {}
    const char* name() override { return "PlugProbe"; }
    void* create(ITavexEnv* env) override {
        t_env = env;
        auto* p = new Probe();
        p->factory = factory_;
        say("create %s #%d by %s\n", "PlugProbe", p->id);
        return p;
    }
    void release(void* instance) override { releaseProbe(static_cast<Probe*>(instance)); }
    void addMethods(ITavexEnv* env) override {
        t_env = env;
        env->addMethod("stackSize", stackSize, true);
        env->addMethod("hold", hold, true);
        env->addMethod("noArgs", stackSize, false);
        env->addMethod("read", readValue, true);
        env->addMethod("throwText", throwText, true);
        env->addMethod("queueInfo", queueInfo, true);
        env->addMethod("keepQueue", keepQueue, true);
        env->addMethod("useQueue", useQueue, true);
        env->addMethod("mboxSame", mboxSame, true);
        env->addMethod("mboxPost", mboxPost, true);
        env->addMethod("mboxPop", mboxPop, true);
        env->addMethod("keepBox", keepBox, true);
        env->addMethod("useBox", useBox, true);
        env->addMethod("fft", fft, true);
        env->addMethod("self", self, false);
        env->addMethod("named", named, true);
        env->addMethod("rebind", rebind, false);
        env->addMethod("swapBack", swapBack, false);
        env->addMethod("rebindKeep", rebindKeep, false);
        env->addMethod("dropKept", dropKept, false);
        env->addMethod("lib", lib, false);
        env->addMethod("factory", factoryOf, false);
    }

private:
    int factory_;
};

class TwinClass : public IJSClass {
public:
    const char* name() override { return "Twin"; }
    void* create(ITavexEnv* env) override {
        t_env = env;
        auto* p = new Twin();
        say("create %s #%d by %s\n", "Twin", p->id);
        return p;
    }
    void release(void* instance) override {
        auto* p = static_cast<Twin*>(instance);
        if (!p || p->magic != kTwinMagic || strcmp(p->lib, TESTPLUG_NAME) != 0) {
            fprintf(stderr, "Twin of %s released with a foreign instance\n", TESTPLUG_NAME);
            abort();
        }
        say("release %s #%d by %s\n", "Twin", p->id);
        p->magic = 0;
        delete p;
    }
    void addMethods(ITavexEnv* env) override {
        t_env = env;
        env->addMethod("self", twinSelf, false);
        env->addMethod("lib", lib, false);
    }
};

class HollowClass : public IJSClass {
public:
    const char* name() override { return "Hollow"; }
    void* create(ITavexEnv* env) override {
        t_env = env;
        return nullptr;
    }
    void release(void*) override {
        fprintf(stderr, "Hollow has no instance to release\n");
        abort();
    }
    void addMethods(ITavexEnv* env) override {
        t_env = env;
        env->addMethod("isEmpty", hollowSelf, false);
    }
};

#ifdef TESTPLUG_SECOND
const char* const kClasses[] = {"Twin", "Hollow"};
const char* const kVersion = "2.0";
#else
const char* const kClasses[] = {"PlugProbe", "Twin"};
const char* const kVersion = "1.2";
#endif

class Factory : public IPluginFactory {
public:
    explicit Factory(int index) : index_(index) {}
    const char* name() override { return TESTPLUG_NAME; }
    const char* version() override { return kVersion; }
    uint64_t count() override { return sizeof kClasses / sizeof kClasses[0]; }
    const char* className(uint64_t index) override { return index < count() ? kClasses[index] : nullptr; }
    IJSClass* create(const char* cls) override {
        // A new class object per import: tavex keeps each for good.
        if (!cls) return nullptr;
        for (const char* c : kClasses) {
            if (strcmp(c, cls) != 0) continue;
            if (!strcmp(cls, "PlugProbe")) return new ProbeClass(index_);
            if (!strcmp(cls, "Twin")) return new TwinClass();
            if (!strcmp(cls, "Hollow")) return new HollowClass();
        }
        return nullptr;
    }

private:
    int index_;
};

// GetPluginFactory hands out these two by turns and says each call, so
// tests see how often a load asks and which answer it keeps.
Factory g_factories[2] = {Factory(0), Factory(1)};
std::atomic<int> g_factory_calls{0};

} // namespace

extern "C" __attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
    const int n = g_factory_calls++;
    printf("GetPluginFactory %s\n", TESTPLUG_NAME);
    fflush(stdout);
    return &g_factories[n % 2];
}

extern "C" __attribute__((visibility("default"))) void setTools(StackTools* tools) {
    g_tools = tools;
    printf("setTools %s\n", TESTPLUG_NAME);
    fflush(stdout);
    throw std::runtime_error("setTools throws, which the loader ignores");
}
