// The plug-in interface tables in their slot order, and plug-in classes used
// by several tasks at once (the test plug-ins of this folder).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/messaging/postmaster.h"
#include "js/taskset.h"
#include "plugins/plugin_loader.h"
#include "plugins/tavex_env.h"
#include "plugins/tavex_plugin.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;

// Calls slot `slot` of obj's table directly, as a plug-in compiled against
// another copy of the header would.
template <typename R, typename... A>
R callSlot(void* obj, size_t slot, A... args) {
    using Fn = R (*)(void*, A...);
    // In the common C++ ABIs an object with virtual methods starts with the address of its table,
    // so one dereference gives the table and `slot` indexes it from 0. obj has to point at the
    // interface part itself.
    void** table = *static_cast<void***>(obj);
    // The object goes in as an ordinary first argument, where a method expects its `this`. The
    // cast checks nothing, so R and A must spell out the method's real types: className is called
    // with uint64_t given explicitly, as a bare 5 would travel as an int.
    return reinterpret_cast<Fn>(table[slot])(obj, args...);
}

// One call and the record it must leave. `slot` only labels a failure message; the slot really
// called is written inside `call`, so a changed row needs both numbers changed.
struct Row {
    size_t slot;
    std::function<void(void*)> call;
    std::string expected;  // what the implementation recorded
};

// Gives addMethod a method pointer that is not null, so its record shows ":f".
int noMethod(void*) { return 0; }

// The overrides store their own name, plus any argument, before they return: create("K") leaves
// "create:K". A call that lands in a neighbouring slot therefore leaves another method's name.
// Text arguments must not be null, as they are appended to a std::string.
struct FactoryRecorder : IPluginFactory {
    std::string last;
    const char* name() override { return (last = "name", "n"); }
    const char* version() override { return (last = "version", "v"); }
    uint64_t count() override { return (last = "count", 7); }
    const char* className(uint64_t i) override { return (last = "className:" + std::to_string(i), "c"); }
    IJSClass* create(const char* c) override { return (last = std::string("create:") + c, nullptr); }
};

// The overrides here are reached through slots 0, 1, 4, 5 and 6. The two slots between name and
// create belong to nothing this recorder overrides, so no row calls them.
struct ClassRecorder : IJSClass {
    std::string last;
    void reserved0() override { last = "reserved0"; }
    const char* name() override { return (last = "name", "n"); }
    void* create(ITavexEnv* env) override { return (last = env ? "create:env" : "create:null", nullptr); }
    void release(void* p) override { last = p ? "release:p" : "release:null"; }
    void addMethods(ITavexEnv* env) override { last = env ? "addMethods:env" : "addMethods:null"; }
};

// addMethod records its three arguments separately, so one that is lost or swapped on the way
// shows up: ("m", &noMethod, true) must give "addMethod:m:f:var".
struct EnvRecorder : ITavexEnv {
    std::string last;
    void* getInstance(const char* c) override { return (last = std::string("getInstance:") + c, nullptr); }
    void pushInstance(void* p) override { last = p ? "pushInstance:p" : "pushInstance:null"; }
    void addMethod(const char* n, TavexMethod f, bool v) override {
        last = std::string("addMethod:") + n + (f ? ":f" : ":null") + (v ? ":var" : ":fixed");
    }
};

// postMessage answers true but neither keeps nor frees the message, which is why its row can pass
// null.
struct BoxRecorder : TMBox {
    std::string last;
    const char* getMBoxName() override { return (last = "getMBoxName", "b"); }
    bool postMessage(TMBoxMessage*) override { return (last = "postMessage", true); }
    bool hasMessage() override { return (last = "hasMessage", true); }
    bool isSendingMessage() override { return (last = "isSendingMessage", true); }
    TMBoxMessage* popTMessage() override { return (last = "popTMessage", nullptr); }
    bool isFull() override { return (last = "isFull", true); }
    void setMaxCapacity(int n) override { last = "setMaxCapacity:" + std::to_string(n); }
};

// The context pointer is not recorded. The argument after it is, and it would come out wrong if
// the two were shifted. pushDouble cuts its value to an int, so a row should use a whole number:
// 4.0 gives "pushDouble:4".
struct ToolsRecorder : StackTools {
    std::string last;
    void throwException(void*, const char* t) override { last = std::string("throwException:") + t; }
    int getStackSize(void*) override { return (last = "getStackSize", 0); }
    double getDouble(void*, int i) override { return (last = "getDouble:" + std::to_string(i), 0); }
    void pushDouble(void*, double v) override { last = "pushDouble:" + std::to_string(int(v)); }
    int getInt(void*, int i) override { return (last = "getInt:" + std::to_string(i), 0); }
    void pushInt(void*, int v) override { last = "pushInt:" + std::to_string(v); }
    bool getBool(void*, int i) override { return (last = "getBool:" + std::to_string(i), false); }
    void pushBool(void*, bool v) override { last = v ? "pushBool:true" : "pushBool:false"; }
    const char* getString(void*, int i) override { return (last = "getString:" + std::to_string(i), nullptr); }
    void pushString(void*, const char* t) override { last = std::string("pushString:") + t; }
    CpxBlock* getIQData(void*, int i) override { return (last = "getIQData:" + std::to_string(i), nullptr); }
    void pushIQData(void*, CpxBlock* b) override { last = b ? "pushIQData:b" : "pushIQData:null"; }
    vmByteArray* getByteArray(void*, int i) override { return (last = "getByteArray:" + std::to_string(i), nullptr); }
    void pushByteArray(void*, vmByteArray* a) override { last = a ? "pushByteArray:a" : "pushByteArray:null"; }
    void* getObject(void*) override { return (last = "getObject", nullptr); }
    CpxSampleQueue* getQueue(const char* n, bool c) override {
        return (last = std::string("getQueue:") + n + (c ? ":create" : ":find"), nullptr);
    }
    FFTWMT* getFFTWHelper() override { return (last = "getFFTWHelper", nullptr); }
    TMBox* getMBox(const char* n) override { return (last = std::string("getMBox:") + n, nullptr); }
};

// `&r` reaches the rows as a plain void*, with no adjustment to a base class. This works because a
// recorder's interface is its first and only base, so the table address lies at the start of the
// recorder and `last` comes after it.
template <typename Recorder>
void expectSlots(Recorder& r, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // Without this, a call that records nothing could pass on the text of the row before.
        r.last.clear();
        row.call(&r);
        EXPECT_EQ(r.last, row.expected) << "slot " << row.slot;
    }
}

TEST(PluginInterface, TablesKeepTheirSlotOrder) {
    // Only the address matters: the recorders never look behind the context pointer.
    static char ctx_dummy;
    void* ctx = &ctx_dummy;
    {
        FactoryRecorder r;
        expectSlots(r, {
            {0, [](void* o) { callSlot<const char*>(o, 0); }, "name"},
            {1, [](void* o) { callSlot<const char*>(o, 1); }, "version"},
            {2, [](void* o) { EXPECT_EQ(callSlot<uint64_t>(o, 2), 7u); }, "count"},
            {3, [](void* o) { callSlot<const char*, uint64_t>(o, 3, 5); }, "className:5"},
            {4, [](void* o) { callSlot<IJSClass*, const char*>(o, 4, "K"); }, "create:K"},
        });
    }
    {
        ClassRecorder r;
        EnvRecorder env;
        ITavexEnv* e = &env;
        // The slots jump from 1 to 4 on purpose; closing the gap would call the wrong methods.
        expectSlots(r, {
            {0, [](void* o) { callSlot<void>(o, 0); }, "reserved0"},
            {1, [](void* o) { callSlot<const char*>(o, 1); }, "name"},
            {4, [e](void* o) { callSlot<void*, ITavexEnv*>(o, 4, e); }, "create:env"},
            {5, [](void* o) { callSlot<void, void*>(o, 5, o); }, "release:p"},
            {6, [e](void* o) { callSlot<void, ITavexEnv*>(o, 6, e); }, "addMethods:env"},
        });
    }
    {
        EnvRecorder r;
        expectSlots(r, {
            {0, [](void* o) { callSlot<void*, const char*>(o, 0, "C"); }, "getInstance:C"},
            {1, [](void* o) { callSlot<void, void*>(o, 1, o); }, "pushInstance:p"},
            {2, [](void* o) { callSlot<void, const char*, TavexMethod, bool>(o, 2, "m", &noMethod, true); },
             "addMethod:m:f:var"},
        });
    }
    {
        BoxRecorder r;
        expectSlots(r, {
            {0, [](void* o) { callSlot<const char*>(o, 0); }, "getMBoxName"},
            {1, [](void* o) { callSlot<bool, TMBoxMessage*>(o, 1, nullptr); }, "postMessage"},
            {2, [](void* o) { callSlot<bool>(o, 2); }, "hasMessage"},
            {3, [](void* o) { callSlot<bool>(o, 3); }, "isSendingMessage"},
            {4, [](void* o) { callSlot<TMBoxMessage*>(o, 4); }, "popTMessage"},
            {5, [](void* o) { callSlot<bool>(o, 5); }, "isFull"},
            {6, [](void* o) { callSlot<void, int>(o, 6, 9); }, "setMaxCapacity:9"},
        });
    }
    {
        ToolsRecorder r;
        // Makes the call for a slot that takes a context and a text: text(9) calls slot 9 with "t"
        // and expects "pushString:t".
        auto text = [ctx](size_t slot) { return [ctx, slot](void* o) { callSlot<void, void*, const char*>(o, slot, ctx, "t"); }; };
        // The same for a context and an index: index(8) must record "getString:3". The getters
        // return different types, but the answer is dropped, so one void form serves them.
        auto index = [ctx](size_t slot) { return [ctx, slot](void* o) { callSlot<void, void*, int>(o, slot, ctx, 3); }; };
        expectSlots(r, {
            {0, text(0), "throwException:t"},
            {1, [ctx](void* o) { callSlot<int, void*>(o, 1, ctx); }, "getStackSize"},
            {2, index(2), "getDouble:3"},
            {3, [ctx](void* o) { callSlot<void, void*, double>(o, 3, ctx, 4.0); }, "pushDouble:4"},
            {4, index(4), "getInt:3"},
            {5, [ctx](void* o) { callSlot<void, void*, int>(o, 5, ctx, 6); }, "pushInt:6"},
            {6, index(6), "getBool:3"},
            {7, [ctx](void* o) { callSlot<void, void*, bool>(o, 7, ctx, true); }, "pushBool:true"},
            {8, index(8), "getString:3"},
            {9, text(9), "pushString:t"},
            {10, index(10), "getIQData:3"},
            {11, [ctx](void* o) { callSlot<void, void*, CpxBlock*>(o, 11, ctx, nullptr); }, "pushIQData:null"},
            {12, index(12), "getByteArray:3"},
            {13, [ctx](void* o) { callSlot<void, void*, vmByteArray*>(o, 13, ctx, nullptr); }, "pushByteArray:null"},
            {14, [ctx](void* o) { callSlot<void*, void*>(o, 14, ctx); }, "getObject"},
            {15, [](void* o) { callSlot<CpxSampleQueue*, const char*, bool>(o, 15, "q", true); }, "getQueue:q:create"},
            {16, [](void* o) { callSlot<FFTWMT*>(o, 16); }, "getFFTWHelper"},
            {17, [](void* o) { callSlot<TMBox*, const char*>(o, 17, "b"); }, "getMBox:b"},
        });
    }
}

// Here the table belongs to the process's real tools object, so the slots have to lead to the
// shared boxes, queues and FFT guard. The names are used by this test alone, since what it makes
// lives in process-wide registries.
TEST(PluginInterface, ProcessToolsAnswerTheirLookupsThroughTheTable) {
    StackTools* tools = PluginManager::getInstance()->tools();
    auto mbox = [tools](const char* name) { return callSlot<TMBox*, const char*>(tools, 17, name); };
    auto queue = [tools](const char* name, bool create) {
        return callSlot<CpxSampleQueue*, const char*, bool>(tools, 15, name, create);
    };
    // FFTW's planner is not thread-safe, so a plug-in must get the very guard the rest of the
    // process plans through, not one of its own.
    EXPECT_EQ(callSlot<FFTWMT*>(tools, 16), FFTWMT::getInstance());
    TMBox* box = mbox("slot17-box");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box, PostMaster::getInstance()->getBox("slot17-box"));
    // A second lookup finds the first box instead of making another.
    EXPECT_EQ(mbox("slot17-box"), box);
    EXPECT_EQ(mbox(nullptr), nullptr);
    // With create false an unknown name stays unknown; the next lookup, with create true, makes a
    // queue.
    EXPECT_EQ(queue("slot15-absent", false), nullptr);
    CpxSampleQueue* q = queue("slot15-queue", true);
    ASSERT_NE(q, nullptr);
    // 25 is the size a queue gets when a plug-in creates it by name; the script of
    // TwoTasksCallPluginMethodsAtOnce expects the same number.
    EXPECT_EQ(q->maxSize(), 25);
    EXPECT_EQ(queue("slot15-queue", false), q);
}

// Scripts run as tasks of this process; they report through a box the test
// made (owned by no task that ends).
class PluginTasks : public testing::Test {
protected:
    void SetUp() override {
        PostMaster::getInstance()->createBox(999999, "plugin-results");
    }

    // Writes the script and starts it as a task; the tests take a negative id as a failed start.
    // DIR is put in front as a line of its own, between single quotes, so a folder with a quote in
    // its path would break the script. `file` is both task name and file name: tasks of one test
    // need different ones.
    int64_t start(const std::string& file, const std::string& body) {
        std::string script = "var DIR = '" TAVEX_TEST_PLUGIN_DIR "';\n" + body;
        const std::string path = dir_.write(file, script);
        return JSTaskSet::getInstance()->createTask(file, path.c_str(), {}, nullptr, nullptr, false, 0);
    }
    // False means the task still ran at the timeout. True says nothing of how the script ended;
    // only what it posted tells that.
    bool ended(int64_t tid, int timeout_ms = 60000) {
        return waitUntil([&] { return !JSTaskSet::getInstance()->isRunning(tid); }, timeout_ms);
    }
    // Empties the box, so call it once the tasks have ended; a second call gives only what was
    // posted since.
    std::vector<std::string> results() {
        std::vector<std::string> out;
        while (Message* m = PostMaster::getInstance()->pop("plugin-results")) {
            // A message without data counts as an empty text, so it still takes its place in the
            // list.
            out.emplace_back(m->getData() ? m->getData() : "");
            // pop hands the message over, so it is freed here.
            delete m;
        }
        return out;
    }

    testutil::TempDir dir_;
};

// The library file a class object's code comes from.
std::string libraryOf(IJSClass* cls) {
    Dl_info info{};
    // The object itself lies on the heap, which belongs to no library. Its first word, the table's
    // address, points into the library that defines the class, and dladdr looks that up. A null
    // class or a failed lookup gives an empty string.
    if (!cls || !dladdr(*reinterpret_cast<void**>(cls), &info) || !info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    return path.substr(path.rfind('/') + 1);
}

TEST_F(PluginTasks, LaterImportOfAClassNameIsTheProcessWideEntry) {
    const int64_t a = start("first.js", R"JS(
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "Twin");
        var t = new Twin();
        MBoxPost("plugin-results", "a:" + t.lib());
    )JS");
    ASSERT_GE(a, 0);
    // The second import may only start once the first task is over; otherwise the order of the two
    // imports, which this test is about, would be left to chance.
    ASSERT_TRUE(ended(a));
    // The task has ended by now, so the entry outlives the task that imported it.
    EXPECT_EQ(libraryOf(TavexEnv::registeredClass("Twin")), "testplug.so");
    const int64_t b = start("second.js", R"JS(
        loadPluginLib(DIR, "testplug_b"); ImportObject("testplug_b", "Twin");
        MBoxPost("plugin-results", "b:" + new Twin().lib());
    )JS");
    ASSERT_GE(b, 0);
    ASSERT_TRUE(ended(b));
    EXPECT_EQ(libraryOf(TavexEnv::registeredClass("Twin")), "testplug_b.so");
    // lib() answers with the name its library was built with, so this shows that each script ran
    // its own library's Twin, besides what the registry says.
    EXPECT_EQ(results(), (std::vector<std::string>{"a:testplug", "b:testplug_b"}));
}

// Two tasks load, import and call plug-in methods at the same time (the
// thread sanitizer's case): every call answers, nothing is shared unguarded.
TEST_F(PluginTasks, TwoTasksCallPluginMethodsAtOnce) {
    // The expected values are exact, so !== is fair: index 2 is the 1.5 itself, and bin 0 of 16
    // ones is 16. Neither script pops "plugin-shared", so the 300 posts of both tasks pile up
    // there and must still answer true. The collector runs in 6 of the 150 rounds, which mixes
    // releases in one task with creations in the other.
    const char* body = R"JS(
        var ok = loadPluginLib(DIR, "testplug") && ImportObject("testplug", "PlugProbe");
        var bad = 0;
        for (var i = 0; i < 150; i++) {
            var p = new PlugProbe();
            if (p.read("double", 2, 1.5) !== 1.5) bad++;
            if (!p.mboxPost("plugin-shared", "m")) bad++;
            if (p.queueInfo("plugin-shared-q", true) !== 25) bad++;
            if (p.fft(16) !== 16) bad++;
            if (i % 25 === 0) Duktape.gc();
        }
        MBoxPost("plugin-results", ok && bad === 0 ? "clean" : "bad " + bad);
    )JS";
    const int64_t a = start("a.js", body);
    // Started before the first task is waited for, so that the two can overlap.
    const int64_t b = start("b.js", body);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(ended(a));
    ASSERT_TRUE(ended(b));
    // Both texts are alike, so it does not matter which task ends first. A script that stops early
    // posts nothing and leaves the list short.
    EXPECT_EQ(results(), (std::vector<std::string>{"clean", "clean"}));
}

} // namespace
