// A byte link over one descriptor (a serial device, a TCP socket) run by two
// threads of its own: a reader that queues whatever arrives as chunks of at
// most 1024 bytes, and a writer that sends the chunks its user queues, every
// byte of them. The user's thread never touches the descriptor; it only adds
// to and takes from the two queues, each holding at most 10 chunks.
//
// Every wait of the user's thread ends when its StopQuery asks (a task's
// kill) and when the link is over (closed, or a TCP connection ended); the
// threads block in poll() on the descriptor and a wake-up descriptor, so
// close() ends them at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/sample_queue.h"
#include "base/stop_query.h"

// One chunk of bytes; std::string keeps a zero byte after the data, so its
// text up to the first zero byte is c_str().
struct LinkChunk {
    std::string bytes;
};
using ChunkQueue = ConsumerProducerQueue<LinkChunk*>;

namespace linkio {

// The oldest chunk of q, waiting while it is empty; null when `stop` asks to
// give up first (at once when it has a signal, else within 100 ms) or when
// over() holds and nothing is queued. over() must be announced with
// q.itemWaiters().notifyAll() by whoever makes it true.
LinkChunk* popChunk(ChunkQueue& q, StopQuery* stop, const std::function<bool()>& over);

// Adds c, waiting for room; false (c not taken) when `stop` asks first or
// over() holds. over() must be announced with q.roomWaiters().notifyAll().
bool pushChunk(ChunkQueue& q, LinkChunk* c, StopQuery* stop, const std::function<bool()>& over);

// A descriptor that polls find readable once raise() was called: the way to
// wake threads blocked in poll().
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void raise();

private:
    int fd_ = -1;
};

enum class Io { Done, Failed, Woken };
enum class Wait { Ready, TimedOut, Woken, Failed };

// Writes every byte of data to fd (non-blocking), waiting in poll() for room;
// Failed on a real error (errno kept, *written says how far it came), Woken
// when `wake` became readable first. Sockets use send without SIGPIPE.
Io writeAll(int fd, const char* data, size_t len, int wake, bool socket, size_t* written);

// Waits up to timeout_ms (-1: no bound) until fd (ignored when negative)
// has `events` or an error; Woken when the wake descriptor is readable.
Wait waitFd(int fd, short events, int wake, int timeout_ms);

} // namespace linkio

class ChunkLink {
public:
    static constexpr int kQueueChunks = 10;
    static constexpr size_t kReadBytes = 1024;

    // label names the link in messages ("SerialPort", "TcpSocket"); what
    // names the link's medium ("port", "socket").
    ChunkLink(const char* label, const char* what, bool socket);
    virtual ~ChunkLink();
    ChunkLink(const ChunkLink&) = delete;
    ChunkLink& operator=(const ChunkLink&) = delete;

    // Threads running on a descriptor that has not failed.
    bool isOpen() const;
    // Queues bytes for the writer, waiting while 10 chunks wait; false when
    // the link is not open or `stop` asked first. An empty chunk is queued
    // too (the writer drops it).
    bool post(std::string bytes, StopQuery* stop = nullptr);
    bool hasMessage() { return read_q_.size() > 0; }
    // A post would wait for room now.
    bool writeQueueFull() { return write_q_.isFull(); }
    // The next received chunk. Without wait: null when none is queued. With
    // wait: null when `stop` asks first, or when the link is over with
    // nothing queued (chunks received before stay readable).
    std::unique_ptr<LinkChunk> getMessage(bool wait, StopQuery* stop = nullptr);
    // Ends both threads, drops the chunks of both queues and closes the
    // descriptor. Harmless when not open.
    void close();
    // Chunks waiting in the read queue (tests).
    unsigned queuedReads() { return read_q_.size(); }

protected:
    // Starts the threads on an open descriptor, which the link now owns.
    // Serial lines treat errors and silence alike; on a socket, the end of
    // the stream or any error ends the link.
    bool start(int fd);
    // Ends and joins the threads and closes the descriptor; drop_reads also
    // drops the received chunks. The caller holds mutex_.
    void stopLocked(bool drop_reads);
    bool hasFailed() const { return failed_.load(); }
    const char* label() const { return label_; }

    mutable std::mutex mutex_;  // open, close and the running state

private:
    void readLoop();
    void writeLoop();
    // The descriptor failed: both threads end, waiting users return.
    void fail();

    const char* label_;
    const char* what_;
    const bool socket_;
    int fd_ = -1;
    std::unique_ptr<linkio::Waker> waker_;
    std::thread reader_, writer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> reader_running_{false}, writer_running_{false};
    std::atomic<bool> started_{false};
    ChunkQueue read_q_{kQueueChunks};
    ChunkQueue write_q_{kQueueChunks};
};
