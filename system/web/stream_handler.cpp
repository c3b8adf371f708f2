#include "system/web/stream_handler.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/iq_block_ops.h"
#include "radio/iq_queue.h"
#include "radio/stream_slicer.h"
#include "radio/streamhub.h"
#include "system/civet_guard.h"

namespace {

// ---------------------------------------------------------------------------
// Connection helpers

// True once the client has closed its side: a stream with nothing to send
// would otherwise hold its worker until the next block.
bool clientGone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, short(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

const char* kUsedError = "WWW stream IQ : Connection refused, already streaming";
const char* kInternalError = "WWW stream IQ : Connection refused, internal error";

void refuse(mg_connection* conn, const char* text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    civetReply(conn, 404, "text/plain", text);
}

void freeAll(ConsumerProducerQueue<CpxBlock*>* q) {
    while (CpxBlock* b = q->tryPop()) CpxBlockFree(b);
}

void freeAll(ConsumerProducerQueue<SharedBlock>* q) {
    while (q->tryPop()) {
    }
}

template <typename T>
void put(std::vector<char>& out, T v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

bool writeAll(mg_connection* conn, const void* data, size_t n) {
    if (n == 0) return true;
    return mg_write(conn, data, n) > 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Packets

std::vector<char> streamPacketHead(const CpxBlock* b) {
    std::vector<char> out;
    out.reserve(57);
    put<uint32_t>(out, 1);
    put<int64_t>(out, b->center_freq);
    put<int64_t>(out, b->timestamp);
    put<int64_t>(out, b->samplerate);
    put<uint8_t>(out, b->gps_fix);
    put<double>(out, b->latitude);
    put<double>(out, b->longitude);
    put<double>(out, b->altitude);
    put<uint32_t>(out, b->length);
    return out;
}

SharedBlock shareBlock(CpxBlock* b) {
    if (!b) return nullptr;
    // Converted once for every client, in place, with the existing kernel.
    if (b->type != CF32 && !iqblock::toCF32(b, 0)) {
        CpxBlockFree(b);
        return nullptr;
    }
    if (!iqblock::readable(b)) {
        CpxBlockFree(b);
        return nullptr;
    }
    return SharedBlock(b, CpxBlockFree);
}

// ---------------------------------------------------------------------------
// One request's stream

StreamHandler::StreamHandler(ConsumerProducerQueue<CpxBlock*>* queue, StreamType type) : type_(type), queue_(queue) {}

StreamHandler::StreamHandler(ConsumerProducerQueue<SharedBlock>* slot, StreamType type) : type_(type), slot_(slot) {}

StreamHandler::StreamHandler(const char* queueName, StreamType type)
    : type_(type), named_(IQQueues::getInstance()->getQueue(queueName ? queueName : "", true)) {
    if (named_) queue_ = named_->getQueue();
}

StreamHandler::StreamHandler(StreamHub* hub, StreamType type) : type_(type), hub_(hub) {}

StreamHandler::StreamHandler(SliceOuputQueue* slice, StreamType type) : type_(type), slice_(slice) {}

StreamHandler::~StreamHandler() = default;

bool StreamHandler::handlePost(CivetRequest&) { return true; }

bool StreamHandler::writeBlock(mg_connection* conn, const CpxBlock* b) {
    const size_t n = b->length;
    const void* samples = channelData(b, 0);
    if (type_ == RawCF32) return writeAll(conn, samples, n * sizeof(TYPECPX));

    std::vector<char> head = streamPacketHead(b);
    if (!writeAll(conn, head.data(), head.size())) return false;
    if (!writeAll(conn, samples, n * sizeof(TYPECPX))) return false;
    if (b->attributes) {
        std::vector<char> tail;
        put<uint32_t>(tail, 2);
        put<uint32_t>(tail, uint32_t(strlen(b->attributes)));
        if (!writeAll(conn, tail.data(), tail.size())) return false;
        if (!writeAll(conn, b->attributes, strlen(b->attributes))) return false;
    }
    return true;
}

SharedBlock StreamHandler::next(ConsumerProducerQueue<CpxBlock*>* q) {
    if (slot_) return slot_->popTimed(100);
    return shareBlock(q->popTimed(100));
}

bool StreamHandler::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    if (!holdWorkerOrRefuse(request, CivetServer::Lasting::kStream)) return true;
    ConsumerProducerQueue<CpxBlock*>* q = queue_;
    StreamHubPort* port = nullptr;
    if (hub_) {
        port = hub_->addPort(-1);
        if (!port) return true;  // closed without a reply
        port->sendStartCommand(0, 0, false);
        q = port->getOutput();
    } else if (slice_) {
        if (slice_->isRunning()) {
            refuse(conn, kUsedError);
            return true;
        }
        slice_->start();
        q = slice_->getQueue();
    }
    if (!q && !slot_) {
        refuse(conn, kInternalError);
        return true;
    }

    // Each line flushed as it is said: a pipe (a service's log) holds the
    // standard output's lines until a flush, and a stream runs for long.
    if (type_ == RawCF32) printf("WWW stream IQ : new RawCF32 connection\n");
    else printf("WWW stream IQ : new RawCF32WithHeaders connection\n");
    fflush(stdout);
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nStream-Format: %s\r\n"
              "Connection: close\r\n\r\n",
              type_ == RawCF32 ? "RAWCF32/noheaders" : "RAWCF32/headers");

    if (slot_ ? slot_->isFull() : q->isFull()) {
        if (slot_) freeAll(slot_);
        else freeAll(q);
    }

    long long sent = 0;
    bool first = true;
    int fd = -2;  // a duplicate of the connection's socket, looked up at the first idle wait
    for (;;) {
        if (stop_ && stop_->load()) break;
        SharedBlock b = next(q);
        if (!b || b->length == 0) {
            if (fd == -2) {
                civetguard::PeerKey key;
                fd = civetguard::keyOf(conn, &key) ? civetguard::dupSocketOf(key) : -1;
            }
            if (clientGone(fd)) break;
            continue;
        }
        sent += b->length;
        if (first) {
            first = false;
            float ms = b->samplerate > 0 ? float(b->length) * 1000.0f / float(b->samplerate) : 0.0f;
            printf("WWW stream IQ : Packet size = %ld - %.2f ms - QS=%d\n", long(b->length), double(ms),
                   int(slot_ ? slot_->size() : q->size()));
            fflush(stdout);
        }
        const bool ok = writeBlock(conn, b.get());
        b.reset();
        if (!ok) break;
    }
    if (fd >= 0) ::close(fd);
    printf("WWW stream IQ closing connection, %lld samples sent\n", sent);
    fflush(stdout);

    if (port) {
        port->sendStopCommand();
        hub_->unplug(port->getUUID());
        delete port;
    } else if (slice_) {
        slice_->stop();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Handler pool

ClientConfig::ClientConfig(StreamType type)
    : queue_(kQueueBlocks), handler_(std::make_unique<StreamHandler>(&queue_, type)) {}

ClientConfig::~ClientConfig() = default;

bool ClientConfig::push(const SharedBlock& block) { return queue_.tryAdd(block); }

bool ClientConfig::isFull() { return queue_.isFull(); }

bool ClientConfig::hasData() { return !queue_.isEmpty(); }

StreamHandlerFactory::StreamHandlerFactory(const char* queueName, StreamType type, int poolSize) {
    cfg_.named = IQQueues::getInstance()->getQueue(queueName ? queueName : "", true);
    if (cfg_.named) cfg_.queue = cfg_.named->getQueue();
    makePool(type, poolSize);
    if (cfg_.queue) startRunner();
}

StreamHandlerFactory::StreamHandlerFactory(SliceOuputQueue* slice, StreamType type, int poolSize) {
    cfg_.slice = slice;
    makePool(type, poolSize);
}

StreamHandlerFactory::StreamHandlerFactory(StreamHub* hub, StreamType type, int poolSize) {
    cfg_.hub = hub;
    makePool(type, poolSize);
}

StreamHandlerFactory::StreamHandlerFactory(ConsumerProducerQueue<CpxBlock*>* queue, StreamType type, int poolSize) {
    cfg_.queue = queue;
    makePool(type, poolSize);
    if (cfg_.queue) startRunner();
}

void StreamHandlerFactory::makePool(StreamType type, int poolSize) {
    cfg_.mutex = &mutex_;
    for (int i = 0; i < poolSize; ++i) {
        cfg_.all.push_back(std::make_unique<ClientConfig>(type));
        cfg_.all.back()->getHandler()->setStopFlag(&cfg_.stop);
        cfg_.available.push_back(cfg_.all.back().get());
    }
}

void StreamHandlerFactory::shutdown() {
    cfg_.stop = true;
    cfg_.stopped.kill();
}

// A queue given to the factory is drained from its publication on (see the
// runner); a hub or a slice is opened only by the first client.
void StreamHandlerFactory::startRunner() {
    if (cfg_.runner.joinable()) return;
    cfg_.runner = std::thread(&StreamHandlerFactory::runner_thread, &cfg_);
    while (!cfg_.runnerStarted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StreamHandlerFactory::~StreamHandlerFactory() {
    shutdown();
    // Requests already routed here come back through releaseInstance; their
    // streams end within one 100 ms wait once they see the stop flag.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (busyCount() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (cfg_.runner.joinable()) cfg_.runner.join();
}

int StreamHandlerFactory::busyCount() {
    std::lock_guard<std::mutex> lk(mutex_);
    return int(cfg_.busy.size());
}

void StreamHandlerFactory::printPool(int busy, int available) {
    // One line however many threads print.
    flockfile(stdout);
    printf("WWW stream server: Busy pool size : %d", busy);
    printf(", Avail pool size: %d\n", available);
    fflush(stdout);
    funlockfile(stdout);
}

// The pool lines are printed after the factory mutex is released: the runner
// takes it for every block, and a console that does not keep up (a stalled
// pipe, a slow terminal) must hold up only the request that prints.
CivetHandler* StreamHandlerFactory::makeInstance(CivetRequest&) {
    int busy, available;
    ClientConfig* slot;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (cfg_.available.empty() || cfg_.stop) return nullptr;
        slot = cfg_.available.back();
        cfg_.available.pop_back();
        cfg_.busy.push_back(slot);
        if (!cfg_.announced) {
            cfg_.announced = true;
            printf("WWW stream server: starting pool server\n");
            startRunner();
            printf("WWW stream server: pool server started\n");
        }
        busy = int(cfg_.busy.size());
        available = int(cfg_.available.size());
    }
    printPool(busy, available);
    return slot->getHandler();
}

void StreamHandlerFactory::releaseInstance(CivetHandler* instance, CivetRequest&) {
    int busy, available;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (size_t i = 0; i < cfg_.busy.size(); ++i) {
            if (cfg_.busy[i]->getHandler() == instance) {
                cfg_.available.push_back(cfg_.busy[i]);
                cfg_.busy.erase(cfg_.busy.begin() + long(i));
                break;
            }
        }
        busy = int(cfg_.busy.size());
        available = int(cfg_.available.size());
    }
    printPool(busy, available);
}

// ---------------------------------------------------------------------------
// Runner thread

namespace {

// The source's next block, null after timeout_ms or once the factory stops
// (a stop does not wait out the time: every quit of a server with a stream
// waited for it).
CpxBlock* popBlock(ConsumerProducerQueue<CpxBlock*>* source, KillSignal& stopped, int timeout_ms) {
    if (CpxBlock* b = source->tryPop()) return b;
    CpxBlock* b = nullptr;
    SignalList::Entry entry(source->itemWaiters(), &stopped);
    stopped.waitFor(timeout_ms, [&] { return (b = source->tryPop()) != nullptr; });
    return b;
}

}  // namespace

void StreamHandlerFactory::runner_thread(FactoryConfig* cfg) {
    cfg->runnerStarted = 1;
    StreamHubPort* port = nullptr;
    // A queue given to the factory is the source from the start. While no
    // client streams, its blocks are let go as they come: a queue left to
    // fill would make its feeder (a receiver's hub) count every later block
    // as the receiver's loss, and no client asked for them.
    ConsumerProducerQueue<CpxBlock*>* source = cfg->queue;
    CpxBlock* held = nullptr;  // taken while idle, for a client that came meanwhile
    auto anyBusy = [cfg] {
        std::lock_guard<std::mutex> lk(*cfg->mutex);
        return !cfg->busy.empty();
    };

    while (!cfg->stop) {
        if (!anyBusy()) {
            // Its client left before it could be sent.
            if (held) CpxBlockFree(held);
            held = nullptr;
            if (!source) {
                cfg->stopped.waitFor(10);
                continue;
            }
            CpxBlock* b = popBlock(source, cfg->stopped, 100);
            if (!b) continue;
            // A hub's or a slice's late blocks are stale; a given queue's
            // block goes to the client that came while it was taken.
            if (source != cfg->queue || !anyBusy()) {
                CpxBlockFree(b);
                continue;
            }
            held = b;
        }
        // Start.
        if (cfg->hub) {
            if (!port) port = cfg->hub->addPort(-1);
            if (port) {
                port->sendStartCommand(0, 0, false);
                source = port->getOutput();
            }
        } else if (cfg->slice) {
            cfg->slice->start();
            source = cfg->slice->getQueue();
        } else {
            source = cfg->queue;
        }
        if (source && source->isFull()) freeAll(source);

        // Fan-out, one block per pass.
        while (!cfg->stop && anyBusy()) {
            if (!source) {
                cfg->stopped.waitFor(100);
                continue;
            }
            CpxBlock* raw = held ? held : popBlock(source, cfg->stopped, 100);
            held = nullptr;
            if (!raw) continue;
            if (raw->length == 0) {
                CpxBlockFree(raw);
                continue;
            }
            // Every client sends the same block: no copy, and under the
            // lock only a share handed to each slot with room.
            SharedBlock b = shareBlock(raw);
            if (!b) continue;
            std::lock_guard<std::mutex> lk(*cfg->mutex);
            for (ClientConfig* slot : cfg->busy) slot->push(b);
        }

        // Stop: only this slice sleeps, the channelizer's other slices go on.
        if (port) port->sendStopCommand();
        else if (cfg->slice) cfg->slice->stop();
    }
    if (held) CpxBlockFree(held);
    if (port) {
        cfg->hub->unplug(port->getUUID());
        delete port;
    }
}
