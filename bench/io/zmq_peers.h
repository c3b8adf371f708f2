// Plain libzmq peers and the receive loops the ZeroMQ benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/io/loopback_endpoint.h"
#include "io/zmq_link.h"

namespace benchio {

// A publisher of its own context that sends as fast as its subscriber takes
// (XPUB without drops, so the receiving side sets the pace).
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
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    bool ok() const { return ok_; }

private:
    void* ctx_;
    void* sock_;
    std::string data_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A subscriber of its own context that drains until stopped, counting
// messages and bytes; it waits (bounded) until it hears its publisher first,
// so that every run measures a connected pair.
class Subscriber {
public:
    template <typename Publish>
    Subscriber(const std::string& endpoint, Publish publish) : ctx_(zmq_ctx_new()) {
        sock_ = zmq_socket(ctx_, ZMQ_SUB);
        int timeout = 50, linger = 0;
        zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
        zmq_connect(sock_, endpoint.c_str());
        zmq_msg_t m;
        zmq_msg_init(&m);
        for (int i = 0; i < 200 && !heard_; i++) {
            publish();
            heard_ = zmq_msg_recv(&m, sock_, 0) >= 0;
        }
        zmq_msg_close(&m);
        thread_ = std::thread([this] {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            while (!stop_.load(std::memory_order_relaxed))
                if (zmq_msg_recv(&msg, sock_, 0) >= 0) {
                    messages_.fetch_add(1, std::memory_order_relaxed);
                    bytes_.fetch_add(int64_t(zmq_msg_size(&msg)), std::memory_order_relaxed);
                }
            zmq_msg_close(&msg);
        });
    }
    ~Subscriber() {
        stop_ = true;
        thread_.join();
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    bool heard() const { return heard_; }
    int64_t messages() const { return messages_.load(); }
    int64_t bytes() const { return bytes_.load(); }

private:
    void* ctx_;
    void* sock_;
    bool heard_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> messages_{0};
    std::atomic<int64_t> bytes_{0};
};

// A subscriber socket in `ctx` that waits for a message at most 5 s; the
// caller sets what else it wants before receiveRuns connects it.
inline void* plainSubscriber(void* ctx) {
    void* sub = zmq_socket(ctx, ZMQ_SUB);
    int timeout = 5000, linger = 0;
    zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
    return sub;
}

// Connects `sub` to `pub` at `endpoint` and times zmq_msg_recv on it, each
// message copied into a string.
inline void receiveRuns(benchmark::State& state, void* sub, const std::string& endpoint, const Publisher& pub) {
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
}

// Times the link's receive from a publisher of `state.range(0)` bytes a
// message.
inline void receiveLinkRuns(benchmark::State& state) {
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
}

}  // namespace benchio
