// The DSP script classes and module where a test needs native blocks that
// scripts cannot make: several channels, CS8 and CS16 blocks, detection
// records of chosen values, and the ownership of captured blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <cstdint>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/change_detectors.h"
#include "objects/ddc.h"
#include "objects/dsp_module.h"
#include "objects/fft_accumulator_obj.h"
#include "objects/iqdata.h"
#include "objects/jfir.h"
#include "objects/jsquelch.h"
#include "objects/samples.h"
#include "tests/objects/script_eval.h"

namespace {

// A CF32 block of `channels` x `length`; channel c holds a tone of
// (c + 1) / 64 cycles per sample with amplitude 1 / (c + 1).
CpxBlock* tones(int channels, int length, int64_t rate = 48000, int64_t centre = 0) {
    CpxBlock* b = CpxBlockAlloc(length, channels, CF32);
    b->length = uint32_t(length);
    b->samplerate = rate;
    b->center_freq = centre;
    b->from_stream = 0;
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < length; i++) {
            const double ph = 2 * M_PI * (c + 1) / 64.0 * i;
            static_cast<TYPECPX*>(b->data)[size_t(c) * length + i] =
                TYPECPX{float(std::cos(ph) / (c + 1)), float(std::sin(ph) / (c + 1))};
        }
    return b;
}

CpxBlock* cs16Block(int length, int64_t rate) {
    CpxBlock* b = CpxBlockAlloc(length, 1, CS16T);
    b->length = uint32_t(length);
    b->samplerate = rate;
    b->scale = 32767.0f;
    auto* s = static_cast<CS16*>(b->data);
    for (int i = 0; i < length; i++) s[i] = CS16{int16_t(1000 * std::cos(0.1 * i)), int16_t(1000 * std::sin(0.1 * i))};
    return b;
}

class DspObjects : public ::testing::Test {
protected:
    void SetUp() override {
        task = std::make_unique<JSTask>("dsp-objects", std::vector<JSExtender*>{}, nullptr, 0);
        ctx = task->getContext();
        ASSERT_TRUE(ctx);
        bindings.push_back(std::make_unique<jsbind::ClassBinding<IQData>>(task.get(), ctx));
        bindings.push_back(std::make_unique<jsbind::ClassBinding<Samples>>(task.get(), ctx));
        bindings.push_back(std::make_unique<jsbind::ClassBinding<JPowerChangeDetector>>(task.get(), ctx));
        bindings.push_back(std::make_unique<jsbind::ClassBinding<StatChangeDetector>>(task.get(), ctx));
        bindings.push_back(std::make_unique<jsbind::ClassBinding<JSquelch>>(task.get(), ctx));
        bindings.push_back(std::make_unique<jsbind::ClassBinding<JFir>>(task.get(), ctx));
        bindings.push_back(std::make_unique<jsbind::ClassBinding<JFFTAccumulator>>(task.get(), ctx));
        auto dsp = std::make_unique<jsbind::ModuleBinding<DSPModule>>(task.get());
        dsp->registerWrapper(ctx);
        bindings.push_back(std::move(dsp));
        ASSERT_EQ(eval(R"(
            function samples(x) {
                var n = x instanceof IQData ? 2 * x.getLength() : x.getLength();
                var b = new Float32Array(n);
                if (n) x.getSamples(0, b);
                return Array.prototype.slice.call(b);
            }
            function same(a, b) {
                var x = samples(a), y = samples(b);
                if (x.length !== y.length || x.length === 0) return false;
                for (var i = 0; i < x.length; i++) if (Math.abs(x[i] - y[i]) > 1e-6) return false;
                return true;
            }
            1)"),
                  "1");
    }
    void TearDown() override {
        while (!bindings.empty()) bindings.pop_back();
        task.reset();
    }

    // Makes global `name` an IQData holding the block.
    IQData* global(const char* name, CpxBlock* block) {
        IQData* iq = IQData::createonstack(ctx, task.get());
        EXPECT_TRUE(iq);
        iq->setIQData(block);
        duk_put_global_string(ctx, name);
        return iq;
    }

    std::string eval(const std::string& code) { return scripteval::asJson(ctx, code); }

    std::unique_ptr<JSTask> task;
    duk_context* ctx = nullptr;
    std::vector<std::unique_ptr<jsbind::Binding>> bindings;
};

} // namespace

// Channel 1 of a two-channel block gives what the same samples give as a
// block of their own; channel 2 and -1 throw each function's message.
TEST_F(DspObjects, ChannelOneOfTwo) {
    global("two", tones(2, 4096, 48000, 100000000));
    IQData* one = global("one", tones(2, 4096, 48000, 100000000));
    // "one" keeps only the second channel.
    CpxBlock* b = one->getDataRef(false);
    CpxBlock* c1 = CpxBlockAlloc(4096, 1, CF32);
    c1->length = 4096;
    c1->samplerate = 48000;
    c1->center_freq = 100000000;
    c1->timestamp = b->timestamp;
    memcpy(c1->data, channelData(b, 1), 4096 * sizeof(TYPECPX));
    one->setIQData(c1);
    struct Case {
        const char* call;  // %c: the channel argument (the object first)
        const char* name;
    };
    const Case cases[] = {
        {"DSP.shift(%o, 1000%c)", "shift"},
        {"DSP.square(%o%c)", "square"},
        {"DSP.quadric(%o, 0%c)", "quadric"},
        {"DSP.fmdemod(%o%c)", "fmdemod"},
        {"DSP.rmsprofile(%o, 64%c)", "rmsprofile"},
        {"DSP.resample(%o, 0.5%c)", "resample"},
        {"DSP.offset(%o, 0%c)", "offset"},
        {"DSP.powerFFT(%o, 256, 0, 0%c)", "powerFFT"},
        {"DSP.decompose(%o, 4, 0%c)[1]", "decompose"},
        // Last: it mixes its input in place.
        {"DSP.filter(%o, 4000, 2, 1000%c)", "filter"},
    };
    auto form = [](std::string s, const std::string& obj, const std::string& ch) {
        s.replace(s.find("%o"), 2, obj);
        s.replace(s.find("%c"), 2, ch);
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "offset") {
            EXPECT_EQ(eval(form(c.call, "two", ", 1") + " === " + form(c.call, "one", "")), "true");
        } else {
            EXPECT_EQ(eval("same(" + form(c.call, "two", ", 1") + ", " + form(c.call, "one", "") + ")"), "true");
            if (std::string(c.name) != "filter") {
                EXPECT_EQ(eval("same(" + form(c.call, "two", ", 0") + ", " + form(c.call, "one", "") + ")"),
                          "false");
            }
        }
        const std::string message = std::string("ERR:DSP.") + c.name + "() wrong channel number";
        EXPECT_EQ(eval(form(c.call, "two", ", 2")), message);
        EXPECT_EQ(eval(form(c.call, "two", ", -1")), message);
    }
}

// A plane wave from 20 degrees: channel 1 = channel 0 x exp(j 2 pi d sin(20)),
// d = 1.5 m / (3e8 / 100 MHz) = 0.5 wavelengths.
TEST_F(DspObjects, MusicDOAOfAPlaneWave) {
    for (double deg : {20.0, -35.0}) {
        CpxBlock* b = CpxBlockAlloc(2048, 2, CF32);
        b->length = 2048;
        b->samplerate = 1000000;
        b->center_freq = 100000000;
        b->gps_fix = 1;
        b->latitude = 48.5;
        const std::complex<double> step = std::polar(1.0, 2 * M_PI * 0.5 * std::sin(deg * M_PI / 180));
        std::srand(5);
        for (int i = 0; i < 2048; i++) {
            const std::complex<double> s = std::polar(1.0, 2 * M_PI * 0.013 * i) +
                                           0.01 * std::complex<double>(std::rand() / double(RAND_MAX) - 0.5,
                                                                       std::rand() / double(RAND_MAX) - 0.5);
            const std::complex<double> s1 = s * step;
            static_cast<TYPECPX*>(b->data)[i] = TYPECPX{float(s.real()), float(s.imag())};
            static_cast<TYPECPX*>(b->data)[2048 + i] = TYPECPX{float(s1.real()), float(s1.imag())};
        }
        global("wave", b);
        EXPECT_NEAR(std::stod(eval("DSP.musicDOA(wave, 1.5).doa_deg")), deg, 1.0) << deg;
        EXPECT_EQ(eval("DSP.musicDOA(wave, 1.5).position"),
                  "{\"gps_fix\":true,\"latitude_N\":48.5,\"longitude_E\":0,\"altitude\":0}");
        EXPECT_EQ(eval("DSP.musicDOA(wave, 1.5).doa_estimation.length"), "180");
    }
    // The checks in their order: channels, centre, samples, spacing.
    CpxBlock* empty = CpxBlockAlloc(0, 2, CF32);
    empty->center_freq = 0;
    global("empty", empty);
    EXPECT_EQ(eval("DSP.musicDOA(empty, 0)"), "ERR:DSP.musicDOA() central frequency cannot be 0");
    empty->center_freq = 100000000;
    EXPECT_EQ(eval("DSP.musicDOA(empty, 0)"), "ERR:DSP.musicDOA() data cannot be empty");
}

TEST_F(DspObjects, IntegerBlocks) {
    // JFir refuses CS8 and filters CS16 without converting the caller's block.
    CpxBlock* cs8 = CpxBlockAlloc(100, 1, CS8T);
    cs8->length = 100;
    global("cs8", cs8);
    IQData* cs16 = global("cs16", cs16Block(2000, 48000));
    EXPECT_EQ(eval("f = new JFir('f'); f.setCutoff(0.2); f.write(cs8)"), "ERR:JFir[f]::write() CS8 type not supported");
    EXPECT_EQ(eval("f.write(cs16) >= 0"), "true");
    EXPECT_EQ(cs16->getDataRef(false)->type, CS16T);

    // The others convert the script's own block to CF32.
    struct Case {
        const char* call;
        const char* result;
    };
    const Case cases[] = {
        {"new PowerChangeDetector(100, 64).pushIQ(x)", "true"},
        {"new StatChangeDetector(100, 4).pushIQ(x)", "true"},
        {"new JSquelch().write(x)", "false"},
        {"a = new JFFTAccumulator('a'); a.configure({fft_size: 512, accumulate: 1}); a.push(x)", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        IQData* x = global("x", cs16Block(2000, 48000));
        EXPECT_EQ(eval(c.call), c.result);
        ASSERT_TRUE(x->getDataRef(false));
        EXPECT_EQ(x->getDataRef(false)->type, CF32);
        EXPECT_NEAR(static_cast<TYPECPX*>(x->getDataRef(false)->data)[0].re, 1000.0f / 32767.0f, 1e-6);
    }
}

// Truncated, never rounded: 1234567 Hz reads 1.234 MHz (stat) and 1.23456
// (power); the level and SNR likewise.
TEST_F(DspObjects, DetectionObjectsTruncate) {
    for (bool power : {false, true}) {
        auto* d = static_cast<DetectedActivity*>(calloc(1, sizeof(DetectedActivity)));
        d->state = 2;
        d->from_bin = 3;
        d->to_bin = 5;
        d->activity_id = 77;
        d->frequency_hz = 1234567;
        d->bandwidth_hz = 2500;
        d->start_ms = 1700000000123;
        d->end_ms = 1700000000456;
        d->level_db = -42.987654f;
        d->snr_db = 17.999999f;
        pushDetectionObject(ctx, d, power);
        duk_put_global_string(ctx, "r");
        if (power) {
            EXPECT_EQ(eval("r"),
                      "{\"data_type\":\"activity\",\"id\":77,\"bin_start\":3,\"bin_stop\":5,\"center\":1.23456,"
                      "\"bw\":2500,\"power_level\":-42.98765,\"snr\":17.99999,\"seen_start\":1700000000123,"
                      "\"seen_stop\":1700000000456,\"status_code\":2,\"status_msg\":\"UPDATE\"}");
        } else {
            EXPECT_EQ(eval("r"),
                      "{\"id\":77,\"center\":1.234,\"bw\":2500,\"power_level\":-42.987,\"snr\":17.999,"
                      "\"seen_start\":1700000000123,\"seen_stop\":1700000000456,\"status_code\":2,"
                      "\"status_msg\":\"UPDATE\"}");
        }
    }
}

// getLastCapture hands out a copy: the capture and the detector go in
// either order (ASan checks the rest).
TEST_F(DspObjects, LastCaptureIsTheObjectsOwn) {
    for (const char* first : {"p", "c"}) {
        SCOPED_TRACE(first);
        global("x", tones(1, 64 * 8));
        ASSERT_EQ(eval("p = new PowerChangeDetector(100, 64); p.pushIQ(x); p.runDetections(); "
                       "c = p.getLastCapture(); c.getLength()"),
                  "512");
        EXPECT_EQ(eval("p.pushIQ(x); p.runDetections(); c.getLength()"), "512");
        eval(std::string(first) + " = null; Duktape.gc(); Duktape.gc(); 1");
        EXPECT_EQ(eval(std::string(first[0] == 'p' ? "c" : "p") + " !== null"), "true");
        if (first[0] == 'p') {
            EXPECT_EQ(eval("samples(c).length"), "1024");
        }
        EXPECT_EQ(eval("p = null; c = null; Duktape.gc(); 1"), "1");
    }
    EXPECT_EQ(eval("new PowerChangeDetector(100, 64).getLastCapture().getLength()"), "0");
}

// The squelch's worker starts with the first write and stops with the
// object; reads and writes meanwhile (TSan checks the hand-over).
TEST_F(DspObjects, SquelchWorkerStartsAndStops) {
    for (int round = 0; round < 3; round++) {
        auto sq = std::make_unique<JSquelch>(ctx, task.get());
        for (int i = 0; i < 40; i++) {
            CpxBlock* b = tones(1, 960);
            sq->write(b);
            CpxBlockFree(b);
            if (CpxBlock* r = sq->read(i % 2 == 0)) CpxBlockFree(r);
        }
        sq->setThreshold(5);
        sq->reset();
        EXPECT_GT(sq->getAvgLevel(), -200.0f);
    }
}

// A DDC whose filters cannot have their buffers throws a script error instead
// of ending the process, and builds them at the next write once memory is
// there: the half-band stages of a wide input, the fast FIR of a narrow one.
TEST_F(DspObjects, DdcOutOfMemoryIsAScriptError) {
    bindings.push_back(std::make_unique<jsbind::ClassBinding<JSDDC>>(task.get(), ctx));
    global("wide", tones(1, 65536, 1000000));
    global("narrow", tones(1, 8192, 16000));
    ASSERT_EQ(eval("var w = new DDC('w'), n = new DDC('n');"
                   "w.setOutBandwidth(12500) && n.setOutBandwidth(12000)"),
              "true");
    const uint64_t limit = sampleBufferLimit();
    setSampleBufferLimit(4096);
    const std::string wide = eval("w.write(wide)");
    const std::string narrow = eval("n.write(narrow)");
    const std::string message = eval("try { w.write(wide); 'none' } catch (e) { e.message }");
    setSampleBufferLimit(limit);
    EXPECT_EQ(wide, "ERR:RangeError");
    EXPECT_EQ(narrow, "ERR:RangeError");
    EXPECT_EQ(message, "\"not enough memory\"");
    EXPECT_EQ(eval("w.write(wide) && w.write(wide) && n.write(narrow)"), "true");
    EXPECT_EQ(eval("var got = 0, a; while ((a = w.read()).getLength() > 0) got += a.getLength();"
                   "[got > 0, n.read().getLength() > 0]"),
              "[true,true]");
}
