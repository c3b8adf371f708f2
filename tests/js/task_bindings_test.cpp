// The binding order of a task: the runtime's own modules and the classes
// installed from above (see object_bindings_env.cpp), each at its place.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "js/task_bindings.h"
#include "js/taskset.h"
#include "tests/testutil.h"

namespace {

std::mutex g_mutex;
jsbind::Registered g_bound;
std::atomic<bool> g_reported{false};

duk_ret_t reportBound(duk_context* ctx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bound = jsbind::registered(ctx);
    g_reported = true;
    return 0;
}

std::atomic<long> g_heap_before{-1}, g_heap_after{-1}, g_globals{-1};

duk_ret_t heapBytes(duk_context* ctx) {
    duk_push_number(ctx, double(jsbind::taskOf(ctx)->getBytesInUse()));
    return 1;
}

duk_ret_t reportHeap(duk_context* ctx) {
    g_heap_before = long(duk_get_number(ctx, 0));
    g_heap_after = long(duk_get_number(ctx, 1));
    g_globals = long(duk_get_number(ctx, 2));
    return 0;
}

struct Reporter : JSExtender {
    void configure(JSTask*, duk_context* ctx) override {
        duk_push_global_object(ctx);
        jsbind::putFunction(ctx, -1, "reportBound", jsbind::guard<reportBound>, 0);
        jsbind::putFunction(ctx, -1, "heapBytes", jsbind::guard<heapBytes>, 0);
        jsbind::putFunction(ctx, -1, "reportHeap", jsbind::guard<reportHeap>, 3);
        duk_pop(ctx);
    }
};

TEST(TaskBindings, InstalledClassesTakeTheirPlaceInTheOrder) {
    static Reporter reporter;
    testutil::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.write("bound.js", "reportBound();");
    JSTaskSet* set = JSTaskSet::getInstance();
    const int64_t tid = set->createTask("bound", path.c_str(), {}, nullptr, &reporter, false, 0);
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !set->isRunning(tid); }));
    ASSERT_TRUE(g_reported.load());
    std::lock_guard<std::mutex> lock(g_mutex);
    // One name per line, in the order of the binding table.
    EXPECT_EQ(g_bound.classes, (std::vector<std::string>{
                                   "SharedMap",
                                   "IQData",
                                   "FloatData",
                                   "IQFile",
                                   "JSRadio",
                                   "UDPSocket",
                                   "CanBus",
                                   "PowerChangeDetector",
                                   "StatChangeDetector",
                                   "Satellite",
                                   "Observer",
                                   "Hub",
                                   "JSIQQueue",
                                   "DDC",
                                   "Resampler",
                                   "DDCBank",
                                   "DDCBankChannel",
                                   "CarrierTracking",
                                   "GMSKModem",
                                   "GFSK",
                                   "QPSKModem",
                                   "BPSKModem",
                                   "FSKModem",
                                   "AFSKModem",
                                   "AX25",
                                   "NBFM",
                                   "AMPModem",
                                   "JSquelch",
                                   "JFir",
                                   "JFFTAccumulator",
                                   "WaveWriter",
                                   "SQLite",
                                   "JImage",
                                   "WebServer",
                                   "SerialPort",
                                   "TcpSocket",
                                   "ADSB",
                                   "AIS",
                                   "ZmqSocket",
                                   "USBHidDevice",
                                   "StateMachine",
                               }));
    EXPECT_EQ(g_bound.modules, (std::vector<std::string>{
                                   "RTLSDR",
                                   "System",
                                   "DSP",
                                   "Soapy",
                                   "IO",
                                   "UI",
                                   "TLE",
                                   "Sky",
                                   "Queues",
                                   "Framing",
                                   "UsbHid",
                                   "Machines",
                               }));
}

// A task pays for the classes and modules its script uses: their objects
// are made when the script first reads their globals, not before it runs.
TEST(TaskBindings, ClassesAndModulesAreBuiltWhenFirstRead) {
    static Reporter reporter;
    testutil::TempDir dir;
    const std::string path = dir.write(
        "heap.js",
        "var before = heapBytes(), n = 0;"
        "for (var k in this) if (typeof this[k] === 'function' || typeof this[k] === 'object') n++;"
        "reportHeap(before, heapBytes(), n);");
    JSTaskSet* set = JSTaskSet::getInstance();
    const int64_t tid = set->createTask("heap", path.c_str(), {}, nullptr, &reporter, false, 0);
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return g_globals.load() >= 0; }, 30000));
    // Every class and module of the order, the task globals and the reporters.
    EXPECT_GE(g_globals.load(), 53 + 26);
    // Fifty-odd constructors, prototypes and method tables: far more than
    // the few bytes a loop over built objects takes.
    EXPECT_GT(g_heap_after - g_heap_before, 40000) << g_heap_before << " -> " << g_heap_after;
}

std::unique_ptr<jsbind::Binding> noBinding(JSTask*, duk_context*) { return nullptr; }

TEST(TaskBindings, OnlyNamesOfTheOrderThatTheRuntimeLeavesOpenAreInstalled) {
    struct Case {
        const char* name;
        BindingMaker make;
        bool installed;
    } cases[] = {
        {"IQData", makeClassBinding<IQData>, true},  // again: harmless
        {"NoSuchClass", noBinding, false},
        {"iqdata", noBinding, false},  // names are exact
        {"", noBinding, false},
        {nullptr, noBinding, false},
        {"IQData", nullptr, false},
        {"System", noBinding, false},     // the runtime's own
        {"SharedMap", noBinding, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installBinding(c.name, c.make), c.installed) << (c.name ? c.name : "(null)");
}

} // namespace
