// "/api/endpoints": lists the published channelizer-slice streams as JSON
// (GET) and forwards a tune request for one of them into the mailbox its
// publishing script named (POST).
#pragma once

#include <string>

#include "system/civetserver.h"

class WebEngine;

class EndpointCatalog : public CivetHandler {
public:
    explicit EndpointCatalog(WebEngine* engine) : engine_(engine) {}

    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override;

private:
    WebEngine* engine_;
};

// Writes a JSON reply raw (no length header) and closes the connection.
void writeJSONAndClose(mg_connection* conn, const std::string& json);
