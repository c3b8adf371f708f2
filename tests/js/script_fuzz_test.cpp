// A seeded script-level fuzzer: every method of every class and module bound
// in a task is called with hostile arguments and `this` values for a bounded
// time. The class and module names come from the binding template's own
// registry, so a class joins by being bound; a class whose objects need a
// particular argument to get a native part (JSRadio: a registered receiver's
// key) gets it in constructorArgs. TAVEX_FUZZ_SECONDS (default 3)
// and TAVEX_FUZZ_SEED (default 1) select the run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "js/binding.h"
#include "tests/js/raw_text.h"
#include "js/jstask.h"
#include "js/taskset.h"
#include "radio/devices.h"
#include "radio/nullradio.h"
#include "tests/testutil.h"

namespace {

// Runs generated scripts as real tasks and passes when the process survives them and they report a
// positive number of calls. The C++ side gives the task three global functions: one lists the
// targets and constructor arguments, one builds unchecked strings, and one reports the final
// count. Each test joins the shared target script to its own main part, and runFuzzTask writes
// that to a file, starts it and waits. The count travels from the task to the test through
// g_calls, where -1 means that no report came.
std::atomic<long> g_calls{-1};

// Takes only a whole positive decimal number: "10" gives 10, while an unset or empty variable,
// "5x", "0" and "-2" give the fallback. The end pointer must stand on the terminating zero, which
// is what rejects trailing text.
long envNumber(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return end && !*end && n > 0 ? n : fallback;
}

// Builds the one object the scripts know as T, with classes, modules, constructorArgs, plugins,
// seed and seconds. Each part is pushed on top of its parent and stored with index -2, which also
// pops it, so every push needs its matching put or later parts land in the wrong object. The
// registry is read from this context before the plug-ins are imported; the script adds their
// classes to T.classes itself.
duk_ret_t fuzzTargets(duk_context* ctx) {
    jsbind::Registered r = jsbind::registered(ctx);
    duk_push_object(ctx);
    // Two passes of the same code: the first stores the class names, the second the module names.
    for (int k = 0; k < 2; k++) {
        const auto& names = k == 0 ? r.classes : r.modules;
        duk_push_array(ctx);
        for (size_t i = 0; i < names.size(); i++) {
            duk_push_string(ctx, names[i].c_str());
            duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
        }
        duk_put_prop_string(ctx, -2, k == 0 ? "classes" : "modules");
    }
    // Constructor arguments that give objects a native part worth calling.
    duk_push_object(ctx);
    // The outer array holds alternative argument lists and the inner one the arguments of a single
    // call, so this becomes [["null:fuzz"]]. The first put closes the inner list, the second
    // places it in the outer one. The text must match the receiver that fuzzRadio registers.
    duk_push_array(ctx);
    duk_push_array(ctx);
    duk_push_string(ctx, "null:fuzz");
    duk_put_prop_index(ctx, -2, 0);
    duk_put_prop_index(ctx, -2, 0);
    duk_put_prop_string(ctx, -2, "JSRadio");
    // These get a native part only with a name.
    for (const char* cls : {"NBFM", "AMPModem", "Satellite", "Observer", "SQLite"}) {
        // Same shape as above, [["fuzz"]], built anew for each class so that no two entries share
        // an array.
        duk_push_array(ctx);
        duk_push_array(ctx);
        duk_push_string(ctx, "fuzz");
        duk_put_prop_index(ctx, -2, 0);
        duk_put_prop_index(ctx, -2, 0);
        duk_put_prop_string(ctx, -2, cls);
    }
    for (const char* c : {"JFir", "JFFTAccumulator", "AFSKModem", "QPSKModem", "BPSKModem", "GMSKModem", "FSKModem", "GFSK"}) {
        // Evaluating the literal leaves its value on top of the stack, just where the pushes above
        // leave theirs, so the put that follows is the same. The random script uses a known list
        // for about half of the objects it makes of such a class; the others get 'n' or random
        // arguments.
        duk_eval_string(ctx, "[['fuzz']]");
        duk_put_prop_string(ctx, -2, c);
    }
    // A short frame: AX25 at 9600 baud and 48 kHz keeps modulations cheap.
    duk_eval_string(ctx, "[[9600, true]]");
    duk_put_prop_string(ctx, -2, "AX25");
    // No argument: a handle (on no machine) whose methods run.
    duk_eval_string(ctx, "[[]]");
    duk_put_prop_string(ctx, -2, "StateMachine");
    duk_eval_string(ctx, "[[100, 16]]");
    duk_put_prop_string(ctx, -2, "StatChangeDetector");
    duk_eval_string(ctx, "[[100, 256]]");
    duk_put_prop_string(ctx, -2, "PowerChangeDetector");
    // Datagrams to the discard port of this machine, never further.
    duk_eval_string(ctx, "[['127.0.0.1', 9], ['127.0.0.1', 9, true]]");
    duk_put_prop_string(ctx, -2, "UDPSocket");
    // A publisher in its own context: its receives return at once.
    duk_eval_string(ctx, "[['ZMQ_PUB', 'inproc://fuzz']]");
    duk_put_prop_string(ctx, -2, "ZmqSocket");
    // Closes the constructorArgs object; from here on index -2 is the result object again.
    duk_put_prop_string(ctx, -2, "constructorArgs");
    // Plug-in classes, imported by the script: [library, class] pairs.
    duk_push_object(ctx);
    // The folder is fixed when the test is built, so the plug-ins are found whatever the working
    // folder is.
    duk_push_string(ctx, TAVEX_TEST_PLUGIN_DIR);
    duk_put_prop_string(ctx, -2, "dir");
    // Twin comes from two libraries on purpose: both are loaded and imported, but the script adds
    // a class name to its list only once, so Twin's methods are not listed twice.
    duk_eval_string(ctx, "[['testplug', 'PlugProbe'], ['testplug', 'Twin'], ['testplug_b', 'Twin'], "
                         "['testplug_b', 'Hollow']]");
    duk_put_prop_string(ctx, -2, "imports");
    duk_put_prop_string(ctx, -2, "plugins");
    // The script cuts the seed to 32 bits and turns 0 into 1, because its xorshift generator would
    // stay at 0 for ever. A seed of 4294967296 therefore runs like seed 1.
    duk_push_number(ctx, double(envNumber("TAVEX_FUZZ_SEED", 1)));
    duk_put_prop_string(ctx, -2, "seed");
    // Only the random script reads this; the sweep of extreme values runs until its list is done.
    duk_push_number(ctx, double(envNumber("TAVEX_FUZZ_SECONDS", 3)));
    duk_put_prop_string(ctx, -2, "seconds");
    return 1;
}

duk_ret_t fuzzDone(duk_context* ctx) {
    // Both scripts call this as their last statement, so a script that throws outside its own try
    // blocks leaves the -1 in place. The store is atomic because the task and the waiting test use
    // the value from different threads.
    g_calls = long(duk_to_number(ctx, 0));
    return 0;
}

struct Helpers : JSExtender {
    void configure(JSTask*, duk_context* ctx) override {
        // The functions become globals of the task's context, where the scripts call them by bare
        // name. The last number of each line is the count of arguments the function reads; rawText
        // may be called with the buffer alone, as it tests whether its second argument is a
        // string. The pop leaves the stack as it was found.
        duk_push_global_object(ctx);
        jsbind::putFunction(ctx, -1, "fuzzTargets", jsbind::guard<fuzzTargets>, 0);
        jsbind::putFunction(ctx, -1, "rawText", jsbind::guard<testutil::rawText>, 2);
        jsbind::putFunction(ctx, -1, "fuzzDone", jsbind::guard<fuzzDone>, 1);
        duk_pop(ctx);
    }
};

// Both runs: the bound classes and modules (plug-in classes imported) and
// the calls never to make.
const char* kTargetsScript = R"JS(
var G = this;
var T = fuzzTargets();
var seed = (T.seed >>> 0) || 1;
function rnd() {
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed / 4294967296;
}
function pick(a) { return a[Math.floor(rnd() * a.length)]; }
function hex(h, text) { return rawText(Duktape.dec('hex', h), text); }
T.plugins.imports.forEach(function (i) {
    if (loadPluginLib(T.plugins.dir, i[0]) && ImportObject(i[0], i[1]) && T.classes.indexOf(i[1]) < 0)
        T.classes.push(i[1]);
});

// Calls that would block, end other tasks or touch the machine for real.
var SKIP = {
    'System.exec': 'runs programs',
    'System.kill': 'ends tasks by number, the fuzzer itself among them',
    'System.PowerOFF': 'powers the machine off',
    'System.Reboot': 'reboots the machine',
    'System.mkFifo': 'makes files where it is told',
    'System.GPSConnect': 'opens serial devices',
    'System.getCpuLoad': 'measures over a pause',
    'FloatData.saveToFile': 'writes files where it is told',
    'IQData.saveToFile': 'writes files where it is told',
    'IQData.appendToFile': 'writes files where it is told',
    'IQData.CSVSpectrum': 'writes files where it is told',
    'IQData.httpPost': 'sends to any host it is told',
    'WaveWriter.createWavFile': 'writes files where it is told',
    'IO.fwrite': 'writes files where it is told',
    'IO.fwritestr': 'writes files where it is told',
    'IO.fappend': 'writes files where it is told',
    'IO.fappendstr': 'writes files where it is told',
    'IO.frename': 'moves files where it is told',
    'IO.fdelete': 'removes files where it is told',
    'IO.HTTPGet': 'sends to any host it is told',
    'IO.HTTPPost': 'sends to any host it is told',
    'IO.HTTPGetExt': 'sends to any host it is told',
    'IO.HTTPPostExt': 'sends to any host it is told',
    'IO.FTPSend': 'sends to any host it is told',
    'IO.SFTPSend': 'sends to any host it is told',
    'SQLite.open': 'makes database files where it is told',
    'SerialPort.open': 'opens devices where it is told',
    'TcpSocket.open': 'connects to any host it is told',
    'UsbHid.listDevices': 'opens the USB devices present',
    'UsbHid.makeDevice': 'opens USB devices',
    'WebServer.start': 'waits until the task is killed',
    'WebServer.addUser': 'writes the passwords file',
    'WebServer.delUser': 'writes the passwords file',
    'WebServer.addHandler': 'opens the web server port on every interface',
    'WebServer.publishSpectrum': 'opens the web server port on every interface',
    'WebServer.publishQueue': 'opens the web server port on every interface',
    'WebServer.publishDDC': 'opens the web server port on every interface',
    'WebServer.remoteControl': 'opens the web server port on every interface',
    'WebServer.addIQUploadQueue': 'opens the web server port on every interface',
    'WebServer.addWS': 'opens the web server port on every interface',
};

// Sample values no block may turn into a crash, a hang or an index: no
// number, the infinities, values whose squares overflow single precision,
// the largest floats and denormals.
var EXTREMES = [NaN, Infinity, -Infinity, 1e20, -1e20, 3e38, -3e38, 1.4e-45, -1e-40];
// count values v, or with mixed a unit tone with v in every seventh value.
var sampleCache = {};
function extremeSamples(v, count, mixed) {
    var key = v + '/' + count + '/' + mixed;
    if (!sampleCache[key]) {
        var f = new Float32Array(count);
        for (var i = 0; i < count; i++) f[i] = !mixed || (i >> 1) % 7 == 3 ? v : Math.cos(0.3 * i);
        sampleCache[key] = f;
    }
    return sampleCache[key];
}
function extremeIQ(v, n, rate, mixed) {
    var iq = new IQData();
    iq.setLength(n);
    iq.setSampleRate(rate);
    iq.setCenterFrequency(100);
    iq.setSamples(0, extremeSamples(v, 2 * n, mixed));
    return iq;
}
function extremeFloats(v, n, rate, mixed) {
    var f = new FloatData('x');
    f.setLength(n);
    f.setSampleRate(rate);
    f.setSamples(0, extremeSamples(v, n, mixed));
    return f;
}

// Every method of every class and every module function, but the skipped.
function allTargets() {
    var targets = [];
    T.classes.forEach(function (name) {
        var proto = G[name].prototype;
        Object.getOwnPropertyNames(proto).forEach(function (m) {
            if (typeof proto[m] === 'function' && !SKIP[name + '.' + m])
                targets.push({ cls: name, name: name + '.' + m, fn: proto[m] });
        });
    });
    T.modules.forEach(function (name) {
        var mod = G[name];
        Object.getOwnPropertyNames(mod).forEach(function (m) {
            if (typeof mod[m] === 'function' && !SKIP[name + '.' + m])
                targets.push({ mod: mod, name: name + '.' + m, fn: mod[m] });
        });
    });
    return targets;
}
)JS";

// The random run, placed after kTargetsScript, whose G, T, pick, hex and allTargets it uses. It
// keeps a pool of objects, filled up to 30 and cut by 75 once above 150, and calls random methods
// on them; about one method call in five gets an arbitrary value as `this`. Hostile arguments run
// finalizers of pool objects from inside valueOf, toString or toJSON, so an object can lose its
// native part while a native method is still converting arguments. Script errors are swallowed,
// since a refusal is a fine answer. The deadline is checked only between calls.
const char* kFuzzScript = R"JS(

var instances = [];
function freeSome() {
    var o = pick(instances);
    if (!o) return;
    try { if (rnd() < 0.5) Duktape.fin(o)(o); else Duktape.fin(Object.getPrototypeOf(o))(o); } catch (e) {}
}
var numbers = [0, 1, -1, 2, 3, 7, 16, 17, 100, 4096, NaN, Infinity, -Infinity, 1e20, -1e20, 2147483647,
               2147483648, -2147483648, 4294967296, 9007199254740993, 1e-10, 0.5, -0.5, Number.MAX_VALUE,
               Number.MIN_VALUE, -0];
var hiddenKeys = [];
var strings = ['', 'x', 'a\u0000b', '{}', '[1,2]', 'null', '"q"', new Array(2000).join('z'), '\u20ac\ud800'];
for (var i = 0; i < T.classes.length; i++) {
    hiddenKeys.push(hex('ffff', T.classes[i] + '_ref'), hex('ffff', T.classes[i] + '_factory'));
}
hiddenKeys.push(hex('ffff', 'JSContainer'), hex('82', 'Finalizer'), hex('ff', 'x'));
strings = strings.concat(hiddenKeys, [hex('80', 'sym'), hex('81', 'sym'), hex('ff00ff')]);
function buffers() {
    var ab = new ArrayBuffer(64);
    return [new ArrayBuffer(0), new ArrayBuffer(16), new Uint8Array(7), new Float32Array(8), new Float64Array(3),
            new Int16Array(5), new Uint8Array(ab, 8, 16), new Float32Array(ab, 4, 3), new DataView(ab, 2, 9),
            Duktape.dec('hex', '00ff80'), new Uint8ClampedArray(3), new Buffer(5),
            extremeSamples(pick(EXTREMES), 16, rnd() < 0.5)];
}
function hostile() {
    switch (Math.floor(rnd() * 6)) {
    case 0: return { valueOf: function () { freeSome(); return pick(numbers); } };
    case 1: return { toString: function () { freeSome(); return pick(strings); } };
    case 2: return { toJSON: function () { freeSome(); return { a: pick(numbers) }; } };
    case 3: return { valueOf: function () { throw new Error('valueOf throws'); } };
    case 4: var c = {}; c.self = c; return c;
    default: return new Proxy({}, { get: function () { freeSome(); return 1; } });
    }
}
function value() {
    var r = rnd();
    if (r < 0.25) return pick(numbers);
    if (r < 0.4) return pick(strings);
    if (r < 0.47) return pick(buffers());
    if (r < 0.5) return rnd() < 0.7 ? extremeIQ(pick(EXTREMES), pick([1, 7, 480]), pick([48000, 96000]), rnd() < 0.5)
                                    : extremeFloats(pick(EXTREMES), pick([1, 7, 480]), 48000, rnd() < 0.5);
    if (r < 0.6) return hostile();
    if (r < 0.75) return pick(instances);
    return pick([undefined, null, true, false, {}, [], [1, 2, 3], function () {}, Symbol('s'), Symbol.iterator,
                 G, Object.prototype, Duktape]);
}
function args() {
    var a = [], n = Math.floor(rnd() * 5);
    for (var i = 0; i < n; i++) a.push(value());
    return a;
}

var targets = allTargets();
function makeInstance() {
    var name = pick(T.classes);
    try {
        var known = T.constructorArgs[name];
        var a = known && rnd() < 0.5 ? pick(known) : rnd() < 0.5 ? ['n'] : args();
        instances.push(new (Function.prototype.bind.apply(G[name], [null].concat(a)))());
    } catch (e) {}
}

var calls = 0;
var deadline = Date.now() + T.seconds * 1000;
while (Date.now() < deadline) {
    if (instances.length < 30 || rnd() < 0.05) makeInstance();
    if (instances.length > 150) instances.splice(0, 75);
    var t = pick(targets);
    var self = t.mod || (rnd() < 0.8 ? pick(instances) : value());
    try { t.fn.apply(self, args()); } catch (e) {}
    var o = pick(instances);
    if (o && rnd() < 0.02) {
        // Script code can neither take the finalizer away nor reach a native part.
        try { Duktape.fin(o, function () {}); } catch (e) {}
        try { o[pick(hiddenKeys)] = pick([1, o, new Duktape.Pointer(o), pick(instances)]); } catch (e) {}
    }
    if (++calls % 1000 === 0) Duktape.gc();
}
print('fuzz: ' + calls + ' calls over ' + targets.length + ' methods of ' + T.classes.join(',') + ' / ' +
      T.modules.join(','));
fuzzDone(calls);
)JS";

// Every method and module function, called with sample blocks of each
// extreme value as the argument that takes samples (first, second, alone or
// with plausible numbers), on objects made and configured the ways their
// processing needs; IQData and FloatData methods also on such blocks as
// `this`. Deterministic: every call is made once.
const char* kExtremeScript = R"JS(
var CONFIGS = [{}, {sample_rate: 48000, bit_rate: 9600, sps: 5},
               {sample_rate: 96000, bit_rate: 9600, sps: 10, rx_decim: 2, rx_clock_mm: 5}, {fft_size: 512}];
var SHAPES = [[4800, 48000, false], [4800, 48000, true], [7, 96000, false], [960, 96000, true]];
// Numbers small enough that no call is asked for much work (a resampling
// ratio, an FFT size, a cutoff, a decimation, a shift).
function argSets(b, f) {
    return [[b], [b, 0], [b, 64, 0, 0], [b, 8, 2, 100, 0], [b, b], [f], [f, 0, 48000], [0, b], ['fuzz', b]];
}
// Objects of each class: made with each known argument list, each also
// configured with each option set where the class has configure().
function objectsOf(name) {
    var out = [];
    (T.constructorArgs[name] || [['fuzz'], []]).forEach(function (a) {
        var o;
        try { o = new (Function.prototype.bind.apply(G[name], [null].concat(a)))(); } catch (e) { return; }
        out.push(o);
        if (typeof o.configure !== 'function') return;
        CONFIGS.forEach(function (c) {
            try {
                var k = new (Function.prototype.bind.apply(G[name], [null].concat(a)))();
                k.configure(c);
                out.push(k);
            } catch (e) {}
        });
    });
    return out;
}

var calls = 0, turn = 0, started = Date.now();
function call(fn, self, a) {
    try { fn.apply(self, a); } catch (e) {}
    if (++calls % 500 === 0) Duktape.gc();
}
// Modules that take no samples: System's setters (working folder, web
// root) would change the process for the tests after this one, the others
// scan the machine's buses at each call.
var NO_SAMPLES = [System, RTLSDR, Soapy, UsbHid];
var targets = allTargets().filter(function (t) { return NO_SAMPLES.indexOf(t.mod) < 0; }), objects = {};
targets.forEach(function (t) {
    var selves = t.mod ? [t.mod] : t.cls === 'IQData' || t.cls === 'FloatData' ? [null]
                                 : objects[t.cls] || (objects[t.cls] = objectsOf(t.cls));
    EXTREMES.forEach(function (v) {
        SHAPES.forEach(function (sh) {
            selves.forEach(function (self) {
                // Two of the argument lists per call site, in turn.
                for (var k = 0; k < 2; k++) {
                    var b = extremeIQ(v, sh[0], sh[1], sh[2]), f = extremeFloats(v, sh[0], sh[1], sh[2]);
                    var sets = argSets(b, f), a = sets[turn++ % sets.length];
                    call(t.fn, self === null ? (t.cls === 'IQData' ? b : f) : self, a);
                }
            });
        });
    });
});
print('extreme values: ' + calls + ' calls over ' + targets.length + ' methods in ' + (Date.now() - started) + ' ms');
fuzzDone(calls);
)JS";

// The receiver behind `new JSRadio("null:fuzz")`, with a transmitter.
NullRadio* fuzzRadio() {
    // The initializer of a static runs once, so both tests share one registered receiver and the
    // name is never added twice. It is not deleted here, as the device list still knows it.
    static NullRadio* radio = [] {
        NullRadio* r = new NullRadio("fuzz");
        NullRadio::Answers answers;
        // Set before the receiver is registered, so no script can find it without its transmitter.
        // With these answers true, the transmit calls get past their first check.
        answers.tx = answers.tx_on = answers.tx_queue_add_block = true;
        r->setAnswers(answers);
        EXPECT_TRUE(Devices::getInstance()->addDevice(r, false));
        return r;
    }();
    return radio;
}

// Runs the script as a task and waits for it; the calls it reported, or -1.
long runFuzzTask(const std::string& name, const std::string& script, long seconds) {
    // Static because the task is given its address and may outlive this call when the wait below
    // times out.
    static Helpers helpers;
    // Set before the task starts, so that the plug-ins find it when they are loaded and the
    // environment does not change under a running script.
    setenv("TESTPLUG_QUIET", "1", 1);  // the test plug-ins' line per object
    // Cleared before the task exists: otherwise a script that fails would return the count of the
    // test before it, and clearing later could wipe out a fresh report.
    g_calls = -1;
    testutil::TempDir dir;
    EXPECT_FALSE(dir.path().empty());
    const std::string path = dir.file(name + ".js");
    // createTask takes a path, not source text, so the script has to be on disk first; the folder
    // lives until the wait is over.
    testutil::writeFile(path, script);

    // The receiver must be registered before the script makes its first JSRadio, or that object
    // would have nothing behind it.
    fuzzRadio();
    JSTaskSet* set = JSTaskSet::getInstance();
    const int64_t tid = set->createTask(name.c_str(), path.c_str(), {}, nullptr, &helpers, false, 0);
    EXPECT_GE(tid, 0);
    // EXPECT_GE records the failure but goes on, and the ASSERT macros cannot be used in a
    // function that returns a value, so the way out is written by hand.
    if (tid < 0) return -1;
    // The wait is in milliseconds, with a minute on top for start-up, the last call and the task's
    // end: 3 seconds of fuzzing allow 63000 ms. A task that hangs fails here instead of blocking
    // the whole test program.
    EXPECT_TRUE(testutil::waitUntil([&] { return !set->isRunning(tid); }, int((seconds + 60) * 1000)));
    return g_calls.load();
}

TEST(ScriptFuzz, EveryBoundMethodSurvivesHostileArguments) {
    // The script reads the same variable through fuzzTargets, so the fallback here must equal the
    // one there; a smaller one would shorten the wait but not the run.
    const long seconds = envNumber("TAVEX_FUZZ_SECONDS", 3);
    // The seed and the time are what a later run needs to draw the same sequence; how far it gets
    // still depends on the speed of the machine.
    printf("fuzz seed %ld, %ld s\n", envNumber("TAVEX_FUZZ_SEED", 1), seconds);
    // Above 0 rules out both the -1 of a script that never reported and a run that made no call.
    EXPECT_GT(runFuzzTask("fuzz", std::string(kTargetsScript) + kFuzzScript, seconds), 0)
        << "the fuzz script did not reach its end";
    // Calls that throw are swallowed by the script, so the count alone would also grow if every
    // JSRadio were an empty shell. The receiver's own record shows that some calls got through to
    // it.
    EXPECT_FALSE(fuzzRadio()->calls().empty()) << "no JSRadio method reached its receiver";
}

TEST(ScriptFuzz, EverySampleTakingMethodSurvivesExtremeValues) {
    // The 120 only sets the limit of the wait, 180 seconds with the added minute; the sweep ends
    // by itself and draws no random numbers, so the seed has no effect. Each method gets 9 values
    // times 4 block shapes times 2 argument lists, 72 calls for every object it is tried on. A
    // class with one argument list and a configure() that takes all four option sets has five such
    // objects, so 360 calls per method.
    EXPECT_GT(runFuzzTask("extremes", std::string(kTargetsScript) + kExtremeScript, 120), 0)
        << "the sweep did not reach its end";
}

} // namespace
