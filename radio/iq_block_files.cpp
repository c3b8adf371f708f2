/*
 * Loads a file into one block and writes one block to a file, picking the format from the name the
 * caller gave while the reading and writing use a separate path. On loading, a reader usually
 * returns one large buffer, which adoptSamples wraps without copying. On saving, the block is
 * checked first, then the file is claimed as a save, written and closed. Success is judged only
 * after the close: by the writer's own state for WAV, and by comparing bytes written with the size
 * worked out beforehand for the other formats.
 */
#include "radio/iq_block_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/exit_hold.h"
#include "base/iq_record.h"
#include "base/log_limit.h"
#include "radio/iq_file_format.h"
#include "radio/wav_writer.h"

namespace iqfiles {

namespace {

constexpr int64_t kFlatRate = 1000000;  // what a headerless file is taken to run at

// Drops the fraction, so 2400000.7 gives 2400000. Infinities, NaN and values near or beyond the
// int64 limit of about 9.22e18 give 0, because casting them would be undefined.
int64_t truncated(double v) { return std::isfinite(v) && std::fabs(v) < 9.2e18 ? int64_t(v) : 0; }

// A flat writer that counts what reaches its file, so that a failed open or
// write is known to the caller.
class CountingWriter : public FlatIQFileWriter {
public:
    using FlatIQFileWriter::FlatIQFileWriter;
    uint64_t written = 0;

protected:
    long rawWrite(int fd, const char* data, size_t bytes) override {
        const long n = FlatIQFileWriter::rawWrite(fd, data, bytes);
        // An error result is negative and would turn into a huge count once cast to unsigned.
        if (n > 0) written += uint64_t(n);
        return n;
    }
};

} // namespace

CpxBlock* adoptSamples(TYPECPX* data, uint64_t n, int64_t rate, int64_t centre) {
    // Asks for a block of no samples, which comes without a buffer, so data can be attached with
    // nothing to free first. The data must come from the malloc family, since free releases it
    // here and in CpxBlockFree.
    CpxBlock* b = n > 0 && n <= uint64_t(INT32_MAX) ? CpxBlockAlloc(0, 1, CF32) : nullptr;
    if (!b) {
        free(data);
        return nullptr;
    }
    b->id = 0;
    b->data = data;
    b->length = uint32_t(n);
    b->capacity = int32_t(n);
    b->timestamp = getTimeStamp();
    b->samplerate = rate;
    b->center_freq = centre;
    return b;
}

Loaded loadWhole(const char* named, const char* file) {
    Loaded out;
    const IQFileFormat format = iqFileFormat(named, IQFileUse::Load);
    switch (format) {
    case IQFileFormat::Wav: {
        WaveIQFileReader r(file);
        const int64_t frames = r.getSampleCount();
        const int64_t rate = int64_t(r.getSampleRate());
        if (TYPECPX* data = r.readAll()) out.block = adoptSamples(data, uint64_t(frames), rate, 0);
        break;
    }
    case IQFileFormat::CF32:
    case IQFileFormat::CS16: {
        const bool floats = format == IQFileFormat::CF32;
        FlatIQFileReader r(file, 0);
        if (TYPECPX* data = r.readAll(floats ? 0 : 1))
            out.block = adoptSamples(data, uint64_t(r.getSampleCount()), kFlatRate, 0);
        break;
    }
    case IQFileFormat::Record: {
        FlatIQFileReader r(file, 2);
        out.block = r.nextBlock(65536);
        break;
    }
    default: {
        IQFileReader r(file);
        // A recording without samples and a failed load both leave the block null; only the flag
        // tells them apart.
        if (r.getTotalSamples() == 0) {
            out.empty_recording = true;
            break;
        }
        const uint64_t n = r.readAll();
        if (TYPECPX* data = r.getAllData())
            out.block = adoptSamples(data, n, truncated(r.getSampleRate()), truncated(r.getCenterFrequency()));
        break;
    }
    }
    return out;
}

bool saveWhole(const CpxBlock* b, const char* named, const char* file, bool append, int channel) {
    if (!b || !b->data || b->length == 0 || b->type != CF32) return false;
    // A negative channel means the first one.
    const int ch = channel > 0 ? channel : 0;
    const IQFileFormat format = iqFileFormat(named, IQFileUse::Save);
    // A record holds every channel.
    if (ch >= b->channels && format != IQFileFormat::Record && format != IQFileFormat::Unknown) {
        // Before any file is touched: nothing of the block would reach it.
        static LogLimit refusals;
        refusals.printFor(stderr, named, "\33[43m[ERROR]\33[0m cannot %s %s: the block has no channel %d (it has %d); "
                          "the file is left as it was\n", append ? "append to" : "save", named, ch, int(b->channels));
        return false;
    }
    exithold::WriteScope saving;  // a forced end waits for the whole file
    if (format == IQFileFormat::Wav) {
        // An append adds to the frames there (a file it cannot add to is
        // left as it was, and the answer is false). The writer's own count
        // is the answer: once it lets the file go, another save may add to it.
        WaveIQWriter w(file, append);
        w.claimAs(fileclaim::Kind::Save);
        const bool written = w.write(b, ch);
        // Closed before hasFailed is asked, so that a failure noted while closing also counts.
        w.doClose();
        return written && !w.hasFailed();
    }
    FlatIQFileWriter::iqFormat flat;
    if (!flatWriterFormat(format, &flat)) return false;
    const uint64_t n = b->length;
    // The bytes this call must add, whatever an append finds in the file. For 1000 samples of one
    // channel that is 8000 as CF32, 4000 as CS16 and 2000 as CS8.
    uint64_t expected = 0;
    switch (format) {
    case IQFileFormat::CF32: expected = n * sizeof(TYPECPX); break;
    case IQFileFormat::CS16: expected = n * sizeof(CS16); break;
    case IQFileFormat::CS8: expected = n * sizeof(CS8b); break;
    default: {
        const uint64_t text = b->attributes ? strlen(b->attributes) : 0;
        // A record carries every channel and its attribute text plus one byte: 1000 samples of 2
        // channels with 10 characters of text need the header, 4 bytes, 16000 bytes and 11 bytes.
        expected = kRecordHeaderBytes + 4 + uint64_t(b->length) * b->channels * sizeof(TYPECPX) +
                   (text > 0 ? text + 1 : 0);
        break;
    }
    }
    CountingWriter w(file, flat, !append);
    w.claimAs(fileclaim::Kind::Save);
    w.write(b, ch);
    w.doClose();
    return expected > 0 && w.written == expected;
}

bool saveMonoWav(const FloatBlock* b, const char* target) {
    if (!b || !b->data || !target || !*target) return false;
    exithold::WriteScope saving;
    const double rate = std::trunc(b->samplerate);
    // The test runs on the truncated rate, so 0.9 is refused as 0 while 44100.7 passes as 44100.
    // Written as a negated range, it refuses NaN too, for which both comparisons are false.
    if (!(rate >= 1.0 && rate <= double(INT32_MAX))) {
        TAVEX_LOG_LIMITED_FOR(stderr, target, "\33[43m[ERROR]\33[0m cannot write %s: sample rate %.1f Hz not valid\n",
                              target, b->samplerate);
        fflush(stderr);
        return false;
    }
    std::string why;
    Wav16File file;
    file.claimAs(fileclaim::Kind::Save);
    if (!file.create(target, int(rate), 1, &why)) {
        TAVEX_LOG_LIMITED_FOR(stderr, target, "\33[43m[ERROR]\33[0m cannot open file for writing: %s (%s)\n", target,
                              why.c_str());
        fflush(stderr);
        return false;
    }
    const size_t written = file.write(b->data, b->length);
    // The file is closed even after a short write, and both results must be good for a true
    // answer.
    const bool closed = file.close();
    return closed && written == b->length;
}

} // namespace iqfiles
