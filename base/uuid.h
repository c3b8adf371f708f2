// Random identifiers for ports, hubs and slices.
#pragma once

#include <string>

namespace localuuid {
// Random version-4 UUID, 36 lower-case characters.
std::string generate_uuid();
}
