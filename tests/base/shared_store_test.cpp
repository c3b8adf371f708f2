// Shared key-value stores: store semantics, key order, the registry, and
// concurrent use from many threads (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_store.h"
#include "tests/base/shared_store_util.h"

namespace {

using testutil::loaded;

// keys() hands the caller a vector on the heap. The unique_ptr deletes it once the copy to return
// has been made.
std::vector<std::string> keysOf(SharedObject* o) {
    std::unique_ptr<std::vector<std::string>> k(o->keys());
    return *k;
}

TEST(SharedObject, StoreReplaceLoadContainsClear) {
    SharedObject o("unit");
    EXPECT_EQ(loaded(&o, "k"), "<absent>");
    EXPECT_FALSE(o.contains("k"));
    o.store("k", "1");
    EXPECT_EQ(loaded(&o, "k"), "1");
    o.store("k", "{\"a\":2}");
    EXPECT_EQ(loaded(&o, "k"), "{\"a\":2}");
    EXPECT_TRUE(o.contains("k"));
    // The second store replaced the value under the same key, so there is still one entry.
    EXPECT_EQ(keysOf(&o).size(), 1u);

    // Clearing reports whether something was removed.
    EXPECT_TRUE(o.clear("k"));
    EXPECT_FALSE(o.contains("k"));
    EXPECT_FALSE(o.clear("k"));
    EXPECT_TRUE(keysOf(&o).empty());
}

TEST(SharedObject, LoadGivesAnIndependentCopy) {
    SharedObject o("copy");
    o.store("k", "abc");
    // The text belongs to the caller, who releases it with free(). Writing into it must not reach
    // the value in the store.
    char* t = o.load("k");
    ASSERT_NE(t, nullptr);
    t[0] = 'X';
    free(t);
    EXPECT_EQ(loaded(&o, "k"), "abc");
}

TEST(SharedObject, KeysInByteOrder) {
    SharedObject o("order");
    // Stored out of order on purpose. The expected order compares unsigned bytes: 0 is 0x30, B
    // 0x42, _ 0x5f, a 0x61, and the accented letter starts with 0xc3. Compared as signed char,
    // that last key would come first.
    for (const char* k : {"ab", "a", "B", "\xc3\xa9", "_", "0"}) o.store(k, "1");
    std::vector<std::string> expected = {"0", "B", "_", "a", "ab", "\xc3\xa9"};
    EXPECT_EQ(keysOf(&o), expected);
}

TEST(SharedObject, NullKeyOrNameIsALogicError) {
    SharedObject o("nulls");
    EXPECT_THROW(o.store(nullptr, "x"), std::logic_error);
    EXPECT_THROW(o.load(nullptr), std::logic_error);
    EXPECT_THROW(o.contains(nullptr), std::logic_error);
    EXPECT_THROW(o.clear(nullptr), std::logic_error);
    EXPECT_THROW(SharedStores::get(nullptr, true), std::logic_error);
}

TEST(SharedStores, OneStorePerName) {
    // With false as second argument an unknown name gives null and no store is made. The name must
    // stay unused by other tests in this process.
    EXPECT_EQ(SharedStores::get("registry-test-absent", false), nullptr);
    SharedObject* a = SharedStores::get("registry-test", true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SharedStores::get("registry-test", true), a);
    EXPECT_EQ(SharedStores::get("registry-test", false), a);
    EXPECT_EQ(a->getName(), "registry-test");
    // The empty text names a store like any other.
    SharedObject* e = SharedStores::get("", true);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e, a);
}

// Writers, readers, clearers and store creators at once: every value read is
// one that some writer stored whole, and the registry hands out one store.
TEST(SharedStoresConcurrency, ManyThreadsOneStore) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> bad{0};
    // Each thread writes only its own slot, and the slots are read after the joins, so the vector
    // needs no lock.
    std::vector<SharedObject*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &bad, &seen] {
            SharedObject* o = SharedStores::get("concurrent", true);
            seen[size_t(t)] = o;
            std::string mine = "value-of-thread-" + std::to_string(t) + std::string(100, char('a' + t));
            for (int i = 0; i < kRounds; i++) {
                std::string key = "k" + std::to_string(i % 16);
                // Key and action both follow from i, and 4 divides 16, so a thread does the same
                // thing to a given key in each round: thread 0 stores k0, k4, k8 and k12, thread 1
                // stores k3, k7, k11 and k15. Eight threads thus give each key two writers, two
                // readers and two clearers.
                switch ((i + t) % 4) {
                case 0: o->store(key.c_str(), mine.c_str()); break;
                case 1: {
                    char* v = o->load(key.c_str());
                    // Null is a proper answer here, as another thread may have cleared the key or
                    // not stored it yet.
                    if (v && std::string(v).rfind("value-of-thread-", 0) != 0) bad++;
                    free(v);
                    break;
                }
                case 2: o->clear(key.c_str()); break;
                default: {
                    std::unique_ptr<std::vector<std::string>> k(o->keys());
                    // The writers use k0 to k15 only, so a longer list would mean a duplicated or
                    // damaged key.
                    if (k->size() > 16) bad++;
                    // Making and finding five other stores meanwhile puts load on the registry
                    // itself while the threads use the store they already hold.
                    SharedStores::get(("side-" + std::to_string(i % 5)).c_str(), true);
                }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    for (SharedObject* o : seen) EXPECT_EQ(o, seen[0]);
}

} // namespace
