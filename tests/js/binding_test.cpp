// The binding pattern: construction, adoption, release and the hidden pointer.
#include <gtest/gtest.h>

#include <string>

#include "js/binding.h"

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
    static duk_ret_t close(duk_context* ctx) {
        duk_push_this(ctx);
        jsbind::ClassBinding<Counter>::release(ctx, -1);
        duk_pop(ctx);
        return 0;
    }
    static const jsbind::Method* methods() {
        static const jsbind::Method m[] = {
            {"get", jsbind::guard<get>, 0}, {"close", jsbind::guard<close>, 0}, {nullptr, nullptr, 0}};
        return m;
    }
};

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

} // namespace
