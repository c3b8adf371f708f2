// Numbers with an optional k/M/G suffix ("2.4M" -> 2400000).
#pragma once

#include <cstdint>
#include <string>

// False for bad input, with a message starting with `prefix` in *error: the
// caller decides what a bad number means (only app/ ends the process). A
// decimal-fraction warning is printed and the value still accepted.
bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error);
