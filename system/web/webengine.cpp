#include "system/web/webengine.h"

#include "js/vmsystem.h"

int WebEngine::http_port = 8080;

WebEngine* WebEngine::getInstance() {
    static WebEngine instance;
    return &instance;
}

WebEngine::WebEngine() : port_(http_port) {}

std::string WebEngine::getRootPath() const { return VMSystem::getInstance()->getWebRoot(); }
