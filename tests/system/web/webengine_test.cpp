// The script web server engine on loopback: the start at the first
// publication, the table of published URIs, the catalogue of slice streams
// and the tune requests it forwards, and removal while requests run.
#include "system/web/webengine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/messaging/postmaster.h"
#include "js/vmsystem.h"
#include "radio/iq_queue.h"
#include "radio/nullradio.h"
#include "radio/stream_slicer.h"
#include "tests/testutil.h"

namespace {

using ordered = nlohmann::ordered_json;

// A port free right now on every interface (the engine binds them all).
int freePort() {
    // The address is zero-initialised, so sin_port is 0 and bind() lets the kernel choose a port.
    // getsockname() then reads the choice back, and the socket is closed so that the engine can
    // bind the same number.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Gives back a connected socket that the caller must close, or -1 when nothing accepts on the
// port. The first test uses that -1 to show that no server is listening yet.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // The timeout applies to a single recv(). One that expires returns -1, while a connection
    // closed by the server returns 0, and the removal test depends on that difference.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One raw request; everything the server writes until it closes (5 s bound).
std::string talk(int port, const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    // If the server has already closed the connection, a plain send() could raise SIGPIPE and end
    // the whole test process. With MSG_NOSIGNAL it just fails and the read loop below finds
    // nothing.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

// "Connection: close" matters here because talk() reads until the server closes. A connection kept
// open would cost the full receive timeout.
std::string get(int port, const std::string& uri) {
    return talk(port, "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Cuts after the first blank line, skipping its four characters. A reply without one, including
// the empty text from a failed connection, gives "".
std::string body(const std::string& reply) {
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? "" : reply.substr(p + 4);
}

// In "HTTP/1.1 200 OK" the code starts at index 9, and atoi() stops at the blank after it, giving
// 200. A reply too short to hold three digits there, such as the one from a refused connection,
// gives 0.
int statusOf(const std::string& reply) { return reply.size() > 12 ? atoi(reply.c_str() + 9) : 0; }

// The default type marks the body as form fields. The tune test passes application/json instead,
// to show that such a body is not read for fields.
std::string post(int port, const std::string& uri, const std::string& form,
                 const std::string& type = "application/x-www-form-urlencoded") {
    return talk(port, "POST " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
}

// What f writes to standard output (the engine's start lines).
std::string stdoutOf(const std::function<void()>& f) {
    // googletest allows one capture of standard output at a time, so f must not start another. A
    // failed EXPECT inside f still fails the test, but its printed text goes into the captured
    // string, which most callers here drop.
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        // The capture has to end before the exception leaves, or the next CaptureStdout() in this
        // process would abort.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Gives each test an engine of its own on a fresh port, with nothing listening until the test
// publishes something. The helpers make the two kinds of channel the catalogue tells apart: fed by
// a queue, and fed by a receiver.
class WebEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freePort();
        engine = std::make_unique<WebEngine>(port);
    }
    void TearDown() override {
        // The engine goes first, taking its endpoints with it, before the fixture lets go of its
        // channelizers and empties the input queue.
        engine.reset();
        slicers.clear();
        while (CpxBlock* b = input.tryPop()) CpxBlockFree(b);
        // VMSystem is shared by the whole process, so a root left by one test would reach the
        // next. This has to follow the engine's destruction, because setWebRoot() is refused while
        // a server runs, as the first test checks.
        VMSystem::getInstance()->setWebRoot(VMSystem::kBuiltInWebRoot);
    }

    // A channel of a channelizer over a queue (no receiver).
    std::shared_ptr<SliceOuputQueue> queueSlice(double offset = 0) {
        // One channelizer serves all queue channels of a test. Later calls add a channel at
        // another offset instead of building a second reader of the same input.
        if (!queue_slicer) {
            queue_slicer = std::make_shared<StreamSlicer>(SliceUser{this, 1}, &input, 1e6, 8, 16384);
            slicers.push_back(queue_slicer);
        }
        // The first two arguments come back in the catalogue: queueSlice(2000) is listed with
        // samplerate 25000 and center_frequency 2000, as there is no receiver frequency to add.
        return queue_slicer->addDDCQueue(25000, offset, 2500);
    }
    // A channel of a channelizer on a receiver.
    std::shared_ptr<SliceOuputQueue> radioSlice() {
        // Kept in the fixture so that the catalogue test can compare the published values with the
        // receiver's own getters.
        radio = std::make_shared<NullRadio>("engine-serial");
        radio->setRxCenterFreq(100000000);
        auto s = std::make_shared<StreamSlicer>(SliceUser{this, 1}, radio, 8, 16384);
        // The vector keeps the channelizer alive after the local pointer goes out of scope; the
        // caller gets the channel only.
        slicers.push_back(s);
        return s->addDDCQueue(50000, 1000, 5000);
    }
    // Makes a new request at each call, so it shows the table as it is at that moment. An empty or
    // malformed body makes parse() throw, which fails the test.
    ordered catalogue() { return ordered::parse(body(get(port, "/api/endpoints"))); }

    int port = 0;
    std::unique_ptr<WebEngine> engine;
    // Declared ahead of the channelizers because queue_slicer is given its address. Members are
    // destroyed in reverse order, so the queue outlives them.
    CpxSampleQueue input{20, "engine-test"};
    std::shared_ptr<NullRadio> radio;
    std::shared_ptr<StreamSlicer> queue_slicer;
    std::vector<std::shared_ptr<StreamSlicer>> slicers;
    testutil::TempDir dir;
};

TEST_F(WebEngineTest, FirstPublicationStartsTheServerWithItsOptionsOnEveryInterface) {
    EXPECT_EQ(connectTo(port), -1) << "nothing listens before the first publication";
    EXPECT_FALSE(engine->unregisterHandler("/nothing"));
    EXPECT_FALSE(engine->isRunning()) << "removal never starts the server";
    // The root has to be set before the first publication. Once the server runs, the same call
    // returns false and the old root stays, as checked further down.
    ASSERT_TRUE(engine->updateRootPath(dir.path().c_str()));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(engine->publishStream("/q", "engine-first", RawCF32, 10));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string P = "\tParameter ";
    // The whole start text is compared, so adding, renaming or reordering an option means changing
    // this string too. The error log is placed inside the document root, which is why its name
    // appears among the hidden patterns.
    const std::string expected =
        "[INFO] Configuring web server :\n" + P + "[num_threads]=[15]\n" + P + "[enable_keep_alive]=[no]\n" + P +
        "[keep_alive_timeout_ms]=[0]\n" + P + "[request_timeout_ms]=[10000]\n" + P +
        "[enable_auth_domain_check]=[no]\n" + P + "[listening_ports]=[" + std::to_string(port) + "]\n" + P +
        "[document_root]=[" + dir.path() + "]\n" + P + "[error_log_file]=[" + dir.path() + "/error.log]\n" + P +
        "[hide_files_patterns]=[**error.log$|**passwords.txt$|**tavex.conf$]\n" + P +
        "[enable_websocket_ping_pong]=[yes]\n" + P + "[websocket_timeout_ms]=[5000]\n" + P +
        "[tcp_nodelay]=[1]\n" + P + "[access_control_allow_origin]=[]\n" + P + "[cgi_pattern]=[]\n" + P + "[ssi_pattern]=[]\n" +
        "[INFO] Web server is now running, listening on TCP port " + std::to_string(port) +
        ".\n";
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_FALSE(engine->updateRootPath("/elsewhere"));
    EXPECT_FALSE(VMSystem::getInstance()->setWebRoot("/elsewhere"));
    EXPECT_EQ(engine->getRootPath(), dir.path());

    std::string ss = testutil::runCommand("ss -ltnH");
    EXPECT_NE(ss.find("0.0.0.0:" + std::to_string(port) + " "), std::string::npos) << ss;

    // Served from the root; the files beside the pages are not.
    testutil::writeFile(dir.file("page.txt"), "hello");
    testutil::writeFile(dir.file("error.log"), "secret");
    testutil::writeFile(dir.file("passwords.txt"), "secret");
    EXPECT_EQ(body(get(port, "/page.txt")), "hello");
    // A hidden file answers 404, just like one that does not exist, although it was written to the
    // root a moment ago.
    EXPECT_EQ(statusOf(get(port, "/error.log")), 404);
    EXPECT_EQ(statusOf(get(port, "/passwords.txt")), 404);
    EXPECT_EQ(get(port, "/").find("passwords.txt"), std::string::npos);
}

TEST_F(WebEngineTest, BuiltInRootWithoutOne) {
    // The list alternates names and values. document_root is the seventh pair, so its value is at
    // index 13, and error_log_file is the eighth, with its value at 15. An option inserted ahead
    // of them shifts both.
    std::vector<std::string> o = WebEngine::serverOptions("8080", VMSystem::kBuiltInWebRoot);
    EXPECT_EQ(o[13], "/opt/kestro/web");
    EXPECT_EQ(o[15], "/opt/kestro/web/error.log");
}

TEST_F(WebEngineTest, TakenPortRegistersNothingAndTheNextPublicationRetries) {
    // The test takes the port itself, on all interfaces, so that the engine's own bind fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening matters as well as binding: on Linux, two sockets that both set SO_REUSEADDR may
    // share a port as long as neither listens.
    ASSERT_EQ(listen(fd, 4), 0);

    std::string err;
    stdoutOf([&] {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(engine->publishStream("/q", "engine-taken", RawCF32, 10));
        // With the publication refused there is no "/q" in the table, so there is nothing to
        // attach a mailbox to.
        EXPECT_FALSE(engine->setRemoteControl("/q", "box"));
        EXPECT_FALSE(engine->publishWS("/ws", "engine-taken"));
        err = testing::internal::GetCapturedStderr();
    });
    EXPECT_NE(err.find("Web server stopped , error null context when constructing CivetServer. Possible problem "
                       "binding to port. \n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(engine->uris().empty());
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(engine->updateRootPath(dir.path().c_str())) << "a failed start does not hold the root";

    // Releasing the port is the one thing that changes between the attempts. The same engine
    // object then starts, so a failed start leaves no lasting state.
    close(fd);
    stdoutOf([&] {
        EXPECT_TRUE(engine->publishStream("/q", "engine-taken", RawCF32, 10));
    });
    EXPECT_EQ(engine->uris(), std::vector<std::string>{"/q"});
    // "/q" is published and served, yet the catalogue is empty, because a stream fed from a named
    // queue is not a slice stream.
    EXPECT_EQ(body(get(port, "/api/endpoints")), "[]");
}

TEST_F(WebEngineTest, FirstPublicationOfAUriStaysUntilRemoved) {
    auto slice = queueSlice();
    ASSERT_NE(slice, nullptr);
    stdoutOf([&] { EXPECT_TRUE(engine->publishStream("/s", slice, RawCF32, 10)); });
    const std::string uuid = catalogue()[0]["uuid"];

    // Every kind of second publication keeps the first endpoint and its uuid.
    EXPECT_TRUE(engine->publishStream("/s", "engine-dup", RawCF32, 10));
    EXPECT_TRUE(engine->publishStream("/s", queueSlice(5000), RawCF32, 10));
    EXPECT_TRUE(engine->publishSpectrum("/s", "engine-dup", 1024, 15));
    EXPECT_TRUE(engine->addIQUploadHandler("/s", "engine-dup"));
    EXPECT_TRUE(engine->registerHandler(nullptr, "/s", "page.js", false));
    EXPECT_TRUE(engine->publishWS("/s", "engine-dup"));
    ASSERT_EQ(catalogue().size(), 1u);
    EXPECT_EQ(catalogue()[0]["uuid"], uuid);
    EXPECT_EQ(engine->uris(), std::vector<std::string>{"/s"});

    // Removed, the URI is free for a new endpoint with a new uuid.
    EXPECT_TRUE(engine->unregisterHandler("/s"));
    EXPECT_FALSE(engine->unregisterHandler("/s"));
    EXPECT_EQ(catalogue().size(), 0u);
    EXPECT_EQ(statusOf(get(port, "/s")), 404);
    // The same channel is published again and gets a different uuid, so the uuid belongs to the
    // publication and not to the channel. A client holding the old one cannot reach the new
    // endpoint.
    EXPECT_TRUE(engine->publishStream("/s", slice, RawCF32, 10));
    ASSERT_EQ(catalogue().size(), 1u);
    EXPECT_NE(catalogue()[0]["uuid"], uuid);

    // A mailbox named before publication is refused, and not remembered.
    EXPECT_FALSE(engine->setRemoteControl("/later", "engine-later-box"));
    EXPECT_TRUE(engine->publishStream("/later", queueSlice(-5000), RawCF32, 10));
    // The box is created before the request, so the false status below cannot come from a missing
    // box; it shows that the earlier name was not kept.
    PostMaster::getInstance()->createBox(0, "engine-later-box");
    std::string later_uuid;
    // "/s" is still published, so the catalogue has two entries and the wanted one is found by its
    // URI.
    for (auto& e : catalogue())
        if (e["uri"] == "/later") later_uuid = e["uuid"];
    EXPECT_EQ(body(post(port, "/api/endpoints", "uuid=" + later_uuid + "&action=tune&freq=5")),
              "{\"status\":false}");
    PostMaster::getInstance()->deleteBoxesForTask(0);
}

TEST_F(WebEngineTest, PublicationsRefuseWhatCannotServe) {
    stdoutOf([&] {
        // The other tests publish spectra with 1024 and 15 or 256 and 15. Here one of the two
        // values at a time is too small, so each check is tested separately.
        EXPECT_FALSE(engine->publishSpectrum("/wf", "engine-wf", 1, 15));
        EXPECT_FALSE(engine->publishSpectrum("/wf", "engine-wf", 1024, 0));
        // The cast selects the overload that takes a queue name, and the empty shared_ptr on the
        // next line selects the one that takes a channel, so both are tried with nothing to serve.
        EXPECT_FALSE(engine->publishStream("/n", static_cast<const char*>(nullptr), RawCF32, 10));
        EXPECT_FALSE(engine->publishStream("/n", std::shared_ptr<SliceOuputQueue>(), RawCF32, 10));
        EXPECT_FALSE(engine->addIQUploadHandler(nullptr, "q"));
    });
    EXPECT_TRUE(engine->uris().empty());
}

TEST_F(WebEngineTest, CatalogueListsSliceStreamsInByteOrderWithTheirReceiver) {
    stdoutOf([&] {
        EXPECT_TRUE(engine->publishStream("/zz-queue", "engine-cat", RawCF32, 10));
    });
    EXPECT_EQ(body(get(port, "/api/endpoints")), "[]");
    ASSERT_TRUE(engine->publishSpectrum("/wf", "engine-cat", 1024, 15));
    ASSERT_TRUE(engine->addIQUploadHandler("/up", "engine-cat"));
    auto q = queueSlice(2000);
    auto r = radioSlice();
    ASSERT_TRUE(engine->publishStream("/b-queue-fed", q, RawCF32, 10));
    ASSERT_TRUE(engine->publishStream("/B-radio", r, CF32WithHeaders, 10));

    const std::string reply = get(port, "/api/endpoints");
    const std::string json = body(reply);
    // A position of 0 means the reply begins with exactly these headers in this order. The
    // expected length comes from the body received, so a Content-Length that disagrees with it
    // fails here.
    EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n"),
              0u);
    ordered c = ordered::parse(json);
    ASSERT_EQ(c.size(), 2u);
    std::vector<std::string> keys;
    // The ordered JSON type keeps the keys as they were sent. The default nlohmann type would sort
    // them by name and hide a change of order.
    for (auto& kv : c[0].items()) keys.push_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "uri", "samplerate", "center_frequency", "minrx", "maxrx", "srrx",
                                              "physical_device", "device_name", "device_serial",
                                              "device_center_frequency"}));
    EXPECT_EQ(body(reply).find(' '), std::string::npos) << "compact text";

    // "/B-radio" comes first although it was published last, since 'B' (0x42) sorts before 'b'
    // (0x62) in byte order. The queue stream, the spectrum and the upload endpoint do not appear,
    // which leaves two entries.
    EXPECT_EQ(c[0]["uri"], "/B-radio");
    EXPECT_EQ(c[0]["uuid"].get<std::string>().size(), 36u);
    EXPECT_EQ(c[0]["samplerate"], 50000);
    // The receiver's centre plus the channel's offset: 100000000 + 1000.
    EXPECT_EQ(c[0]["center_frequency"], 100001000);
    EXPECT_EQ(c[0]["minrx"], radio->getMinRx());
    EXPECT_EQ(c[0]["maxrx"], radio->getMaxRx());
    EXPECT_EQ(c[0]["srrx"], radio->getRxSampleRate());
    EXPECT_EQ(c[0]["physical_device"], true);
    EXPECT_EQ(c[0]["device_name"], "null");
    EXPECT_EQ(c[0]["device_serial"], "engine-serial");
    EXPECT_EQ(c[0]["device_center_frequency"], 100000000);

    EXPECT_EQ(c[1]["uri"], "/b-queue-fed");
    EXPECT_EQ(c[1]["samplerate"], 25000);
    EXPECT_EQ(c[1]["center_frequency"], 2000);
    for (const char* k : {"minrx", "maxrx", "srrx", "device_center_frequency"}) EXPECT_EQ(c[1][k], 0) << k;
    EXPECT_EQ(c[1]["physical_device"], false);
    EXPECT_EQ(c[1]["device_name"], "");
    EXPECT_EQ(c[1]["device_serial"], "");

    // Publication-time values: a retune does not show.
    r->tune(3000);
    // A live value would now read 100003000.
    EXPECT_EQ(catalogue()[0]["center_frequency"], 100001000);
}

TEST_F(WebEngineTest, TuneRequestsReachTheMailboxOnlyWhenComplete) {
    stdoutOf([&] {
        EXPECT_TRUE(engine->publishStream("/tuned", queueSlice(), RawCF32, 10));
    });
    ASSERT_TRUE(engine->publishStream("/silent", queueSlice(4000), RawCF32, 10));
    ASSERT_TRUE(engine->publishStream("/lost", queueSlice(-4000), RawCF32, 10));
    ASSERT_TRUE(engine->setRemoteControl("/tuned", "engine-tune-box"));
    // Naming a mailbox that does not exist succeeds. The box is looked up when a tune request
    // arrives, which is also why "engine-tune-box" can be created after it has been named.
    ASSERT_TRUE(engine->setRemoteControl("/lost", "engine-no-such-box"));
    PostMaster* pm = PostMaster::getInstance();
    ASSERT_NE(pm->createBox(0, "engine-tune-box"), nullptr);
    std::map<std::string, std::string> uuid;
    for (auto& e : catalogue()) uuid[e["uri"]] = e["uuid"];
    const std::string u = uuid["/tuned"];

    // The status is used twice for each case: as the expected reply and as whether a message must
    // be in the mailbox.
    struct Case {
        const char* what;
        std::string query, form, type;
        bool status;
        int64_t freq;  // in the message when status
    };
    const std::string form = "application/x-www-form-urlencoded";
    // The frequency is read as a leading integer. "1.5e6" stops at the point and gives 1, "abc"
    // gives 0 and is still forwarded, and a value above 9223372036854775807 is held at that limit.
    // What refuses a request is a missing field, an action other than exactly "tune", or a stream
    // without a reachable mailbox.
    const std::vector<Case> cases = {
        {"form body", "", "uuid=" + u + "&action=tune&freq=145800000", form, true, 145800000},
        {"query string", "?uuid=" + u + "&action=tune&freq=-7", "", form, true, -7},
        {"fraction and exponent", "", "uuid=" + u + "&action=tune&freq=1.5e6", form, true, 1},
        {"blanks and sign", "", "uuid=" + u + "&action=tune&freq=%20%20+12x", form, true, 12},
        {"no digits", "", "uuid=" + u + "&action=tune&freq=abc", form, true, 0},
        {"beyond 64 bits", "", "uuid=" + u + "&action=tune&freq=99999999999999999999", form, true, INT64_MAX},
        {"JSON body", "", "{\"uuid\":\"" + u + "\",\"action\":\"tune\",\"freq\":5}", "application/json", false, 0},
        {"action case", "", "uuid=" + u + "&action=Tune&freq=5", form, false, 0},
        {"no action", "", "uuid=" + u + "&freq=5", form, false, 0},
        {"no freq", "", "uuid=" + u + "&action=tune", form, false, 0},
        {"no uuid", "", "action=tune&freq=5", form, false, 0},
        {"unknown uuid", "", "uuid=x&action=tune&freq=5", form, false, 0},
        {"no mailbox named", "", "uuid=" + uuid["/silent"] + "&action=tune&freq=5", form, false, 0},
        {"mailbox gone", "", "uuid=" + uuid["/lost"] + "&action=tune&freq=5", form, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = post(port, "/api/endpoints" + c.query, c.form, c.type);
        EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), 0u);
        EXPECT_EQ(body(reply), c.status ? "{\"status\":true}" : "{\"status\":false}");
        // The box is emptied after each case, refused ones included, so a message sent by mistake
        // is caught in its own case and cannot be taken for the next one's.
        Message* m = pm->pop("engine-tune-box");
        EXPECT_EQ(m != nullptr, c.status);
        if (!m) continue;
        EXPECT_EQ(m->getFrom(), 0);
        // The text is built from pointer and length, so it does not depend on a terminating zero
        // in the message data.
        ordered msg = ordered::parse(std::string(m->getData(), m->getLength()));
        EXPECT_EQ(msg["action"], "tune");
        EXPECT_EQ(msg["stream"], "/tuned");
        EXPECT_EQ(msg["frequency"].get<int64_t>(), c.freq);
        // pop() hands the message over, and the receiver has to delete it.
        delete m;
    }
    pm->deleteBoxesForTask(0);
}

TEST(WebEngineTuneMessage, KeepsTheTextWithTheUriEscapedAndWhole) {
    // The exact text is fixed, down to the missing blank between the comma and "frequency", so
    // building it with a JSON library's default formatting would fail here.
    EXPECT_EQ(WebEngine::tuneMessage("/s", 145800000),
              "{\"action\": \"tune\", \"stream\": \"/s\",\"frequency\": 145800000}");
    // The quote and the backslash need escaping to keep the JSON valid, and the 2000 further
    // characters would reveal a fixed-size buffer that cuts the text.
    const std::string uri = "/a\"b\\c" + std::string(2000, 'x');
    ordered m = ordered::parse(WebEngine::tuneMessage(uri, -1));
    EXPECT_EQ(m["stream"], uri);
    EXPECT_EQ(m["frequency"], -1);
}

// A stream that a client reads is ended by the removal of its URI, and the
// client's connection closes.
TEST_F(WebEngineTest, RemovalEndsTheRequestsItRouted) {
    stdoutOf([&] {
        EXPECT_TRUE(engine->publishStream("/live", "engine-live", RawCF32, 10));
    });
    // The socket is handled directly because talk() returns only when the server closes, and this
    // stream has to stay open until the URI is removed.
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char buf[4096];
    ASSERT_TRUE(testutil::waitUntil([&] {
        // A poll of zero length keeps the condition from blocking, so waitUntil() controls the
        // waiting. The headers may arrive in pieces, hence the collecting in head.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) head.append(buf, size_t(n));
        }
        return head.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_NE(head.find("application/octet-stream"), std::string::npos);

    // The client is still connected here, so unregisterHandler() has to end the running request
    // itself; the time limit turns a hang into a failure.
    testutil::within(5000, "removal", [&] { EXPECT_TRUE(engine->unregisterHandler("/live")); });
    ssize_t n;
    // Discards stream data sent before the removal. The loop ends with 0 if the server closed the
    // connection and with -1 if the receive timeout ran out.
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "closed, not timed out";
    close(fd);
    EXPECT_EQ(statusOf(get(port, "/live")), 404);
}

// Publications, requests and removals of every kind at once: run under the
// sanitizers, this is where a handler deleted under a request shows.
TEST_F(WebEngineTest, PublishRequestRemoveLoopOverEveryKind) {
    testutil::writeFile(dir.file("page.js"), "sendResponse('p');");
    stdoutOf([&] {
        // This stream stays published throughout, so the server is already running when the
        // clients start, and one URI is left to check at the end.
        EXPECT_TRUE(engine->publishStream("/anchor", "engine-loop", RawCF32, 10));
    });
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    const std::vector<std::string> uris = {"/l-page", "/l-wf", "/l-queue", "/l-slice", "/l-up", "/api/endpoints"};
    for (int t = 0; t < 4; t++) {
        // t is copied because the loop goes on changing it. The other variables are taken by
        // reference and stay valid because the threads are joined before the test returns.
        clients.emplace_back([&, t] {
            for (int i = 0; !done; i++) {
                // Adding t starts the clients at different URIs. With six URIs and a POST on every
                // third request, a client posts to the same two: client 0 to "/l-page" and
                // "/l-slice", client 1 to "/l-wf" and "/l-up", client 2 to "/l-queue" and
                // "/api/endpoints". Together they post to all six, so changing the number of URIs
                // or clients changes this coverage.
                const std::string& u = uris[size_t(i + t) % uris.size()];
                if (i % 3 == 0) post(port, u, "uuid=x&action=tune&freq=1");
                else talk(port, "GET " + u + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            }
        });
    }
    const std::string page = dir.file("page.js");
    // Created once and published anew in each round, so removing an endpoint must leave its
    // channel usable.
    auto slice = queueSlice();
    for (int round = 0; round < 15; round++) {
        EXPECT_TRUE(engine->registerHandler(nullptr, "/l-page", page.c_str(), false));
        EXPECT_TRUE(engine->publishSpectrum("/l-wf", "engine-loop", 256, 15));
        EXPECT_TRUE(engine->publishStream("/l-queue", "engine-loop", RawCF32, 10));
        EXPECT_TRUE(engine->publishStream("/l-slice", slice, RawCF32, 10));
        EXPECT_TRUE(engine->addIQUploadHandler("/l-up", "engine-loop"));
        // Gives the clients time to get requests running on the new endpoints, so that the
        // removals below meet handlers in use.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const char* u : {"/l-page", "/l-wf", "/l-queue", "/l-slice", "/l-up"})
            EXPECT_TRUE(engine->unregisterHandler(u)) << u;
    }
    // The flag is set after the last removal, so a client still reading a stream has had it ended
    // and can reach the check of done.
    done = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(engine->uris(), std::vector<std::string>{"/anchor"});
}

} // namespace
