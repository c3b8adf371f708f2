#include "js/mqtt_settings.h"

#include <cctype>
#include <climits>
#include <fstream>
#include <libgen.h>
#include <unistd.h>

namespace {

// The built-in defaults: no credentials. A deployment that wants a default
// user name and password writes them into its configuration file, never
// into the program.
MqttDefaults builtInDefaults() { return MqttDefaults{}; }

std::string exeDir() {
    char buf[PATH_MAX + 1] = {};
    if (readlink("/proc/self/exe", buf, PATH_MAX) <= 0) return ".";
    return dirname(buf);
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

bool sameName(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return i == a.size() && !b[i];
}

} // namespace

// INI as the rest of the configuration: "[section]", "key = value", comment
// lines starting with ';' or '#', names compared without letter case.
MqttDefaults loadMqttDefaults(const std::string& conf_path) {
    MqttDefaults d = builtInDefaults();
    std::ifstream in(conf_path);
    if (!in) return d;
    bool in_mqtt = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t end = line.find(']');
            in_mqtt = end != std::string::npos && sameName(trim(line.substr(1, end - 1)), "mqtt");
            continue;
        }
        size_t eq = line.find('=');
        if (!in_mqtt || eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (sameName(key, "login")) d.login = value;
        else if (sameName(key, "pass")) d.pass = value;
    }
    return d;
}

const MqttDefaults& mqttDefaults() {
    static const MqttDefaults defaults = loadMqttDefaults(exeDir() + "/conf/tavex.conf");
    return defaults;
}
