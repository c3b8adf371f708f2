#include "fsm/definition.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fsm/event_pattern.h"
#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"

namespace tavex {

void state_from_json(const fsm_json& j, StateDef& s) {
    s.name = j.at("name").get<std::string>();
    s.on_enter = j.contains("on_enter") ? j.at("on_enter").get<std::string>() : std::string();
    s.on_leave = j.contains("on_leave") ? j.at("on_leave").get<std::string>() : std::string();
}

void transition_from_json(const fsm_json& j, TransitionDef& t) {
    t.from = j.at("from").get<std::string>();
    t.to = j.at("to").get<std::string>();
    t.on = j.at("on").get<std::string>();
}

void state_to_json(fsm_json& j, const StateDef& s) {
    j = fsm_json::object();
    j["name"] = s.name;
    j["on_enter"] = s.on_enter;
    j["on_leave"] = s.on_leave;
}

void transition_to_json(fsm_json& j, const TransitionDef& t) {
    j = fsm_json::object();
    j["from"] = t.from;
    j["to"] = t.to;
    j["on"] = t.on;
}

} // namespace tavex

bool hasEnding(const std::string& text, const std::string& suffix) {
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::shared_ptr<StateMachine> StateMachine::create(const std::string& name, const std::string& definition) {
    // Strict: one value, no comments, nothing but blanks after it. The
    // parser takes a zero byte for the end of the text; it is not.
    const size_t zero = definition.find('\0');
    if (zero != std::string::npos) {
        nlohmann::detail::position_t at;
        at.chars_read_total = zero;
        throw tavex::fsm_json::parse_error::create(101, at, "zero byte in the definition", nullptr);
    }
    const tavex::fsm_json doc = tavex::fsm_json::parse(definition);
    auto machine = std::make_unique<StateMachine>(name);

    std::string home = doc.at("scripts").get<std::string>();
    if (!home.empty() && !hasEnding(home, "/")) home += "/";
    machine->setScriptsHome(home);

    // Null iterates as nothing, an object as its member values in order.
    for (const auto& el : doc.at("states")) {
        tavex::StateDef def;
        tavex::state_from_json(el, def);
        auto state = std::make_unique<FSMState>(machine.get(), def.name);
        if (!def.on_enter.empty()) state->setEnterScript(def.on_enter);
        if (!def.on_leave.empty()) state->setLeaveScript(def.on_leave);
        machine->addState(std::move(state), false);  // a repeated name keeps the first
    }
    for (const auto& el : doc.at("transitions")) {
        tavex::TransitionDef def;
        tavex::transition_from_json(el, def);
        // Other faults of a key show when an event reaches it; one nested
        // too deep to be matched safely is refused with the file.
        if (EventPattern::nesting(def.on) > EventPattern::kMaxDepth)
            throw tavex::fsm_json::out_of_range::create(
                406, "transition key nests groups deeper than " + std::to_string(EventPattern::kMaxDepth),
                &el);
        machine->addTransition(def.from, def.on, def.to);  // unknown states: skipped
    }
    const std::string start = doc.at("start").get<std::string>();
    if (!start.empty()) machine->setInitState(start);

    return FsmRep::getInstance()->addFSM(machine.release());
}
