// The binding pattern: construction, adoption, release and the hidden pointer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "js/binding.h"
#include "tests/js/raw_text.h"

namespace {

int g_live = 0;

struct Counter {
    static constexpr const char* kScriptName = "Counter";
    static constexpr const char* kFactoryTag = "Counter";

    explicit Counter(int v) : value(v) { g_live++; }
    ~Counter() { g_live--; }
    int value;

    static Counter* construct(duk_context* ctx, JSTask*, bool from_native) {
        if (from_native) return new Counter(0);
        if (duk_is_string(ctx, 0)) throw ScriptError{"Counter() error check parameters."};
        if (!duk_is_number(ctx, 0)) return nullptr;  // an object without a native part
        return new Counter(duk_get_int(ctx, 0));
    }

    static duk_ret_t get(duk_context* ctx) {
        Counter* self = jsbind::ClassBinding<Counter>::self(ctx);
        if (!self) return 0;
        duk_push_int(ctx, self->value);
        return 1;
    }
    // Reads its object, then converts the argument (which may run script
    // code), then uses the object again.
    static duk_ret_t add(duk_context* ctx) {
        Counter* self = jsbind::ClassBinding<Counter>::self(ctx);
        if (!self) return 0;
        const int v = duk_to_int(ctx, 0);
        self->value += v;
        duk_push_int(ctx, self->value);
        return 1;
    }
    static duk_ret_t close(duk_context* ctx) {
        duk_push_this(ctx);
        jsbind::ClassBinding<Counter>::release(ctx, -1);
        duk_pop(ctx);
        return 0;
    }
    static const jsbind::Method* methods() {
        static const jsbind::Method m[] = {
            {"get", jsbind::guard<get>, 0},
            {"add", jsbind::guard<add>, 1},
            {"close", jsbind::guard<close>, 0},
            {nullptr, nullptr, 0}};
        return m;
    }
};

duk_ret_t failAlloc(duk_context*) { throw std::bad_alloc(); }

duk_ret_t liveCount(duk_context* ctx) {
    duk_push_int(ctx, g_live);
    return 1;
}

duk_ret_t makeSeven(duk_context* ctx) {
    if (!jsbind::ClassBinding<Counter>::createonstack(ctx, new Counter(7))) return 0;
    return 1;
}

struct Mod {
    static constexpr const char* kScriptName = "Mod";
    static constexpr const char* kWrapperName = "DUKModWrapper";
    static duk_ret_t twice(duk_context* ctx) {
        duk_push_int(ctx, 2 * duk_get_int(ctx, 0));
        return 1;
    }
    static const jsbind::Method* methods() {
        static const jsbind::Method m[] = {{"twice", jsbind::guard<twice>, 1}, {nullptr, nullptr, 0}};
        return m;
    }
};

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_live = 0;
        ctx = duk_create_heap_default();
        binding = new jsbind::ClassBinding<Counter>(nullptr, ctx);
        module = new jsbind::ModuleBinding<Mod>(nullptr);
        module->registerWrapper(ctx);
        duk_push_c_function(ctx, jsbind::guard<makeSeven>, 0);
        duk_put_global_string(ctx, "makeSeven");
        duk_push_c_function(ctx, jsbind::guard<testutil::rawText>, 2);
        duk_put_global_string(ctx, "rawText");
        duk_push_c_function(ctx, jsbind::guard<liveCount>, 0);
        duk_put_global_string(ctx, "live");
    }
    void TearDown() override {
        delete module;
        delete binding;
        if (ctx) duk_destroy_heap(ctx);
    }
    std::string eval(const char* code) {
        if (duk_peval_string(ctx, code) != 0) {
            std::string err = std::string("ERR:") + duk_safe_to_string(ctx, -1);
            duk_pop(ctx);
            return err;
        }
        std::string out = duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        return out;
    }
    duk_context* ctx = nullptr;
    jsbind::ClassBinding<Counter>* binding = nullptr;
    jsbind::ModuleBinding<Mod>* module = nullptr;
};

TEST_F(BindingTest, ConstructorNeedsNewAndBuildsNativeObject) {
    EXPECT_EQ(eval("new Counter(5).get()"), "5");
    EXPECT_EQ(eval("try { Counter(5); 'no' } catch (e) { e.name }"), "TypeError");
    EXPECT_EQ(eval("try { new Counter('x'); 'no' } catch (e) { e }"), "Counter() error check parameters.");
    // No native part: methods answer undefined without an error.
    EXPECT_EQ(eval("String(new Counter().get())"), "undefined");
    EXPECT_EQ(eval("String(Counter.prototype.get())"), "undefined");
}

TEST_F(BindingTest, NativePointerIsHiddenAndCannotBeForged) {
    EXPECT_EQ(eval("var c = new Counter(3); JSON.stringify(c) + Object.getOwnPropertyNames(c).length"), "{}0");
    // A script cannot spell the hidden key: its own "\xff\xff..." is another string.
    EXPECT_EQ(eval("c['\\xff\\xffCounter_ref'] = 1; delete c.Counter_ref; c.get()"), "3");
    // A pointer value that reaches a script is never adopted.
    Counter* outside = new Counter(99);
    duk_push_pointer(ctx, outside);
    duk_put_global_string(ctx, "leaked");
    EXPECT_EQ(eval("new Counter(leaked).get() === undefined"), "true");
    delete outside;
}

// Keys a script can spell once text with 0xFF bytes reaches it.
TEST_F(BindingTest, CraftedHiddenKeysReachNothing) {
    eval("function key(hex, text) { return rawText(Duktape.dec('hex', hex), text); }"
         "var c = new Counter(3), d = new Counter(), e = makeSeven();");
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        // Nothing to read: no pointer, no address.
        {"typeof c[key('ffff', 'Counter_ref')]", "undefined"},
        {"typeof Counter[key('ffff', 'Counter_factory')]", "undefined"},
        {"typeof this[key('ffff', 'Counter_factory')]", "undefined"},
        {"/\\(0x|[0-9a-f]{8}/.test(Duktape.enc('jx', c) + Duktape.enc('jx', Counter))", "false"},
        // Nothing to write or copy: a pointer put under the old key is ignored.
        {"c[key('ffff', 'Counter_ref')] = new Duktape.Pointer(e); c.get()", "3"},
        {"d[key('ffff', 'Counter_ref')] = c[key('ffff', 'Counter_ref')]; String(d.get())", "undefined"},
        {"d[key('ffff', 'Counter_ref')] = new Duktape.Pointer(c); String(d.get())", "undefined"},
        {"this[key('ffff', 'Counter_factory')] = new Duktape.Pointer(c); new Counter(5).get()", "5"},
        // Another object, a proxy or a prototype is not the object.
        {"String(Counter.prototype.get.call({}))", "undefined"},
        {"String(Counter.prototype.get.call(new Proxy(c, {})))", "undefined"},
        {"String(Counter.prototype.get.call(Object.create(c)))", "undefined"},
        // The finalizer can neither be replaced nor removed.
        {"try { Duktape.fin(c, function () {}); 'replaced' } catch (x) { x.name }", "TypeError"},
        {"(delete c[key('82', 'Finalizer')]) + ' ' + c.get()", "false 3"},
        {"Object.setPrototypeOf(e, {}); Counter.prototype.get.call(e)", "7"},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.code), k.expected) << k.code;
    const int before = g_live;
    eval("c = d = e = null; Duktape.gc(); Duktape.gc(); 0");
    EXPECT_EQ(g_live, before - 2);  // each released once: c and e had native parts
}

int g_task_marker;

duk_ret_t taskIsMarker(duk_context* ctx) {
    duk_push_boolean(ctx, jsbind::taskOf(ctx) == reinterpret_cast<JSTask*>(&g_task_marker));
    return 1;
}

// The task behind a heap is found where no crafted key leads.
TEST_F(BindingTest, TheTaskPointerIsOutOfReach) {
    jsbind::setTask(ctx, reinterpret_cast<JSTask*>(&g_task_marker));
    duk_push_c_function(ctx, jsbind::guard<taskIsMarker>, 0);
    duk_put_global_string(ctx, "taskIsMarker");
    eval("function key(hex, text) { return rawText(Duktape.dec('hex', hex), text); }");
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        {"typeof this[key('ffff', 'JSContainer')] + typeof this[key('ffff', 'm_task')]", "undefinedundefined"},
        {"this[key('ffff', 'JSContainer')] = new Duktape.Pointer(new Counter(1)); taskIsMarker()", "true"},
        {"this[key('ffff', 'm_task')] = new Duktape.Pointer(makeSeven()); taskIsMarker()", "true"},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.code), k.expected) << k.code;
}

// A finalizer or close() that script code runs in the middle of a method
// leaves the running method a live object, and the object unbound after.
TEST_F(BindingTest, ReleaseDuringArgumentConversionWaitsForTheCall) {
    struct Case {
        const char* how;  // run inside valueOf, with the object in `o`
    } cases[] = {
        {"Duktape.fin(o)(o)"},
        {"Duktape.fin(Counter.prototype)(o)"},
        {"o.close()"},
        {"Duktape.fin(o)(o); Duktape.fin(o)(o); o.close()"},
        {"o.add({ valueOf: function () { o.close(); return 0; } })"},
    };
    for (const Case& k : cases) {
        const int before = g_live;
        std::string code = std::string("var o = new Counter(10); var during = -1;"
                                       "var r = o.add({ valueOf: function () { ") +
                           k.how + "; during = live(); return 5; } });" +
                           "[r, during, String(o.get()), live()].join(' ')";
        const std::string n = std::to_string(before + 1), after = std::to_string(before);
        EXPECT_EQ(eval(code.c_str()), "15 " + n + " undefined " + after) << k.how;
    }
    // Through the wrapped object of a native caller too.
    EXPECT_EQ(eval("var s = makeSeven(); s.add({ valueOf: function () { Duktape.fin(s)(s); return 1; } })"), "8");
    EXPECT_EQ(eval("String(s.add(1))"), "undefined");
}

TEST_F(BindingTest, CreateOnStackAdoptsAndFinalizerReleasesOnce) {
    EXPECT_EQ(eval("var s = makeSeven(); s.get()"), "7");
    EXPECT_EQ(eval("s instanceof Counter"), "true");
    duk_get_global_string(ctx, "s");
    EXPECT_TRUE(jsbind::ClassBinding<Counter>::isInstanceOf(ctx, -1));
    duk_pop(ctx);
    duk_push_object(ctx);
    EXPECT_FALSE(jsbind::ClassBinding<Counter>::isInstanceOf(ctx, -1));
    duk_pop(ctx);

    int before = g_live;
    EXPECT_EQ(eval("s.close(); s.close(); String(s.get())"), "undefined");
    EXPECT_EQ(g_live, before - 1);

    eval("var keep = [new Counter(1), new Counter(2)]; new Counter(4); 0");
    EXPECT_GT(g_live, 0);
    delete module;
    module = nullptr;
    delete binding;
    binding = nullptr;
    duk_destroy_heap(ctx);  // runs every pending finalizer
    ctx = nullptr;
    EXPECT_EQ(g_live, 0);
}

TEST_F(BindingTest, CreateOnStackInAContextWithoutTheClassLeavesTheStackAlone) {
    duk_context* other = duk_create_heap_default();
    duk_push_int(other, 42);
    int before = g_live;
    EXPECT_EQ(jsbind::ClassBinding<Counter>::createonstack(other, new Counter(1)), nullptr);
    EXPECT_EQ(g_live, before);  // the refused object is deleted
    EXPECT_EQ(duk_get_top(other), 1);
    EXPECT_EQ(duk_get_int(other, -1), 42);
    duk_destroy_heap(other);
}

TEST_F(BindingTest, ModulesCarryTheirVersion) {
    EXPECT_EQ(eval("Mod.FLAG_VERSION"), "0.1");
    EXPECT_EQ(eval("Mod.twice(21)"), "42");
}

// A class or module global is built when the script first reads it and is
// then the plain data property it always was; what a script does to it
// before that counts as done to that property.
TEST_F(BindingTest, GlobalsAreBuiltOnFirstUseAsPlainProperties) {
    const char* descriptor =
        "function desc(n) { var d = Object.getOwnPropertyDescriptor(this, n);"
        " return [typeof d.value, d.writable, d.enumerable, d.configurable].join(); }";
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        {"[typeof Counter, typeof Mod, Counter === Counter, Mod === Mod].join()", "function,object,true,true"},
        {"typeof Counter; typeof Mod; [desc('Counter'), desc('Mod')].join(' ')",
         "function,true,true,true object,true,true,true"},
        // Nothing moves in the global object's order of keys.
        {"var k = Object.keys(this).join(); typeof Counter; Mod.twice(1); Object.keys(this).join() === k", "true"},
        {"/Counter,Mod,makeSeven/.test(Object.keys(this).join())", "true"},
        // Assigned or deleted before any read: the script's value stands, and
        // native code still makes objects of the class.
        {"Counter = 5; Mod = 'm'; [Counter, Mod, desc('Counter'), makeSeven().get()].join()",
         "5,m,number,true,true,true,7"},
        {"delete Counter; [typeof Counter, makeSeven().get(), 'Counter' in this].join()", "undefined,7,false"},
        {"var s = makeSeven(); [s instanceof Counter, new Counter(2).get()].join()", "true,2"},
        {"Object.freeze(this); [typeof Counter, new Counter(3).get(), Mod.twice(2)].join()", "function,3,4"},
        {"Object.defineProperty(this, 'Counter', {value: 1}); Counter", "1"},
        // The accessor's functions taken out and called with hostile arguments.
        {"var d = Object.getOwnPropertyDescriptor(this, 'Counter'), bad = {toString: function () { throw 1; }};"
         "[d.get(), d.get(Symbol('Counter')), d.get(bad), d.get(new Array(400).join('x')), d.get('NoSuch'),"
         " d.set(), d.set(1, bad), d.set(2, Symbol()), d.set(3, 'undefined')].join() + typeof undefined",
         ",,,,,,,,undefined"},
        {"var d = Object.getOwnPropertyDescriptor(this, 'Mod'); [d.get('Counter') === Counter, d.get.call(42, 'Mod') === Mod,"
         " d.set(7, 'Counter'), Counter].join()", "true,true,,7"},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        eval(descriptor);
        EXPECT_EQ(eval(k.code), k.expected) << k.code;
    }
}

TEST_F(BindingTest, RegistryNamesBoundClassesAndModules) {
    jsbind::Registered r = jsbind::registered(ctx);
    EXPECT_EQ(r.classes, std::vector<std::string>{"Counter"});
    EXPECT_EQ(r.modules, std::vector<std::string>{"Mod"});
}

TEST_F(BindingTest, NativeMemoryFailureIsARangeErrorWithAMessage) {
    duk_push_c_function(ctx, jsbind::guard<failAlloc>, 0);
    duk_put_global_string(ctx, "failing");
    EXPECT_EQ(eval("try { failing(); 'no' } catch (e) { e.name + ': ' + e.message }"), "RangeError: not enough memory");
}

// A stopping page's allocator refuses everything, also the error value a
// guarded call builds from what it caught: the call still fails with an
// error and leaves nothing behind (the sanitizer build finds leaks).
bool g_refuse = false;

void* refusingAlloc(void*, duk_size_t size) { return g_refuse ? nullptr : malloc(size); }
void* refusingRealloc(void*, void* p, duk_size_t size) {
    if (g_refuse && size > 0) return nullptr;
    return realloc(p, size);
}
void refusingFree(void*, void* p) { free(p); }

template <typename E>
duk_ret_t refuseThenThrow(duk_context*) {
    g_refuse = true;
    throw E{"stopped while the engine refuses memory"};
}
duk_ret_t refuseThenFailAlloc(duk_context*) {
    g_refuse = true;
    throw std::bad_alloc();
}

TEST(GuardedCallTest, ErrorsCaughtWhileTheEngineRefusesMemoryStillFailTheCall) {
    const duk_c_function cases[] = {jsbind::guard<refuseThenThrow<ScriptError>>,
                                    jsbind::guard<refuseThenThrow<ScriptTypeError>>,
                                    jsbind::guard<refuseThenThrow<ScriptRangeError>>, jsbind::guard<refuseThenFailAlloc>};
    for (duk_c_function fn : cases) {
        // On a thread of its own, as a page runs: an exception left half
        // handled is lost with the thread's end, not kept reachable.
        duk_int_t rc = DUK_EXEC_SUCCESS;
        std::thread run([&] {
            g_refuse = false;
            duk_context* heap = duk_create_heap(refusingAlloc, refusingRealloc, refusingFree, nullptr, nullptr);
            if (!heap) return;
            duk_push_c_function(heap, fn, 0);
            rc = duk_pcall(heap, 0);
            g_refuse = false;
            duk_pop(heap);
            duk_destroy_heap(heap);
        });
        run.join();
        EXPECT_NE(rc, DUK_EXEC_SUCCESS);
    }
}

} // namespace
