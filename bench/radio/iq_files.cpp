// The timed native side of iq_files.py: the sample file writer converting a
// CF32 recording to CS16, CS16 samples read and converted to CF32, and the
// writer feeding a named pipe. BM_WavWriter/<type> times the WAV writer of
// a queue on the same files. Files come from the folder in TAVEX_IQ_BENCH_DIR
// (in.cf32, in.cs16, fifo), made and read by the script.
//
// BM_IQDataLoad/<ext> and BM_IQDataSave/<ext> time a script's whole-file
// loadFromFile and saveToFile (iq_whole_files.py makes the files: in.<ext>
// for loading, in.cf32 as the block saved to out.<ext>).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objects/iqdata.h"
#include "radio/iq_file_readers.h"
#include "radio/iq_file_writers.h"

namespace {

constexpr size_t kBlockSamples = 262144;

std::string benchFile(const char* name) {
    const char* dir = getenv("TAVEX_IQ_BENCH_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// Reads the whole of fd into buf; the bytes read (short only at the end).
size_t readFull(int fd, char* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, buf + got, want - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

// Feeds a file as blocks of the type to a writer; the input bytes.
size_t feed(const std::string& in, IQSampleType type, IQWriter& w) {
    const int fd = open(in.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const size_t width = iqSampleWidth(type);
    size_t total = 0;
    for (;;) {
        CpxBlock* b = CpxBlockAlloc(int(kBlockSamples), 1, type);
        const size_t got = readFull(fd, static_cast<char*>(b->data), kBlockSamples * width);
        b->length = uint32_t(got / width);
        b->scale = type == CS16T ? 32767.0f : 1.0f;
        b->samplerate = 2000000;  // the WAV writer's rate
        total += got;
        if (b->length == 0) {
            CpxBlockFree(b);
            break;
        }
        w.append(b, 0);
    }
    close(fd);
    w.append(CpxBlockAlloc(0, 1, type), 0);
    w.doClose();
    return total;
}

void BM_WriterCF32toCS16(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        FlatIQFileWriter w(benchFile("out.cs16").c_str(), FlatIQFileWriter::iqCS16, true);
        bytes += feed(benchFile("in.cf32"), CF32, w);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_WriterCF32toCS16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A queue's WAV writer: CS16 blocks as they are, CF32 blocks converted.
void BM_WavWriter(benchmark::State& state, const char* in, IQSampleType type) {
    size_t bytes = 0;
    for (auto _ : state) {
        WaveIQWriter w(benchFile("out.wav").c_str(), false);
        bytes += feed(benchFile(in), type, w);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK_CAPTURE(BM_WavWriter, cs16, "in.cs16", CS16T)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WavWriter, cf32, "in.cf32", CF32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reader a queue's feeding thread drives: CS16 blocks to CF32.
void BM_ReadCS16toCF32(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        FlatIQFileReader reader(benchFile("in.cs16").c_str(), 1);
        if (reader.getSampleCount() < 1 || !reader.reset()) {
            state.SkipWithError("no in.cs16");
            return;
        }
        while (CpxBlock* b = reader.nextBlock(kBlockSamples)) {
            const uint32_t n = b->length;
            benchmark::DoNotOptimize(b->data);
            CpxBlockFree(b);
            if (n == 0) break;
            bytes += size_t(n) * sizeof(CS16);
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadCS16toCF32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The script starts the pipe's reader first.
void BM_FifoWriter(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        FlatIQFileWriter w(benchFile("fifo").c_str(), FlatIQFileWriter::iqCS16, true);
        bytes += feed(benchFile("in.cs16"), CS16T, w);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_FifoWriter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

uint64_t fileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Each iteration replaces the held block, as a script loading file after file.
void BM_IQDataLoad(benchmark::State& state, const char* ext) {
    const std::string path = benchFile((std::string("in.") + ext).c_str());
    const uint64_t bytes = fileBytes(path);
    IQData iq;
    for (auto _ : state) {
        if (!iq.loadFromFile(path.c_str()) || iq.getLength() == 0) {
            state.SkipWithError(("cannot load " + path).c_str());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(bytes * state.iterations()));
}

// The block of in.cf32 written to out.<ext>, replacing it each time. It is
// loaded once for all repetitions, as the peer saves one array again and
// again: no repetition's save meets the memory churn of a fresh load.
void BM_IQDataSave(benchmark::State& state, const char* ext) {
    const std::string out = benchFile((std::string("out.") + ext).c_str());
    static IQData iq;
    if (iq.getLength() == 0 && !iq.loadFromFile(benchFile("in.cf32").c_str())) {
        state.SkipWithError("no in.cf32");
        return;
    }
    for (auto _ : state) {
        if (!iq.saveToFile(out.c_str(), false, 0)) {
            state.SkipWithError(("cannot save " + out).c_str());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(fileBytes(out) * state.iterations()));
}

#define WHOLE_FILE(kind, ext) \
    BENCHMARK_CAPTURE(BM_IQData##kind, ext, #ext)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
WHOLE_FILE(Load, cf32);
WHOLE_FILE(Load, cs16);
WHOLE_FILE(Load, wav);
WHOLE_FILE(Load, sdr);
WHOLE_FILE(Load, rec);
WHOLE_FILE(Save, cf32);
WHOLE_FILE(Save, cs16);
WHOLE_FILE(Save, cs8);
WHOLE_FILE(Save, sdr);
WHOLE_FILE(Save, wav);

} // namespace
