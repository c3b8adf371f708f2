// The main of the benchmarks that time sample blocks: the heap is tuned as
// the program tunes it at start-up, so freed blocks stay in the heap.
#include <benchmark/benchmark.h>

#include "base/cpxblock.h"

int main(int argc, char** argv) {
    tuneAllocatorForSampleBlocks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
