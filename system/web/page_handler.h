// Page scripts: a script file run once per GET or POST request of its URI,
// each request in a fresh capped engine heap with the request functions
// (getParameter, sendResponse, MBoxPopWait...) and six classes and modules.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "system/civetserver.h"

class DigestAuth;
class SourceLoader;
struct DukThread;

class JSTaskHandler : public CivetHandler {
public:
    // The script text is read once, here, through loader; the handler keeps
    // the loader for load and include (so they work after its task ended).
    JSTaskHandler(std::shared_ptr<SourceLoader> loader, const char* scriptPath, bool auth);
    // Stops the running requests and waits for them to end.
    ~JSTaskHandler() override;
    JSTaskHandler(const JSTaskHandler&) = delete;
    JSTaskHandler& operator=(const JSTaskHandler&) = delete;

    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override { return handleGet(request); }
    // The page runs as for GET; its reply goes without its body.
    bool handleHead(CivetRequest& request) override { return handleGet(request); }

    // Stops the running requests ("Page killed") and refuses new ones (503);
    // call before removing the URI, which may wait for running requests.
    void stop();

    // Replaces the script text; false (nothing changed) without a loader or text.
    bool loadCode(const char* path);

    // Requests running now (tests wait on it).
    int running() const;

    // The digest passwords file and its realm.
    static constexpr const char* kPasswordsFile = "/opt/kestro/conf/passwords.txt";
    static constexpr const char* kRealm = "Password Required";

    // The digest login of protected pages, shared by all of them.
    static DigestAuth& digest();

    // Seconds a request may run: "page_time_limit_s" of section
    // "http_server" in the configuration file, else 60.
    static int64_t timeLimitSeconds();
    // Overrides it (0: read the configuration again).
    static void setTimeLimitSeconds(int64_t seconds);

private:
    // Runs the page on a thread of its own, which serves the request
    // (reads its parameters, writes its reply) while its worker waits.
    void serve(CivetRequest& request);
    // The page's script; trusted, when given, says whether a precompiled
    // one may run (SourceCode::isBytecodeTrusted).
    std::shared_ptr<const std::string> script(bool* trusted = nullptr) const;

    std::shared_ptr<SourceLoader> loader_;
    std::string path_;
    bool auth_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::shared_ptr<const std::string> script_;  // null: the loader found nothing
    bool script_trusted_ = false;
    std::set<DukThread*> runs_;
    bool closing_ = false;
};
