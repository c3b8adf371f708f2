#include "system/web/webengine.h"

#include <cstdlib>
#include <cstring>

int WebEngine::http_port = 8080;
char* WebEngine::default_root_path = nullptr;

WebEngine* WebEngine::getInstance() {
    static WebEngine instance;
    return &instance;
}

WebEngine::WebEngine() : port_(http_port) {}

bool WebEngine::updateRootPath(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || !path) return false;
    free(default_root_path);
    default_root_path = strdup(path);
    return true;
}

const char* WebEngine::getRootPath() const { return default_root_path ? default_root_path : kBuiltInRoot; }
