// The cap on request bodies that uploads hold in memory: a request that
// declares a longer body is refused before anything is allocated.
#pragma once

#include <cstdint>
#include <string>

#include "system/civetserver.h"

// Key "max_upload_mib" of `section` in the configuration file at confPath, in
// bytes: a whole number of MiB from 1 to 4096. defaultMiB when the file or
// key is absent, and (with a warning) when the value is not such a number.
uint64_t loadUploadCapBytes(const std::string& confPath, const char* section, uint64_t defaultMiB);

// True when the request declares a body longer than capBytes.
bool bodyOverCap(mg_connection* conn, uint64_t capBytes);
