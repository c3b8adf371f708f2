// Module "TLE": TLE sets from files and HTTP(S) URLs, and matching a set
// against carrier frequencies measured on an unknown satellite. One lock
// serialises every call of the process, downloads included.
#pragma once

#include <duktape.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "js/binding.h"
#include "orbit/tle.h"

class JSTask;

struct TleModule {
    static constexpr const char* kScriptName = "TLE";
    static constexpr const char* kWrapperName = "DUKTLEWrapper";
    static const jsbind::Method* methods();

    static constexpr size_t kMaxDownload = 8388606;  // bytes of a body
    static constexpr long kDownloadTimeoutS = 10;

    static std::mutex mtx;

    // The sets of a file or URL, or false when the text cannot be had (the
    // reason on standard error, except for a status other than 200). A
    // source is a URL when it begins with "http://" or "https://"; a path
    // goes through the task's script loader when there is one.
    static bool loadTLESet(JSTask* task, const std::string& source, std::vector<Tle>& out);
};
