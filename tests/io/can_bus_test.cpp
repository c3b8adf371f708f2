// CanLink over a socket pair standing in for the CAN socket: frame packing
// byte for byte, frames read back, the open and close sequence, the
// interface names that must not bind, and a receive that a stop ends. The
// real kernel's answer is checked where it has no CAN.
#include "io/can_bus.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/io/can_pair_calls.h"
#include "tests/io/stop_flag.h"
#include "tests/testutil.h"

namespace {

// Each test gets its own PairCalls, installed before the body and taken out in TearDown, while
// pair is still alive. CanLink reaches its socket through these calls, so the code under test runs
// unchanged with no CAN interface present.
class CanLinkTest : public ::testing::Test {
protected:
    void SetUp() override { setCanSocketCalls(&pair); }
    void TearDown() override { setCanSocketCalls(nullptr); }

    // Takes one frame from the far end. The pair keeps message boundaries, so one recv is one
    // write. MSG_DONTWAIT turns a frame that was not sent into an empty vector instead of a hang,
    // and 64 bytes leave room for an overlong frame to show up as a wrong size.
    std::vector<uint8_t> peerRead() {
        std::vector<uint8_t> buf(64);
        const ssize_t n = recv(pair.peer, buf.data(), buf.size(), MSG_DONTWAIT);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }

    PairCalls pair;
};

using Bytes = std::vector<uint8_t>;

// A frame is 16 bytes: the id in four bytes with the low one first, the length, three zero bytes,
// then eight data bytes padded with zeros. Id 291 is 0x123 and gives 23 01 00 00. Twelve data
// bytes are cut to eight, the length byte says 8, and send still returns true.
TEST_F(CanLinkTest, FramesArePackedByteForByte) {
    struct Case {
        uint32_t id;
        Bytes data;
        Bytes frame;
    } cases[] = {
        {291, {1, 2, 3}, {0x23, 0x01, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
        {0x80000000u | 0x1234567u, {}, {0x67, 0x45, 0x23, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {0xffffffffu, {255}, {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0}},
    };
    CanLink link;
    ASSERT_TRUE(link.openInterface("can0"));
    for (const Case& c : cases) {
        EXPECT_TRUE(link.send(c.id, c.data.data(), int(c.data.size())));
        EXPECT_EQ(peerRead(), c.frame) << c.id;
    }
    // The mask was recorded during openInterface, which ends with the setErrorFilter call.
    EXPECT_EQ(pair.filter, 0x61u);
}

// The length byte, not the frame size, decides how much data comes back: with length 3 the
// trailing 9s are dropped. A length of 200 must be cut to 8, since the frame holds no more data
// than that. The top bits of the id are kept, as 0x81234567 shows.
TEST_F(CanLinkTest, FramesAreReadBack) {
    struct Case {
        Bytes frame;
        uint32_t id;
        Bytes data;
    } cases[] = {
        {{0x23, 0x01, 0, 0, 3, 0, 0, 0, 1, 2, 3, 9, 9, 9, 9, 9}, 291, {1, 2, 3}},
        {{0x67, 0x45, 0x23, 0x81, 2, 0, 0, 0, 0xaa, 0xbb, 0, 0, 0, 0, 0, 0}, 0x81234567u, {0xaa, 0xbb}},
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, {}},
        {{5, 0, 0, 0, 200, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 5, {1, 2, 3, 4, 5, 6, 7, 8}},  // length cut to 8
    };
    CanLink link;
    ASSERT_TRUE(link.openInterface("can0"));
    // Its stop member is not set in this test, so receive can end only through a frame or a failed
    // read.
    StopFlag never;
    for (const Case& c : cases) {
        ASSERT_EQ(send(pair.peer, c.frame.data(), c.frame.size(), 0), ssize_t(c.frame.size()));
        CanLink::Frame f;
        EXPECT_TRUE(link.receive(f, &never));
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.data, c.data);
    }
    // The peer gone: the read fails with an empty frame.
    ::close(pair.peer);
    // Keeps the destructor of PairCalls from closing the same descriptor number twice, which by
    // then could belong to something else.
    pair.peer = -1;
    CanLink::Frame f;
    // A value left over from before, to show that a failed receive resets the frame instead of
    // leaving it untouched.
    f.id = 9;
    EXPECT_FALSE(link.receive(f, &never));
    EXPECT_EQ(f.id, 0u);
    EXPECT_TRUE(f.data.empty());
}

// The log in pair.calls pins the order: the index must be known before the bind, and the filter
// comes after it. The 7 is the index PairCalls gives to names that start with "can".
TEST_F(CanLinkTest, OpenAndCloseSequence) {
    CanLink link;
    EXPECT_TRUE(link.closeInterface());  // never opened
    ASSERT_TRUE(link.openInterface("can1"));
    EXPECT_EQ(pair.calls, (std::vector<std::string>{"socket", "index can1", "bind 7", "filter"}));
    pair.calls.clear();
    // The refusal comes before any socket call, so the link that is already open is left alone.
    EXPECT_FALSE(link.openInterface("can1"));  // close first
    EXPECT_TRUE(pair.calls.empty());
    EXPECT_TRUE(link.closeInterface());
    // Closing is idempotent: a second close reports success, just like a close before any open.
    EXPECT_TRUE(link.closeInterface());
    EXPECT_FALSE(link.isOpen());
    EXPECT_TRUE(link.openInterface("can1"));
    EXPECT_TRUE(link.isOpen());
}

// An interface name has 16 bytes including its terminator, so 15 characters fit and 16 do not. The
// name with a zero byte inside would read as "can0" to a C call and bind the wrong interface, so
// it is refused before the index lookup. In each refused case the socket made first is closed
// again.
TEST_F(CanLinkTest, NamesThatCannotBeBoundLeaveNoSocket) {
    struct Case {
        std::string name;
        std::vector<std::string> calls;
    } cases[] = {
        {"vcan0", {"socket", "index vcan0", "close"}},  // unknown: never index 0
        {"can456789012345", {"socket", "index can456789012345", "bind 7", "filter"}},  // 15: fits
        {"can4567890123456", {"socket", "close"}},                                     // 16: too long
        {"", {"socket", "close"}},
        {std::string("can0\0x", 6), {"socket", "close"}},
    };
    for (const Case& c : cases) {
        pair.calls.clear();
        CanLink link;
        // A successful open makes exactly four calls, and the refused names in the table make two
        // or three, so the count tells which result to expect.
        const bool fits = c.calls.size() == 4;
        EXPECT_EQ(link.openInterface(c.name), fits) << c.name;
        EXPECT_EQ(link.isOpen(), fits);
        EXPECT_EQ(pair.calls, c.calls) << c.name;
    }
    pair.calls.clear();
    // A failure after the lookup must release the socket as well: close follows the bind directly
    // and no filter is set.
    pair.fail_bind = true;
    CanLink link;
    EXPECT_FALSE(link.openInterface("can0"));
    EXPECT_EQ(pair.calls, (std::vector<std::string>{"socket", "index can0", "bind 7", "close"}));
    EXPECT_FALSE(link.send(1, nullptr, 0));  // no socket: nothing written
}

// Nothing is ever sent, so only the flag can end the wait. The result is false, as for a failed
// read; the third argument is what tells the two apart.
TEST_F(CanLinkTest, AWaitingReceiveEndsWhenAskedToStop) {
    CanLink link;
    ASSERT_TRUE(link.openInterface("can0"));
    StopFlag flag;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag.stop = true;
    });
    bool stopped = false;
    CanLink::Frame f;
    testutil::within(10000, "a stopped receive", [&] { EXPECT_FALSE(link.receive(f, &flag, &stopped)); });
    // The thread holds a reference to flag, so it must finish before flag goes out of scope.
    stopper.join();
    EXPECT_TRUE(stopped);
}

// A failed send says why, as an error line: without a socket (its open
// failed), and when the system refuses the frame.
TEST_F(CanLinkTest, AFailedSendSaysWhy) {
    // Only the write is replaced. Opening still works through PairCalls, so the failure is met in
    // send itself, with errno set as a system call would leave it.
    struct Refusing : PairCalls {
        ssize_t writeFrame(int, const void*, size_t) override {
            errno = ENOBUFS;  // the interface's transmit queue is full
            return -1;
        }
    } refusing;
    const uint8_t data[1] = {1};
    const std::string line = "\33[43m[ERROR]\33[0m bool CanBus::send(uint32_t, uint8_t*, int) : Cannot write data to "
                             "CAN socket: ";
    {
        // This link is never opened, so the message has a fixed text instead of one taken from
        // errno.
        CanLink link;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(link.send(1, data, 1));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line + "no socket is open (open() failed or was not called)\n");
    }
    setCanSocketCalls(&refusing);
    // Declared after refusing and therefore destroyed before it, so the calls object outlives the
    // link that uses it.
    CanLink link;
    ASSERT_TRUE(link.openInterface("can0"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(link.send(1, data, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + strerror(ENOBUFS) + "\n");
}

// A plain TEST without the fixture, so no PairCalls is installed and the open goes to the kernel.
TEST(CanLinkKernel, WithoutCanTheSocketCannotBeMade) {
    const int probe = socket(PF_CAN, SOCK_RAW, 1);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "this kernel has CAN";
    }
    // Saved right after the failed probe, before another call can change errno. The open below
    // should fail for the same reason, so its message must end with this text.
    const std::string why = strerror(errno);
    CanLink link;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(link.openInterface("vcan0"));
    // An error line (the journal's err priority) with the system's reason.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\33[43m[ERROR]\33[0m bool CanBus::openInterface(char*) : Cannot create CAN socket: " + why + "\n");
    EXPECT_FALSE(link.isOpen());
}

}  // namespace
