// Live sample streams over HTTP: every GET on a published URI receives the
// blocks of one source as an endless body, raw CF32 or one packet per block
// with its metadata. A factory serves each client from a fixed pool of
// handlers, and one runner thread per factory fans the source out (and
// keeps a queue source empty while no client streams).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cpxblock.h"
#include "base/kill_signal.h"
#include "base/sample_queue.h"
#include "system/civetserver.h"

class IQQueue;
class StreamHub;
class StreamHubPort;
class SliceOuputQueue;

enum StreamType : int {
    RawCF32 = 0,          // the first channel's samples, back to back
    CF32WithHeaders = 1,  // one packet per block
};

// A block as every client of a factory sends it: CF32, shared by them all
// and never changed once shared, freed by whoever lets it go last.
using SharedBlock = std::shared_ptr<const CpxBlock>;
// Takes the block over; a block of another sample type is converted to CF32
// (a stream sends its first channel). Null when the block cannot be read or
// memory is short (the block is freed).
SharedBlock shareBlock(CpxBlock* b);

// Packet of one block: tag 1, metadata, n samples; then, when the block has
// an attribute text, tag 2, its length and its bytes.
std::vector<char> streamPacketHead(const CpxBlock* b);

class StreamHandler : public CivetHandler {
public:
    StreamHandler(ConsumerProducerQueue<CpxBlock*>* queue, StreamType type);
    // A pool slot's handler: the factory's runner fills the slot's queue.
    StreamHandler(ConsumerProducerQueue<SharedBlock>* slot, StreamType type);
    StreamHandler(const char* queueName, StreamType type);
    StreamHandler(StreamHub* hub, StreamType type);
    StreamHandler(SliceOuputQueue* slice, StreamType type);
    ~StreamHandler() override;

    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override;

    // Set by the owner that is going away: the stream ends within 100 ms.
    void setStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

private:
    // False when the client went away.
    bool writeBlock(mg_connection* conn, const CpxBlock* b);
    // The next block of the source, null after a 100 ms wait.
    SharedBlock next(ConsumerProducerQueue<CpxBlock*>* q);

    StreamType type_;
    ConsumerProducerQueue<SharedBlock>* slot_ = nullptr;
    ConsumerProducerQueue<CpxBlock*>* queue_ = nullptr;
    std::shared_ptr<IQQueue> named_;
    StreamHub* hub_ = nullptr;
    SliceOuputQueue* slice_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
};

// One slot of a factory's pool: a queue of 10 shared blocks and its handler.
class ClientConfig {
public:
    static constexpr int kQueueBlocks = 10;
    explicit ClientConfig(StreamType type);
    ~ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // False (block not queued) when the queue is full.
    bool push(const SharedBlock& block);
    bool isFull();
    bool hasData();
    StreamHandler* getHandler() { return handler_.get(); }
    ConsumerProducerQueue<SharedBlock>* getQueue() { return &queue_; }

private:
    ConsumerProducerQueue<SharedBlock> queue_;
    std::unique_ptr<StreamHandler> handler_;
};

class StreamHandlerFactory : public CivetHandler {
public:
    static constexpr int kDefaultPool = 10;

    StreamHandlerFactory(const char* queueName, StreamType type, int poolSize);
    StreamHandlerFactory(SliceOuputQueue* slice, StreamType type, int poolSize);
    StreamHandlerFactory(StreamHub* hub, StreamType type, int poolSize);
    StreamHandlerFactory(ConsumerProducerQueue<CpxBlock*>* queue, StreamType type, int poolSize);
    // Ends the clients' streams, waits for their requests to come back, then
    // stops and joins the runner before the state they read goes.
    ~StreamHandlerFactory() override;

    // Ends every client's stream within one 100 ms wait and refuses new
    // ones. The core's handler removal waits for the requests it routed,
    // so an owner calls this before removing the URI.
    void shutdown();

    bool isHandlerFactory() override { return true; }
    CivetHandler* makeInstance(CivetRequest& request) override;
    void releaseInstance(CivetHandler* instance, CivetRequest& request) override;

    int busyCount();

    struct FactoryConfig {
        std::vector<std::unique_ptr<ClientConfig>> all;
        std::vector<ClientConfig*> busy;
        std::vector<ClientConfig*> available;
        std::atomic<uint8_t> runnerStarted{0};
        bool announced = false;  // the first client said the pool server starts (factory mutex)
        std::thread runner;
        ConsumerProducerQueue<CpxBlock*>* queue = nullptr;
        std::shared_ptr<IQQueue> named;
        StreamHub* hub = nullptr;
        SliceOuputQueue* slice = nullptr;
        std::mutex* mutex = nullptr;
        std::atomic<bool> stop{false};
        KillSignal stopped;  // killed with stop: ends the runner's waits at once
    };

private:
    void makePool(StreamType type, int poolSize);
    // Starts the runner unless it runs (in a constructor, or under the factory mutex).
    void startRunner();
    static void runner_thread(FactoryConfig* cfg);
    static void printPool(int busy, int available);

    std::mutex mutex_;
    FactoryConfig cfg_;
};
