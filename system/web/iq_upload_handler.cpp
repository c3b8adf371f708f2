#include "system/web/iq_upload_handler.h"

#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/config_file.h"
#include "system/civet_body.h"
#include "system/web/upload_cap.h"
#include "base/iq_record.h"
#include "radio/iq_queue.h"

namespace {

const char* kFn = "virtual bool IQUploadHandler::handlePut(CivetServer*, mg_connection*)";

// The replies have no body: a length of 0 says where they end.
void reply(mg_connection* conn, const char* statusLine) {
    mg_printf(conn, "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              statusLine);
}

} // namespace

std::atomic<uint64_t> IQUploadHandler::max_upload_bytes_{0};

uint64_t IQUploadHandler::loadMaxUploadBytes(const std::string& confPath) {
    return loadUploadCapBytes(confPath, "http_server", kDefaultMaxUploadMiB);
}

uint64_t IQUploadHandler::maxUploadBytes() {
    uint64_t v = max_upload_bytes_.load();
    if (v == 0) {
        uint64_t loaded = loadMaxUploadBytes(configFilePath());
        max_upload_bytes_.compare_exchange_strong(v, loaded);
        v = max_upload_bytes_.load();
    }
    return v;
}

uint64_t IQUploadHandler::maxQueueBytes() {
    static const uint64_t bytes = uint64_t(settings().getInt("http_server", "upload_queue_mib", 128, 1, 65536, "MiB"))
                                  << 20;
    return bytes;
}

bool IQUploadHandler::book(uint64_t bytes) {
    CpxSampleQueue* q = queue_->getQueue();
    const uint64_t waiting = q->total([](const CpxBlock* b) {
        return b ? uint64_t(b->length) * b->channels * iqSampleWidth(b->type) : 0;
    });
    std::lock_guard<std::mutex> lock(booking_);
    if (waiting + arriving_ + bytes > maxQueueBytes()) return false;
    arriving_ += bytes;
    return true;
}

void IQUploadHandler::unbook(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(booking_);
    arriving_ -= bytes;
}

IQUploadHandler::IQUploadHandler(const char* queueName)
    : queue_(IQQueues::getInstance()->getQueue(queueName ? queueName : "", true)), name_(queueName ? queueName : "") {}

IQUploadHandler::~IQUploadHandler() = default;

bool IQUploadHandler::handlePut(CivetRequest& request) {
    mg_connection* conn = request.conn();
    // A record is read whole into memory of its declared length: a body
    // without one (chunked, or none named) is refused unread.
    const mg_request_info* ri = mg_get_request_info(conn);
    const long long length = ri ? ri->content_length : -1;
    if (length < 0) {
        reply(conn, "411 Length Required");
        return true;
    }
    CpxSampleQueue* q = queue_ ? queue_->getQueue() : nullptr;
    if (!q || q->isFull()) {
        full_log_.print(stderr, "%s Queue %s is full\n", kFn, name_.c_str());
        reply(conn, "500 Error");
        return true;
    }
    // The body and its closing zero must be addressable (a 32-bit build and
    // a cap of 4 GiB).
    if (bodyOverCap(conn, std::min<uint64_t>(maxUploadBytes(), uint64_t(SIZE_MAX) - 1))) {
        reply(conn, "413 Payload Too Large");
        return true;
    }
    if (!holdWorkerOrRefuse(request)) return true;
    // An undrained queue holds whole uploads: what it may hold is counted
    // in bytes, uploads still arriving included, before anything is read.
    const uint64_t booked = uint64_t(length);
    if (!book(booked)) {
        full_log_.print(stderr, "%s Queue %s is full\n", kFn, name_.c_str());
        reply(conn, "500 Error");
        return true;
    }
    // Given back before the reply: a client that sends its next upload as
    // soon as it reads the reply must not find this one counted twice
    // (queued and still arriving).
    struct Booking {
        IQUploadHandler* h;
        uint64_t bytes;
        void release() {
            h->unbook(bytes);
            bytes = 0;
        }
        ~Booking() { release(); }
    } booking{this, booked};
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[kReadBytes]);
    if (!chunk) return false;
    char* body = static_cast<char*>(malloc(size_t(length) + 1));
    if (!body) {
        fprintf(stderr, "%s Could not alloc mem to store rxed data\n", kFn);
        fflush(stderr);
        reply(conn, "500 Error");
        return true;
    }
    size_t got = 0;
    while (got < size_t(length)) {
        size_t want = std::min(size_t(length) - got, kReadBytes);
        int r = request.readBody(chunk.get(), want);
        if (r <= 0) {
            free(body);
            // Its worker went to another client: it may come again.
            const bool busy = request.body().cut == CivetBodyState::Cut::kBusy;
            reply(conn, busy ? "503 Service Unavailable" : "409 Conflict");
            return true;
        }
        memcpy(body + got, chunk.get(), size_t(r));
        got += size_t(r);
    }
    chunk.reset();
    CpxBlock* block = deserializeBlock(body, uint64_t(length), true);
    free(body);
    if (!block) {
        // The client's bytes are no sample record: its fault, not ours.
        const std::string why = "not a sample block record\n";
        mg_printf(conn, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                        "Connection: close\r\n\r\n%s", why.size(), why.c_str());
        return true;
    }
    block->id = nextBlockId();
    // Another producer may have filled the queue meanwhile; the wait is
    // bounded so that a queue nobody drains cannot hold a worker forever.
    for (int tries = 0; !q->addTimed(block, 100); ++tries) {
        if (tries >= 100) {
            CpxBlockFree(block);
            booking.release();
            full_log_.print(stderr, "%s Queue %s is full\n", kFn, name_.c_str());
            reply(conn, "500 Error");
            return true;
        }
    }
    booking.release();
    reply(conn, "200 Created");
    return true;
}
