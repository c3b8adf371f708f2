/*
 * Serves the endpoint catalog over HTTP: a GET returns the engine's JSON listing, and a POST
 * passes a tune request to the engine and reports success as a JSON status. Both reply through the
 * same writer, which ends the connection.
 */
#include "system/web/endpoint_catalog.h"

#include <string>

#include "system/web/origin_check.h"
#include "system/web/webengine.h"

void writeJSONAndClose(mg_connection* conn, const std::string& json) {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n";
    reply += json;
    mg_write(conn, reply.data(), reply.size());
    mg_close_connection(conn);
}

bool EndpointCatalog::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    writeJSONAndClose(conn, engine_->catalogJSON());
    return true;
}

bool EndpointCatalog::handlePost(CivetRequest& request) {
    mg_connection* conn = request.conn();
    // A tune request from a page of another origin is not the user's.
    if (origincheck::refuseOtherOrigin(conn)) return true;
    std::string uuid, action, freq;
    bool status = false;
    if (request.getParam("uuid", uuid, 0)) {
        const bool has_action = request.getParam("action", action, 0);
        const bool has_freq = request.getParam("freq", freq, 0);
        // A null pointer tells the engine that a field was absent, as distinct from present but
        // empty.
        status = engine_->postTune(uuid, has_action ? &action : nullptr, has_freq ? &freq : nullptr);
    }
    writeJSONAndClose(conn, status ? "{\"status\":true}" : "{\"status\":false}");
    return true;
}
