// The configuration file "conf/tavex.conf" beside the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // The whole number at section/key, within [min, max]. def when the file or
    // key is absent, and also, after one warning naming the file, the key and
    // the range, when the value is not such a number. unit names the number in
    // that warning ("MiB", "ms"); it may be empty.
    int64_t getInt(const char* section, const char* key, int64_t def, int64_t min, int64_t max,
                   const char* unit = "") const;
    // Every section/key pair the file holds, in file order.
    std::vector<std::pair<std::string, std::string>> keys() const;
    // The file's path as given to load().
    const std::string& path() const;
    // Numbers (from 1) of the lines that are neither blank, a comment, a
    // section header nor a key with '=': the reader skips them silently.
    const std::vector<int>& linesWithoutEquals() const;
    // Line numbers (from 1) and names of the keys written before the first
    // section header, which belong to no section: nothing reads them.
    const std::vector<std::pair<int, std::string>>& keysBeforeSection() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The program's own configuration file (configFilePath()), read once on first
// use; an absent file gives every key its default.
const ConfigFile& settings();
