// Definition files: what loads, what fails, and the machine a text gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fsm/definition.h"
#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"
#include "tests/fsm/recording_starter.h"

namespace {

// Checks how a definition text becomes a state machine. The first test runs a table of texts
// through StateMachine::create: a row that loads must give one newly registered machine, and a row
// that fails must throw a JSON exception and leave the registry as it was. The def helper
// assembles most texts from four pieces, so a row varies one piece and keeps the rest valid. Rows
// may carry a check that queries the machine or resets it, with started tasks captured by a
// recording starter. The second test covers the JSON form of single records and the suffix helper.
std::string states(StateMachine& m, const std::vector<std::string>& names) {
    std::string out;
    // The result follows the order of the names asked for, not the order of declaration: with only
    // a declared, asking for a and b gives "+a-b".
    for (const std::string& n : names) out += m.getState(n) ? "+" + n : "-" + n;
    return out;
}

// One row of the table. With loads false, create has to throw and check is not used; with loads
// true, a null check means that loading and registering are all the row asserts.
struct DefCase {
    const char* what;
    std::string text;
    bool loads;
    std::function<void(StateMachine&)> check;
};

// Only a has a script, so entering it is what can start a task; b leaves both script keys out,
// which is allowed.
const char* kStates = R"("states": [{"name": "a", "on_enter": "a.js"}, {"name": "b"}])";
const char* kTransitions = R"("transitions": [{"from": "a", "to": "b", "on": "go"}])";

// An empty argument drops its key altogether, which is how the "missing" rows are made. A key with
// an empty or null value is a different case and is passed as a full piece, such as "scripts": "".
std::string def(const std::string& scripts, const std::string& states, const std::string& transitions,
                const std::string& start) {
    std::vector<std::string> parts;
    if (!scripts.empty()) parts.push_back(scripts);
    if (!states.empty()) parts.push_back(states);
    if (!transitions.empty()) parts.push_back(transitions);
    if (!start.empty()) parts.push_back(start);
    std::string out = "{";
    // The parentheses matter: without them the + would bind to the "" branch, and every part after
    // the first would be replaced by a bare comma.
    for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
    return out + "}";
}

TEST(FsmDefinition, TextsLoadOrFail) {
    // Declared ahead of the table because some checks hold a reference to it and run later, in the
    // loop.
    fsmtest::RecordingStarter starter;
    // Strings rather than the raw pointers, so that rows can join them to literals with +.
    const std::string S = R"("scripts": "fsm")", T = kTransitions, ST = kStates, START = R"("start": "a")";
    // The inner lambda copies the pointer, since the parameter h is gone by the time the row's
    // check runs. The literals it points to last for the whole program.
    auto homeIs = [](const char* h) { return [h](StateMachine& m) { EXPECT_EQ(m.getScriptsHome(), h); }; };
    const DefCase cases[] = {
        {"complete", def(S, ST, T, START), true,
         [](StateMachine& m) {
             EXPECT_EQ(states(m, {"a", "b"}), "+a+b");
             // Compares pointers: the transition leads to the machine's own state object, not to
             // an equal copy.
             EXPECT_EQ(m.getState("a")->next("go"), m.getState("b"));
             // The reset succeeds because the start names a declared state; the rows with an empty
             // or unknown start load too, but their reset returns false.
             EXPECT_TRUE(m.reset());
         }},
        {"any key order", R"({"start": "a", )" + T + ", " + ST + ", " + S + "}", true,
         [](StateMachine& m) {
             // A slash is added to "fsm". The rows below show that "/data/fsm/" gets no second one
             // and that an empty home stays empty instead of turning into "/".
             EXPECT_EQ(m.getScriptsHome(), "fsm/");
             // Here the transitions come before the states in the text, so their names can't
             // depend on the states having been read first.
             EXPECT_EQ(m.getState("a")->next("go"), m.getState("b"));
             EXPECT_TRUE(m.reset());
         }},
        {"other keys are ignored", R"({"x": [1], )" + S + ", " + ST + ", " + T + ", " + START + "}", true, nullptr},
        {"scripts fsm", def(S, ST, T, START), true, homeIs("fsm/")},
        {"scripts ending in /", def(R"("scripts": "/data/fsm/")", ST, T, START), true, homeIs("/data/fsm/")},
        {"scripts empty", def(R"("scripts": "")", ST, T, START), true, homeIs("")},
        {"scripts missing", def("", ST, T, START), false, nullptr},
        {"scripts null", def(R"("scripts": null)", ST, T, START), false, nullptr},
        {"scripts a number", def(R"("scripts": 3)", ST, T, START), false, nullptr},
        {"states missing", def(S, "", T, START), false, nullptr},
        {"transitions missing", def(S, ST, "", START), false, nullptr},
        {"start missing", def(S, ST, T, ""), false, nullptr},
        {"start null", def(S, ST, T, R"("start": null)"), false, nullptr},
        {"start a number", def(S, ST, T, R"("start": 1)"), false, nullptr},
        {"start empty: never starts", def(S, ST, T, R"("start": "")"), true,
         [](StateMachine& m) { EXPECT_FALSE(m.reset()); }},
        {"start unknown: never starts", def(S, ST, T, R"("start": "zz")"), true,
         [](StateMachine& m) { EXPECT_FALSE(m.reset()); }},
        {"states and transitions null", def(S, R"("states": null)", R"("transitions": null)", START), true,
         [](StateMachine& m) { EXPECT_FALSE(m.reset()); }},
        {"states and transitions empty", def(S, R"("states": [])", R"("transitions": [])", START), true,
         [](StateMachine& m) { EXPECT_EQ(m.getState("a"), nullptr); }},
        {"states as an object", def(S, R"("states": {"x": {"name": "b"}, "y": {"name": "a"}})", T, START), true,
         [](StateMachine& m) { EXPECT_EQ(states(m, {"a", "b"}), "+a+b"); }},
        {"transitions as an object", def(S, ST, R"("transitions": {"t": {"from": "a", "to": "b", "on": "go"}})", START),
         true, [](StateMachine& m) { EXPECT_EQ(m.getState("a")->next("go"), m.getState("b")); }},
        {"states a string", def(S, R"("states": "a")", T, START), false, nullptr},
        {"a state that is not an object", def(S, R"("states": [{"name": "a"}, 3])", T, START), false, nullptr},
        {"a state without name", def(S, R"("states": [{"on_enter": "a.js"}])", T, START), false, nullptr},
        {"a state name that is a number", def(S, R"("states": [{"name": 1}])", T, START), false, nullptr},
        {"on_enter a number", def(S, R"("states": [{"name": "a", "on_enter": 1}])", T, START), false, nullptr},
        {"on_leave null", def(S, R"("states": [{"name": "a", "on_leave": null}])", T, START), false, nullptr},
        {"on_enter empty: none", def(S, R"("states": [{"name": "a", "on_enter": ""}])", R"("transitions": [])", START),
         true,
         [&starter](StateMachine& m) {
             // The starter is shared by all rows, so earlier records are dropped to make the check
             // below speak of this reset alone.
             starter.clear();
             EXPECT_TRUE(m.reset());
             EXPECT_TRUE(starter.started().empty());
         }},
        {"a transition without on", def(S, ST, R"("transitions": [{"from": "a", "to": "b"}])", START), false, nullptr},
        {"a transition target a number", def(S, ST, R"("transitions": [{"from": "a", "to": 2, "on": "x"}])", START),
         false, nullptr},
        {"a transition that is an array", def(S, ST, R"("transitions": [["a", "b", "go"]])", START), false, nullptr},
        // A key nested too deep to match safely fails the file; one at the
        // bound loads, and other faults of a key wait for an event.
        {"a key nested too deep",
         def(S, ST, R"("transitions": [{"from": "a", "to": "b", "on": ")" + std::string(20000, '(') + "a" +
                        std::string(20000, ')') + R"("}])", START),
         false, nullptr},
        {"a key at the nesting bound",
         def(S, ST, R"("transitions": [{"from": "a", "to": "b", "on": ")" + std::string(64, '(') + "a" +
                        std::string(64, ')') + R"("}])", START),
         true, [](StateMachine& m) { EXPECT_EQ(m.getState("a")->next("a"), m.getState("b")); }},
        {"an invalid key deep in a transition from a state nobody declared",
         def(S, ST, R"("transitions": [{"from": "x", "to": "b", "on": ")" + std::string(65, '(') + R"("}])", START),
         false, nullptr},
        {"a transition from an unknown state is skipped",
         def(S, ST,
             R"("transitions": [{"from": "zz", "to": "b", "on": "go"}, {"from": "a", "to": "zz", "on": "go"},
                                {"from": "a", "to": "b", "on": "go"}])",
             START),
         true, [](StateMachine& m) { EXPECT_EQ(m.getState("a")->next("go"), m.getState("b")); }},
        {"a repeated state keeps the first",
         def(S, R"("states": [{"name": "a", "on_enter": "first.js"}, {"name": "a", "on_enter": "second.js"}])",
             R"("transitions": [])", START),
         true,
         [&starter](StateMachine& m) {
             starter.clear();
             m.reset();
             // An assertion that ends the check, because the next line indexes the first record.
             ASSERT_EQ(starter.started().size(), 1u);
             // The path is the scripts home followed by the script name: "fsm/" and "first.js".
             EXPECT_EQ(starter.started()[0].path, "fsm/first.js");
         }},
        {"a repeated transition keeps the first",
         def(S, R"("states": [{"name": "a"}, {"name": "b"}, {"name": "c"}])",
             R"("transitions": [{"from": "a", "to": "b", "on": "go"}, {"from": "a", "to": "c", "on": "go"}])", START),
         true, [](StateMachine& m) { EXPECT_EQ(m.getState("a")->next("go"), m.getState("b")); }},
        {"an invalid pattern loads", def(S, ST, R"("transitions": [{"from": "a", "to": "b", "on": "(("}])", START),
         true, nullptr},
        {"a trailing comment", def(S, ST, T, START) + " // done", false, nullptr},
        {"a leading comment", "/* x */ " + def(S, ST, T, START), false, nullptr},
        {"a second value", def(S, ST, T, START) + " {}", false, nullptr},
        {"trailing blanks", def(S, ST, T, START) + " \n\t ", true, nullptr},
        {"not JSON", "scripts: fsm", false, nullptr},
        {"empty text", "", false, nullptr},
        {"an array", "[" + def(S, ST, T, START) + "]", false, nullptr},
        {"a trailing comma", R"({"scripts": "", "states": [], "transitions": [], "start": "",})", false, nullptr},
        {"a zero byte inside", std::string(R"({"scripts": "", "states": [], "transitions": [], "start": ""})") +
                                   std::string("\0 junk", 6),
         false, nullptr},
    };
    for (const DefCase& c : cases) {
        // Taken afresh for each row, so the comparison doesn't depend on what earlier rows left
        // registered.
        const size_t before = FsmRep::getInstance()->size();
        std::shared_ptr<StateMachine> m;
        if (c.loads) {
            EXPECT_NO_THROW(m = StateMachine::create("def", c.text)) << c.what;
            // If create threw, m is still null; stopping here keeps the lines below from
            // dereferencing it.
            ASSERT_TRUE(m) << c.what;
            EXPECT_EQ(FsmRep::getInstance()->getFSM(m->getUUID()), m) << c.what;
            EXPECT_EQ(FsmRep::getInstance()->size(), before + 1) << c.what;
            if (c.check) {
                // The checks don't know their row, so this adds its name to any failure inside
                // them.
                SCOPED_TRACE(c.what);
                c.check(*m);
            }
        } else {
            // Faults of content, such as a missing key or too deep a pattern, must arrive as the
            // same exception family as syntax errors; another type fails the row.
            EXPECT_THROW(StateMachine::create("def", c.text), nlohmann::json::exception) << c.what;
            EXPECT_EQ(FsmRep::getInstance()->size(), before) << c.what << ": nothing registered";
        }
    }
}

TEST(FsmDefinition, RecordsAndEndings) {
    tavex::fsm_json j;
    tavex::state_to_json(j, {"idle", "in.js", ""});
    EXPECT_EQ(j.dump(), R"({"name":"idle","on_enter":"in.js","on_leave":""})");
    tavex::StateDef s;
    tavex::state_from_json(j, s);
    EXPECT_EQ(s.name, "idle");
    EXPECT_EQ(s.on_enter, "in.js");
    // Reuses the object that still holds the state; the dump below shows that the old keys are
    // replaced, not merged with the new ones.
    tavex::transition_to_json(j, {"a", "b", "go.*"});
    // The keys stay in the order written. Sorted keys would put "on" before "to".
    EXPECT_EQ(j.dump(), R"({"from":"a","to":"b","on":"go.*"})");
    tavex::TransitionDef t;
    tavex::transition_from_json(j, t);
    EXPECT_EQ(t.on, "go.*");

    // Includes a suffix longer than the text, "ab/" against "/", which must give false, and an
    // empty suffix, which an empty text does end with.
    struct {
        const char *text, *suffix;
        bool ends;
    } endings[] = {{"fsm/", "/", true}, {"fsm", "/", false}, {"", "/", false}, {"/", "ab/", false},
                   {"", "", true},     {"ab", "ab", true}};
    for (const auto& e : endings) EXPECT_EQ(hasEnding(e.text, e.suffix), e.ends) << e.text << " " << e.suffix;
}

} // namespace
