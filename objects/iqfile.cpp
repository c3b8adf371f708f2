// Script class "IQFile": argument translation over IQRecording.
#include "objects/iqfile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "objects/iqdata.h"
#include "js/script_values.h"

using IQFileBinding = jsbind::ClassBinding<JIQFile>;

// Lets scripts open a recording, move within it and take samples out as IQData objects. Functions
// with parameters check the argument count, convert script numbers to the types the recording
// expects and call the recording inside the JIQFile. Results go back on the Duktape stack:
// returning 1 hands over the top value, returning 0 gives the script undefined. Both sample
// readers end in pushBlock, which passes the block's ownership to a new IQData.
TAVEX_BINDING(IQFile, makeClassBinding<JIQFile>);

JIQFile* JIQFile::construct(duk_context* ctx, JSTask* task, bool) { return new JIQFile(ctx, task); }

JIQFile* JIQFile::createonstack(duk_context* ctx, JSTask* task) {
    return IQFileBinding::createonstack(ctx, new JIQFile(ctx, task));
}

bool JIQFile::openFile(const char* path) {
    if (!path || !*path) return false;
    return file_.open(path);
}

namespace {

// Exactly `n` arguments, else the text thrown.
void needExactly(duk_context* ctx, duk_idx_t n, const char* text) {
    if (duk_get_top(ctx) != n) throw ScriptError{text};
}

// The argument rounded down: NaN 0, beyond the range its end.
double floorArg(duk_context* ctx, duk_idx_t idx) {
    const double v = std::floor(duk_to_number(ctx, idx));
    return std::isnan(v) ? 0.0 : v;
}

// A count or position: negative values as the caller says, the rest clamped
// to 64 bits.
uint64_t unsignedArg(duk_context* ctx, duk_idx_t idx, uint64_t if_negative) {
    const double v = floorArg(ctx, idx);
    // Tested after rounding down, so -0.5 has become -1 and counts as negative, while 2.7 gives 2.
    if (v < 0) return if_negative;
    // The literal rounds to 2^64 as a double, the first value that does not fit. Casting it or
    // anything larger would be undefined, so the clamp comes first.
    return v >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(v);
}

duk_ret_t open(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 1, "Runtime Error IQFile::open( filename ) needs filename parameter");
    std::string path;
    // A string whose first byte is zero is not empty to std::string but would be an empty C path,
    // hence the separate test.
    if (!scriptText(ctx, 0, &path) || path.empty() || path[0] == 0)
        throw ScriptError{"Runtime Error IQFile::open( filename ) needs a non-empty filename parameter"};
    const bool ok = self.openFile(path.c_str());  // a C path ends at its first zero byte
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t getSampleCount(duk_context* ctx, JIQFile& self) {
    // A script number is a double, exact for counts up to 2^53.
    duk_push_number(ctx, double(self.recording().getSampleCount()));
    return 1;
}

duk_ret_t gotoPosition(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 1, "Runtime Error IQFile::goto( position ) needs position parameter");
    const double v = floorArg(ctx, 0);
    // Out-of-range positions are refused rather than clamped, and the recording is then not
    // called. The limit 1.8e19 lies below 2^64, which keeps the cast defined; NaN has become 0 and
    // goes to the start.
    const bool ok = v >= 0 && v <= 1.8e19 && self.recording().gotoOffset(uint64_t(v));
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t getOffset(duk_context* ctx, JIQFile& self) {
    duk_push_number(ctx, double(self.recording().getOffset()));
    return 1;
}

// Hands the block (or none) to a new IQData for the task.
duk_ret_t pushBlock(duk_context* ctx, JIQFile& self, CpxBlock* b) {
    IQData* iq = IQData::createonstack(ctx, self.getTask());
    if (!iq) {
        // No object exists to take the block, so it is freed here and the script gets undefined. A
        // null block with a valid object gives an empty IQData instead.
        CpxBlockFree(b);
        return 0;
    }
    iq->setIQData(b);
    return 1;
}

duk_ret_t getSamples(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 1, "Runtime Error IQFile::getSamples( count ) needs count parameter");
    const uint64_t n = unsignedArg(ctx, 0, UINT64_MAX);  // negative: all that is left
    return pushBlock(ctx, self, self.recording().getSamples(n));
}

duk_ret_t getSampleRange(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 2, "Runtime Error IQFile::getSamples(  from, to  ) needs two parameters");
    // The arguments (0, -1) thus cover the whole recording, while a negative start becomes a
    // position beyond the samples.
    const uint64_t from = unsignedArg(ctx, 0, UINT64_MAX);  // negative: nothing
    const uint64_t to = unsignedArg(ctx, 1, UINT64_MAX);    // negative: to the end
    return pushBlock(ctx, self, self.recording().getSampleRange(from, to));
}

duk_ret_t setCenterFreq(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 1, "Runtime Error IQFile::setCenterFreq( center_MHz ) needs center_MHz parameter");
    // Scripts give MHz and the recording takes Hz: 145.5 becomes 145500000.
    self.recording().setCenterFreq(jsbind::toInt64(duk_to_number(ctx, 0) * 1e6));
    return 0;
}

duk_ret_t setSampleRate(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 1, "Runtime Error IQFile::setSampleRate( rate_Hz ) needs rate_Hz parameter");
    // A negative rate becomes 0 and fractions are dropped.
    self.recording().setSampleRate(unsignedArg(ctx, 0, 0));
    return 0;
}

duk_ret_t getSampleRate(duk_context* ctx, JIQFile& self) {
    duk_push_number(ctx, double(self.recording().getSampleRate()));
    return 1;
}

duk_ret_t setStartTimestamp(duk_context* ctx, JIQFile& self) {
    needExactly(ctx, 1, "Runtime Error IQFile::setStartTimestamp( t0_epoch ) needs t0_epoch parameter");
    self.recording().setStartTimestamp(unsignedArg(ctx, 0, 0));
    return 0;
}

// Entries with 0 take no arguments and skip needExactly. The null entry ends the table and must
// stay last.
const jsbind::Method kIQFileMethods[] = {
    JIQFile::method<open>("open"),
    JIQFile::method<getSampleCount>("getSampleCount", 0),
    JIQFile::method<gotoPosition>("goto"),
    JIQFile::method<getOffset>("getOffset", 0),
    JIQFile::method<getSamples>("getSamples"),
    JIQFile::method<getSampleRange>("getSampleRange"),
    JIQFile::method<setCenterFreq>("setCenterFreq"),
    JIQFile::method<setSampleRate>("setSampleRate"),
    JIQFile::method<getSampleRate>("getSampleRate"),
    JIQFile::method<setStartTimestamp>("setStartTimestamp"),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JIQFile::methods() { return kIQFileMethods; }
