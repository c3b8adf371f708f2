#include "js/mqtt_settings.h"

#include <climits>
#include <libgen.h>
#include <unistd.h>

#define SI_NO_CONVERSION  // the configuration is plain ASCII
#include <SimpleIni.h>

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

} // namespace

MqttDefaults loadMqttDefaults(const std::string& conf_path) {
    MqttDefaults d = builtInDefaults();
    CSimpleIniCaseA ini;
    if (ini.LoadFile(conf_path.c_str()) < 0) return d;
    if (const char* login = ini.GetValue("mqtt", "login", nullptr)) d.login = login;
    if (const char* pass = ini.GetValue("mqtt", "pass", nullptr)) d.pass = pass;
    return d;
}

const MqttDefaults& mqttDefaults() {
    static const MqttDefaults defaults = loadMqttDefaults(exeDir() + "/conf/tavex.conf");
    return defaults;
}
