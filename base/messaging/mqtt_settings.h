// Broker credentials used when a script asks for them without giving them.
#pragma once

#include <optional>
#include <string>

struct MqttDefaults {
    std::optional<std::string> login;  // none: no user name is sent
    std::optional<std::string> pass;
};

// Reads section "mqtt", keys "login" and "pass" of an INI file; a missing
// file or key leaves the built-in default (no credentials).
MqttDefaults loadMqttDefaults(const std::string& conf_path);

// The defaults of "conf/tavex.conf" beside the executable, read once.
const MqttDefaults& mqttDefaults();
