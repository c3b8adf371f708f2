// Numbers with an optional k/M/G suffix ("2.4M" -> 2400000).
#pragma once

#include <cstdint>
#include <string>

// Bad input prints a message starting with `prefix` and ends the process, so
// only command-line style options may use it.
uint32_t atouint32_metric(const char* text, const char* prefix);

// The same parse for values that come from scripts: false with the message in
// *error instead of ending the process. A decimal-fraction warning is printed
// and the value still accepted.
bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error);
