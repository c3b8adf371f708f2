// The task-control API on the remote-control server's own options, bound to
// an ephemeral loopback port, driven by raw sockets and curl. Each test runs
// in a process of its own, so the registries start empty.
#include "system/web/tasks_handler.h"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <cstdint>
#include <iterator>

#include "base/messaging/postmaster.h"
#include "base/shared_store.h"
#include "js/taskset.h"
#include "radio/devices.h"
#include "radio/iq_queue.h"
#include "radio/nullradio.h"
#include "system/web/json_text.h"
#include "system/web/remote_control.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;
using ojson = nlohmann::ordered_json;

// from: the loopback address the connection comes from (127.0.0.from).
int connectTo(int port, int timeout_s, int from = 1) {
    // The caller owns the returned descriptor and has to close it. A result of -1 means that bind
    // or connect failed, and the socket has been closed by then.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Both directions get the same limit, so a server that stops reading or answering makes send
    // or recv fail after timeout_s seconds instead of hanging the test run.
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + uint32_t(from));
    if (from != 1 && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as it is (the socket stays open for writing) and returns
// everything until the server closes; bounded by the receive time-out.
std::string talk(int port, const std::string& request, int timeout_s = 10, int from = 1) {
    int fd = connectTo(port, timeout_s, from);
    // An empty string goes through parse() as a Reply without a status, so a failed connection
    // shows up in the tests as code -1 and not as a crash.
    if (fd < 0) return "";
    size_t off = 0;
    while (off < request.size()) {
        // The server may answer and close before it has taken the whole request, for example when
        // it refuses the announced length. MSG_NOSIGNAL turns the resulting broken pipe into an
        // error return; without it SIGPIPE would end the test process.
        ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        // A failed send ends the sending but not the exchange: the answer may already be waiting,
        // so the receive loop below still runs.
        if (w <= 0) break;
        off += size_t(w);
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // Zero is the server's orderly close, and a negative value is a reset or the time-out.
        // Both keep what has arrived so far, so a truncated answer reaches the caller and fails
        // its comparison there.
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    ::close(fd);
    return out;
}

// One answer cut into its three parts by parse(). The default, with all parts empty, stands for
// "no usable answer".
struct Reply {
    std::string status;  // "HTTP/1.1 200 OK"
    std::string head;    // every header line, each ending in "\r\n"
    std::string body;
    // "HTTP/1.1 " is nine characters long, so the three digits sit at positions 9 to 11 and atoi
    // stops at the blank after them. A status line of 12 characters or fewer has nothing behind
    // the code and gives -1.
    int code() const { return status.size() > 12 ? atoi(status.c_str() + 9) : -1; }
};

Reply parse(const std::string& raw) {
    Reply r;
    size_t eol = raw.find("\r\n");
    size_t end = raw.find("\r\n\r\n");
    // Without the blank line that ends the headers the answer is incomplete, and the empty Reply
    // is returned rather than a partly filled one.
    if (eol == std::string::npos || end == std::string::npos) return r;
    r.status = raw.substr(0, eol);
    // The +2 after `end` keeps the line break of the last header, so a search for a header
    // followed by "\r\n" also finds the last one. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", eol is 15
    // and end is 21, which gives the six characters "A: b\r\n"; the body then starts at 25.
    r.head = raw.substr(eol + 2, end + 2 - (eol + 2));
    r.body = raw.substr(end + 4);
    return r;
}

// Target and body go out exactly as given, so callers do their own percent-encoding and can send
// broken input on purpose. Passing withLength = false leaves the Content-Length header out, which
// the tests use for GET and to provoke the 411 answers.
std::string httpRequest(const std::string& method, const std::string& target, const std::string& body,
                        bool withLength = true) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST") req += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (withLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return req + "\r\n" + body;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs curl and returns "<body> <status>".
std::string curl(const std::string& args) {
    // The arguments pass through a shell, so a URL with a `?` must arrive quoted. The -w format
    // puts a blank and the status behind the body: an upload answered without a body yields
    // exactly " 200".
    std::string cmd = "curl -s -m 10 -o - -w ' %{http_code}' " + args + " 2>/dev/null";
    // The pipe is closed by pclose when p goes out of scope, which also waits for curl to end. If
    // popen fails, p is null, the loop below is skipped and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// SetUp starts a server with default settings over a fresh temporary folder, which is also where
// scripts are looked up and uploads land. A test that needs other settings calls start() again,
// and the helpers then use the new port.
class TasksApi : public ::testing::Test {
protected:
    void SetUp() override { start(RemoteControlSettings()); }
    void TearDown() override {
        // Tasks a test left running end before the registries go.
        JSTaskSet* set = JSTaskSet::getInstance();
        // The list and its descriptors belong to the caller here: the unique_ptr frees the vector,
        // and the loop deletes the entries one by one after using their ids.
        std::unique_ptr<std::vector<TaskDescriptor*>> list(set->getTaskDef());
        for (TaskDescriptor* d : *list) {
            set->kill(d->tid);
            delete d;
        }
        // kill() does not wait for the script to stop, so the end of the tasks is awaited here,
        // for up to 20 seconds, before the server is taken down.
        EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }, 20000));
        rc.reset();
    }
    void start(RemoteControlSettings s) {
        // The old server goes before the new one starts, so at most one runs per fixture. The
        // caller's settings are copied, which lets the next line override the port without
        // changing them.
        rc.reset();
        s.port = 0;  // any free port
        rc = RemoteControlServer::start(s, dir.path());
        ASSERT_NE(rc, nullptr);
        // Port 0 made the system pick a port, so the real number has to be read back from the
        // server. It changes with each start, and a URL built before a restart is stale.
        port = rc->port();
        ASSERT_GT(port, 0);
    }
    Reply get() { return parse(talk(port, httpRequest("GET", "/api/tasks", "", false))); }
    ojson status() {
        Reply r = get();
        EXPECT_EQ(r.code(), 200);
        return ojson::parse(r.body);
    }
    Reply post(const std::string& form) { return parse(talk(port, httpRequest("POST", "/api/tasks", form))); }
    // The query is appended directly to the path, so it must bring its own leading `?`.
    Reply put(const std::string& query, const std::string& body) {
        return parse(talk(port, httpRequest("PUT", "/api/tasks" + query, body)));
    }
    // Task ids listed under `name`.
    std::vector<int64_t> tidsNamed(const std::string& name) {
        std::vector<int64_t> out;
        // The document is held in a variable for the length of the loop. Looping over
        // status()["tasks"] directly would leave a reference into a temporary that is already
        // destroyed.
        ojson st = status();
        for (auto& t : st["tasks"])
            if (t["name"] == name) out.push_back(t["tid"].get<int64_t>());
        return out;
    }

    // Members are destroyed in reverse order, so with dir declared ahead of rc the server would
    // still go first, and its folder is removed after it.
    testutil::TempDir dir;
    std::unique_ptr<RemoteControlServer> rc;
    int port = -1;
};

// These two texts are compared with the raw answer, so they fix the order of the headers and the
// absence of further ones, not just the status.
const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A stored upload has the reason "Created" but the number 200, which is why tests that look at
// Reply::code() expect 200 for it.
const char* const kCreated =
    "HTTP/1.1 200 Created\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(TasksApi, EmptySystemIsExactlyFiveEmptyArrays) {
    std::string raw = talk(port, httpRequest("GET", "/api/tasks", "", false));
    EXPECT_EQ(raw,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 68\r\nConnection: close\r\n\r\n"
              R"({"tasks":[],"devices":[],"queues":[],"mailboxes":[],"sharedmaps":[]})");
}

TEST_F(TasksApi, EveryRegistryIsListedInKeyOrder) {
    auto* radio = new NullRadio("rest-1");
    // The range is set in Hz and listed in MHz: 24000000 and 1766000000 come out as 24.0 and
    // 1766.0 in the expected text below.
    radio->setFrequencyRange(24000000, 1766000000);
    std::shared_ptr<RadioDevice> dev = Devices::getInstance()->addDevice(radio, false);
    ASSERT_NE(dev, nullptr);
    std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue("q-a", true);
    // Filling the queue to its default number of blocks produces "length":25 and "full":true
    // further down. The empty q-b is the counterpart with 0 and false.
    for (int i = 0; i < IQQueue::kDefaultBlocks; ++i) ASSERT_TRUE(q->getQueue()->addTimed(CpxBlockAlloc(16, 1, CF32), 100));
    IQQueues::getInstance()->getQueue("q-b", true);
    PostMaster::getInstance()->createBox(99999, "box-a");  // owned by no live task
    PostMaster::getInstance()->postMessage("box-a", new Message(0, "hi", 2));
    PostMaster::getInstance()->createBox(99999, "box-b");
    // The stores and keys are created against their alphabetical order, store-empty before store-a
    // and k2 before k1, so the expected text shows that the listing sorts them rather than
    // following creation.
    SharedStores::get("store-empty", true);
    SharedObject* s = SharedStores::get("store-a", true);
    s->store("k2", "{\"a\":[1,2]}");
    s->store("k1", "\"text\"");
    // The endless loop keeps the task listed for the rest of the test, and the mailbox gives it a
    // true "mailboxes" field.
    std::string loop = dir.write("loop.js", "MBoxCreate('mine'); while (true) sleep(20);");
    int64_t tid = JSTaskSet::getInstance()->createTask("looper", loop.c_str(), {}, nullptr, nullptr, false, 0);
    ASSERT_GE(tid, 0);
    // createTask can return before the script has reached MBoxCreate. Without this wait the task
    // might be listed with "mailboxes" false and the box "mine" might be absent.
    ASSERT_TRUE(waitUntil([&] { return PostMaster::getInstance()->taskHasMailbox(tid); }));

    ojson st = status();
    // ordered_json keeps the members in the order in which they were sent. The plain json type
    // would sort them, and the order could not be tested.
    std::vector<std::string> top;
    for (auto& kv : st.items()) top.push_back(kv.key());
    EXPECT_EQ(top, (std::vector<std::string>{"tasks", "devices", "queues", "mailboxes", "sharedmaps"}));

    ASSERT_EQ(st["tasks"].size(), 1u);
    const ojson& t = st["tasks"][0];
    std::vector<std::string> keys;
    for (auto& kv : t.items()) keys.push_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "tid", "os_pid", "parent_tid", "running_time", "state",
                                              "state_name", "mailboxes", "total_allocated"}));
    EXPECT_EQ(t["name"], "looper");
    EXPECT_EQ(t["tid"], tid);
    EXPECT_GT(t["os_pid"].get<int64_t>(), 0);
    EXPECT_EQ(t["parent_tid"], 0);
    EXPECT_TRUE(t["running_time"].is_number_float());
    // The task alternates between running and sleeping, so no fixed state can be expected. What
    // must hold is that the number and the name in one listing agree.
    EXPECT_EQ(t["state_name"], TasksHandler::stateName(t["state"].get<int>()));
    EXPECT_EQ(t["mailboxes"], true);
    EXPECT_GT(t["total_allocated"].get<uint64_t>(), 0u);

    // Exact texts where nothing moves (the runtime keeps its own store "System"): numbers keep ".0", stored values are strings.
    std::string body = get().body;
    // The rate and the centre frequency are read from the device and formatted with the same
    // function that the JSON text uses, so the test does not depend on the radio's defaults. The
    // strings made by the two lambdas live until snprintf returns, which keeps their c_str()
    // pointers valid.
    char device[512];
    snprintf(device, sizeof device,
             R"("devices":[{"hardware_name":"null","serial_number":"rest-1","receive_from":24.0,"receive_to":1766.0,)"
             R"("current_sample_rate":%s,"current_center_freq":%s,"current_state":0}])",
             [&] { std::string o; jsontext::appendDouble(o, dev->getRxSampleRate() / 1e6); return o; }().c_str(),
             [&] { std::string o; jsontext::appendDouble(o, dev->getRxCenterFreq() / 1e6); return o; }().c_str());
    EXPECT_NE(body.find(device), std::string::npos) << body;
    EXPECT_NE(body.find(R"("queues":[{"queue_name":"q-a","from_receiver":false,"from_file":false,"to_file":false,)"
                        R"("streaming":false,"length":25,"full":true},{"queue_name":"q-b","from_receiver":false,)"
                        R"("from_file":false,"to_file":false,"streaming":false,"length":0,"full":false}])"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("mailboxes":[{"box_name":"box-a","has_messages":true,"is_full":false,"send_mqtt":false},)"
                        R"({"box_name":"box-b","has_messages":false,"is_full":false,"send_mqtt":false},)"
                        R"({"box_name":"mine","has_messages":false,"is_full":false,"send_mqtt":false}])"),
              std::string::npos)
        << body;
    // The text runs up to the closing brackets of the whole document, so store-empty has to be the
    // last store. The runtime's "System" does not get in the way, because a capital S sorts before
    // a small one.
    EXPECT_NE(body.find(R"({"name":"store-a","objects":[{"key_name":"k1","stored_value":"\"text\""},)"
                        R"({"key_name":"k2","stored_value":"{\"a\":[1,2]}"}]},{"name":"store-empty","objects":[]}]})"),
              std::string::npos)
        << body;
    // TearDown ends tasks and the server but leaves devices and queues alone, so the test takes
    // out what it registered.
    Devices::getInstance()->removeDevice(dev);
    IQQueues::getInstance()->delQueue("q-a");
    IQQueues::getInstance()->delQueue("q-b");
}

TEST(TasksApiText, StateNamesAndRunningTime) {
    // The position in the array is the state number, so 0 is "Init" and 7 is "tsCrashed". The
    // numbers just outside on both sides, -1 and 8, must give "tsUnknown".
    const char* names[] = {"Init",     "tsRunning",     "tsSleeping", "tsWaiting", "tsInteractiveWait",
                           "tsEnding", "tsKillRequest", "tsCrashed"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(TasksHandler::stateName(i), names[i]);
    for (int i : {-1, 8, 9, 1000}) EXPECT_STREQ(TasksHandler::stateName(i), "tsUnknown");

    // The 100 ms case shows that the seconds pass through single precision: the float nearest to
    // 0.1 prints as 0.10000000149011612 once widened to double. 1500 ms gives 1.5, which a float
    // holds exactly. Computing in double would change the text that clients receive.
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {{1500, "1.5"}, {0, "0.0"}, {2000, "2.0"}, {100, "0.10000000149011612"}, {86400000, "86400.0"}};
    for (const Case& c : cases) {
        std::string out;
        jsontext::appendDouble(out, TasksHandler::runningTimeSeconds(c.ms));
        EXPECT_EQ(out, c.text) << c.ms;
    }
}

TEST(TasksApiText, NumbersAndStrings) {
    // A whole number keeps its ".0" so that readers still see a floating-point value, and NaN and
    // infinity become null because JSON has no notation for them.
    struct Num {
        double v;
        const char* text;
    } nums[] = {{24.0, "24.0"},
                {1.5, "1.5"},
                {0.1, "0.1"},
                {-3.0, "-3.0"},
                {1e21, "1e+21"},
                {std::nan(""), "null"},
                {std::numeric_limits<double>::infinity(), "null"}};
    for (const Num& n : nums) {
        std::string out;
        jsontext::appendDouble(out, n.v);
        EXPECT_EQ(out, n.text);
    }
    // Invalid bytes become U+FFFD, with one mark for a cut sequence whose bytes were valid so far:
    // E2 82 before `z` gives one. A byte that cannot follow its lead breaks the sequence at once,
    // so ED A0 80 gives three marks, one for each byte. The input is a std::string because one
    // case contains a NUL.
    struct Str {
        std::string in;
        std::string out;
    } strs[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1\""},  // kept as UTF-8
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"a\xC3", "\"a\xEF\xBF\xBD\""},                                  // cut two-byte sequence
        {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},                               // one mark for a cut sequence
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                     // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},     // surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\x80x", "\"\xEF\xBF\xBDx\""},
    };
    for (const Str& s : strs) {
        std::string out;
        jsontext::appendString(out, s.in);
        EXPECT_EQ(out, s.out) << s.in;
        // Besides the exact text, the result has to be a complete JSON value, quotes included.
        EXPECT_TRUE(ojson::accept(out));
    }
    std::string out;
    // A null pointer gives an empty JSON string even though the length says 5, so the pointer must
    // be tested before the length is used.
    jsontext::appendString(out, nullptr, 5);
    EXPECT_EQ(out, "\"\"");
}

TEST_F(TasksApi, NamesThatAreNotUtf8ComeOutReplaced) {
    // Each kind of name gets a different defect: a stray byte in the store name, a cut two-byte
    // sequence in the key and a cut three-byte sequence in the value. All three come out with a
    // single mark.
    SharedStores::get("bad\xFF" "name", true)->store("k\xC3", "v\xE2\x82");
    IQQueues::getInstance()->getQueue("q\xFE", true);
    PostMaster::getInstance()->createBox(0, "b\xC0\xAF");
    Reply r = get();
    ASSERT_EQ(r.code(), 200);
    ojson st = ojson::parse(r.body);  // valid JSON
    // Index 0 works because no script runs in this test. The runtime's own store "System" would
    // otherwise sort ahead of this one.
    EXPECT_EQ(st["sharedmaps"][0]["name"], "bad\xEF\xBF\xBDname");
    EXPECT_EQ(st["sharedmaps"][0]["objects"][0]["key_name"], "k\xEF\xBF\xBD");
    EXPECT_EQ(st["sharedmaps"][0]["objects"][0]["stored_value"], "v\xEF\xBF\xBD");
    EXPECT_EQ(st["queues"][0]["queue_name"], "q\xEF\xBF\xBD");
    EXPECT_EQ(st["mailboxes"][0]["box_name"], "b\xEF\xBF\xBD\xEF\xBF\xBD");
    IQQueues::getInstance()->delQueue("q\xFE");
}

TEST_F(TasksApi, PostRunsAndKills) {
    // The first task of the process takes id 0, as the boot task does; tasks
    // its script starts take its parent, 0, and a kill of 0 reaches them.
    std::string boot = dir.write("boot.js", "createTask('child.js'); createTask('child.js'); while (true) sleep(20);");
    dir.write("child.js", "while (true) sleep(20);");
    dir.write("api.js", "while (true) sleep(20);");
    ASSERT_EQ(JSTaskSet::getInstance()->createTask("boot", boot.c_str(), {}, nullptr, nullptr, true, 0), 0);
    // Tasks started by a script with just a file name are listed as "task". Both have to be
    // present before the counts below are taken.
    ASSERT_TRUE(waitUntil([&] { return tidsNamed("task").size() == 2; }, 10000)) << get().body;

    Reply plain = post("command=run");  // without "script": the status
    EXPECT_EQ(plain.code(), 200);
    // The three are the boot task and its two children, so the incomplete command has started
    // nothing.
    EXPECT_EQ(ojson::parse(plain.body)["tasks"].size(), 3u);
    // A command it does not know is the client's mistake, not a success.
    Reply other = post("command=dance&script=api.js");
    EXPECT_EQ(other.code(), 400);
    EXPECT_EQ(ojson::parse(other.body)["error"], "unknown command: run or kill");
    EXPECT_EQ(tidsNamed("api").size(), 0u);

    Reply missing = post("command=run&script=missing.js");
    EXPECT_EQ(missing.code(), 404);
    EXPECT_EQ(ojson::parse(missing.body)["error"], "no such script");
    EXPECT_EQ(talk(port, httpRequest("POST", "/api/tasks", "command=run&script=api.js")), kOk);
    // From the query string as well.
    EXPECT_EQ(talk(port, httpRequest("POST", "/api/tasks?command=run&script=api.js", "")), kOk);
    std::vector<int64_t> api = tidsNamed("api");
    // One task came from the form body and one from the query string. Their name is the script's
    // file name without its extension.
    ASSERT_EQ(api.size(), 2u);
    ojson st = status();
    // Tasks started through the API also have 0 as their parent, which is why the kill of 0 at the
    // end of this test takes them along with the children.
    for (auto& t : st["tasks"]) EXPECT_EQ(t["parent_tid"], 0) << t.dump();

    // A task with no children goes alone.
    EXPECT_EQ(talk(port, httpRequest("POST", "/api/tasks", "command=kill&pid=" + std::to_string(api[0]))), kOk);
    // The kill is answered before the task has ended, so its disappearance has to be awaited. Of
    // the two "api" tasks one must remain.
    EXPECT_TRUE(waitUntil([&] { return tidsNamed("api").size() == 1; }, 10000));
    EXPECT_EQ(tidsNamed("task").size(), 2u);
    EXPECT_EQ(tidsNamed("boot").size(), 1u);
    // A pid that has just ended and one that was not handed out are treated alike: both give 404.
    for (const std::string& gone : {std::to_string(api[0]), std::string("123456")}) {
        Reply r = post("command=kill&pid=" + gone);
        EXPECT_EQ(r.code(), 404) << gone;
        EXPECT_EQ(ojson::parse(r.body)["error"], "no task with that pid") << gone;
    }

    // Killing the boot task reaches every task whose parent it is; leading
    // blanks, a sign and trailing characters follow the number rule.
    EXPECT_EQ(talk(port, httpRequest("POST", "/api/tasks", "command=kill&pid=%20+0xyz")), kOk);
    // Four tasks are left at this point: boot, its two children and the second "api". The single
    // kill has to empty the whole list.
    EXPECT_TRUE(waitUntil([&] { return status()["tasks"].empty(); }, 10000)) << get().body;
}

// A script upload or a form reset mid-body gives its place back with its
// request: 30 of each leave the remote control serving uploads.
TEST_F(TasksApi, UploadsAndFormsResetMidBodyLeaveNoPlaceHeld) {
    // The upload announces 100000 bytes and sends 5000; the form below announces 1000 and sends
    // ten. In both cases the server is left waiting for the rest of a body when the connection
    // breaks.
    const std::string upload = "PUT /api/tasks?script_name=r.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 100000\r\n\r\n" + std::string(5000, 'x');
    const std::string form = "POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\ncommand=ru";
    for (int i = 0; i < 60; ++i) {
        const int fd = connectTo(port, 10);
        ASSERT_GE(fd, 0);
        const std::string& req = i % 2 ? upload : form;
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        // Pauses of 0, 1 and 2 ms let the reset arrive at different stages of the handling. Since
        // i % 2 and i % 3 run independently, both kinds of request meet all three pauses.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        // Lingering switched on with a time of 0 makes close() send a reset instead of the normal
        // end of a connection.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    // The server notices a reset in its own time, so the count of held workers is polled until it
    // is back at zero.
    EXPECT_TRUE(waitUntil([&] { return rc->server()->heldWorkers() == 0; }, 20000))
        << rc->server()->heldWorkers() << " places held";
    // Using the same name as the broken uploads also shows that none of their `x` bytes ended up
    // in the stored script.
    EXPECT_EQ(put("?script_name=r.js", "print(1);").code(), 200);
    EXPECT_EQ(readFile(dir.path() + "/r.js"), "print(1);");
}

TEST_F(TasksApi, MalformedRequestsGetA4xxWithAJsonReason) {
    // One character above the longest name accepted, which UploadsAreStoredWholeOrNotAtAll tests
    // with exactly 1000.
    std::string longName(1001, 'n');
    // The requests answered with 413 announce far more than they send, so the refusal must come
    // from the announced length: 5242880 is 5 MiB, above the default cap of 4 MiB. Reading first
    // and checking later would end as a short body, which is a 409.
    struct Case {
        const char* what;
        std::string request;
        int code;
    } cases[] = {
        {"no command", httpRequest("POST", "/api/tasks", "script=x.js"), 400},
        {"empty script", httpRequest("POST", "/api/tasks", "command=run&script="), 400},
        {"parent component", httpRequest("POST", "/api/tasks", "command=run&script=../x.js"), 400},
        {"inner parent component", httpRequest("POST", "/api/tasks", "command=run&script=a/../../x.js"), 400},
        {"NUL in script", httpRequest("POST", "/api/tasks", "command=run&script=x.js%00y"), 400},
        {"no pid", httpRequest("POST", "/api/tasks", "command=kill"), 400},
        {"pid abc", httpRequest("POST", "/api/tasks", "command=kill&pid=abc"), 400},
        {"pid -1", httpRequest("POST", "/api/tasks", "command=kill&pid=-1"), 400},
        {"pid above 64 bits", httpRequest("POST", "/api/tasks", "command=kill&pid=99999999999999999999"), 400},
        {"pid below 64 bits", httpRequest("POST", "/api/tasks", "command=kill&pid=-99999999999999999999"), 400},
        {"POST without length", httpRequest("POST", "/api/tasks?command=kill&pid=1", "", false), 411},
        {"POST of 10^12 bytes",
         "POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\ncommand=kill&pid=1", 413},
        {"no script_name", httpRequest("PUT", "/api/tasks", "x"), 400},
        {"script_name in the body only", httpRequest("PUT", "/api/tasks", "script_name=x.js"), 400},
        {"empty script_name", httpRequest("PUT", "/api/tasks?script_name=", "x"), 400},
        {"script_name of 1001", httpRequest("PUT", "/api/tasks?script_name=" + longName, "x"), 400},
        {"script_name with NUL", httpRequest("PUT", "/api/tasks?script_name=a%00b.js", "x"), 400},
        {"script_name with ..", httpRequest("PUT", "/api/tasks?script_name=sub/../../b.js", "x"), 400},
        {"empty body", httpRequest("PUT", "/api/tasks?script_name=empty.js", ""), 400},
        {"PUT without length", httpRequest("PUT", "/api/tasks?script_name=nolen.js", "", false), 411},
        {"PUT of 10^12 bytes",
         "PUT /api/tasks?script_name=huge.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\nabc", 413},
        {"5 MiB over the 4 MiB cap",
         "PUT /api/tasks?script_name=big.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5242880\r\n\r\nabc", 413},
        {"1000 announced, 500 sent",
         "PUT /api/tasks?script_name=half.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
             std::string(500, 'h'),
         409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The half-sent upload keeps its connection open, so the server has to give up waiting by
        // itself, and within the ten seconds that talk() allows, or no status would be seen.
        Reply r = parse(talk(port, c.request));
        EXPECT_EQ(r.code(), c.code) << r.status;
        EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos) << r.head;
        ojson body;
        ASSERT_NO_THROW(body = ojson::parse(r.body)) << r.body;
        // Clients can rely on the shape: one object with the single member "error", holding a
        // text.
        ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << r.body;
        EXPECT_FALSE(body["error"].get<std::string>().empty());
        EXPECT_EQ(get().code(), 200);  // still answering
    }
    // Nothing was written by any of them.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) ADD_FAILURE() << e.path();
}

// Every answer, success or failure, gives its body's length: a client
// need not wait for the connection to end to know it has the whole body.
TEST_F(TasksApi, EveryAnswerGivesItsLength) {
    dir.write("api.js", "while (true) sleep(20);");
    // The order of the cases matters. "run" starts the one task that "status with a task" lists
    // and that "kill" later looks up, and the cases between them must not start another.
    struct Case {
        const char* what;
        std::function<std::string()> request;  // built when sent: a pid is known only then
        int code;
        bool bodied;
    } cases[] = {
        {"status", [] { return httpRequest("GET", "/api/tasks", "", false); }, 200, true},
        {"run", [] { return httpRequest("POST", "/api/tasks", "command=run&script=api.js"); }, 200, false},
        {"status with a task", [] { return httpRequest("GET", "/api/tasks", "", false); }, 200, true},
        {"run without script", [] { return httpRequest("POST", "/api/tasks", "command=run"); }, 200, true},
        {"run of a missing file", [] { return httpRequest("POST", "/api/tasks", "command=run&script=no.js"); }, 404,
         true},
        {"unknown command", [] { return httpRequest("POST", "/api/tasks", "command=dance"); }, 400, true},
        {"kill",
         [this] {
             // The lambda makes a request of its own to learn the pid. Taking element 0 is enough,
             // because "run" is the only earlier case that starts a task.
             return httpRequest("POST", "/api/tasks",
                                "command=kill&pid=" + std::to_string(status()["tasks"][0]["tid"].get<int64_t>()));
         },
         200, false},
        {"kill of no task", [] { return httpRequest("POST", "/api/tasks", "command=kill&pid=123456"); }, 404, true},
        {"bad pid", [] { return httpRequest("POST", "/api/tasks", "command=kill&pid=abc"); }, 400, true},
        {"other origin",
         [] {
             // The same command without the Origin header gets a 200 with the status, as in "run
             // without script", so the 403 here is due to the foreign origin alone. The length 11
             // is that of "command=run".
             return std::string("POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://elsewhere.example\r\n"
                                "Content-Length: 11\r\n\r\ncommand=run");
         },
         403, true},
        {"POST without length", [] { return httpRequest("POST", "/api/tasks?command=kill&pid=1", "", false); }, 411,
         true},
        {"upload", [] { return httpRequest("PUT", "/api/tasks?script_name=up.js", "print(1);"); }, 200, false},
        {"upload to no folder", [] { return httpRequest("PUT", "/api/tasks?script_name=no/up.js", "x"); }, 400, true},
        {"upload over the cap",
         [] {
             return std::string("PUT /api/tasks?script_name=big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 1000000000000\r\n\r\nabc");
         },
         413, true},
        {"upload cut short",
         [] {
             return "PUT /api/tasks?script_name=half.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
                    std::string(500, 'h');
         },
         409, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = parse(talk(port, c.request()));
        EXPECT_EQ(r.code(), c.code) << r.status;
        // The key starts with a line break so that it matches only at the start of a header line.
        // The next line puts one in front of the headers so that the first of them can match too.
        const std::string key = "\r\nContent-Length: ";
        const std::string head = "\r\n" + r.head;
        const size_t at = head.find(key);
        ASSERT_NE(at, std::string::npos) << r.head;
        // A second Content-Length would make the end of the body ambiguous, so exactly one is
        // allowed.
        EXPECT_EQ(head.find(key, at + 1), std::string::npos) << r.head;
        // The search for the end of the value starts at at + 2 to skip the line break that opens
        // the key. With "\r\nContent-Length: 68\r\n" at position 0, the key is 18 long and the
        // next break is at 20, which leaves the two characters "68".
        EXPECT_EQ(head.substr(at + key.size(), head.find("\r\n", at + 2) - at - key.size()),
                  std::to_string(r.body.size()))
            << r.head;
        EXPECT_EQ(!r.body.empty(), c.bodied) << r.body;
        if (c.bodied) {
            EXPECT_TRUE(ojson::accept(r.body)) << r.body;
        }
    }
}

TEST_F(TasksApi, UploadsAreStoredWholeOrNotAtAll) {
    // Over the 128 KiB read size, every byte value, in order.
    std::string big(300000, '\0');
    // 300000 bytes are more than two full reads of 128 KiB (262144 together), so the upload has to
    // be put together from several pieces.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
    // The server runs inside this process, so its log line can be captured. The line carries the
    // signature of handlePut, and changing that signature changes the expected text below; 300000
    // / 1024 gives the 293.0 kB.
    testing::internal::CaptureStdout();
    std::string raw = talk(port, httpRequest("PUT", "/api/tasks?script_name=big.js", big));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(raw, kCreated);
    EXPECT_EQ(readFile(dir.file("big.js")), big);
    EXPECT_NE(out.find("virtual bool TasksHandler::handlePut(CivetServer*, mg_connection*) received 293.0 kB total\n"),
              std::string::npos)
        << out;

    // A name of 1000 characters, in folders (a single name is capped at 255 by the file system).
    std::string name;
    // create_directory makes one level at a time, so each folder is created as soon as the path
    // reaches it. Four folders of 200 characters with their slashes make 804, and the file name of
    // 196 fills up to 1000.
    for (int i = 0; i < 4; ++i) {
        name += std::string(200, char('a' + i));
        std::filesystem::create_directory(dir.file(name));
        name += "/";
    }
    name += std::string(1000 - name.size(), 'z');
    ASSERT_EQ(name.size(), 1000u);
    EXPECT_EQ(talk(port, httpRequest("PUT", "/api/tasks?script_name=" + name, "print(1);")), kCreated);
    EXPECT_EQ(readFile(dir.file(name)), "print(1);");

    // A failed upload leaves the old script as it was.
    dir.write("keep.js", "old");
    // The two failures are an empty body and one that announces ten bytes but brings three. The
    // existing file must not be touched until the whole new body has arrived.
    for (const std::string& req :
         {httpRequest("PUT", "/api/tasks?script_name=keep.js", ""),
          std::string("PUT /api/tasks?script_name=keep.js HTTP/1.1\r\nContent-Length: 10\r\n\r\nnew")}) {
        EXPECT_NE(parse(talk(port, req)).code(), 200);
        EXPECT_EQ(readFile(dir.file("keep.js")), "old");
    }
    // A folder that does not exist is the client's mistake: 400, saying so.
    Reply nofolder = put("?script_name=nofolder/x.js", "x");
    EXPECT_EQ(nofolder.code(), 400);
    EXPECT_EQ(ojson::parse(nofolder.body)["error"], "script_name names a folder that does not exist");
    struct stat st;
    // The refused upload must not have created the folder on the way.
    EXPECT_NE(stat(dir.file("nofolder").c_str(), &st), 0);

    // Concurrent uploads of one name leave one whole body and no temporary
    // file. They come from six addresses: one sends at most its share of
    // the bodies read at once.
    std::vector<std::string> bodies;
    // The bodies differ in both letter and length, from 200000 to 200005 bytes, so a mixture or a
    // cut one cannot equal any of them.
    for (int i = 0; i < 6; ++i) bodies.push_back(std::string(200000 + size_t(i), char('A' + i)));
    std::vector<std::thread> senders;
    // Atomic because all six sender threads count in it.
    std::atomic<int> created{0};
    for (size_t i = 0; i < bodies.size(); ++i)
        senders.emplace_back([&, i] {
            if (talk(port, httpRequest("PUT", "/api/tasks?script_name=same.js", bodies[i]), 10, int(i) + 1) ==
                kCreated)
                created++;
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(created, 6);
    std::string final_body = readFile(dir.file("same.js"));
    // Which upload finishes last is open, so any one of the six bodies is accepted, as long as it
    // is whole.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), final_body), bodies.end());
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    // The iterator stays at the top level, so the nested folders appear as the one name of 200 `a`
    // characters. A temporary file left behind would show up here as an additional name.
    EXPECT_EQ(names, (std::set<std::string>{"big.js", "keep.js", "same.js", std::string(200, 'a')}));
}

TEST_F(TasksApi, IdleConnectionsDoNotStarveTheApi) {
    std::vector<int> idle;
    // Twelve silent connections are more than the ten worker threads in the server's options, so
    // without a limit on waiting they could occupy all of them.
    for (int i = 0; i < 12; ++i) {
        int fd = connectTo(port, 10);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    Reply r = get();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code(), 200);
    // The bound lies above the server's request time-out of 2000 ms, so the listing may have to
    // wait for idle connections to expire once, but not for several rounds.
    EXPECT_LT(waited, 3.0);
    // The server dropped them: each reads the end.
    for (int fd : idle) {
        char c;
        // An orderly close reads as 0 and a reset as -1. A value of 1 would mean that the server
        // had sent something to a client that asked for nothing.
        EXPECT_LE(recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
}

TEST_F(TasksApi, ListingWhileEverythingComesAndGoes) {
    // These scripts live briefly and own a mailbox with a random name, so tasks and their boxes
    // keep appearing and vanishing while the listings are built.
    std::string quick = dir.write("quick.js", "MBoxCreate('t' + Math.random()); sleep(1);");
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    churn.emplace_back([&] {
        for (int i = 0; !stop; ++i)
            JSTaskSet::getInstance()->createTask("quick", quick.c_str(), {}, nullptr, nullptr, false, 0);
    });
    churn.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            std::string n = "q" + std::to_string(i % 7);
            IQQueues::getInstance()->getQueue(n, true);
            IQQueues::getInstance()->delQueue(n);
        }
    });
    churn.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            std::string n = "b" + std::to_string(i % 7);
            PostMaster::getInstance()->createBox(1000 + i % 3, n.c_str());
            // The message is handed over to the postmaster and is not touched again here.
            PostMaster::getInstance()->postMessage(n.c_str(), new Message(0, "x", 1));
            if (i % 5 == 0) PostMaster::getInstance()->deleteBoxesForTask(1000 + i % 3);
        }
    });
    churn.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            SharedObject* s = SharedStores::get(("s" + std::to_string(i % 50)).c_str(), true);
            std::string k = "k" + std::to_string(i % 5);
            if (i % 2) {
                s->store(k.c_str(), "\"v\"");
            } else {
                s->clear(k.c_str());
            }
        }
    });
    churn.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            auto* radio = new NullRadio(("stress-" + std::to_string(i % 3)).c_str());
            std::shared_ptr<RadioDevice> d = Devices::getInstance()->addDevice(radio, false);
            // If the registry returns a device other than the one passed in, it has not taken over
            // the new radio, which must then be deleted here. Otherwise the shared pointer owns
            // it, and deleting it would free it twice.
            if (d.get() != radio) delete radio;
            Devices::getInstance()->removeDevice(d);
        }
    });
    std::atomic<int> listings{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                Reply reply = get();
                EXPECT_EQ(reply.code(), 200);
                // Parsing with exceptions switched off gives a discarded value for bad JSON. An
                // exception leaving a thread would end the whole process instead of failing this
                // one check.
                ojson st = ojson::parse(reply.body, nullptr, false);
                EXPECT_FALSE(st.is_discarded());
                if (!st.is_discarded() && st.size() == 5) listings++;
            }
        });
    // The readers are joined before stop is set, so the churn goes on until the last listing has
    // been read. Four readers with 40 rounds each give the 160 expected below.
    for (auto& t : readers) t.join();
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(listings, 160);
    // The threads may stop with queues and boxes still registered. All seven queue names and all
    // three box owners are cleared, whether or not anything is left under them.
    for (int i = 0; i < 7; ++i) IQQueues::getInstance()->delQueue("q" + std::to_string(i));
    for (int i = 0; i < 3; ++i) PostMaster::getInstance()->deleteBoxesForTask(1000 + i);
}

// civetweb's digest passwords file: user:realm:md5(user:realm:password).
std::string digestLine(const std::string& user, const std::string& password) {
    // printf '%s' writes no line break, which would otherwise become part of the hash. The values
    // stand between single quotes in a shell command, so neither may contain one.
    std::string cmd = "printf '%s' '" + user + ":Password Required:" + password + "' | md5sum";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[64] = {0};
    if (!p || !fgets(buf, sizeof buf, p.get())) return "";
    // md5sum prints 32 hexadecimal digits followed by the input's name, so only the first 32
    // characters are taken.
    return user + ":Password Required:" + std::string(buf, 32) + "\n";
}

TEST_F(TasksApi, DigestAuthenticationGuardsEveryMethod) {
    RemoteControlSettings s;
    s.passwords = dir.write("passwords", digestLine("op", "s3cret"));
    // This replaces the open server from SetUp by one that asks for a password. It has to come
    // before the URL is built, because the port changes.
    start(s);
    // The text opens a single quote that each use below closes after adding its query, so the
    // shell takes the whole URL as one word.
    std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/api/tasks";
    // curl() puts the status last, so the final three characters are the code. Shorter output is
    // returned as it is and shows up in the failure message.
    auto code = [](const std::string& out) { return out.size() < 3 ? out : out.substr(out.size() - 3); };
    EXPECT_EQ(code(curl(url + "'")), "401");
    EXPECT_EQ(parse(talk(port, httpRequest("GET", "/api/tasks", "", false))).code(), 401);
    std::string ok = curl("--digest -u op:s3cret " + url + "'");
    EXPECT_EQ(code(ok), "200");
    EXPECT_TRUE(ojson::accept(ok.substr(0, ok.size() - 4)));
    EXPECT_EQ(code(curl("--digest -u op:wrong " + url + "'")), "401");
    EXPECT_EQ(code(curl("--digest -u nobody:s3cret " + url + "'")), "401");
    // A 404 is the success here: the request passed the password check and reached the handler,
    // which has no task 777.
    std::string posted = curl("--digest -u op:s3cret -d command=kill -d pid=777 " + url + "'");
    EXPECT_EQ(posted.substr(posted.size() - 4), " 404");
    std::string file = dir.write("upload.src", "print('up');");
    EXPECT_EQ(curl("--digest -u op:s3cret -T " + file + " " + url + "?script_name=up.js'"), " 200");
    EXPECT_EQ(readFile(dir.file("up.js")), "print('up');");
    EXPECT_EQ(code(curl("-T " + file + " " + url + "?script_name=up2.js'")), "401");
    // The refusal must come before anything is stored, so the rejected upload leaves no file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("up2.js")));
}

TEST(RemoteControlSettingsTest, ReadFromTheConfigurationFile) {
    testutil::TempDir dir;
    // The cases cover an empty file, keys in a foreign section that must be ignored, section and
    // key names in another letter case, and zeros. A zero does not mean "none" but falls back to
    // the defaults of 4 MiB and 60 seconds.
    struct Case {
        const char* text;
        const char* listen;
        const char* passwords;
        uint64_t mib;
        int64_t nonce_s;
    } cases[] = {
        {"", "127.0.0.1", "", 4, 60},
        {"[http_server]\nmax_upload_mib = 9\nnonce_lifetime_s = 5\n", "127.0.0.1", "", 4, 60},
        {"[Remote_Control]\nListen = 0.0.0.0\npasswords = /etc/pw\nmax_upload_mib = 2\nnonce_lifetime_s = 5\n",
         "0.0.0.0", "/etc/pw", 2, 5},
        {"[remote_control]\nmax_upload_mib = 0\nnonce_lifetime_s = 0\n", "127.0.0.1", "", 4, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RemoteControlSettings s = loadRemoteControlSettings(dir.write("tavex.conf", c.text));
        EXPECT_EQ(s.listen, c.listen);
        EXPECT_EQ(s.port, 8001);
        EXPECT_EQ(s.listen_error, "");
        EXPECT_EQ(s.passwords, c.passwords);
        // Shifting by 20 turns MiB into bytes: 2 becomes 2097152.
        EXPECT_EQ(s.max_upload_bytes, c.mib << 20);
        EXPECT_EQ(s.nonce_lifetime_s, c.nonce_s);
    }
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"0.0.0.0", "::", "192.168.1.2", "::ffff:10.0.0.1", "localhost", ""})
        EXPECT_FALSE(isLoopbackAddress(a)) << a;
    RemoteControlSettings none = loadRemoteControlSettings(dir.file("absent.conf"));
    EXPECT_EQ(none.listen, "127.0.0.1");
    EXPECT_EQ(none.port, 8001);
    EXPECT_EQ(none.max_upload_bytes, 4u << 20);

    std::string error;
    RemoteControlSettings s;
    // The options are a flat list of names and values in turn, compared in full, so adding,
    // removing or reordering one has to be reflected here.
    EXPECT_EQ(remoteControlOptions(s, error),
              (std::vector<std::string>{"num_threads", "10", "enable_keep_alive", "no", "keep_alive_timeout_ms", "0",
                                        "request_timeout_ms", "2000", "enable_auth_domain_check", "no",
                                        "listening_ports", "127.0.0.1:8001", "access_control_allow_origin", ""}));
    s.listen = "::1";
    s.port = 9100;
    if (mg_check_feature(8)) {
        const std::vector<std::string> options = remoteControlOptions(s, error);
        auto at = std::find(options.begin(), options.end(), "listening_ports");
        ASSERT_NE(at, options.end());
        // The value follows its name in the list. The IPv6 address is put in brackets, which
        // separates its own colons from the one before the port.
        EXPECT_EQ(*(at + 1), "[::1]:9100");
    } else {  // a civetweb without IPv6: refused with a reason, not left to fail at binding
        EXPECT_TRUE(remoteControlOptions(s, error).empty());
        EXPECT_EQ(error, "listen address [::1] is IPv6, which this build of civetweb does not serve");
    }
    s.listen = "localhost";
    EXPECT_TRUE(remoteControlOptions(s, error).empty());
    EXPECT_NE(error.find("[localhost]"), std::string::npos);
}

// A single colon separates address and port, while several colons without brackets are read as one
// IPv6 address: "fe80::1:2" keeps the default port 8001. An IPv6 address with a port therefore
// needs the brackets, and brackets around an IPv4 address are refused.
TEST(RemoteControlSettingsTest, ListenTakesAnAddressAndAPort) {
    struct Case {
        const char* value;
        const char* host;  // null: refused
        int port;
        const char* why;   // part of the refusal
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 8001, ""},
        {"127.0.0.1:9100", "127.0.0.1", 9100, ""},
        {"0.0.0.0:1", "0.0.0.0", 1, ""},
        {"192.168.1.20:65535", "192.168.1.20", 65535, ""},
        {"::1", "::1", 8001, ""},
        {"fe80::1:2", "fe80::1:2", 8001, ""},
        {"[::1]", "::1", 8001, ""},
        {"[::]:9100", "::", 9100, ""},
        {"127.0.0.1:0", nullptr, 0, "listen port [0] is not a TCP port (1 to 65535)"},
        {"127.0.0.1:65536", nullptr, 0, "listen port [65536] is not a TCP port"},
        {"127.0.0.1:", nullptr, 0, "listen port [] is not a TCP port"},
        {"127.0.0.1:80x", nullptr, 0, "listen port [80x] is not a TCP port"},
        {"127.0.0.1:+80", nullptr, 0, "listen port [+80] is not a TCP port"},
        {"127.0.0.1:0000080", nullptr, 0, "listen port [0000080] is not a TCP port"},
        {"localhost:9100", nullptr, 0, "listen address [localhost] is not a numeric IPv4 or IPv6 address"},
        {":9100", nullptr, 0, "listen address [] is not a numeric"},
        {"", nullptr, 0, "listen address [] is not a numeric"},
        {"[::1]:", nullptr, 0, "listen port [] is not a TCP port"},
        {"[::1", nullptr, 0, "[[::1] is not [IPv6 address] or [IPv6 address]:port"},
        {"[::1]9100", nullptr, 0, "is not [IPv6 address]"},
        {"[127.0.0.1]:9100", nullptr, 0, "listen address [127.0.0.1] is not a numeric IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The starting values make it visible whether a refused text has overwritten the caller's
        // host.
        std::string host = "unchanged", error;
        int port = -1;
        EXPECT_EQ(parseListenAddress(c.value, host, port, error), c.host != nullptr);
        if (c.host) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
    EXPECT_EQ(listenText("127.0.0.1", 8001), "127.0.0.1:8001");
    EXPECT_EQ(listenText("fe80::1", 9), "[fe80::1]:9");

    // A refused value keeps the server closed, naming the file and the key.
    testutil::TempDir dir;
    const std::string conf = dir.write("tavex.conf", "[remote_control]\nlisten = 127.0.0.1:99999\n");
    RemoteControlSettings s = loadRemoteControlSettings(conf);
    EXPECT_EQ(s.listen_error,
              "remote_control/listen in " + conf + ": listen port [99999] is not a TCP port (1 to 65535)");
    testing::internal::CaptureStderr();
    // The error is carried inside the settings from loading to starting: start() returns null for
    // it and prints it to stderr, so the server does not fall back to a default address.
    EXPECT_EQ(RemoteControlServer::start(s, dir.path()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(s.listen_error), std::string::npos);

    s = loadRemoteControlSettings(dir.write("tavex.conf", "[remote_control]\nlisten = [::1]:9100\n"));
    // Whether this address is accepted depends on IPv6 support in the civetweb in use, but the
    // port is taken over in both cases.
    EXPECT_EQ(s.listen_error.empty(), mg_check_feature(8) != 0) << s.listen_error;
    EXPECT_EQ(s.port, 9100);
}

TEST(RemoteControlSettingsTest, UnusableSettingsKeepTheServerClosed) {
    testutil::TempDir dir;
    RemoteControlSettings s;
    // Any free port will do, so a port already in use cannot be the reason for the refusals below.
    s.port = 0;
    s.passwords = dir.file("missing-passwords");
    // One capture spans all three attempts, and the messages are looked up in the collected text
    // at the end.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RemoteControlServer::start(s, dir.path()), nullptr);
    s.passwords = dir.path();  // a folder
    EXPECT_EQ(RemoteControlServer::start(s, dir.path()), nullptr);
    // The password setting is emptied so that the listen address is the only thing left to refuse.
    s.passwords.clear();
    s.listen = "not-an-address";
    EXPECT_EQ(RemoteControlServer::start(s, dir.path()), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("passwords file [" + dir.file("missing-passwords") + "] cannot be read"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[not-an-address] is not a numeric"), std::string::npos) << err;
}

} // namespace
