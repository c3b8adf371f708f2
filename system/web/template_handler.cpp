#include "system/web/template_handler.h"

#include <cstdio>

#include "system/web/template_render.h"

bool TemplateHandler::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    const mg_request_info* info = mg_get_request_info(conn);
    std::string uri = info && info->local_uri ? info->local_uri : "";
    // Only the last segment: a name never leaves the folder.
    std::string name = uri.substr(uri.rfind('/') == std::string::npos ? 0 : uri.rfind('/') + 1);
    char path[1024];
    snprintf(path, sizeof path, "%s/%s.tpl", directory_.c_str(), name.c_str());
    std::string text, error;
    if (!tpl::renderFile(path, "{\"name\":\"world\"}", &text, &error)) {
        tpl::logError("template page", error);
        // The client sees the place within the folder, not where the folder is.
        std::string shown = error;
        if (shown.compare(0, directory_.size() + 1, directory_ + "/") == 0) shown.erase(0, directory_.size() + 1);
        for (char& c : shown)
            if (c == '\n' || c == '\r') c = ' ';
        civetReply(conn, 500, "text/plain", "Template error: " + shown);
        return true;
    }
    civetReply(conn, 200, "text/html", text);
    return true;
}
