// The machine registry: look-ups by UUID and shared ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"
#include "tests/fsm/recording_starter.h"

namespace {

// Checks which UUID strings find a machine in the registry and who keeps it alive.
// StateMachine::create leaves each machine registered already, so the tests look machines up
// without adding them first. The registry holds its own shared reference, so a machine stays
// reachable until removeFSM drops it.
TEST(FsmRep, LooksMachinesUpByTheirExactUuid) {
    fsmtest::RecordingStarter starter;
    FsmRep* rep = FsmRep::getInstance();
    EXPECT_TRUE(FsmRep::exists());
    auto a = StateMachine::create("m", fsmtest::exampleDefinition());
    auto b = StateMachine::create("m", fsmtest::exampleDefinition());
    ASSERT_TRUE(a && b);
    EXPECT_STRNE(a->getUUID(), b->getUUID()) << "one text, two machines";
    EXPECT_EQ(rep->getFSM(a->getUUID()), a);
    EXPECT_EQ(rep->getFSM(std::string(b->getUUID())), b);

    std::string upper = a->getUUID();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(toupper(c)); });
    // Guards the next check: a UUID without letters would not change in upper case, and the
    // look-up would rightly succeed.
    ASSERT_NE(upper, a->getUUID());
    EXPECT_EQ(rep->getFSM(upper), nullptr);
    EXPECT_EQ(rep->getFSM("not-a-uuid"), nullptr);
    EXPECT_EQ(rep->getFSM(""), nullptr);
    EXPECT_EQ(rep->getFSM(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(rep->addFSM(nullptr), nullptr);

    // An event through one reference moves the machine seen through another.
    rep->getFSM(a->getUUID())->postEvent(std::make_unique<FsmEvent>("job"));
    // "job" matches "job.*" with nothing after the prefix, so this first post enters idle and then
    // moves on to busy.
    EXPECT_EQ(a->currentStateName(), "busy");
}

TEST(FsmRep, MachinesOutliveTheirHandles) {
    fsmtest::RecordingStarter starter;
    std::string uuid;
    {
        auto m = StateMachine::create("m", fsmtest::exampleDefinition());
        uuid = m->getUUID();
        EXPECT_EQ(m.use_count(), 2);  // the registry's and this one
    }
    auto again = FsmRep::getInstance()->getFSM(uuid);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getName(), "m");

    FsmRep::getInstance()->removeFSM(again);
    EXPECT_EQ(FsmRep::getInstance()->getFSM(uuid), nullptr);
    // The registry's reference is gone, so the count falls from 2 to 1.
    EXPECT_EQ(again.use_count(), 1);
    FsmRep::getInstance()->removeFSM(again);  // gone already: nothing
    FsmRep::getInstance()->removeFSM(nullptr);
}

TEST(FsmRep, AMachineOfARegisteredUuidIsNotTakenOver) {
    // create has given m a shared owner; a second, separate owner made from the raw pointer would
    // delete the machine twice.
    auto m = StateMachine::create("m", R"({"scripts": "", "states": [], "transitions": [], "start": ""})");
    // The same machine again: the registered pointer, no second owner.
    EXPECT_EQ(FsmRep::getInstance()->addFSM(m.get()), m);
}

} // namespace
