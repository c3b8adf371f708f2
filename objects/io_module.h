// Module "IO": files and folders beside the script, HTTP GET and POST, FTP
// and SFTP uploads. Works with or without a task (page scripts have none;
// their paths stay as given).
#pragma once

#include <duktape.h>

#include "js/binding.h"

struct IOModule {
    static constexpr const char* kScriptName = "IO";
    static constexpr const char* kWrapperName = "DUKIOWrapper";
    static const jsbind::Method* methods();

    // The lock that serialises the file operations of every task; for code
    // outside the module that touches the same files.
    static void lockModule();
    static void unlockModule();
};
