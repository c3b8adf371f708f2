/*
 * Checks the loaded settings against a fixed table of section and key pairs and prints a warning
 * on stderr for what the table lacks. It changes no setting and returns nothing, so startup goes
 * on whatever it finds. Lines without '=' and keys ahead of the first section come from their own
 * lists in the configuration object, and the remaining pairs are looked up by section first, then
 * by key. The path of the sample file is found beforehand, because the messages about unknown
 * names point to it.
 */
#include "app/known_settings.h"

#include <climits>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/config_file.h"

namespace {

// One row per setting: a section is known only through its rows, so a new row makes both its
// section and its key accepted.
struct Known {
    const char* section;
    const char* key;
};

// Kept in step with conf/tavex.conf.example (a test compares them).
const Known kKnown[] = {
        {"http_server", "home"},
        {"http_server", "port"},
        {"http_server", "max_upload_mib"},
        {"http_server", "upload_queue_mib"},
        {"http_server", "page_time_limit_s"},
        {"http_server", "nonce_lifetime_s"},
        {"http_server", "cgi_pattern"},
        {"http_server", "ssi_pattern"},
        {"http_server", "template_max_output_kib"},
        {"http_server", "template_max_steps"},
        {"http_server", "reserved_workers"},
        {"http_server", "busy_head_timeout_ms"},
        {"http_server", "allowed_hosts"},
        {"http_server", "access_control_allow_origin"},
        {"http_server", "body_time_limit_s"},
        {"remote_control", "listen"},
        {"remote_control", "passwords"},
        {"remote_control", "max_upload_mib"},
        {"remote_control", "nonce_lifetime_s"},
        {"remote_control", "allowed_hosts"},
        {"remote_control", "body_time_limit_s"},
        {"mqtt", "login"},
        {"mqtt", "pass"},
        {"mqtt", "max_message_kib"},
        {"scripts", "max_script_mib"},
        {"scripts", "precompiled_folder"},
        {"samples", "max_buffer_mib"},
        {"samples", "pool_mib"},
        {"queues", "max_blocks"},
        {"queues", "max_block_samples"},
        {"mailbox", "capacity"},
        {"waterfall", "max_window_mib"},
        {"websocket", "max_frame_kib"},
        {"zmq", "max_message_mib"},
        {"zmq", "receive_hwm"},
        {"zmq", "peer_queue_mib"},
        {"zmq", "socket_held_mib"},
};

bool knownSection(const std::string& section) {
    for (const Known& k : kKnown)
        if (strcasecmp(k.section, section.c_str()) == 0) return true;
    return false;
}

// Both names must match in the same row, ignoring case: nonce_lifetime_s passes under http_server
// but not under mqtt.
bool knownKey(const std::string& section, const std::string& key) {
    for (const Known& k : kKnown)
        if (strcasecmp(k.section, section.c_str()) == 0 && strcasecmp(k.key, key.c_str()) == 0) return true;
    return false;
}

// Where the settings sample lies for this program: installed
// (share/tavex), or in the source tree of a build; null when neither is
// there (a copied program).
std::string examplePath(const std::string& exe_dir) {
    for (const char* rel : {TAVEX_EXAMPLE_INSTALLED, TAVEX_EXAMPLE_BUILT}) {
        const std::string path = exe_dir + "/" + rel;
        char real[PATH_MAX];
        // An empty exe_dir would turn the relative path into one from the root, so it is never
        // tried. realpath() removes links and ".." steps, which gives the messages a plain
        // absolute path.
        if (!exe_dir.empty() && access(path.c_str(), R_OK) == 0 && realpath(path.c_str(), real)) return real;
    }
    return std::string();
}

} // namespace

void warnUnknownSettings(const ConfigFile& conf, const std::string& exe_dir) {
    const std::string found = examplePath(exe_dir);
    // Completes "(... lists the settings)" below, hence the comma that closes the fallback phrase.
    const std::string example =
        found.empty() ? std::string("tavex.conf.example, in /usr/share/tavex or conf/ of the source tree,") : found;
    for (int line : conf.linesWithoutEquals())
        fprintf(stderr, "\33[43m[Warning]\33[0m %s: line %d has no '=' (key = value), ignored\n",
                conf.path().c_str(), line);
    for (const auto& [line, key] : conf.keysBeforeSection())
        fprintf(stderr, "\33[43m[Warning]\33[0m %s: line %d: %s comes before any [section], ignored\n",
                conf.path().c_str(), line, key.c_str());
    std::string last_section;
    for (const auto& [section, key] : conf.keys()) {
        if (!knownSection(section)) {
            // Compares with the last unknown section only: keys a and b of [foo] in a row give one
            // warning, but [foo], [bar], [foo] give three.
            if (section == last_section) continue;  // one line per unknown section
            last_section = section;
            fprintf(stderr,
                    "\33[43m[Warning]\33[0m %s: unknown section [%s], ignored (%s lists the settings)\n",
                    conf.path().c_str(), section.c_str(), example.c_str());
        } else if (!key.empty() && !knownKey(section, key)) {
            fprintf(stderr,
                    "\33[43m[Warning]\33[0m %s: unknown setting %s/%s, ignored (%s lists the settings)\n",
                    conf.path().c_str(), section.c_str(), key.c_str(), example.c_str());
        }
    }
    fflush(stderr);
}
