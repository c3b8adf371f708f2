// Mailboxes and the post office without a broker: capacity and drop rule,
// the plug-in record interface, ownership and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/messaging/mailbox.h"
#include "base/messaging/postmaster.h"
#include "tests/testutil.h"

namespace {

std::string popText(MailBox& box) {
    std::unique_ptr<Message> m(box.pop());
    if (!m) return "<none>";
    return m->getData() ? std::string(m->getData(), m->getLength()) : std::string();
}

// Posts text that the box must accept. The message belongs to the box afterwards, so nothing is
// deleted here. Tests that compare the sender in a warning pass their own from.
void post(MailBox& box, const std::string& text, int64_t from = 7) {
    EXPECT_TRUE(box.postMessage(new Message(from, text.data(), text.size())));
}

TEST(MailboxMessage, PayloadIsCopiedWithTrailingZeroAndLengthMatchesBytes) {
    struct Case {
        const char* data;
        uint64_t length;
        uint64_t want_length;
        bool has_payload;
    };
    // No terminator follows these four bytes, so the zero expected at index 4 for the full-length
    // case has to come from the message's own buffer.
    const char bytes[] = {'a', 0, 'b', 'c'};
    const Case cases[] = {
        {bytes, 4, 4, true},    // embedded zero kept
        {bytes, 1, 1, true},
        {bytes, 0, 0, false},   // bytes but no length
        {nullptr, 5, 0, false}, // length but no bytes: nothing to promise
        {nullptr, 0, 0, false},
    };
    for (const Case& c : cases) {
        Message m(42, c.data, c.length);
        EXPECT_EQ(m.getFrom(), 42);
        EXPECT_EQ(m.getLength(), c.want_length);
        // Has to be an assertion that ends the test, because the checks below read through the
        // pointer.
        ASSERT_EQ(m.getData() != nullptr, c.has_payload);
        if (c.has_payload) {
            EXPECT_EQ(memcmp(m.getData(), c.data, c.length), 0);
            EXPECT_EQ(m.getData()[c.length], 0);
            EXPECT_NE(m.getData(), c.data);
        }
    }
}

TEST(MailboxLocal, TwentyFirstPostDropsOldestWithWarning) {
    MailBox box("cap20");
    EXPECT_EQ(box.getCapacity(), 20u);
    for (int i = 0; i < 20; i++) post(box, "m" + std::to_string(i));
    EXPECT_TRUE(box.isFull());
    // Capturing starts after the twenty posts that fit, so the text compared below comes from the
    // 21st alone.
    testing::internal::CaptureStderr();
    post(box, "m20", 9);
    std::string err = testing::internal::GetCapturedStderr();
    // The count in the warning is taken before the drop: 20 are pending when m20 arrives. The task
    // number is the sender of the new message, not of the one deleted.
    EXPECT_EQ(err,
              "Warning : Posting message from task #9 -  MBox [cap20] has 20 messages pending and is full, "
              "oldest message deleted.\n");
    EXPECT_TRUE(box.isFull());
    // m0 was dropped to make room, so m1 to m20 remain in posting order.
    for (int i = 1; i <= 20; i++) EXPECT_EQ(popText(box), "m" + std::to_string(i));
    EXPECT_EQ(box.pop(), nullptr);
    EXPECT_FALSE(box.hasMessage());
    EXPECT_FALSE(box.isSendingMessage());
}

TEST(MailboxLocal, ABoxNobodyReadsSaysItIsFullOnce) {
    testing::internal::CaptureStderr();
    {
        // The box lives in its own scope because its destructor writes the closing line, which
        // must come out before the capture is read.
        MailBox box("flood");
        box.setMaxCapacity(2);
        for (int i = 0; i < 5000; i++) post(box, "m" + std::to_string(i), 4);
        // With room for two, the last two posts survive, m4998 and m4999, and the older one is
        // popped first.
        EXPECT_EQ(popText(box), "m4998");
    }
    // One line, and one at the box's end that counts the rest.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "Warning : Posting message from task #4 -  MBox [flood] has 2 messages pending and is full, "
        "oldest message deleted.";
    EXPECT_EQ(err.rfind(line + "\n", 0), 0u) << err;
    // Posts 0 and 1 fit and posts 2 to 4999 each drop one, which makes 4998 drops. The first is
    // printed in full at once, leaving 4997 for the closing line.
    EXPECT_NE(err.find(line + " [4997 more like this since "), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(MailboxLocal, LoweredCapacityBoundsTheBoxAtTheNextPost) {
    MailBox box("lowered");
    for (int i = 0; i < 8; i++) post(box, std::to_string(i));
    // Lowering the bound deletes nothing by itself: all eight messages stay until the next post
    // trims the box.
    box.setMaxCapacity(5);
    EXPECT_TRUE(box.isFull());  // 8 held, bound 5
    testing::internal::CaptureStderr();
    // This post removes four messages, 0 to 3, before adding its own: 8 held, minus 4, plus 1
    // gives the new bound of 5. The warning still names the 8 found on arrival.
    post(box, "8");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("has 8 messages pending and is full"), std::string::npos) << err;
    // the newest five survive, oldest first
    for (int i = 4; i <= 8; i++) EXPECT_EQ(popText(box), std::to_string(i));
    EXPECT_EQ(box.pop(), nullptr);
}

TEST(MailboxLocal, NegativeCapacityRemovesTheBoundAndZeroRefuses) {
    MailBox unbounded("unbounded");
    unbounded.setMaxCapacity(-1);
    // The capacity is an unsigned 32-bit value, so -1 reads back as its largest number.
    EXPECT_EQ(unbounded.getCapacity(), 4294967295u);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; i++) post(unbounded, std::to_string(i));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(unbounded.isFull());
    for (int i = 0; i < 1000; i++) ASSERT_EQ(popText(unbounded), std::to_string(i));

    MailBox none("none");
    none.setMaxCapacity(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(none.postMessage(new Message(3, "x", 1)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("capacity of 0"), std::string::npos);
    EXPECT_FALSE(none.hasMessage());
    // Full means that the held count has reached the bound, so a box with capacity 0 is empty and
    // full at once.
    EXPECT_TRUE(none.isFull());
}

TEST(MailboxLocal, PluginRecordsInAndOut) {
    MailBox box("plugin");
    TMBox* iface = &box;
    EXPECT_STREQ(iface->getMBoxName(), "plugin");
    EXPECT_FALSE(iface->postMessage(static_cast<TMBoxMessage*>(nullptr)));

    // The box frees the record and its data (checked under the address sanitizer).
    auto* rec = static_cast<TMBoxMessage*>(malloc(sizeof(TMBoxMessage)));
    rec->from = 11;
    rec->length = 3;
    rec->data = static_cast<char*>(malloc(3));
    // The three bytes carry no terminator; the length field alone tells where they end.
    memcpy(rec->data, "xyz", 3);
    EXPECT_TRUE(iface->postMessage(rec));

    // A data pointer with length 0 gives a message without payload.
    rec = static_cast<TMBoxMessage*>(malloc(sizeof(TMBoxMessage)));
    rec->from = 12;
    rec->length = 0;
    rec->data = static_cast<char*>(malloc(4));
    EXPECT_TRUE(iface->postMessage(rec));
    EXPECT_TRUE(iface->hasMessage());

    TMBoxMessage* out = iface->popTMessage();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->from, 11);
    ASSERT_EQ(out->length, 3u);
    EXPECT_EQ(std::string(out->data, 3), "xyz");
    // A popped record and its data are two separate heap blocks that now belong to the caller.
    // Both are released with free, the data first since its pointer is in the record.
    free(out->data);
    free(out);

    out = iface->popTMessage();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->from, 12);
    EXPECT_EQ(out->length, 0u);
    EXPECT_EQ(out->data, nullptr);
    free(out);
    EXPECT_EQ(iface->popTMessage(), nullptr);
}

TEST(MailboxLocal, MessageGivenBackIsTheOldestAgain) {
    MailBox box("back");
    box.postMessage(new Message(1, "first", 5));
    box.postMessage(new Message(2, "second", 6));
    Message* m = box.pop();
    ASSERT_NE(m, nullptr);
    // Ownership returns to the box here, so m is not used again. The message goes to the front of
    // the queue; appended at the end, it would come out after "second".
    box.putBack(m);
    std::unique_ptr<Message> again(box.pop());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getFrom(), 1);
    EXPECT_EQ(std::string(again->getData(), again->getLength()), "first");
    std::unique_ptr<Message> next(box.pop());
    EXPECT_EQ(next->getFrom(), 2);
}

using testutil::waitUntil;

// Owner ids far above the task ids of the tests that run script tasks.
constexpr int64_t kOwnerA = 900001;
constexpr int64_t kOwnerB = 900002;

TEST(PostMaster, CreateFindPostAndDeleteByOwner) {
    // There is one post office for the whole process, so boxes outlive a test unless it removes
    // them; the tests here do so by owner.
    PostMaster* pm = PostMaster::getInstance();
    bool created = false;
    EXPECT_EQ(pm->createBoxFor(kOwnerA, "", &created), nullptr);
    EXPECT_EQ(pm->createBox(0, ""), nullptr);
    EXPECT_EQ(pm->createBox(0, nullptr), nullptr);

    auto a = pm->createBoxFor(kOwnerA, "pm-a", &created);
    ASSERT_TRUE(a && created);
    auto a2 = pm->createBoxFor(kOwnerB, "pm-a", &created);
    EXPECT_EQ(a2, nullptr);
    EXPECT_FALSE(created);
    // createBox hands back the existing box and keeps its first owner
    EXPECT_EQ(pm->createBox(0, "pm-a"), a.get());
    // A second box for the same owner, so that the deletion by owner below has to remove more than
    // one.
    ASSERT_TRUE(pm->createBoxFor(kOwnerA, "pm-ab", &created));
    EXPECT_TRUE(pm->taskHasMailbox(kOwnerA));
    EXPECT_FALSE(pm->taskHasMailbox(kOwnerB));

    auto keys = pm->getKeys();
    auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    // A missing key gives the index keys.size(), so this proves that pm-ab is listed. The next
    // check then also proves it for pm-a, whose index must be lower still.
    ASSERT_LT(at("pm-ab"), long(keys.size()));
    EXPECT_LT(at("pm-a"), at("pm-ab"));  // a prefix sorts first

    Message* lost = new Message(1, "x", 1);
    // A refused post leaves the message with the caller, an accepted one hands it over.
    EXPECT_FALSE(pm->postMessage("pm-missing", lost));
    delete lost;  // still ours
    EXPECT_FALSE(pm->postMessage("pm-a", nullptr));
    EXPECT_TRUE(pm->postMessage("pm-a", new Message(1, "hello", 5)));
    EXPECT_TRUE(pm->hasMessage("pm-a"));
    EXPECT_FALSE(pm->hasMessage("pm-missing"));
    EXPECT_FALSE(pm->isSendingMessage("pm-a"));
    EXPECT_EQ(pm->pop("pm-missing"), nullptr);
    EXPECT_FALSE(pm->setMaxCapacity("pm-missing", 3));
    EXPECT_TRUE(pm->setMaxCapacity("pm-a", 1));
    // The box holds one message and its bound is now 1.
    EXPECT_TRUE(pm->isFull("pm-a"));

    pm->deleteBoxesForTask(kOwnerB);  // owns nothing: no effect
    EXPECT_NE(pm->getBox("pm-a"), nullptr);
    pm->deleteBoxesForTask(kOwnerA);
    EXPECT_EQ(pm->getBox("pm-a"), nullptr);
    EXPECT_EQ(pm->getBox("pm-ab"), nullptr);
    EXPECT_FALSE(pm->taskHasMailbox(kOwnerA));
    keys = pm->getKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "pm-a"), 0);

    // A handle taken before the owner ended stays usable; the name is free again.
    EXPECT_EQ(popText(*a), "hello");
    auto again = pm->createBoxFor(kOwnerB, "pm-a", &created);
    // Comparing the handles is meaningful because a still keeps the old box alive, so the new one
    // cannot have the same address.
    EXPECT_TRUE(again && created && again != a);
    pm->deleteBoxesForTask(kOwnerB);
}

TEST(PostMaster, OwnerlessBoxesBelongToTaskZero) {
    PostMaster* pm = PostMaster::getInstance();
    MailBox* box = pm->createBox(0, "pm-ownerless");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(pm->taskHasMailbox(int64_t(0)));
    pm->deleteBoxesForTask(int64_t(0));
    EXPECT_EQ(pm->getBox("pm-ownerless"), nullptr);
}

TEST(PostMaster, ConcurrentPostersReadersAndOwnerEnd) {
    PostMaster* pm = PostMaster::getInstance();
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0}, popped{0}, refused{0};
    bool created = false;
    ASSERT_TRUE(pm->createBoxFor(kOwnerA, "pm-busy", &created));
    // Without a bound, a message leaves the box only through pop, which the final sum relies on.
    pm->setMaxCapacity("pm-busy", -1);  // nothing dropped: every post is counted once

    std::vector<std::thread> threads;
    for (int p = 0; p < 4; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; !stop; i++) {
                std::string text = std::to_string(p) + ":" + std::to_string(i);
                auto* m = new Message(p, text.data(), text.size());
                // After an accepted post the reader may already have deleted m, so only the
                // counter is touched.
                if (pm->postMessage("pm-busy", m)) posted++;
                else {
                    delete m;
                    refused++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            if (Message* m = pm->pop("pm-busy")) {
                popped++;
                delete m;
            }
            // The results of these two calls are ignored; they are made to overlap with boxes
            // being created and deleted.
            pm->hasMessage("pm-busy");
            pm->getKeys();
        }
    });
    // Owners come and go while the others post by name.
    for (int round = 0; round < 200; round++) {
        auto b = pm->createBoxFor(kOwnerB, "pm-churn", &created);
        pm->postMessage("pm-churn", new Message(0, "c", 1));
        pm->deleteBoxesForTask(kOwnerB);
    }
    EXPECT_TRUE(waitUntil([&] { return popped > 100; }));
    // Taken before the deletion, since the name no longer leads to the box afterwards and the
    // remaining messages could not be counted.
    std::shared_ptr<MailBox> busy = pm->findBox("pm-busy");
    pm->deleteBoxesForTask(kOwnerA);  // while posters still run
    // The box is unbounded, so refusals begin only once its name is gone; seeing one shows that a
    // poster ran past the deletion.
    EXPECT_TRUE(waitUntil([&] { return refused > 0; }));
    stop = true;
    // All threads must have ended before the rest is drained: a poster that found the box earlier
    // could still add to it, and the counters would still move.
    for (auto& t : threads) t.join();
    long left = 0;
    while (Message* m = busy->pop()) {
        left++;
        delete m;
    }
    // Each accepted message was either popped by the reader or is still in the box: 150 posted and
    // 120 popped must leave 30. A lost or doubled message breaks the sum.
    EXPECT_EQ(posted.load(), popped.load() + left);
    EXPECT_GT(popped.load(), 0);
}

} // namespace
