// Serves pages rendered from the template files of one folder: the last
// segment of the request's path names "<folder>/<name>.tpl".
#pragma once

#include <string>

#include "system/civetserver.h"

class TemplateHandler : public CivetHandler {
public:
    explicit TemplateHandler(const char* directory) : directory_(directory ? directory : "") {}
    bool handleGet(CivetServer* server, mg_connection* conn) override;
    bool handlePost(CivetServer* server, mg_connection* conn) override { return handleGet(server, conn); }

private:
    std::string directory_;
};
