/*
 * Keeps texts under string keys in named stores. Each entry is a strdup'ed text inside a record
 * made with new, so removal has to free the one and delete the other. SharedStores::get() finds or
 * makes a store under the registry's lock and returns a plain pointer; calls on that store then
 * take its own mutex. Null names and keys are refused before a lock is taken.
 */
#include "base/shared_store.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/clock.h"

namespace {

// Has to run before the std::string is built: constructing one from a null pointer is undefined.
const char* checked(const char* text) {
    if (!text) throw std::logic_error("basic_string: construction from null is not valid");
    return text;
}

char* copyText(const char* text) {
    char* copy = strdup(text);
    if (!copy) throw std::bad_alloc();
    return copy;
}

} // namespace

// ---------------------------------------------------------------------------
// One store

SharedObject::SharedObject(const char* name) : name_(checked(name)) {}

SharedObject::~SharedObject() {
    for (auto& kv : entries_) {
        free(kv.second->text);
        delete kv.second;
    }
}

// Key and text are copied before the lock, so a long text does not hold up other users of the
// store. A null text is kept as an empty one, which load() returns as an empty string, not as
// null.
void SharedObject::store(const char* key, const char* text) {
    std::string k(checked(key));
    char* copy = copyText(text ? text : "");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(k);
    if (it == entries_.end()) {
        entries_.emplace(std::move(k), new Storage{copy, getTimeStamp()});
    } else {
        free(it->second->text);
        it->second->text = copy;
        it->second->timestamp = getTimeStamp();
    }
}

char* SharedObject::load(const char* key) {
    std::string k(checked(key));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(k);
    // Copied with the lock still held: store() or clear() on another thread could otherwise free
    // the text during the copy.
    return it == entries_.end() ? nullptr : copyText(it->second->text);
}

bool SharedObject::contains(const char* key) {
    std::string k(checked(key));
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(k) != 0;
}

bool SharedObject::clear(const char* key) {
    std::string k(checked(key));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(k);
    if (it == entries_.end()) return false;
    free(it->second->text);
    delete it->second;
    entries_.erase(it);
    return true;
}

std::vector<std::string>* SharedObject::keys() {
    auto* list = new std::vector<std::string>();
    std::lock_guard<std::mutex> lock(mutex_);
    list->reserve(entries_.size());
    for (auto& kv : entries_) list->push_back(kv.first);
    return list;
}

// ---------------------------------------------------------------------------
// Registry

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, SharedObject*> stores;
};
Registry& registry() {
    // Never destroyed: web workers and late tasks may still read it at exit.
    static auto* r = new Registry();
    return *r;
}
} // namespace

SharedObject* SharedStores::get(const char* name, bool create) {
    std::string n(checked(name));
    Registry& r = registry();
    // One lock spans lookup and insertion, so two threads asking for the same missing name get the
    // same store.
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* stores = &r.stores;
    auto it = stores->find(n);
    if (it != stores->end()) return it->second;
    if (!create) return nullptr;
    auto* object = new SharedObject(n.c_str());
    stores->emplace(std::move(n), object);
    return object;
}

std::vector<SharedObject*> SharedStores::all() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<SharedObject*> out;
    out.reserve(r.stores.size());
    for (auto& kv : r.stores) out.push_back(kv.second);
    return out;
}
