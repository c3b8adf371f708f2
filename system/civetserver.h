// A thin C++ wrapper over the embedded HTTP server's C interface.
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct mg_connection;
struct mg_context;
struct mg_callbacks;

class CivetServer;

class CivetException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Answers the requests of one URI; a method returns false when it did not
// handle the request (the server then answers 405).
class CivetHandler {
public:
    virtual ~CivetHandler() = default;
    virtual bool handleGet(CivetServer*, mg_connection*) { return false; }
    virtual bool handlePost(CivetServer*, mg_connection*) { return false; }
    virtual bool handlePut(CivetServer*, mg_connection*) { return false; }
    virtual bool handleDelete(CivetServer*, mg_connection*) { return false; }
};

class CivetServer {
public:
    // options: name, value pairs. Throws CivetException when the server
    // cannot start (for example when the port is taken).
    explicit CivetServer(const std::vector<std::string>& options, const mg_callbacks* callbacks = nullptr,
                         void* user_data = nullptr);
    ~CivetServer();
    CivetServer(const CivetServer&) = delete;
    CivetServer& operator=(const CivetServer&) = delete;

    void addHandler(const std::string& uri, CivetHandler* handler);
    void removeHandler(const std::string& uri);
    mg_context* getContext() const { return ctx_; }

private:
    static int dispatch(mg_connection* conn, void* cbdata);

    mg_context* ctx_ = nullptr;
};

// Writes a complete response with the given status, type and body.
void civetReply(mg_connection* conn, int status, const char* content_type, const std::string& body);
