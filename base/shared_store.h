// Named key-value stores shared by every task and page script for the life
// of the process. Values are texts (scripts keep the JSON encoding of a
// value); the script class SharedMap is a handle on one store.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

// The process-wide registry: stores are made on first use and never deleted,
// so a store pointer stays valid until the process ends. Lock order: the
// registry's lock before a store's own mutex.
class SharedStores {
public:
    // The store of that name, made when missing and `create` is set; a null
    // name raises std::logic_error.
    static SharedObject* get(const char* name, bool create);
    // Every store, in ascending name order.
    static std::vector<SharedObject*> all();
};
