// Shared by civetserver.cpp and civet_hosts.cpp; nothing else includes it.
#pragma once

#include <string>

namespace civetinternal {

// The printable start of a client's text, for a log line.
std::string printable(const char* text);

}  // namespace civetinternal
