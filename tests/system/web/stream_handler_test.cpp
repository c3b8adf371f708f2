// Sample streams and uploads on a loopback server with the script web
// server's worker count, driven by raw socket clients.
#include "system/web/stream_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>
#include <cstdint>

#include "base/iq_block_ops.h"
#include "base/iq_record.h"
#include "radio/iq_queue.h"
#include "system/web/iq_upload_handler.h"
#include "tests/testutil.h"

namespace {

using Queue = ConsumerProducerQueue<CpxBlock*>;

// A socket client: sends one request, then reads what it is told to.
class Client {
public:
    // The receive time-out of 5 seconds turns a reply that does not come into a short read, so a
    // test fails at its check instead of hanging. A failed connect is only remembered here; send()
    // then returns false.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { closeNow(); }
    // Resetting fd_ keeps the destructor from closing the same number again after an explicit
    // close, when another socket of the process may already have it.
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Loops because the kernel may take only part of a long request, such as an upload of 160 kB.
    // MSG_NOSIGNAL makes a connection closed by the server a false result; without it SIGPIPE
    // would end the test program.
    bool send(const std::string& s) {
        size_t off = 0;
        while (connected_ && off < s.size()) {
            ssize_t w = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += size_t(w);
        }
        return connected_;
    }
    bool get(const std::string& uri) { return send("GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }
    // The response head, up to and without the blank line.
    std::string head() {
        // One recv() can bring the head together with the first stream bytes, so whatever follows
        // the blank line stays in buf_ for bytes() or rest(). If the server closes or the time-out
        // strikes first, the partial head is returned and also stays in buf_.
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return buf_;
        size_t p = buf_.find("\r\n\r\n");
        std::string h = buf_.substr(0, p);
        buf_.erase(0, p + 4);
        return h;
    }
    // Gives fewer than n bytes when the server closes or falls silent, so callers check the size
    // or compare the whole content. Surplus bytes wait for the next call, which lets a test read
    // packet by packet.
    std::string bytes(size_t n) {
        while (buf_.size() < n)
            if (!fill()) break;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }
    // Half close: the server reads an end of input, while its reply can still be received on this
    // socket.
    void shutdownWrite() { shutdown(fd_, SHUT_WR); }
    // Everything until the server closes.
    std::string rest() {
        // Adds to what buf_ still holds, so without an earlier head() the result begins with the
        // response head.
        while (fill()) {
        }
        return std::move(buf_);
    }

private:
    // A close, an error and a time-out all give false; callers do not learn which it was.
    bool fill() {
        char b[65536];
        ssize_t r = recv(fd_, b, sizeof b, 0);
        if (r <= 0) return false;
        buf_.append(b, size_t(r));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// A CF32 block whose samples count up from `first`.
CpxBlock* counterBlock(int n, float first, const char* text = nullptr) {
    CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
    b->length = uint32_t(n);
    auto* s = static_cast<TYPECPX*>(b->data);
    // Sample i is (first + i, -(first + i)), so the first value of a block tells which block it
    // is. A float holds whole numbers exactly up to 2^24 = 16777216; the largest one compared by
    // value here is 199 * 8192 = 1630208.
    for (int i = 0; i < n; ++i) s[i] = TYPECPX{first + float(i), -first - float(i)};
    b->samplerate = 2400000;
    // The frequency and the time move with first too: first = 7 gives 100000007 and 1700000000007,
    // the numbers the packet test looks for in the header.
    b->center_freq = 100000000 + int64_t(first);
    b->timestamp = 1700000000000 + int64_t(first);
    b->gps_fix = 1;
    b->latitude = 48.5;
    b->longitude = -2.25;
    b->altitude = 123.0;
    if (text) b->attributes = strdup(text);
    return b;
}

// Fits CF32 blocks of one channel, as it takes length samples of 8 bytes from the start of data.
// For a block that goes into a queue, call it before add(): from then on the block belongs to the
// consumer.
std::string samplesOf(const CpxBlock* b) {
    return std::string(static_cast<const char*>(b->data), b->length * sizeof(TYPECPX));
}

// Gives each test a server of its own. The handlers are locals of the test body and die before
// TearDown() runs, so a test has to shut down and remove its handlers itself while the server is
// still up.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the kernel pick a free port, which is read back below. Each open stream
        // occupies one of the 15 workers, so with a full pool of 10 streams there is still a
        // worker to answer one more request.
        server = std::make_unique<CivetServer>(
            std::vector<std::string>{"listening_ports", "127.0.0.1:0", "num_threads", "15", "request_timeout_ms", "5000"});
        port = server->getListeningPorts().at(0);
    }
    void TearDown() override { server.reset(); }
    std::unique_ptr<CivetServer> server;
    int port = -1;
};

// The exact head of a raw stream, header order included, without the closing blank line because
// Client::head() cuts it off.
const char* kHead0 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nStream-Format: RAWCF32/noheaders\r\nConnection: close";

TEST_F(StreamTest, RawTypeSendsExactlyTheSamplesAndSkipsEmptyBlocks) {
    Queue source(25);
    StreamHandlerFactory f(&source, RawCF32, 10);
    server->addHandler("/raw", &f);
    Client c(port);
    ASSERT_TRUE(c.get("/raw"));
    // Blocks may only be added once the client has its slot: a stream without clients empties its
    // source, and earlier blocks would be lost to this client.
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 1; }));
    EXPECT_EQ(c.head(), kHead0);
    std::string expect;
    for (int i = 0; i < 6; ++i) {
        // Blocks 0 and 3 are empty, the others hold 100, 200, 400 and 500 samples, so 1200 samples
        // or 9600 bytes are expected. Anything sent for an empty block would shift the bytes after
        // it and break the comparison.
        CpxBlock* b = counterBlock(i % 3 == 0 ? 0 : 100 * i, float(1000 * i));
        if (b->length) expect += samplesOf(b);
        source.add(b);
    }
    EXPECT_EQ(c.bytes(expect.size()), expect);
    // Open streams are ended first, then the address is taken from the server, and only then does
    // f go out of scope; the server would otherwise keep a pointer to a dead handler.
    f.shutdown();
    server->removeHandler("/raw");
}

// A client that leaves a stream with nothing to send frees its worker and
// its slot without waiting for the next block.
TEST_F(StreamTest, ClientLeavingAnIdleStreamFreesItsSlot) {
    Queue source(25);
    StreamHandlerFactory f(&source, RawCF32, 10);
    server->addHandler("/idle", &f);
    {
        Client c(port);
        ASSERT_TRUE(c.get("/idle"));
        ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 1; }));
        EXPECT_EQ(c.head(), kHead0);
    }
    // Nothing was ever added to source, so no failing write can have revealed the closed
    // connection.
    EXPECT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 0; }));
    f.shutdown();
    server->removeHandler("/idle");
}

TEST_F(StreamTest, PacketsCarryMetadataAndTextFromANamedQueue) {
    const char* name = "stream_test_packets";
    StreamHandlerFactory f(name, CF32WithHeaders, 10);
    server->addHandler("/pk", &f);
    // Looked up after the factory was made with this name, so that blocks added through q reach
    // the factory's stream.
    std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(name, false);
    ASSERT_TRUE(q);
    Client c(port);
    ASSERT_TRUE(c.get("/pk"));
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 1; }));
    EXPECT_NE(c.head().find("Stream-Format: RAWCF32/headers"), std::string::npos);
    // The block without text comes first on purpose: a text packet wrongly sent for it would be
    // read as the next block's header, whose tag would then not be 1.
    for (const char* text : {static_cast<const char*>(nullptr), "count=7;name=x"}) {
        SCOPED_TRACE(text ? text : "no text");
        CpxBlock* b = counterBlock(16, 7);
        if (text) b->attributes = strdup(text);
        std::string samples = samplesOf(b);
        q->getQueue()->add(b);
        // The header is packed without padding: tag 4, frequency 8, time 8, rate 8, fix 1, three
        // doubles of 8 and the sample count 4 make 57 bytes.
        std::string p = c.bytes(57);
        ASSERT_EQ(p.size(), 57u);
        uint32_t tag, n;
        int64_t fc, ts, rate;
        uint8_t fix;
        double lat, lon, alt;
        // After the single fix byte at offset 28 the doubles start at 29, 37 and 45, which are not
        // aligned, so the fields are copied out with memcpy instead of being read through a cast
        // pointer.
        memcpy(&tag, &p[0], 4);
        memcpy(&fc, &p[4], 8);
        memcpy(&ts, &p[12], 8);
        memcpy(&rate, &p[20], 8);
        memcpy(&fix, &p[28], 1);
        memcpy(&lat, &p[29], 8);
        memcpy(&lon, &p[37], 8);
        memcpy(&alt, &p[45], 8);
        memcpy(&n, &p[53], 4);
        EXPECT_EQ(tag, 1u);
        EXPECT_EQ(fc, 100000007);
        EXPECT_EQ(ts, 1700000000007);
        EXPECT_EQ(rate, 2400000);
        EXPECT_EQ(fix, 1);
        EXPECT_EQ(lat, 48.5);
        EXPECT_EQ(lon, -2.25);
        EXPECT_EQ(alt, 123.0);
        // Must stop the test on a mismatch, because n decides how many bytes are read next: 16
        // samples are 128 bytes.
        ASSERT_EQ(n, 16u);
        EXPECT_EQ(c.bytes(n * 8), samples);
        if (text) {
            // The text follows the samples as a packet of its own: tag 2, a 4-byte length and the
            // characters without a terminating zero, here 14 of them.
            std::string t = c.bytes(8);
            uint32_t tag2, len;
            memcpy(&tag2, &t[0], 4);
            memcpy(&len, &t[4], 4);
            EXPECT_EQ(tag2, 2u);
            ASSERT_EQ(len, strlen(text));
            EXPECT_EQ(c.bytes(len), text);
        }
    }
    f.shutdown();
    server->removeHandler("/pk");
}

// A stream nobody reads does not leave its queue to fill: the producer (a
// receiver's hub) would count every later block as the receiver's loss. A
// client that comes later gets what comes after it.
TEST_F(StreamTest, AQueueStreamWithoutClientsKeepsItsSourceEmpty) {
    Queue source(5);
    StreamHandlerFactory f(&source, RawCF32, 10);
    server->addHandler("/unread", &f);
    // Three times the queue's capacity goes through it. Waiting for empty after each block shows
    // that every single one is taken out, not just enough of them to make room.
    for (int i = 0; i < 3 * 5; ++i) {
        ASSERT_TRUE(source.tryAdd(counterBlock(100, float(i)))) << "block " << i;
        ASSERT_TRUE(testutil::waitUntil([&] { return source.isEmpty(); })) << "block " << i;
    }
    Client c(port);
    ASSERT_TRUE(c.get("/unread"));
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 1; }));
    EXPECT_EQ(c.head(), kHead0);
    // The discarded blocks held values from 0 to 113, so a first sample of 1000 proves that the
    // late client got none of them.
    CpxBlock* b = counterBlock(100, 1000);
    const std::string expect = samplesOf(b);
    source.add(b);
    EXPECT_EQ(c.bytes(expect.size()), expect);
    f.shutdown();
    server->removeHandler("/unread");
}

TEST_F(StreamTest, PoolExhaustedThenFreedAgain) {
    Queue source(25);
    StreamHandlerFactory f(&source, RawCF32, 10);
    server->addHandler("/pool", &f);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->get("/pool"));
    }
    // The ten requests are handled by different workers in no fixed order. Without this wait the
    // eleventh could get a slot before one of them and the refusal would land on the wrong client.
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 10; }));
    Client eleventh(port);
    ASSERT_TRUE(eleventh.get("/pool"));
    EXPECT_EQ(eleventh.rest(),
              "HTTP/1.1 500 ERROR\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nHandler pool exhausted");

    // A client that leaves is noticed at the next write.
    clients[0]->closeNow();
    // A new block goes in at each poll because the first write to a closed peer can still succeed;
    // the error shows only after the peer's reset has come back. tryAdd() keeps the poll from
    // blocking on a full queue.
    ASSERT_TRUE(testutil::waitUntil([&] {
        source.tryAdd(counterBlock(64, 1));
        return f.busyCount() == 9;
    }, 10000));
    Client again(port);
    ASSERT_TRUE(again.get("/pool"));
    // The normal head instead of the 500 reply shows that the freed slot can be used again.
    EXPECT_EQ(again.head(), kHead0);
    f.shutdown();
    server->removeHandler("/pool");
}

TEST_F(StreamTest, TwoClientsSameOrderAndStalledClientDoesNotHoldTheOthers) {
    Queue source(25);
    StreamHandlerFactory f(&source, RawCF32, 10);
    server->addHandler("/two", &f);
    Client a(port), b(port), stalled(port);
    ASSERT_TRUE(a.get("/two"));
    ASSERT_TRUE(b.get("/two"));
    ASSERT_TRUE(stalled.get("/two"));
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 3; }));
    // Only a and b are read from here on; stalled has sent its request and never receives a byte,
    // yet it holds a slot until the end.
    ASSERT_EQ(a.head(), kHead0);
    ASSERT_EQ(b.head(), kHead0);
    // Blocks of 64 KiB: the stalled socket's buffers fill and its slot then
    // overflows. The producer keeps within a few blocks of the slower reader,
    // so a reader that misses a block shows a fault, not a slow test.
    const int kBlocks = 200;
    // 8192 samples of 8 bytes are 65536 bytes, so 200 blocks bring each reader 12.5 MiB.
    const size_t kBytes = 8192 * 8;
    std::atomic<size_t> readA{0}, readB{0};
    std::string gotA, gotB;
    std::thread ta([&] {
        for (int i = 0; i < kBlocks; ++i) {
            std::string blk = a.bytes(kBytes);
            if (blk.size() != kBytes) break;
            gotA += blk;
            // Counted after the block has been stored, and used only to pace the producer. The
            // main thread looks at gotA and gotB after the joins, so the strings need no lock.
            readA = size_t(i + 1);
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < kBlocks; ++i) {
            std::string blk = b.bytes(kBytes);
            if (blk.size() != kBytes) break;
            gotB += blk;
            readB = size_t(i + 1);
        }
    });
    for (int i = 0; i < kBlocks; ++i) {
        // Block i goes out once the slower reader has i - 5 blocks: blocks 0 to 5 need none, block
        // 6 needs one. If a reader gives up, the wait runs out, the loop ends and the size check
        // after the joins reports it.
        if (!testutil::waitUntil([&] { return std::min(readA.load(), readB.load()) + 5 >= size_t(i); })) break;
        source.add(counterBlock(8192, float(i * 8192)));
    }
    ta.join();
    tb.join();
    ASSERT_EQ(gotA.size(), size_t(kBlocks) * kBytes);
    // Compared as a bool, since EXPECT_EQ would print both 12.5 MiB strings on a mismatch.
    EXPECT_TRUE(gotA == gotB);
    // Equal strings could still lack the same block. The first value of block i must be i * 8192,
    // which also catches a block sent twice or out of order.
    for (int i = 0; i < kBlocks; ++i) {
        float re;
        memcpy(&re, &gotA[size_t(i) * kBytes], 4);
        ASSERT_EQ(re, float(i * 8192)) << "block " << i;
    }
    f.shutdown();
    server->removeHandler("/two");
}

TEST_F(StreamTest, DeletingTheFactoryEndsItsClients) {
    Queue source(25);
    auto f = std::make_unique<StreamHandlerFactory>(&source, RawCF32, 10);
    server->addHandler("/del", f.get());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->get("/del"));
    }
    ASSERT_TRUE(testutil::waitUntil([&] { return f->busyCount() == 3; }));
    f->shutdown();
    server->removeHandler("/del");
    f.reset();
    // These clients never called head(), so rest() returns the response from its first byte; the
    // first 15 characters are the status line.
    for (auto& c : clients) EXPECT_EQ(c->rest().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(StreamTest, DeletingTheNamedQueueWhileStreamingIsSafe) {
    const char* name = "stream_test_delete";
    StreamHandlerFactory f(name, RawCF32, 10);
    server->addHandler("/nq", &f);
    Client c(port);
    ASSERT_TRUE(c.get("/nq"));
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 1; }));
    std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(name, false);
    CpxBlock* b = counterBlock(32, 5);
    std::string expect = samplesOf(b);
    q->getQueue()->add(b);
    // Drops the test's own reference before the deletion, so that it is not this shared_ptr that
    // keeps the queue alive for the stream.
    q.reset();
    EXPECT_TRUE(IQQueues::getInstance()->delQueue(name));
    c.head();
    // The block was added before the name was deleted and must still arrive whole.
    EXPECT_EQ(c.bytes(expect.size()), expect);
    f.shutdown();
    server->removeHandler("/nq");
}

// Uploads: one serialised record per PUT.
std::string recordOf(CpxBlock* b) {
    // The record is binary and is copied by size, zeros included. The record's data and its struct
    // are two allocations, each freed here; b stays the caller's.
    SerializedBlock* s = serializeBlock(b);
    std::string out(s->data, s->size);
    free(s->data);
    free(s);
    return out;
}

// announce replaces the real body length in Content-Length when it is not negative, so a test can
// claim a size without sending it and see whether the server answers from the head alone.
std::string put(int port, const std::string& uri, const std::string& body, long announce = -1) {
    Client c(port);
    std::string req = "PUT " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(announce >= 0 ? announce : long(body.size())) + "\r\n\r\n" + body;
    c.send(req);
    return c.rest();
}

TEST_F(StreamTest, UploadsReachAStreamOfTheSameQueue) {
    const char* name = "stream_test_upload";
    IQUploadHandler up(name);
    StreamHandlerFactory f(name, CF32WithHeaders, 10);
    server->addHandler("/up", &up);
    server->addHandler("/out", &f);
    Client c(port);
    ASSERT_TRUE(c.get("/out"));
    ASSERT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 1; }));
    c.head();

    // More than one 128 KiB read, with a text.
    CpxBlock* b = counterBlock(20000, 3, "uploaded");
    std::string ok = "HTTP/1.1 200 Created\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n";
    EXPECT_EQ(put(port, "/up", recordOf(b)), ok);
    // 57 header bytes, 160000 of samples, 8 for the text packet's tag and length, and 8 for
    // "uploaded". The server works on a copy from the network, so b is still the test's and may be
    // compared afterwards.
    std::string p = c.bytes(57 + 20000 * 8 + 8 + 8);
    ASSERT_EQ(p.size(), 57u + 20000 * 8 + 16);
    EXPECT_EQ(p.substr(57, 20000 * 8), samplesOf(b));
    EXPECT_EQ(p.substr(p.size() - 8), "uploaded");
    CpxBlockFree(b);

    // CS16 goes out as CF32.
    CpxBlock* cs = CpxBlockAlloc(4, 1, CS16T);
    cs->length = 4;
    int16_t* v = static_cast<int16_t*>(cs->data);
    for (int i = 0; i < 8; ++i) v[i] = int16_t(i * 1000);
    cs->scale = 32768;
    cs->samplerate = 1000;
    EXPECT_EQ(put(port, "/up", recordOf(cs)), ok);
    std::string q = c.bytes(57 + 32);
    ASSERT_EQ(q.size(), 57u + 32);
    std::vector<TYPECPX> want(4);
    // The expected floats come from the library's own conversion of the same block, so this checks
    // that the stream applies it and sends 4 * 8 = 32 bytes, not the arithmetic itself.
    iqblock::readCF32(cs, 0, 0, 4, want.data());
    EXPECT_EQ(q.substr(57), std::string(reinterpret_cast<char*>(want.data()), 32));
    CpxBlockFree(cs);
    f.shutdown();
    server->removeHandler("/up");
    server->removeHandler("/out");
}

TEST_F(StreamTest, UploadRefusals) {
    const char* name = "stream_test_refusals";
    IQUploadHandler up(name);
    server->addHandler("/up", &up);
    std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(name, false);
    const std::string tail = "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string e500 = "HTTP/1.1 500 Error" + tail;
    const std::string e409 = "HTTP/1.1 409 Conflict" + tail;
    const std::string e413 = "HTTP/1.1 413 Payload Too Large" + tail;
    CpxBlock* b = counterBlock(8, 1);
    // Only the size of this record is used below, as a believable Content-Length for the refusal
    // by a full queue.
    std::string rec = recordOf(b);
    CpxBlockFree(b);

    // Bytes that are no record are the client's mistake.
    const std::string e400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
        "not a sample block record\n";
    // Eight bytes of nonsense and an empty body get the same answer, whose text is 26 bytes long
    // with its newline. The empty queue checked afterwards shows that nothing was passed on.
    EXPECT_EQ(put(port, "/up", "garbage!"), e400);
    EXPECT_EQ(put(port, "/up", ""), e400);
    EXPECT_EQ(q->getQueue()->size(), 0u);
    {
        // Announces 1000 bytes, sends 500, then ends its side.
        Client c(port);
        c.send("PUT /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'));
        // Closing the whole socket would end the body just as early, but the 409 could then not be
        // read.
        c.shutdownWrite();
        EXPECT_EQ(c.rest(), e409);
    }
    // The limit is static and so holds for every upload handler in the process. It is put back
    // right after the check, or the 160 kB upload of another test could be refused. 1001 is the
    // first size above it, and no body is sent, so the length alone decides.
    IQUploadHandler::setMaxUploadBytes(1000);
    EXPECT_EQ(put(port, "/up", "", 1001), e413);
    IQUploadHandler::setMaxUploadBytes(IQUploadHandler::kDefaultMaxUploadMiB << 20);

    // No stream is attached to this name, so nothing empties the queue, and exactly its capacity
    // goes in.
    for (int i = 0; i < IQQueue::kDefaultBlocks; ++i) q->getQueue()->add(counterBlock(4, float(i)));
    // Full: refused at once, the body is not read (nothing is sent here).
    EXPECT_EQ(put(port, "/up", "", long(rec.size())), e500);
    while (CpxBlock* x = q->getQueue()->tryPop()) CpxBlockFree(x);
    server->removeHandler("/up");
}

} // namespace

namespace {
// Shows which settings count: the section name is matched without regard to case and a trailing
// blank is ignored, while zero, a fraction, a number too large for 64 bits and a key in another
// section all give the default of 64 MiB.
TEST(UploadCap, ReadFromTheConfigurationFile) {
    testutil::TempDir dir;
    struct Case {
        const char* text;
        uint64_t mib;
    } cases[] = {
        {"[http_server]\nport = 8080\n", 64},
        {"[http_server]\nmax_upload_mib = 3\n", 3},
        {"[HTTP_server]\nmax_upload_mib = 200 \n", 200},
        {"[http_server]\nmax_upload_mib = 0\n", 64},
        {"[http_server]\nmax_upload_mib = 1.5\n", 64},
        {"[http_server]\nmax_upload_mib = 99999999999999999999\n", 64},
        {"[scripts]\nmax_upload_mib = 5\n", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Shifting by 20 turns MiB into bytes: 3 becomes 3145728.
        EXPECT_EQ(IQUploadHandler::loadMaxUploadBytes(dir.write("tavex.conf", c.text)), c.mib << 20);
    }
    // A file that does not exist gives the default too, rather than an error.
    EXPECT_EQ(IQUploadHandler::loadMaxUploadBytes(dir.file("absent.conf")), 64u << 20);
}
} // namespace

#include "radio/nullradio.h"
#include "radio/stream_slicer.h"
#include "radio/streamhub.h"

namespace {

TEST_F(StreamTest, HubFormStartsAndStopsTheReceiver) {
    auto radio = std::make_shared<NullRadio>("web-hub", NullRadio::RAMP, CF32);
    // At a million samples per second a block of 1000 lasts one millisecond and is 8000 bytes as
    // CF32, the amount read below.
    radio->setRxSampleRate(1000000);
    radio->setBlockSamples(1000);
    auto hub = std::make_unique<StreamHub>(radio);
    StreamHandlerFactory f(hub.get(), RawCF32, 10);
    server->addHandler("/hub", &f);
    // Counts the start requests the receiver has taken so far; called again at each poll, as they
    // arrive from another thread.
    auto starts = [&] {
        int n = 0;
        for (const tune_request& r : radio->takenRequests()) n += isStartRequest(&r);
        return n;
    };
    auto stops = [&] {
        int n = 0;
        for (const tune_request& r : radio->takenRequests()) n += isStopRequest(&r);
        return n;
    };
    {
        Client c(port);
        ASSERT_TRUE(c.get("/hub"));
        EXPECT_EQ(c.head(), kHead0);
        EXPECT_EQ(c.bytes(8000).size(), 8000u);
        EXPECT_TRUE(testutil::waitUntil([&] { return starts() >= 1; }));
    }
    // The client is gone: its stream ends at the next write, the runner
    // then stops the receiver.
    EXPECT_TRUE(testutil::waitUntil([&] { return f.busyCount() == 0 && stops() >= 1; }, 10000));
    // f works on the hub through a plain pointer, so its streams end here while the hub still
    // exists; f is also declared after hub and therefore destroyed before it.
    f.shutdown();
    server->removeHandler("/hub");
}

TEST_F(StreamTest, LastClientOfASliceStopsOnlyThatSlice) {
    CpxSampleQueue input{20, "web-slicer"};
    int owner = 0;
    auto slicer = std::make_unique<StreamSlicer>(SliceUser{&owner, 7}, &input, 2400000.0, 3, 32768u);
    std::shared_ptr<SliceOuputQueue> sa = slicer->addDDCQueue(50000, 100000, 5000);
    std::shared_ptr<SliceOuputQueue> sb = slicer->addDDCQueue(50000, -100000, 5000);
    ASSERT_TRUE(sa && sb);
    StreamHandlerFactory fa(sa.get(), RawCF32, 10), fb(sb.get(), RawCF32, 10);
    server->addHandler("/sa", &fa);
    server->addHandler("/sb", &fb);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        int i = 0;
        while (feeding) {
            CpxBlock* b = counterBlock(40000, float(i++));
            b->samplerate = 2400000;
            // When the queue stays full for the whole wait the block is still the feeder's and
            // must be freed. The bounded wait also lets the loop look at feeding again, so that
            // join() below can return.
            if (!input.addTimed(b, 50)) CpxBlockFree(b);
        }
    });
    // Held by pointer so that this client alone can be disconnected in the middle of the test.
    auto a = std::make_unique<Client>(port);
    Client b(port);
    ASSERT_TRUE(a->get("/sa"));
    ASSERT_TRUE(b.get("/sb"));
    EXPECT_EQ(a->head(), kHead0);
    EXPECT_EQ(b.head(), kHead0);
    EXPECT_EQ(a->bytes(40000).size(), 40000u);
    EXPECT_EQ(b.bytes(40000).size(), 40000u);
    EXPECT_TRUE(sa->isRunning());
    a.reset();
    EXPECT_TRUE(testutil::waitUntil([&] { return !sa->isRunning(); }, 10000));
    EXPECT_TRUE(sb->isRunning());
    // Ten times the first amount, read after the other slice has stopped, so that it cannot all be
    // data sent before; the slice must go on producing.
    EXPECT_EQ(b.bytes(400000).size(), 400000u);
    fa.shutdown();
    fb.shutdown();
    server->removeHandler("/sa");
    server->removeHandler("/sb");
    // The feeder is joined before the slicer goes, and the queue is emptied last, when neither of
    // them can add or take blocks any more.
    feeding = false;
    feeder.join();
    slicer.reset();
    while (CpxBlock* x = input.tryPop()) CpxBlockFree(x);
}

} // namespace
