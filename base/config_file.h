// The configuration file "conf/tavex.conf" beside the program.
#pragma once

#include <memory>
#include <optional>
#include <string>

// The directory of the running executable; empty when it cannot be read.
std::string getExePath();

// "<executable's directory>/conf/tavex.conf".
std::string configFilePath();

// An INI file; section and key names are compared without letter case.
class ConfigFile {
public:
    ConfigFile();
    ~ConfigFile();
    // False when the file is missing or does not load as INI.
    bool load(const std::string& path);
    // The value of the key, or none when the section or key is absent.
    std::optional<std::string> get(const char* section, const char* key) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
