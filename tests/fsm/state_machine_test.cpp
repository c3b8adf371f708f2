// The machine model: transition matching, what entering and leaving
// start, and how failures leave the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/stop_query.h"
#include "fsm/event_pattern.h"
#include "fsm/state_machine.h"
#include "tests/fsm/recording_starter.h"
#include "tests/testutil.h"

namespace {

using fsmtest::RecordingStarter;
using fsmtest::Started;
using Json = nlohmann::ordered_json;

// Tests the machine from the bottom up: FSMState::next and addTransition on machines built by
// hand, stateContext alone, then whole machines built from JSON by StateMachine::create and driven
// with postEvent and reset. The Machine fixture holds a RecordingStarter, so script starts are
// recorded instead of run, and the tests read back task names and JSON contexts. The first post to
// a machine enters its start state under the event name "reset" before it looks for a transition.
// Several failure tests post again afterwards, with a time limit, to show that no mutex stayed
// locked.
struct NextCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> keys;  // key -> target state
    std::string event;
    const char* target;  // null: no transition
};

// Each case gives one state a set of keys and asks next for a single event. A key equal to the
// name wins; otherwise the keys are tried in byte order as patterns over the whole name. For "abc"
// with "ab.*" and "a.*", '.' (0x2E) sorts before 'b' (0x62), so "a.*" is tried first and gives A.
TEST(FsmNext, KeysMatchAsTheyShould) {
    // A matcher that recursed once per character could run out of stack on a name this long. The
    // name goes straight to next, so the length bound of postEvent plays no part.
    const std::string long_name(200000, 'a');
    const NextCase cases[] = {
        {"an exact key beats a pattern", {{"a.*", "A"}, {"abc", "C"}}, "abc", "C"},
        {"patterns in byte order: a.* before ab.*", {{"ab.*", "B"}, {"a.*", "A"}}, "abc", "A"},
        {"a pattern matches the whole name", {{"open", "A"}}, "reopen", nullptr},
        {"nor a prefix", {{"open", "A"}}, "opened", nullptr},
        {"plain names are patterns too", {{"a.c", "A"}}, "abc", "A"},
        {".* takes any non-empty name", {{".*", "A"}}, "anything at all", "A"},
        {".* does not take the empty name", {{".*", "A"}}, "", nullptr},
        {"an exact empty key takes the empty name", {{"", "A"}}, "", "A"},
        {"case matters", {{"Job.*", "A"}}, "job1", nullptr},
        {"alternatives over the whole name", {{"x|y", "A"}}, "xy", nullptr},
        {"one alternative", {{"x|y", "A"}}, "y", "A"},
        {"ECMAScript classes", {{"job\\d+", "A"}}, "job42", "A"},
        {"back-references", {{"(ab)\\1", "A"}}, "abab", "A"},
        {"no key matches", {{"finished", "A"}}, "nojob", nullptr},
        {"no keys", {}, "x", nullptr},
        {"a long name against a pattern", {{"a*", "A"}}, long_name, "A"},
        {"a long name against alternatives", {{"(a|b)*", "A"}}, long_name, "A"},
        {"a long name is never taken by a back-reference", {{"(a)\\1*", "A"}}, long_name, nullptr},
        {"earlier keys match before an invalid one", {{"0.*", "A"}, {"[", "B"}}, "0x", "A"},
        {"an exact key is found before an invalid one is reached", {{"[", "B"}, {"zz", "Z"}}, "zz", "Z"},
    };
    for (const NextCase& c : cases) {
        StateMachine m("next");
        auto from = std::make_unique<FSMState>(&m, "from");
        // The raw pointer is taken before the move, because from is empty afterwards; the machine
        // then owns the state.
        FSMState* s = from.get();
        m.addState(std::move(from), true);
        std::map<std::string, FSMState*> targets;
        for (const auto& kv : c.keys) {
            // Keys may share a target, so a state is added only the first time its name comes up.
            if (!targets.count(kv.second)) {
                auto t = std::make_unique<FSMState>(&m, kv.second);
                targets[kv.second] = t.get();
                m.addState(std::move(t), false);
            }
            // Even the invalid key "[" is accepted here: a bad pattern shows only when next
            // reaches it.
            EXPECT_TRUE(m.addTransition("from", kv.first, kv.second)) << c.what;
        }
        FSMState* got = s->next(c.event);
        if (c.target) {
            // Stops the test on null, since the line after it dereferences the result.
            ASSERT_NE(got, nullptr) << c.what;
            EXPECT_EQ(got->getName(), c.target) << c.what;
        } else {
            EXPECT_EQ(got, nullptr) << c.what;
        }
    }
}

// '[' is 0x5B and 'a' is 0x61, so the broken key is tried before "a.*", which would have matched
// "abc". The second call shows that a key that failed once is not quietly skipped later.
TEST(FsmNext, AnInvalidPatternFailsWhenReached) {
    StateMachine m("bad");
    auto from = std::make_unique<FSMState>(&m, "from");
    FSMState* s = from.get();
    m.addState(std::move(from), true);
    m.addState(std::make_unique<FSMState>(&m, "to"), false);
    m.addTransition("from", "[", "to");
    m.addTransition("from", "a.*", "to");
    EXPECT_THROW(s->next("abc"), std::regex_error);  // "[" sorts before "a.*"
    EXPECT_THROW(s->next("abc"), std::regex_error);  // and again
}

TEST(FsmNext, FirstTargetOfAKeyIsKept) {
    StateMachine m("first");
    for (const char* n : {"s", "a", "b"}) m.addState(std::make_unique<FSMState>(&m, n), false);
    EXPECT_TRUE(m.addTransition("s", "go", "a"));
    // True means that both states exist, not that the key was stored: "go" keeps leading to a.
    EXPECT_TRUE(m.addTransition("s", "go", "b"));
    EXPECT_FALSE(m.addTransition("s", "go", "nowhere"));
    EXPECT_FALSE(m.addTransition("nowhere", "go", "a"));
    EXPECT_EQ(m.getState("s")->next("go")->getName(), "a");
    // One level down the state itself reports the duplicate key with false.
    EXPECT_FALSE(m.getState("s")->addTransitionTo("go", m.getState("b")));
}

// The contexts are compared as text, not as parsed JSON, which pins the key order and the number
// format too. time_spent appears only on leaving, and it keeps a fraction even for whole values:
// 12.0 is written as "12.0", not "12".
TEST(FsmContext, KeysValuesAndNumbersAsWritten) {
    struct Case {
        bool entering;
        double spent;
        const char* want;
    } cases[] = {
        {true, 0.0,
         R"({"fsm_name":"m","trigged_by_event":"reset","current_state":"idle","event_type":"enter",)"
         R"("state_uuid":"S","fsm_uuid":"F"})"},
        {false, 1.5,
         R"({"fsm_name":"m","trigged_by_event":"reset","current_state":"idle","event_type":"leave",)"
         R"("time_spent":1.5,"state_uuid":"S","fsm_uuid":"F"})"},
        {false, 0.0,
         R"({"fsm_name":"m","trigged_by_event":"reset","current_state":"idle","event_type":"leave",)"
         R"("time_spent":0.0,"state_uuid":"S","fsm_uuid":"F"})"},
        {false, 12.0,
         R"({"fsm_name":"m","trigged_by_event":"reset","current_state":"idle","event_type":"leave",)"
         R"("time_spent":12.0,"state_uuid":"S","fsm_uuid":"F"})"},
        {false, 0.001,
         R"({"fsm_name":"m","trigged_by_event":"reset","current_state":"idle","event_type":"leave",)"
         R"("time_spent":0.001,"state_uuid":"S","fsm_uuid":"F"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(stateContext("m", "reset", "idle", c.entering, c.spent, "S", "F"), c.want);
    // Text outside ASCII stays UTF-8; quotes and controls are escaped.
    EXPECT_EQ(stateContext("z\xc3\xa9\"", "a\nb", "s", true, 0, "S", "F"),
              "{\"fsm_name\":\"z\xc3\xa9\\\"\",\"trigged_by_event\":\"a\\nb\",\"current_state\":\"s\","
              "\"event_type\":\"enter\",\"state_uuid\":\"S\",\"fsm_uuid\":\"F\"}");
    // The byte 0xFF never occurs in UTF-8, so writing the JSON throws instead of replacing the
    // byte.
    EXPECT_THROW(stateContext("m", "\xff", "s", true, 0, "S", "F"), nlohmann::json::type_error);
}

// gtest builds a new fixture for each test, so each one begins with an empty record. The starter
// installs itself in its constructor and is unset again in its destructor, when the test ends.
class Machine : public ::testing::Test {
protected:
    RecordingStarter starter;

    // Json is the ordered variant, so parsing keeps the keys as they were written; the plain
    // nlohmann::json would sort them and hide a wrong order.
    static Json context(const Started& s) { return Json::parse(s.context); }
};

TEST_F(Machine, ExampleStartsItsScriptsInOrder) {
    auto m = StateMachine::create("m", fsmtest::exampleDefinition());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->isStarted());
    EXPECT_TRUE(starter.started().empty()) << "building starts nothing";

    // One post, two starts: the machine is not started yet, so it first enters idle as "reset",
    // then "job1" matches "job.*" and leads to busy. Leaving idle adds nothing, because idle has
    // no on_leave.
    m->postEvent(std::make_unique<FsmEvent>("job1"));
    // started() returns a copy, so s stays valid after the starter is cleared.
    auto s = starter.started();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].task, "idle:enter");
    EXPECT_EQ(s[0].path, "fsm/idle.js");
    EXPECT_EQ(s[1].task, "busy:enter");
    EXPECT_EQ(s[1].path, "fsm/busy.js");
    const Json idle = context(s[0]), busy = context(s[1]);
    std::vector<std::string> keys;
    for (auto it = idle.begin(); it != idle.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fsm_name", "trigged_by_event", "current_state", "event_type",
                                              "state_uuid", "fsm_uuid"}));
    EXPECT_EQ(idle["fsm_name"], "m");
    EXPECT_EQ(idle["trigged_by_event"], "reset");
    EXPECT_EQ(idle["current_state"], "idle");
    EXPECT_EQ(idle["event_type"], "enter");
    EXPECT_EQ(idle["state_uuid"], m->getState("idle")->getUUID());
    EXPECT_EQ(idle["fsm_uuid"], m->getUUID());
    EXPECT_EQ(busy["trigged_by_event"], "job1");
    EXPECT_EQ(busy["current_state"], "busy");
    EXPECT_EQ(busy["state_uuid"], m->getState("busy")->getUUID());
    EXPECT_NE(idle["state_uuid"], busy["state_uuid"]);

    starter.clear();
    m->postEvent(std::make_unique<FsmEvent>("finished"));
    s = starter.started();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].task, "busy:leave");
    EXPECT_EQ(s[0].path, "fsm/done.js");
    const Json left = context(s[0]);
    EXPECT_EQ(left["event_type"], "leave");
    // The time must be a JSON float even when no time has passed, so a reader sees one number
    // type.
    EXPECT_TRUE(left["time_spent"].is_number_float());
    EXPECT_GE(left["time_spent"].get<double>(), 0.0);
    EXPECT_EQ(left["trigged_by_event"], "finished");
    EXPECT_EQ(s[1].task, "idle:enter");
    EXPECT_EQ(context(s[1])["trigged_by_event"], "finished");

    starter.clear();
    // "job.*" has to match from the first character, so "nojob" finds no transition and the
    // machine stays in idle.
    m->postEvent(std::make_unique<FsmEvent>("nojob"));
    EXPECT_TRUE(starter.started().empty());
    EXPECT_EQ(m->currentStateName(), "idle");
}

TEST_F(Machine, EnterAndLeaveScriptsEachOnTheirOwn) {
    // s: leave only; t: enter only; u: none.
    auto m = StateMachine::create("m", R"({"scripts": "", "start": "s",
        "states": [{"name": "s", "on_leave": "s_out.js"}, {"name": "t", "on_enter": "t_in.js"}, {"name": "u"}],
        "transitions": [{"from": "s", "to": "t", "on": "go"}, {"from": "t", "to": "u", "on": "go"},
                        {"from": "u", "to": "s", "on": "go"}]})");
    // Post 1 starts the machine in s without a script, then moves to t: s:leave, t:enter. Post 2
    // goes to u and post 3 back to s, both silent, since t has no leave script, u has none at all
    // and s has no enter script. Post 4 repeats the first pair and ends in t.
    for (int i = 0; i < 4; i++) m->postEvent(std::make_unique<FsmEvent>("go"));
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"s:leave", "t:enter", "s:leave", "t:enter"}));
    EXPECT_EQ(starter.started()[1].path, "t_in.js");  // an empty home adds nothing
    EXPECT_EQ(m->currentStateName(), "t");
}

TEST_F(Machine, TransitionToTheCurrentStateChangesNothing) {
    auto m = StateMachine::create("m", R"({"scripts": "x", "start": "s",
        "states": [{"name": "s", "on_enter": "in.js", "on_leave": "out.js"}],
        "transitions": [{"from": "s", "to": "s", "on": "again"}]})");
    // The single s:enter comes from the implied reset; the transition from s to s that follows
    // runs neither script.
    m->postEvent(std::make_unique<FsmEvent>("again"));
    ASSERT_EQ(starter.tasks(), (std::vector<std::string>{"s:enter"}));
    const int64_t entered = m->getState("s")->enteredAt();
    ASSERT_NE(entered, 0);
    // Keeps posting until the clock has passed the entry time. Without that, a re-entry within the
    // same clock tick would leave enteredAt equal and go unnoticed.
    ASSERT_TRUE(testutil::waitUntil([&] {
        m->postEvent(std::make_unique<FsmEvent>("again"));
        return getTimeStamp() > entered;
    }));
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"s:enter"}));
    EXPECT_EQ(m->getState("s")->enteredAt(), entered);
}

TEST_F(Machine, ResetEntersTheInitialStateAgainWithoutLeaving) {
    auto m = StateMachine::create("m", fsmtest::exampleDefinition());
    // An explicit reset starts the machine, so the post after it does not enter idle a second
    // time.
    EXPECT_TRUE(m->reset());
    m->postEvent(std::make_unique<FsmEvent>("job7"));
    EXPECT_EQ(m->currentStateName(), "busy");
    EXPECT_TRUE(m->reset());
    // busy has a leave script, yet there is no busy:leave before the last entry: reset drops the
    // current state without leaving it.
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"idle:enter", "busy:enter", "idle:enter"}));
    EXPECT_EQ(context(starter.started()[2])["trigged_by_event"], "reset");
    EXPECT_EQ(m->currentStateName(), "idle");
    // Started once: the next event moves on without another reset.
    m->postEvent(std::make_unique<FsmEvent>("job8"));
    EXPECT_EQ(starter.tasks().back(), "busy:enter");
    // Another implied reset would have added one more idle:enter and made this five.
    EXPECT_EQ(starter.tasks().size(), 4u);
}

TEST_F(Machine, WithoutInitialStateNothingEverStarts) {
    // An empty start and a start that names no state behave alike: create still returns a machine,
    // but reset fails and posts are ignored, although ".*" would match "x".
    for (const char* start : {"", "nosuch"}) {
        auto m = StateMachine::create("m", std::string(R"({"scripts": "fsm", "start": ")") + start + R"(",
            "states": [{"name": "idle", "on_enter": "idle.js"}],
            "transitions": [{"from": "idle", "to": "idle", "on": ".*"}]})");
        EXPECT_FALSE(m->reset()) << start;
        m->postEvent(std::make_unique<FsmEvent>("x"));
        EXPECT_FALSE(m->reset()) << start;
        EXPECT_FALSE(m->isStarted());
        EXPECT_EQ(m->currentStateName(), "");
    }
    EXPECT_TRUE(starter.started().empty());
}

TEST_F(Machine, AnInvalidPatternLeavesTheMachineUsable) {
    auto m = StateMachine::create("m", R"({"scripts": "", "start": "a",
        "states": [{"name": "a", "on_enter": "a.js", "on_leave": "a_out.js"}, {"name": "b", "on_enter": "b.js"}],
        "transitions": [{"from": "a", "to": "b", "on": "(unclosed"}, {"from": "a", "to": "b", "on": "go"},
                        {"from": "b", "to": "a", "on": "back"}]})");
    // '(' sorts before 'g', and "other" equals no key, so the broken pattern is reached. The
    // implied reset has run by then, which is why a is the current state after the throw.
    EXPECT_THROW(m->postEvent(std::make_unique<FsmEvent>("other")), std::regex_error);
    EXPECT_EQ(m->currentStateName(), "a");
    EXPECT_THROW(m->postEvent(std::make_unique<FsmEvent>("other")), std::regex_error);
    // Two failed posts but one entry: the start made by the first post stands.
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"a:enter"}));
    // Both mutexes are free: another thread's post goes through.
    testutil::within(5000, "a post after a failed one", [&] { m->postEvent(std::make_unique<FsmEvent>("go")); });
    // "go" equals a key, so it is found before "(unclosed" would be tried.
    EXPECT_EQ(m->currentStateName(), "b");
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"a:enter", "a:leave", "b:enter"}));
}

// A stop asked while a slow key is matched ends the post at once, with the
// machine as it was and both mutexes free.
TEST_F(Machine, AStopEndsAPostWhileAKeyIsMatched) {
    // The slow key takes each x by either of two equal alternatives, so 60 of them without a final
    // y leave about 2^60 ways to try by plain backtracking. It sorts before "go", so a name that
    // equals no key meets it first.
    auto m = StateMachine::create("m", R"({"scripts": "", "start": "a",
        "states": [{"name": "a", "on_enter": "a.js"}, {"name": "b", "on_enter": "b.js"}],
        "transitions": [{"from": "a", "to": "b", "on": "(x|x)*\\1y"}, {"from": "a", "to": "b", "on": "go"}]})");
    struct Stopped : StopQuery {
        // Asks for the stop from the first query on, so the test does not depend on timing.
        bool shouldStop() const override { return true; }
    } stop;
    EXPECT_THROW(m->postEvent(std::make_unique<FsmEvent>(std::string(60, 'x')), &stop), PatternStopped);
    EXPECT_EQ(m->currentStateName(), "a");
    testutil::within(5000, "a post after a stopped one", [&] { m->postEvent(std::make_unique<FsmEvent>("go")); });
    EXPECT_EQ(m->currentStateName(), "b");
    // a:enter belongs to the stopped post: its implied reset was complete before the matching
    // began.
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"a:enter", "b:enter"}));
}

TEST_F(Machine, AnUnwritableContextFailsThePostAndKeepsTheNewState) {
    auto m = StateMachine::create("m", R"({"scripts": "", "start": "a",
        "states": [{"name": "a", "on_enter": "a.js"}, {"name": "b", "on_enter": "b.js"}],
        "transitions": [{"from": "a", "to": "b", "on": ".*"}, {"from": "b", "to": "a", "on": "back"}]})");
    // ".*" takes the one-byte name, so the machine moves to b, and only then does the context of
    // b's enter script fail to be written. a:enter was recorded before that, because its context
    // carries "reset" and not the bad name.
    EXPECT_THROW(m->postEvent(std::make_unique<FsmEvent>("\xff")), nlohmann::json::type_error);
    EXPECT_EQ(m->currentStateName(), "b");
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"a:enter"}));
    testutil::within(5000, "a post after a failed one", [&] { m->postEvent(std::make_unique<FsmEvent>("back")); });
    // b:enter is missing for good: the failed start is not made up later, and "back" simply enters
    // a again.
    EXPECT_EQ(starter.tasks(), (std::vector<std::string>{"a:enter", "a:enter"}));

    // A machine name that cannot be written: the entry of the reset fails,
    // and the machine is not started.
    auto bad = StateMachine::create("\xc3", fsmtest::exampleDefinition());
    // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
    EXPECT_THROW(bad->reset(), nlohmann::json::type_error);
    EXPECT_FALSE(bad->isStarted());
    // As the machine is still not started, the post tries the same entry again and fails in the
    // same way.
    EXPECT_THROW(bad->postEvent(std::make_unique<FsmEvent>("job")), nlohmann::json::type_error);
}

// Event names are bounded; a post that waits for another one's long match
// still ends on its stop.
TEST_F(Machine, LongNamesAreRefusedAndAWaitingPostStops) {
    auto m = StateMachine::create("m", R"({"scripts": "", "start": "a",
        "states": [{"name": "a", "on_enter": "a.js"}, {"name": "b", "on_enter": "b.js"}],
        "transitions": [{"from": "a", "to": "b", "on": "(.*){1000}z"}, {"from": "a", "to": "b", "on": "go"}]})");
    // One character over the bound is refused, while the next post shows that the bound itself is
    // allowed.
    EXPECT_THROW(m->postEvent(std::make_unique<FsmEvent>(std::string(StateMachine::kMaxEventName + 1, 'a'))),
                 std::length_error);
    try {  // taken: it reaches the slow key, which may spend its budget on it
        // A name of only q can never match a pattern that ends in z, so the state stays a whether
        // the matching finishes or gives up. A std::length_error would not be caught here and
        // would fail the test.
        m->postEvent(std::make_unique<FsmEvent>(std::string(StateMachine::kMaxEventName, 'q')));
    } catch (const std::regex_error&) {
    }
    EXPECT_EQ(m->currentStateName(), "a");

    // The first post matches for up to its step budget (about a second).
    std::thread slow([&] {
        // An exception that leaves a thread's function ends the whole process, so it has to be
        // caught inside.
        try {
            m->postEvent(std::make_unique<FsmEvent>(std::string(60000, 'a')));
        } catch (const std::regex_error&) {
        }
    });
    // Gives the slow post time to get into its match, so that the next post has to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct StopLater : StopQuery {
        // The deadline is set when stop is built, just before the post, so the stop comes during
        // the wait and not ahead of it.
        int64_t at = getTimeStamp() + 50;
        bool shouldStop() const override { return getTimeStamp() >= at; }
    } stop;
    const int64_t t0 = getTimeStamp();
    // "go" equals a key and would need no slow matching of its own, so the stop can only have
    // ended the wait for the other post.
    EXPECT_THROW(m->postEvent(std::make_unique<FsmEvent>("go"), &stop), PatternStopped);
    // The limit lies well below the slow post's budget, so a post that sat out the whole match
    // would fail here.
    EXPECT_LT(getTimeStamp() - t0, 300);
    // Joined before the last post, so that "go" meets no competing match, and before m goes out of
    // scope, which the thread uses by reference.
    slow.join();
    m->postEvent(std::make_unique<FsmEvent>("go"));
    EXPECT_EQ(m->currentStateName(), "b");
}

} // namespace
