// Four busy ZeroMQ sockets at once on loopback tcp, each run by a thread of
// its own as a script's task runs it: four subscribers each taking what its
// own plain libzmq publisher sends as fast as it can (XPUB without drops, so
// the receiving side sets the pace), and four publishers each sending as
// fast as it can to one plain libzmq subscriber of its own ("delivered":
// what the subscribers got, as a publisher drops what its queue cannot
// hold). The link's sockets share the program's context; the peer to
// compare with is plain libzmq with its four sockets in one context of as
// many I/O threads as the program's has. Rates are over real time, the CPU
// the whole process's (every thread, the peers' included). The plain libzmq
// runs come first: the link redirects libzmq's reads for the rest of the
// process.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <zmq.h>

#include <algorithm>
#include <string>

#include "bench/io/loopback_endpoint.h"
#include "bench/io/zmq_peers.h"
#include "io/zmq_link.h"

namespace {

using namespace benchio;

constexpr int kSockets = 4;

// As the program sizes its shared context: one per two cores, 1 to 4.
int ioThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cores / 2, 1, 4);
}

// The plain sockets' one context, kept for the process.
void* plainContext() {
    static void* ctx = [] {
        void* c = zmq_ctx_new();
        zmq_ctx_set(c, ZMQ_IO_THREADS, ioThreads());
        return c;
    }();
    return ctx;
}

void receivePlain(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    Publisher pub(endpoint, size_t(state.range(0)));
    void* sub = plainSubscriber(plainContext());
    receiveRuns(state, sub, endpoint, pub);
    zmq_close(sub);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void receiveLink(benchmark::State& state) {
    receiveLinkRuns(state);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void report(benchmark::State& state, int64_t delivered) {
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["delivered"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
}

void publishPlain(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    void* pub = zmq_socket(plainContext(), ZMQ_PUB);
    int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(pub, endpoint.c_str()) != 0) {
        state.SkipWithError("cannot bind");
        zmq_close(pub);
        return;
    }
    const std::string data(size_t(state.range(0)), 'd');
    int64_t delivered = 0;
    {
        Subscriber sub(endpoint, [&] { zmq_send(pub, data.data(), data.size(), 0); });
        if (!sub.heard()) state.SkipWithError("no subscriber");
        const int64_t before = sub.bytes();
        for (auto _ : state) benchmark::DoNotOptimize(zmq_send(pub, data.data(), data.size(), 0));
        delivered = sub.bytes() - before;
    }
    zmq_close(pub);
    report(state, delivered);
}

void publishLink(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    ZmqLink pub;
    if (!pub.configure("ZMQ_PUB", endpoint)) {
        state.SkipWithError("cannot bind");
        return;
    }
    const std::string data(size_t(state.range(0)), 'd');
    int64_t delivered = 0;
    {
        Subscriber sub(endpoint, [&] { pub.sendText(data); });
        if (!sub.heard()) state.SkipWithError("no subscriber");
        const int64_t before = sub.bytes();
        for (auto _ : state) benchmark::DoNotOptimize(pub.sendText(data));
        delivered = sub.bytes() - before;
    }
    report(state, delivered);
}

void BM_ZmqFourSub_libzmq(benchmark::State& state) { receivePlain(state); }
BENCHMARK(BM_ZmqFourSub_libzmq)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqFourPub_libzmq(benchmark::State& state) { publishPlain(state); }
BENCHMARK(BM_ZmqFourPub_libzmq)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqFourSub_tavex(benchmark::State& state) { receiveLink(state); }
BENCHMARK(BM_ZmqFourSub_tavex)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqFourPub_tavex(benchmark::State& state) { publishLink(state); }
BENCHMARK(BM_ZmqFourPub_tavex)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
