// The state-machine definition file: one JSON object with "scripts",
// "states", "transitions" and "start" (StateMachine::create reads it).
#pragma once

#include <string>

// The declarations alone: a file that reads or writes these values includes
// <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

namespace tavex {

using fsm_json = nlohmann::ordered_json;

struct StateDef {
    std::string name, on_enter, on_leave;
};
struct TransitionDef {
    std::string from, to, on;
};

// "name" is required; "on_enter" and "on_leave" are optional. Anything that
// is not an object, or a present key that is not a string, throws.
void state_from_json(const fsm_json& j, StateDef& s);
// "from", "to" and "on", all required strings.
void transition_from_json(const fsm_json& j, TransitionDef& t);
// Objects with all three keys, in record order.
void state_to_json(fsm_json& j, const StateDef& s);
void transition_to_json(fsm_json& j, const TransitionDef& t);

} // namespace tavex

// True when text ends with suffix.
bool hasEnding(const std::string& text, const std::string& suffix);
