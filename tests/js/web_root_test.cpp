// The web server's document root, kept by the system services so that the
// System module needs nothing of the web side.
#include <gtest/gtest.h>

#include "js/vmsystem.h"

namespace {

TEST(WebRoot, BuiltInUntilSetAndFixedWhileTheServerHoldsIt) {
    VMSystem* sys = VMSystem::getInstance();
    EXPECT_EQ(sys->getWebRoot(), VMSystem::kBuiltInWebRoot);
    EXPECT_TRUE(sys->setWebRoot("/srv/a/"));
    EXPECT_EQ(sys->getWebRoot(), "/srv/a/");

    sys->holdWebRoot(true);
    EXPECT_FALSE(sys->setWebRoot("/srv/b/"));
    EXPECT_EQ(sys->getWebRoot(), "/srv/a/");

    sys->holdWebRoot(false);
    EXPECT_TRUE(sys->setWebRoot(VMSystem::kBuiltInWebRoot));
    EXPECT_EQ(sys->getWebRoot(), VMSystem::kBuiltInWebRoot);
}

} // namespace
