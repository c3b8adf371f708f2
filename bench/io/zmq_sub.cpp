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

#include <atomic>
#include <string>
#include <thread>

#include "bench/io/loopback_endpoint.h"
#include "io/zmq_link.h"

namespace {

using benchio::freeEndpoint;

class Publisher {
public:
    Publisher(const std::string& endpoint, size_t bytes) : ctx_(zmq_ctx_new()), data_(bytes, 'd') {
        sock_ = zmq_socket(ctx_, ZMQ_XPUB);
        int on = 1, timeout = 50, linger = 0;
        zmq_setsockopt(sock_, ZMQ_XPUB_NODROP, &on, sizeof on);
        zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        ok_ = zmq_bind(sock_, endpoint.c_str()) == 0;
        thread_ = std::thread([this] {
            char sub[64];
            // The subscription first, then as fast as the subscriber takes.
            while (!stop_ && zmq_recv(sock_, sub, sizeof sub, ZMQ_DONTWAIT) < 0) usleep(1000);
            while (!stop_) zmq_send(sock_, data_.data(), data_.size(), 0);
        });
    }
    ~Publisher() {
        stop_ = true;
        thread_.join();
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    bool ok() const { return ok_; }

private:
    void* ctx_;
    void* sock_;
    std::string data_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
    void* sub = zmq_socket(ctx, ZMQ_SUB);
    int timeout = 5000, linger = 0;
    zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
    if (same_options) {
        zmq_setsockopt(sub, ZMQ_MAXMSGSIZE, &limits.max_part_bytes, sizeof limits.max_part_bytes);
        zmq_setsockopt(sub, ZMQ_RCVHWM, &limits.queue_messages, sizeof limits.queue_messages);
    }
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(sub, endpoint.c_str());
    zmq_msg_t m;
    zmq_msg_init(&m);
    std::string out;
    if (!pub.ok() || zmq_msg_recv(&m, sub, 0) < 0) state.SkipWithError("no publisher");
    for (auto _ : state) {
        if (zmq_msg_recv(&m, sub, 0) < 0) {
            state.SkipWithError("receive failed");
            break;
        }
        out.assign(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        benchmark::DoNotOptimize(out.data());
    }
    zmq_msg_close(&m);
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
    const std::string endpoint = freeEndpoint();
    Publisher pub(endpoint, size_t(state.range(0)));
    ZmqLink sub;
    std::string out;
    if (!pub.ok() || !sub.configure("ZMQ_SUB", endpoint) || !sub.receive(out, true))
        state.SkipWithError("no publisher");
    for (auto _ : state) {
        if (!sub.receive(out, true)) {
            state.SkipWithError("receive failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ZmqSubReceive_tavex)->Arg(32768)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
