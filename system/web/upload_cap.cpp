/*
 * Reads the upload cap from the configuration and checks a request's declared length against it.
 */
#include "system/web/upload_cap.h"

#include "base/config_file.h"

uint64_t loadUploadCapBytes(const std::string& confPath, const char* section, uint64_t defaultMiB) {
    constexpr uint64_t kMiB = 1024 * 1024;
    ConfigFile conf;
    conf.load(confPath);
    return uint64_t(conf.getInt(section, "max_upload_mib", int64_t(defaultMiB), 1, 4096, "MiB")) * kMiB;
}

bool bodyOverCap(mg_connection* conn, uint64_t capBytes) {
    const mg_request_info* ri = mg_get_request_info(conn);
    long long length = ri ? ri->content_length : -1;
    // The sign is tested first: -1 cast to uint64_t would exceed the cap.
    return length > 0 && uint64_t(length) > capBytes;
}
