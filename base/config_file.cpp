#include "base/config_file.h"

#include <cstring>
#include <libgen.h>
#include <unistd.h>

#define SI_NO_CONVERSION  // the configuration is plain text
#include <SimpleIni.h>

std::string getExePath() {
    char buf[4096];
    memset(buf, 0, sizeof buf);
    if (readlink("/proc/self/exe", buf, sizeof buf - 1) <= 0) return std::string();
    return dirname(buf);
}

std::string configFilePath() { return getExePath() + "/conf/tavex.conf"; }

struct ConfigFile::Impl {
    CSimpleIniA ini;  // the case-insensitive variant
    bool loaded = false;
};

ConfigFile::ConfigFile() : impl_(std::make_unique<Impl>()) {}
ConfigFile::~ConfigFile() = default;

bool ConfigFile::load(const std::string& path) {
    impl_->loaded = impl_->ini.LoadFile(path.c_str()) >= 0;
    return impl_->loaded;
}

std::optional<std::string> ConfigFile::get(const char* section, const char* key) const {
    if (!impl_->loaded) return std::nullopt;
    const char* v = impl_->ini.GetValue(section, key, nullptr);
    if (!v) return std::nullopt;
    return std::string(v);
}
