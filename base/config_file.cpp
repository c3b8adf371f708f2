/*
 * Finds the program's INI file, parses it with SimpleIni and answers lookups from memory.
 * settings() builds the shared ConfigFile on first use: configFilePath() derives the path from the
 * executable's, load() parses the file, then scanDropped() reads it a second time to note lines
 * the parser passes over. A failed load raises nothing: get() answers none, so getInt() gives its
 * default. Lookups change no state, but load() does and must come before them.
 */
#include "base/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <unistd.h>

#define SI_NO_CONVERSION  // the configuration is plain text
// The reader's code compiled here rather than taken from libsimpleini: that
// library needs ICU, whose mapping and relocation every start would pay for.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

std::string getExePath() {
    char buf[4096];
    memset(buf, 0, sizeof buf);
    // readlink writes no terminator; the zeroed buffer and the byte held back from it supply one
    // even when a long path is cut.
    if (readlink("/proc/self/exe", buf, sizeof buf - 1) <= 0) return std::string();
    return dirname(buf);
}

// The conf folder beside the program is, as installed, a link to the
// settings folder (/etc/tavex): lines name the file where an admin edits it.
std::string configFilePath() {
    const std::string folder = getExePath() + "/conf";
    // realpath gives null when the folder does not resolve; the plain path then serves, and free()
    // accepts the null.
    char* real = realpath(folder.c_str(), nullptr);
    const std::string path = (real ? std::string(real) : folder) + "/tavex.conf";
    free(real);
    return path;
}

struct ConfigFile::Impl {
    CSimpleIniA ini;  // the case-insensitive variant
    bool loaded = false;
    std::string path;
    std::vector<int> without_equals;
    std::vector<std::pair<int, std::string>> before_section;
};

namespace {

// Lines the INI reader drops without a word: a key with its '=' forgotten,
// and a key before the first section header.
void scanDropped(const std::string& path, std::vector<int>* without_equals,
                 std::vector<std::pair<int, std::string>>* before_section) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return;
    char* line = nullptr;
    size_t size = 0;
    int number = 0;
    bool in_section = false;
    while (getline(&line, &size, f) >= 0) {
        number++;
        const char* p = line;
        if (number == 1 && strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;  // UTF-8 byte-order mark
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') p++;
        if (*p == '\0' || *p == ';' || *p == '#') continue;
        if (*p == '[') {
            in_section = true;
            continue;
        }
        const char* equals = strchr(p, '=');
        if (!equals) {
            // Lines lacking '=' land here even ahead of the first section, so no line is in both
            // lists.
            without_equals->push_back(number);
        } else if (!in_section) {
            // Drops blanks before the '=': a third line "  gain = 5" above any section header is
            // stored as {3, "gain"}.
            const char* end = equals;
            while (end > p && (end[-1] == ' ' || end[-1] == '\t')) end--;
            before_section->emplace_back(number, std::string(p, size_t(end - p)));
        }
    }
    free(line);
    fclose(f);
}

} // namespace

ConfigFile::ConfigFile() : impl_(std::make_unique<Impl>()) {}
ConfigFile::~ConfigFile() = default;

bool ConfigFile::load(const std::string& path) {
    impl_->path = path;
    impl_->loaded = impl_->ini.LoadFile(path.c_str()) >= 0;
    // Cleared even when the load failed, so findings from an earlier file never sit beside the new
    // path.
    impl_->without_equals.clear();
    impl_->before_section.clear();
    if (impl_->loaded) scanDropped(path, &impl_->without_equals, &impl_->before_section);
    return impl_->loaded;
}

std::optional<std::string> ConfigFile::get(const char* section, const char* key) const {
    if (!impl_->loaded) return std::nullopt;
    const char* v = impl_->ini.GetValue(section, key, nullptr);
    if (!v) return std::nullopt;
    return std::string(v);
}

int64_t ConfigFile::getInt(const char* section, const char* key, int64_t def, int64_t min, int64_t max,
                           const char* unit) const {
    auto value = get(section, key);
    if (!value) return def;
    const char* text = value->c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so an old error
    // would reject a good number.
    errno = 0;
    long long n = strtoll(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) end++;
    // With a range of 0 to 100, "42 " gives 42; "42k" stops at the 'k', "k" converts nothing and
    // "101" is out of range, so these three warn and give def.
    if (errno == 0 && end != text && *end == '\0' && n >= min && n <= max) return n;
    bool named = unit && *unit;
    fprintf(stderr,
            "\33[43m[Warning]\33[0m %s: %s/%s [%s] is not a whole number%s%s from %lld to %lld; using %lld\n",
            impl_->path.c_str(), section, key, text, named ? " of " : "", named ? unit : "", (long long)min,
            (long long)max, (long long)def);
    fflush(stderr);
    return def;
}

std::vector<std::pair<std::string, std::string>> ConfigFile::keys() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!impl_->loaded) return out;
    CSimpleIniA::TNamesDepend sections;
    impl_->ini.GetAllSections(sections);
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& section : sections) {
        CSimpleIniA::TNamesDepend names;
        impl_->ini.GetAllKeys(section.pItem, names);
        names.sort(CSimpleIniA::Entry::LoadOrder());
        // A section without keys still appears, paired with an empty key name, so callers can see
        // that its header exists.
        if (names.empty()) out.emplace_back(section.pItem, "");
        for (const auto& key : names) out.emplace_back(section.pItem, key.pItem);
    }
    return out;
}

const std::string& ConfigFile::path() const { return impl_->path; }

const std::vector<int>& ConfigFile::linesWithoutEquals() const { return impl_->without_equals; }

const std::vector<std::pair<int, std::string>>& ConfigFile::keysBeforeSection() const {
    return impl_->before_section;
}

const ConfigFile& settings() {
    // The initializer runs once even when threads race here; a failed load is kept too, with no
    // later retry.
    static const ConfigFile* conf = [] {
        auto* c = new ConfigFile;  // kept to the end: readers may run during exit
        c->load(configFilePath());
        return c;
    }();
    return *conf;
}
