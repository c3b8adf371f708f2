/*
 * Runs a byte stream, a socket or a serial line, on two threads: readLoop turns what arrives into
 * chunks on read_q_, writeLoop sends the chunks of write_q_, and callers reach the queues through
 * post and getMessage. An eventfd is polled next to the descriptor, so that stopLocked and fail
 * can wake a thread blocked there. A socket error only marks the link failed; close still has to
 * join the threads and release the descriptor.
 */
#include "io/chunk_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/kill_signal.h"

namespace linkio {

// The caller owns the chunk returned; null means stopped or over. With a KillSignal the wait hangs
// on the queue's waiter list; without one it runs in timed steps, and stop and over are tested
// only between them.
LinkChunk* popChunk(ChunkQueue& q, StopQuery* stop, const std::function<bool()>& over) {
    if (LinkChunk* c = q.tryPop()) return c;
    if (KillSignal* signal = stop ? stop->stopSignal() : nullptr) {
        LinkChunk* c = nullptr;
        SignalList::Entry entry(q.itemWaiters(), signal);
        signal->waitFor(KillSignal::kForeverMs, [&] { return (c = q.tryPop()) != nullptr || over(); });
        // A chunk queued just before the end counts.
        return c ? c : q.tryPop();
    }
    for (;;) {
        if (LinkChunk* c = q.popTimed(100)) return c;
        if ((stop && stop->shouldStop()) || over()) return q.tryPop();
    }
}

// On true the queue owns c; on false it still belongs to the caller, who must free it.
bool pushChunk(ChunkQueue& q, LinkChunk* c, StopQuery* stop, const std::function<bool()>& over) {
    if (q.tryAdd(c)) return true;
    if (KillSignal* signal = stop ? stop->stopSignal() : nullptr) {
        bool added = false;
        SignalList::Entry entry(q.roomWaiters(), signal);
        signal->waitFor(KillSignal::kForeverMs, [&] { return (added = q.tryAdd(c)) || over(); });
        return added;
    }
    for (;;) {
        if (q.addTimed(c, 100)) return true;
        if ((stop && stop->shouldStop()) || over()) return false;
    }
}

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
}

void Waker::raise() {
    const uint64_t one = 1;
    // Stays readable: every later poll of the link returns at once too.
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) perror("eventfd");
}

// The wake descriptor wins when both are ready, so steady traffic cannot hold up a stop. Hang-ups
// and errors count as Ready too and show in the next read or write. poll skips a negative fd,
// which makes waitFd(-1, 0, wake, 10) a 10 ms pause that raise can cut short.
Wait waitFd(int fd, short events, int wake, int timeout_ms) {
    pollfd p[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int rc = poll(p, 2, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Wait::Failed;
        if (rc == 0) return Wait::TimedOut;
        if (p[0].revents) return Wait::Woken;
        return Wait::Ready;
    }
}

// Goes on after partial writes: if 600 of 1000 bytes are taken, the next call offers the 400 from
// data + 600. wake is looked at only when the descriptor is full. *written is set on failure too.
Io writeAll(int fd, const char* data, size_t len, int wake, bool socket, size_t* written) {
    size_t done = 0;
    Io result = Io::Done;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = socket ? ::send(fd, data + done, len - done, MSG_NOSIGNAL) : ::write(fd, data + done, len - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Wait w = waitFd(fd, POLLOUT, wake, -1);
            if (w == Wait::Ready) continue;
            result = w == Wait::Woken ? Io::Woken : Io::Failed;
            break;
        }
        if (n == 0) errno = EIO;  // nothing taken and no reason given
        result = Io::Failed;
        break;
    }
    if (written) *written = done;
    return result;
}

} // namespace linkio

using linkio::Io;
using linkio::Wait;

ChunkLink::ChunkLink(const char* label, const char* what, bool socket) : label_(label), what_(what), socket_(socket) {}

ChunkLink::~ChunkLink() { close(); }

bool ChunkLink::isOpen() const {
    return started_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire) &&
           !failed_.load(std::memory_order_acquire);
}

bool ChunkLink::post(std::string bytes, StopQuery* stop) {
    if (!isOpen()) return false;
    LinkChunk* c = new LinkChunk{std::move(bytes)};
    if (linkio::pushChunk(write_q_, c, stop, [this] { return !isOpen(); })) return true;
    delete c;
    return false;
}

std::unique_ptr<LinkChunk> ChunkLink::getMessage(bool wait, StopQuery* stop) {
    if (LinkChunk* c = read_q_.tryPop()) return std::unique_ptr<LinkChunk>(c);
    if (!wait) return nullptr;
    // Over: a chunk queued just before the end still counts.
    if (!isOpen()) return std::unique_ptr<LinkChunk>(read_q_.tryPop());
    return std::unique_ptr<LinkChunk>(linkio::popChunk(read_q_, stop, [this] { return !isOpen(); }));
}

// Takes over fd and closes it on failure, so the caller must not.
bool ChunkLink::start(int fd) {
    waker_ = std::make_unique<linkio::Waker>();
    if (!waker_->valid()) {
        perror("eventfd");
        waker_.reset();
        ::close(fd);
        return false;
    }
    // Without O_NONBLOCK a write could block in the kernel, where the waker cannot reach it.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("fcntl");
        waker_.reset();
        ::close(fd);
        return false;
    }
    fd_ = fd;
    stop_ = false;
    failed_ = false;
    started_ = true;
    reader_running_ = writer_running_ = true;
    // The state the loops read is set by now. Earlier threads must have been joined by close, even
    // after a failure: assigning to a joinable std::thread terminates the program.
    reader_ = std::thread(&ChunkLink::readLoop, this);
    writer_ = std::thread(&ChunkLink::writeLoop, this);
    return true;
}

void ChunkLink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed connection keeps what it received readable.
    stopLocked(!failed_.load());
}

// stop_ is set before anyone is woken, so that they see it. The descriptor and the waker go only
// after both joins, because the threads use them until then.
void ChunkLink::stopLocked(bool drop_reads) {
    if (!started_) return;
    stop_ = true;
    waker_->raise();
    read_q_.itemWaiters().notifyAll();
    write_q_.roomWaiters().notifyAll();
    // Room for a reader waiting to queue a chunk; an empty chunk wakes a
    // writer waiting for work.
    if (drop_reads)
        while (LinkChunk* c = read_q_.tryPop()) delete c;
    std::unique_ptr<LinkChunk> wake(new LinkChunk);
    // If the queue is full the writer has work to wake it already, and the unused chunk is freed
    // with its pointer.
    if (write_q_.tryAdd(wake.get())) wake.release();
    reader_.join();
    writer_.join();
    if (drop_reads)
        while (LinkChunk* c = read_q_.tryPop()) delete c;
    ::close(fd_);
    fd_ = -1;
    waker_.reset();
    while (LinkChunk* c = write_q_.tryPop()) delete c;
    started_ = false;
}

// Runs on the reader or writer thread, which cannot join itself, so it only sets the flag and
// wakes the others.
void ChunkLink::fail() {
    failed_ = true;
    waker_->raise();
    read_q_.itemWaiters().notifyAll();
    write_q_.roomWaiters().notifyAll();
}

void ChunkLink::readLoop() {
    std::vector<char> buf(kReadBytes);
    const int wake = waker_->fd();
    while (!stop_ && !failed_) {
        const Wait w = linkio::waitFd(fd_, POLLIN, wake, -1);
        if (w == Wait::Woken) break;
        ssize_t n = -1;
        if (w == Wait::Ready) {
            n = ::read(fd_, buf.data(), buf.size());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        }
        if (n > 0) {
            LinkChunk* c = new LinkChunk{std::string(buf.data(), size_t(n))};
            // A full queue holds the reader here with its chunk: nothing more is read until there
            // is room, and the chunk is dropped only when the link ends.
            while (!read_q_.addTimed(c, 100)) {
                if (stop_ || failed_) {
                    delete c;
                    break;
                }
            }
            continue;
        }
        // On a serial line the 10 ms pause below keeps the loop from spinning, since poll reports
        // a hang-up at once every time.
        if (socket_) {
            // The peer closed its side, or the connection broke.
            fail();
            break;
        }
        // A serial line reports a hang-up or an error as it would silence.
        if (linkio::waitFd(-1, 0, wake, 10) == Wait::Woken) break;
    }
    reader_running_ = false;
}

void ChunkLink::writeLoop() {
    const int wake = waker_->fd();
    while (!stop_ && !failed_) {
        std::unique_ptr<LinkChunk> c(write_q_.popTimed(100));
        if (!c || c->bytes.empty()) continue;
        size_t written = 0;
        const Io r = linkio::writeAll(fd_, c->bytes.data(), c->bytes.size(), wake, socket_, &written);
        if (r == Io::Woken) break;
        if (r == Io::Failed) {
            if (written == 0)
                fprintf(stderr, "%s :: error writing to %s, no data was accepted.\n", label_, what_);
            else
                fprintf(stderr, "%s :: error writing to %s, %zu of %zu bytes were accepted.\n", label_, what_, written,
                        c->bytes.size());
            // A serial line loses only the rest of this chunk and goes on with the next; a socket
            // error ends the link.
            if (socket_) {
                fail();
                break;
            }
        }
    }
    // Whatever was still queued is not sent.
    while (LinkChunk* c = write_q_.tryPop()) delete c;
    writer_running_ = false;
}
