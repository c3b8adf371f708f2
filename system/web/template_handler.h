// Serves pages rendered from the template files of one folder: the last
// segment of the request's path names "<folder>/<name>.tpl".
#pragma once

#include <string>

#include "system/civetserver.h"

class TemplateHandler : public CivetHandler {
public:
    explicit TemplateHandler(const char* directory) : directory_(directory ? directory : "") {}
    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override { return handleGet(request); }

private:
    std::string directory_;
};
