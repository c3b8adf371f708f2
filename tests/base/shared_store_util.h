// What a store holds under a key, as a test compares it.
#pragma once

#include <cstdlib>
#include <string>

#include "base/shared_store.h"

namespace testutil {

inline std::string loaded(SharedObject* o, const char* key) {
    char* t = o->load(key);
    if (!t) return "<absent>";
    std::string s(t);
    free(t);
    return s;
}

} // namespace testutil
