// Receiving over ZeroMQ on loopback tcp: the link's receive, whose peer
// bound counts every read of libzmq, beside zmq_msg_recv on a subscriber
// with libzmq's own options (the peer to compare with) and on one whose
// queue is counted in the link's messages per peer (2 at the defaults, a
// wake-up per message: what the link's subscriber had before its queue was
// bounded by bytes), each with the same copy into a string. One publisher thread keeps the subscriber's queue
// full (XPUB without drops, blocking when the subscriber is behind), so the
// receiving side sets the pace. Each side is timed by the process's CPU, all
// threads. Messages of 32 KiB (one read of libzmq each) and of 64 bytes
// (many to a read). The plain libzmq runs come first: the link redirects
// libzmq's reads for the rest of the process.
#include <benchmark/benchmark.h>

#include <zmq.h>

#include <string>

#include "bench/io/loopback_endpoint.h"
#include "bench/io/zmq_peers.h"
#include "io/zmq_link.h"

namespace {

using namespace benchio;

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// `same_options`: the part cap and a queue of the link's messages per peer;
// otherwise libzmq's own, as a plain receiver leaves them.
void receivePlain(benchmark::State& state, bool same_options) {
    const std::string endpoint = freeEndpoint();
    Publisher pub(endpoint, size_t(state.range(0)));
    const ZmqLimits& limits = ZmqLimits::settings();
    void* ctx = zmq_ctx_new();
    void* sub = plainSubscriber(ctx);
    if (same_options) {
        zmq_setsockopt(sub, ZMQ_MAXMSGSIZE, &limits.max_part_bytes, sizeof limits.max_part_bytes);
        zmq_setsockopt(sub, ZMQ_RCVHWM, &limits.queue_messages, sizeof limits.queue_messages);
    }
    receiveRuns(state, sub, endpoint, pub);
    zmq_close(sub);
    zmq_ctx_term(ctx);
    report(state);
}

// The process's CPU per message, all threads (libzmq's own included), on
// each side.
void BM_ZmqSubReceive_libzmq(benchmark::State& state) { receivePlain(state, true); }
BENCHMARK(BM_ZmqSubReceive_libzmq)->Arg(32768)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqSubReceive_libzmq_defaults(benchmark::State& state) { receivePlain(state, false); }
BENCHMARK(BM_ZmqSubReceive_libzmq_defaults)->Arg(32768)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqSubReceive_tavex(benchmark::State& state) {
    receiveLinkRuns(state);
    report(state);
}
BENCHMARK(BM_ZmqSubReceive_tavex)->Arg(32768)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
