// WebServer: the script class "WebServer", through which a task publishes
// pages, waterfalls, sample streams, upload points and websocket topics on
// the process-wide script web server (WebEngine), posts to websocket
// clients, edits the digest passwords file and parks itself while the
// server works. An object holds no server: it translates arguments.
#pragma once

#include <duktape.h>

#include <string>

#include "js/binding.h"

class JSTask;

class JSWebServer : public jsbind::ScriptClass<JSWebServer> {
public:
    static constexpr const char* kScriptName = "WebServer";
    static constexpr const char* kFactoryTag = "WebServer";

    JSWebServer(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    JSWebServer(const JSWebServer&) = delete;
    JSWebServer& operator=(const JSWebServer&) = delete;

    static const jsbind::Method* methods();
    // No argument or a string (the name): an object; anything else: none.
    static JSWebServer* construct(duk_context* ctx, JSTask* task, bool from_native);

    void setName(const char* name) { name_ = name ? name : ""; }
    const std::string& getName() const { return name_; }
    JSTask* getTask() const { return task_; }

    // The passwords file of protected pages: add or change a user, remove
    // one. False when the names are refused or the file cannot be written.
    static bool addUser(const std::string& user, const std::string& password);
    static bool delUser(const std::string& user);

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
};
