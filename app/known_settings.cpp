#include "app/known_settings.h"

#include <strings.h>

#include <cstdio>
#include <string>

#include "base/config_file.h"

namespace {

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

bool knownKey(const std::string& section, const std::string& key) {
    for (const Known& k : kKnown)
        if (strcasecmp(k.section, section.c_str()) == 0 && strcasecmp(k.key, key.c_str()) == 0) return true;
    return false;
}

} // namespace

void warnUnknownSettings(const ConfigFile& conf) {
    for (int line : conf.linesWithoutEquals())
        fprintf(stderr, "\33[43m[Warning]\33[0m %s: line %d has no '=' (key = value), ignored\n",
                conf.path().c_str(), line);
    for (const auto& [line, key] : conf.keysBeforeSection())
        fprintf(stderr, "\33[43m[Warning]\33[0m %s: line %d: %s comes before any [section], ignored\n",
                conf.path().c_str(), line, key.c_str());
    std::string last_section;
    for (const auto& [section, key] : conf.keys()) {
        if (!knownSection(section)) {
            if (section == last_section) continue;  // one line per unknown section
            last_section = section;
            fprintf(stderr,
                    "\33[43m[Warning]\33[0m %s: unknown section [%s], ignored (conf/tavex.conf.example lists the "
                    "settings)\n",
                    conf.path().c_str(), section.c_str());
        } else if (!key.empty() && !knownKey(section, key)) {
            fprintf(stderr,
                    "\33[43m[Warning]\33[0m %s: unknown setting %s/%s, ignored (conf/tavex.conf.example lists the "
                    "settings)\n",
                    conf.path().c_str(), section.c_str(), key.c_str());
        }
    }
    fflush(stderr);
}
