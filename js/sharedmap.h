// The script class "SharedMap", a handle on one shared store
// (base/shared_store.h). Scripts store the JSON encoding of a value and read
// it back decoded.
#pragma once

#include <duktape.h>

#include <string>
#include <vector>

#include "base/shared_store.h"
#include "js/binding.h"

class JSTask;

// The handle behind one script object; it never owns its store.
class SharedMap : public jsbind::ScriptClass<SharedMap> {
public:
    static constexpr const char* kScriptName = "SharedMap";
    static constexpr const char* kFactoryTag = "SharedMap";

    SharedMap() = default;  // no context, task or store
    SharedMap(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

    // Forwarders: false, null or none without a store.
    bool store(const char* key, const char* text);
    char* load(const char* key);
    bool contains(const char* key);
    bool clear(const char* key);
    std::vector<std::string>* keys();

    void setObject(SharedObject* object) { object_ = object; }
    SharedObject* getObject() const { return object_; }

    // A new script object around a handle without store, left on the stack.
    static SharedMap* createonstack(duk_context* ctx, JSTask* task);

    // Binding.
    static const jsbind::Method* methods();
    static SharedMap* construct(duk_context* ctx, JSTask* task, bool from_native);

private:
    duk_context* ctx_ = nullptr;
    JSTask* task_ = nullptr;
    SharedObject* object_ = nullptr;
};
