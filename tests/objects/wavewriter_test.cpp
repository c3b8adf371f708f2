// The binding of WaveWriter: a class binding made with (task, context) puts
// the constructor "WaveWriter" into that task, keyed "JWAVF", and its
// objects write their files through the native writer.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <string>

#include "../testutil.h"
#include "js/binding.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/samples.h"
#include "objects/wavewriter.h"

namespace {

std::string eval(duk_context* ctx, const std::string& code) {
    if (duk_peval_string(ctx, code.c_str()) != 0) {
        std::string e = std::string("error: ") + duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        return e;
    }
    std::string r = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return r;
}

} // namespace

TEST(JWaveFileWriterBinding, MakesTheTasksWaveWriterClass) {
    testutil::TempDir dir;
    JSTask task("wavewriter-binding", {}, nullptr, 0);
    duk_context* ctx = task.getContext();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(eval(ctx, "typeof WaveWriter"), "undefined");
    const std::string path = dir.file("b.wav");
    {
        jsbind::ClassBinding<JWaveFileWriter> binding(&task, ctx);
        jsbind::ClassBinding<IQData> iq(&task, ctx);
        jsbind::ClassBinding<Samples> samples(&task, ctx);
        EXPECT_EQ(jsbind::ClassBinding<JWaveFileWriter>::factoryKey(), "jsbind.JWAVF.binding");
        const auto reg = jsbind::registered(ctx);
        EXPECT_NE(std::find(reg.classes.begin(), reg.classes.end(), "WaveWriter"), reg.classes.end());
        EXPECT_EQ(eval(ctx, "typeof WaveWriter"), "function");
        EXPECT_EQ(eval(ctx, "var w = new WaveWriter(1, 2, 3);"
                            "[typeof w.createWavFile, typeof w.addSamples, typeof w.close, w.close()].join()"),
                  "function,function,function,false");
        EXPECT_EQ(eval(ctx, "try { WaveWriter(); 'no error' } catch (e) { e.name }"), "TypeError");
        EXPECT_EQ(eval(ctx, "var iq = new IQData(); iq.setLength(10); w.createWavFile('" + path +
                                "', 8000, 2) && w.addSamples(iq)"),
                  "true");
    }
    // The binding's end releases its objects: the file is closed and complete.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    sf_close(f);
    EXPECT_EQ(info.frames, 10);
    EXPECT_EQ(info.channels, 2);
}
