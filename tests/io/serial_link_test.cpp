/*
 * Runs SerialLink against a pseudo-terminal: the test plays the device on one end while the link
 * opens the other end by its path. Bytes sent by the device come back as chunks from getMessage,
 * and what post accepts is read again at the device. Both directions pass through queues of
 * limited size, so several tests fill one and check that close or a stop request still ends the
 * wait. The last test opens the link in a child process, because a controlling terminal belongs to
 * a whole session.
 */
#include "io/serial_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/kill_signal.h"
#include "tests/pty_fixture.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;

// The device's side of a raw line.
struct Pty : testutil::Pty {
    Pty() : testutil::Pty(true) {}
};

// A stop request with a signal, as a task's kill is.
class Stop : public StopQuery {
public:
    bool shouldStop() const override { return signal_.killed(); }
    // Points to the member, so a Stop has to outlive each call it was passed to; the tests join
    // their threads before it goes out of scope.
    KillSignal* stopSignal() override { return &signal_; }
    void kill() { signal_.kill(); }

private:
    KillSignal signal_;
};

// Every byte the link receives, in order, until n arrived.
std::string receiveAll(SerialLink& link, size_t n) {
    std::string got;
    while (got.size() < n) {
        std::unique_ptr<LinkChunk> c;
        testutil::within(10000, "a waiting read", [&] { c = link.getMessage(true); });
        // A null chunk ends the loop early and the result is then shorter than n. Chunks are
        // appended whole, so it can also be longer.
        if (!c) break;
        got += c->bytes;
    }
    return got;
}

TEST(SerialLink, BytesGoBothWaysZeroBytesIncluded) {
    Pty pty;
    SerialLink link;
    ASSERT_TRUE(link.open(pty.path));
    EXPECT_TRUE(link.isOpen());
    // The length is given because a plain literal would end at the first zero byte. 20 also takes
    // in the literal's closing zero. \x13 and \x11 are XOFF and XON, which a line with software
    // flow control would swallow.
    const std::string in("text\0with zero\r\n\x13\x11\xff", 20);
    pty.send(in);
    EXPECT_EQ(receiveAll(link, in.size()), in);
    const std::string out("out\0\n\r\xfe", 7);
    EXPECT_TRUE(link.post(out));
    EXPECT_EQ(pty.receive(out.size()), out);
    EXPECT_FALSE(link.hasMessage());
    EXPECT_EQ(link.getMessage(false), nullptr);
}

TEST(SerialLink, SpeedsAreSetOnTheLine) {
    struct Case {
        long baud;  // 0: the default
        speed_t expect;
    };
    const Case cases[] = {{0, B9600}, {1200, B1200}, {19200, B19200}, {57600, B57600}, {460800, B460800}};
    for (const Case& c : cases) {
        Pty pty;
        SerialLink link;
        // Leaves the speed out when baud is 0, so the first case checks the default of open().
        ASSERT_TRUE(c.baud ? link.open(pty.path, c.baud) : link.open(pty.path)) << c.baud;
        termios t;
        // The settings belong to the terminal and not to a descriptor, so the test's own slave
        // descriptor shows what the link has set.
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.expect) << c.baud;
        EXPECT_EQ(cfgetispeed(&t), c.expect) << c.baud;
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
    // 0 is the answer for a speed that is not supported; there is no rounding to a near one, as
    // 9601 shows.
    for (long bad : {0L, 14400L, 9601L, -9600L, 921600L}) EXPECT_EQ(SerialLink::speedOf(bad), speed_t(0)) << bad;
    Pty pty;
    SerialLink link;
    EXPECT_FALSE(link.open(pty.path, 14400));
    EXPECT_FALSE(link.isOpen());
}

TEST(SerialLink, SecondOpenFailsAndOpenAfterCloseWorks) {
    Pty pty;
    SerialLink link;
    ASSERT_TRUE(link.open(pty.path));
    // Refused before the line is touched: the speed read back below is still the 9600 of the first
    // open.
    EXPECT_FALSE(link.open(pty.path, 19200));
    termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));  // unchanged
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.post("x"));
    link.close();  // twice is harmless
    ASSERT_TRUE(link.open(pty.path, 57600));
    pty.send("again");
    EXPECT_EQ(receiveAll(link, 5), "again");
}

TEST(SerialLink, DevicesThatCannotBeOpenedOrSetGiveFalse) {
    testutil::TempDir dir;
    const std::string plain = dir.write("plain", "not a terminal");
    for (const std::string& path : {dir.file("missing"), plain}) {
        SerialLink link;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(link.open(path)) << path;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(link.isOpen());
        // The two paths fail at different steps: the missing one in open with error 2, the plain
        // file only in tcgetattr, after it has been opened. The link must report itself closed in
        // both cases.
        EXPECT_NE(err.find(path == plain ? "from tcgetattr: " : "SerialPort.open() : Error 2 / "), std::string::npos)
            << err;
    }
}

TEST(SerialLink, CloseEndsAReaderWaitingForRoom) {
    Pty pty;
    SerialLink link;
    ASSERT_TRUE(link.open(pty.path));
    // More than ten chunks of 1024 bytes: the reader fills its queue and waits.
    std::thread device([&] {
        std::string block(ChunkLink::kReadBytes, 'r');
        for (int i = 0; i < 12; i++) pty.send(block);
    });
    // Waits for the full queue first; otherwise close() might come before the reader has anything
    // to wait for.
    EXPECT_TRUE(waitUntil([&] { return link.queuedReads() == unsigned(ChunkLink::kQueueChunks); }, 10000));
    testutil::within(5000, "close", [&] { link.close(); });
    device.join();
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.hasMessage());  // dropped with the close
}

TEST(SerialLink, AMegabyteToASlowReaderArrivesWholeAndInOrder) {
    Pty pty;
    SerialLink link;
    ASSERT_TRUE(link.open(pty.path, 460800));
    std::string sent(1 << 20, '\0');
    // 7 * i alone would repeat every 256 bytes. The i / 251 shifts it: byte 0 is 0 and byte 256 is
    // 1, so a lost or swapped block shows up in the comparison.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = char((i * 7 + i / 251) & 0xFF);
    std::string got;
    std::thread device([&] {
        got = pty.receive(sent.size(), 20000, 500);
    });
    // Chunks of 64 KiB: the writer meets a full line many times over.
    for (size_t at = 0; at < sent.size(); at += 65536) ASSERT_TRUE(link.post(sent.substr(at, 65536)));
    // got is written by the device thread and may be read only after this join.
    device.join();
    ASSERT_EQ(got.size(), sent.size());
    // EXPECT_EQ would print both megabytes on a mismatch.
    EXPECT_TRUE(got == sent);
}

TEST(SerialLink, WaitsEndWhenTheStopIsAsked) {
    Pty pty;
    SerialLink link;
    ASSERT_TRUE(link.open(pty.path));
    Stop stop;
    std::atomic<bool> done{false};
    std::unique_ptr<LinkChunk> c;
    std::thread reader([&] {
        c = link.getMessage(true, &stop);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The call must still be waiting here, or the null result below would not show that the stop
    // ended it.
    EXPECT_FALSE(done.load());
    stop.kill();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 5000));
    reader.join();
    EXPECT_EQ(c, nullptr);
    // A writer waiting for room gives up too: nobody reads the master and
    // the queue fills behind a writer stuck on a full line.
    Stop stop2;
    std::atomic<bool> refused{false};
    std::thread writer([&] {
        std::string big(1 << 16, 'w');
        while (link.post(big, &stop2)) {
        }
        refused = true;
    });
    // Stops only once the queue is full, so that the request meets a writer that has no room left.
    EXPECT_TRUE(waitUntil([&] { return link.writeQueueFull(); }, 10000));
    stop2.kill();
    EXPECT_TRUE(waitUntil([&] { return refused.load(); }, 5000));
    writer.join();
    testutil::within(5000, "close", [&] { link.close(); });
}

TEST(SerialLink, TheLineNeverBecomesTheControllingTerminal) {
    Pty pty;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session leader without a terminal takes the first terminal it
        // opens as its own unless told not to.
        if (setsid() < 0) _exit(2);
        int code = 0;
        {
            SerialLink link;
            if (!link.open(pty.path)) _exit(3);
            // /dev/tty stands for the controlling terminal of the session, so opening it fails
            // when there is none. This has to happen while the link is still open.
            const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
            code = tty < 0 ? 0 : 1;
            if (tty >= 0) close(tty);
        }
        // _exit skips the exit handlers and buffered output copied from the parent. It runs no
        // destructors either, so the block above closes the link first.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the line became the controlling terminal";
}

} // namespace
