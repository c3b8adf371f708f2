// The script class's native handle on a shared store, and the store the
// system services fill at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "js/sharedmap.h"
#include "tests/base/shared_store_util.h"
#include "js/vmsystem.h"

namespace {

using testutil::loaded;

TEST(SharedMapRegistry, HandleWithoutStoreGivesNeutralResults) {
    SharedMap h;
    EXPECT_FALSE(h.store("k", "1"));
    EXPECT_EQ(h.load("k"), nullptr);
    EXPECT_FALSE(h.contains("k"));
    EXPECT_FALSE(h.clear("k"));
    EXPECT_EQ(h.keys(), nullptr);

    h.setObject(SharedStores::get("handle-test", true));
    EXPECT_TRUE(h.store("k", "1"));
    EXPECT_TRUE(h.contains("k"));
    EXPECT_EQ(loaded(SharedStores::get("handle-test", false), "k"), "1");
}

TEST(SharedMapRegistry, VersionIsStoredWhenSystemServicesStart) {
    VMSystem::getInstance();
    SharedObject* sys = SharedStores::get("System", false);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(loaded(sys, "VERSION"), "v1.0-668-g5472b4e");
}

} // namespace
