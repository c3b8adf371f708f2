// The HTTP client of the system services against a real local HTTP peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "js/sourceloader.h"
#include "js/vmsystem.h"
#include "tests/testutil.h"

namespace {

// One peer process serves all tests of the suite, so its state is static. The peer picks its port
// and writes it to port_file, from which the url() of each test is built.
class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp = new testutil::TempDir();
        port_file = tmp->file("http_peer_port");
        std::string cmd = std::string("/usr/bin/python3 ") + TAVEX_SOURCE_DIR + "/tests/js/peers/http_peer.py " + port_file;
        peer = popen(cmd.c_str(), "w");  // the peer serves until its stdin closes
        // Polls for the port up to 500 times with 10 ms between, about 5 seconds. Until the file
        // exists and holds a line, port stays empty; if it never does, SetUp fails each test.
        for (int i = 0; i < 500 && port.empty(); i++) {
            std::ifstream in(port_file);
            std::getline(in, port);
            if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static void TearDownTestSuite() {
        // pclose closes the peer's stdin, which ends it, and then waits for the process. The
        // directory with its port file goes only after that.
        if (peer) pclose(peer);
        delete tmp;
        tmp = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(port.empty()) << "HTTP peer did not start"; }
    static std::string url(const std::string& path) { return "http://127.0.0.1:" + port + path; }

    static FILE* peer;
    static testutil::TempDir* tmp;
    static std::string port_file;
    static std::string port;
};
FILE* HttpClient::peer = nullptr;
testutil::TempDir* HttpClient::tmp = nullptr;
std::string HttpClient::port_file;
std::string HttpClient::port;

TEST_F(HttpClient, ScriptResourcesByUrlAreKept) {
    const std::string root = tmp->write("root.js", "1;");
    LocalSourceLoader loader(root.c_str());
    // Resources of more than 5 bytes are kept: asked again, the same one.
    SourceCode* first = loader.loadRelatedResource(url("/size/6").c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->getContent(), first->getLength()), "aaaaaa");
    // Comparing pointers, not contents, shows that the second request was answered with the kept
    // object. The loader keeps ownership, so nothing is freed here.
    EXPECT_EQ(loader.loadRelatedResource(url("/size/6").c_str()), first);
    EXPECT_EQ(loader.loadRelatedResource(url("/status/404").c_str()), nullptr);
}

// The bound is 262142 bytes, 256 * 1024 - 2. A body of that size comes back whole with a NUL
// behind it at index 262142, not counted in len; one byte more gives null and a message, never a
// shortened body.
TEST_F(HttpClient, BodiesUpToTheBoundAreReturnedWhole) {
    VMSystem* sys = VMSystem::getInstance();
    long len = -1;
    char* body = sys->performHTTPRequest(url("/size/262142").c_str(), nullptr, 5, &len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(len, 262142);
    EXPECT_EQ(body[262141], 'a');
    EXPECT_EQ(body[262142], '\0');
    free(body);

    testing::internal::CaptureStderr();
    body = sys->performHTTPRequest(url("/size/262143").c_str(), nullptr, 5, &len);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, nullptr);
    EXPECT_NE(err.find("unable to request data from [" + url("/size/262143") + "]"), std::string::npos) << err;
}

TEST_F(HttpClient, NonOkStatusGivesNothingQuietly) {
    VMSystem* sys = VMSystem::getInstance();
    // Redirects count as failures like the errors do: the caller gets null. Unlike a body over the
    // bound, a status other than 200 leaves stderr empty.
    for (const char* path : {"/status/404", "/status/301", "/status/302", "/status/500"}) {
        testing::internal::CaptureStderr();
        char* body = sys->performHTTPRequest(url(path).c_str(), nullptr, 5, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(body, nullptr) << path;
        EXPECT_EQ(err, "") << path;
    }
}

TEST_F(HttpClient, PostSendsBodyAndUserAgent) {
    long len = 0;
    char* body = VMSystem::getInstance()->performHTTPRequest(url("/echo").c_str(), "x=1&y=2", 5, &len);
    ASSERT_NE(body, nullptr);
    // The peer answers with the user agent and the body it received, so one comparison covers
    // both.
    EXPECT_STREQ(body, "UA=RIREZO 1.0;x=1&y=2");
    free(body);
}

TEST_F(HttpClient, TimeOutCoversTheWholeTransfer) {
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    char* body = VMSystem::getInstance()->performHTTPRequest(url("/slow/4").c_str(), nullptr, 1, nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, nullptr);
    // The request allows 1 second; the limit of 3.5 leaves room for a loaded machine.
    EXPECT_LT(s, 3.5);
}

TEST_F(HttpClient, UploadReportsTheAnswer) {
    VMSystem* sys = VMSystem::getInstance();
    std::string data(100000, 'z');
    // With a NUL at index 5, code that took the data for a string would send 5 bytes. The peer's
    // answer "got 100000" in the failing upload below shows that the given length counts.
    data[5] = '\0';  // bytes, not text
    EXPECT_TRUE(sys->performHTTPUpload(url("/upload").c_str(), data.data(), data.size()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sys->performHTTPUpload(url("/upload-fail").c_str(), data.data(), data.size()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("HTTP response code was 500"), std::string::npos) << err;
    EXPECT_NE(err.find("HTTP received string was got 100000"), std::string::npos) << err;
}

} // namespace
