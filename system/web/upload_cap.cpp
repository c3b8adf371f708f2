#include "system/web/upload_cap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/config_file.h"

uint64_t loadUploadCapBytes(const std::string& confPath, const char* section, uint64_t defaultMiB) {
    constexpr uint64_t kMiB = 1024 * 1024;
    constexpr long long kMaxMiB = 4096;
    ConfigFile conf;
    if (!conf.load(confPath)) return defaultMiB * kMiB;
    auto value = conf.get(section, "max_upload_mib");
    if (!value) return defaultMiB * kMiB;
    char* end = nullptr;
    errno = 0;
    long long mib = strtoll(value->c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\t')) end++;
    if (errno != 0 || end == value->c_str() || *end != '\0' || mib < 1 || mib > kMaxMiB) {
        fprintf(stderr, "\33[43m[Warning]\33[0m %s: %s/max_upload_mib [%s] is not a whole number of MiB "
                        "from 1 to %lld; using %llu\n",
                confPath.c_str(), section, value->c_str(), kMaxMiB, (unsigned long long)defaultMiB);
        fflush(stderr);
        return defaultMiB * kMiB;
    }
    return uint64_t(mib) * kMiB;
}

bool bodyOverCap(mg_connection* conn, uint64_t capBytes) {
    const mg_request_info* ri = mg_get_request_info(conn);
    long long length = ri ? ri->content_length : -1;
    return length > 0 && uint64_t(length) > capBytes;
}
