#include "base/messaging/mqtt_settings.h"

#include "base/config_file.h"

namespace {

// The built-in defaults: no credentials. A deployment that wants a default
// user name and password writes them into its configuration file, never
// into the program.
MqttDefaults builtInDefaults() { return MqttDefaults{}; }

} // namespace

MqttDefaults loadMqttDefaults(const std::string& conf_path) {
    MqttDefaults d = builtInDefaults();
    ConfigFile conf;
    if (!conf.load(conf_path)) return d;
    if (auto login = conf.get("mqtt", "login")) d.login = *login;
    if (auto pass = conf.get("mqtt", "pass")) d.pass = *pass;
    return d;
}

const MqttDefaults& mqttDefaults() {
    static const MqttDefaults defaults = loadMqttDefaults(configFilePath());
    return defaults;
}
