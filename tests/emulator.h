// Whether a test runs a cross build under an emulator (scripts/cross.sh).
#pragma once

#include <cstdlib>
#include <string>

namespace testutil {

// The emulator a cross build's programs run under, with a space after it;
// empty on a native build. Programs of the build that a test starts are
// started through it.
inline std::string emulator() {
    const char* e = getenv("TAVEX_EMULATOR");
    return e && *e ? std::string(e) + " " : std::string();
}

}  // namespace testutil
