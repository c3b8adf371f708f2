// Named key-value stores shared by every task and page script for the life
// of the process, and the script class "SharedMap", a handle on one store.
//
// Values are texts; scripts store the JSON encoding of a value and read it
// back decoded. Lock order: SharedMap::mtx before a store's own mutex.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "js/binding.h"

class JSTask;

// One stored value.
struct Storage {
    char* text;         // malloc'ed, zero-terminated
    int64_t timestamp;  // ms since the Unix epoch of the last store
};

// One named store. Keys are kept in byte order ("B" < "a" < "ab"). A null
// key or name raises std::logic_error.
class SharedObject {
public:
    explicit SharedObject(const char* name);
    ~SharedObject();
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    const std::string& getName() const { return name_; }

    // Adds or replaces the text under key and renews its time stamp.
    void store(const char* key, const char* text);
    // A malloc'ed copy of the text the caller frees, or null when absent.
    char* load(const char* key);
    bool contains(const char* key);
    // True when the key was present and is now removed.
    bool clear(const char* key);
    // Every key in map order; the caller deletes the list.
    std::vector<std::string>* keys();

private:
    std::string name_;
    std::mutex mutex_;
    std::map<std::string, Storage*> entries_;
};

// The handle behind one script object; it never owns its store.
class SharedMap {
public:
    static constexpr const char* kScriptName = "SharedMap";
    static constexpr const char* kFactoryTag = "SharedMap";

    // The registry: stores are created on first use and never deleted.
    static std::mutex mtx;
    static std::map<std::string, SharedObject*>& shared_rep;

    // The store of that name, made when missing and `create` is set.
    static SharedObject* get(const char* name, bool create);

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
    // The handle of the "SharedMap" object at idx, or null.
    static SharedMap* popfromstack(duk_context* ctx, duk_idx_t idx);

    // Binding.
    static const jsbind::Method* methods();
    static SharedMap* construct(duk_context* ctx, JSTask* task, bool from_native);

private:
    duk_context* ctx_ = nullptr;
    JSTask* task_ = nullptr;
    SharedObject* object_ = nullptr;
};
