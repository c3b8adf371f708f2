#include "js/sharedmap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "js/script_values.h"

// ---------------------------------------------------------------------------
// Handle

bool SharedMap::store(const char* key, const char* text) {
    if (!object_) return false;
    object_->store(key, text);
    return true;
}

char* SharedMap::load(const char* key) { return object_ ? object_->load(key) : nullptr; }
bool SharedMap::contains(const char* key) { return object_ && object_->contains(key); }
bool SharedMap::clear(const char* key) { return object_ && object_->clear(key); }
std::vector<std::string>* SharedMap::keys() { return object_ ? object_->keys() : nullptr; }

SharedMap* SharedMap::createonstack(duk_context* ctx, JSTask* task) {
    return jsbind::ClassBinding<SharedMap>::createonstack(ctx, new SharedMap(ctx, task));
}

SharedMap* SharedMap::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new SharedMap(ctx, task);
    // Any text, the empty one included, names a store; anything else gives
    // an object without a handle.
    if (!duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) return nullptr;
    duk_size_t len = 0;
    const char* name = duk_get_lstring(ctx, 0, &len);
    if (strlen(name) != len) throw ScriptError{"SharedMap( name ) name holds a NUL character"};
    auto* handle = new SharedMap(ctx, task);
    handle->setObject(SharedStores::get(name, true));
    return handle;
}

// ---------------------------------------------------------------------------
// Script glue
//
// The JSON encoder and decoder may throw engine errors (a cyclic value, a
// stored text that is not JSON); they are called only where no C++ object
// with a destructor is alive in the calling frames.

namespace {

using Binding = jsbind::ClassBinding<SharedMap>;

enum class KeyCheck { Store, Load, Contains, Clear };

// Validates the key at index 0; the text stays owned by the engine's stack.
const char* requireKey(duk_context* ctx, KeyCheck which) {
    if (which == KeyCheck::Clear) {
        std::string key = jsbind::requireString(ctx, 0);  // a non-text is the engine's TypeError
        if (duk_is_symbol(ctx, 0)) throw ScriptTypeError{"string required, found symbol (stack index 0)"};
        if (key.find('\0') != std::string::npos) throw ScriptError{"SharedMap::clear( key ) key holds a NUL character"};
        if (key.empty()) throw ScriptError{"SharedMap::clear( key )  error check parameters."};
        return duk_get_string(ctx, 0);
    }
    if (!duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) {
        switch (which) {
        case KeyCheck::Store: throw ScriptError{"SharedMap::store( key, something) key must be a string"};
        case KeyCheck::Load: throw ScriptError{"SharedMap::load( key ) key must be a string"};
        default: throw ScriptError{"SharedMap::contains( key ) key must be a string"};
        }
    }
    duk_size_t len = 0;
    const char* key = duk_get_lstring(ctx, 0, &len);
    // The stores key by C text: a NUL would cut the key to another one.
    if (strlen(key) != len) {
        switch (which) {
        case KeyCheck::Store: throw ScriptError{"SharedMap::store( key, something) key holds a NUL character"};
        case KeyCheck::Load: throw ScriptError{"SharedMap::load( key ) key holds a NUL character"};
        default: throw ScriptError{"SharedMap::contains( key ) key holds a NUL character"};
        }
    }
    if (!*key) {
        switch (which) {
        case KeyCheck::Store: throw ScriptError{"SharedMap::store( key, something) error check parameters."};
        case KeyCheck::Load: throw ScriptError{"SharedMap::load( key ) error check parameters."};
        default: throw ScriptError{"SharedMap::contains( key )  error check parameters."};
        }
    }
    return key;
}

// Pushes a malloc'ed text and frees it, also when the engine runs out of heap.
void pushOwnedText(duk_context* ctx, char* text) {
    // Other tasks and native code write the stores: their text is outside text.
    bool pushed = tryPushOutsideText(ctx, text, strlen(text));
    free(text);
    if (!pushed) throw std::bad_alloc();
}

duk_ret_t sm_store(duk_context* ctx) {
    SharedMap* self = Binding::self(ctx);
    if (!self) {
        duk_push_false(ctx);
        return 1;
    }
    const char* key = requireKey(ctx, KeyCheck::Store);
    duk_dup(ctx, 1);
    duk_json_encode(ctx, -1);  // may throw (cyclic value)
    bool ok = duk_is_string(ctx, -1) && self->store(key, duk_get_string(ctx, -1));
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t sm_load(duk_context* ctx) {
    SharedMap* self = Binding::self(ctx);
    if (!self) {
        duk_push_false(ctx);
        return 1;
    }
    char* text = self->load(requireKey(ctx, KeyCheck::Load));
    if (!text) {
        duk_push_object(ctx);
        return 1;
    }
    pushOwnedText(ctx, text);
    duk_json_decode(ctx, -1);  // may throw (not JSON)
    return 1;
}

duk_ret_t sm_contains(duk_context* ctx) {
    SharedMap* self = Binding::self(ctx);
    if (!self) {
        duk_push_false(ctx);
        return 1;
    }
    duk_push_boolean(ctx, self->contains(requireKey(ctx, KeyCheck::Contains)));
    return 1;
}

duk_ret_t sm_clear(duk_context* ctx) {
    SharedMap* self = Binding::self(ctx);
    if (!self) {
        duk_push_false(ctx);
        return 1;
    }
    duk_push_boolean(ctx, self->clear(requireKey(ctx, KeyCheck::Clear)));
    return 1;
}

// keys() and dump() read the store in C++ first, then fill the script array
// inside a protected call, so a full task heap cannot leak the copies.
struct Listing {
    std::vector<std::string>* keys = nullptr;
    std::vector<char*> values;  // dump only; null: cleared since the listing
};

duk_ret_t fillListing(duk_context* ctx, void* udata) {
    auto* l = static_cast<Listing*>(udata);
    duk_idx_t arr = duk_push_array(ctx);
    for (size_t i = 0; i < l->keys->size(); i++) {
        const std::string& k = (*l->keys)[i];
        if (l->values.empty()) {
            if (!tryPushOutsideText(ctx, k)) return DUK_RET_RANGE_ERROR;
        } else {
            duk_push_object(ctx);
            if (!tryPushOutsideText(ctx, k)) return DUK_RET_RANGE_ERROR;
            duk_put_prop_string(ctx, -2, "key");
            const char* v = l->values[i] ? l->values[i] : "";
            if (!tryPushOutsideText(ctx, v, strlen(v))) return DUK_RET_RANGE_ERROR;
            duk_put_prop_string(ctx, -2, "value");
        }
        duk_put_prop_index(ctx, arr, duk_uarridx_t(i));
    }
    return 1;
}

duk_ret_t pushListing(duk_context* ctx, bool with_values) {
    SharedMap* self = Binding::self(ctx);
    Listing* l = new Listing();
    duk_int_t rc;
    try {
        l->keys = self ? self->keys() : nullptr;
        if (!l->keys) l->keys = new std::vector<std::string>();
        if (with_values && !l->keys->empty()) {
            l->values.reserve(l->keys->size());
            for (const std::string& k : *l->keys) l->values.push_back(self->load(k.c_str()));
        }
        rc = duk_safe_call(ctx, fillListing, l, 0, 1);
    } catch (...) {
        for (char* v : l->values) free(v);
        delete l->keys;
        delete l;
        throw;
    }
    for (char* v : l->values) free(v);
    delete l->keys;
    delete l;
    if (rc != DUK_EXEC_SUCCESS) duk_throw(ctx);
    return 1;
}

duk_ret_t sm_keys(duk_context* ctx) { return pushListing(ctx, false); }
duk_ret_t sm_dump(duk_context* ctx) { return pushListing(ctx, true); }

const jsbind::Method kSharedMapMethods[] = {
    SharedMap::method<sm_store>("store", 2),
    SharedMap::method<sm_load>("load", 1),
    SharedMap::method<sm_contains>("contains", 1),
    SharedMap::method<sm_clear>("clear", 1),
    SharedMap::method<sm_keys>("keys", 0),
    SharedMap::method<sm_dump>("dump", 0),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* SharedMap::methods() { return kSharedMapMethods; }
