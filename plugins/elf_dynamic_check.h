// What the dynamic loader reads of a shared library without checking it:
// the loadable segments, the dynamic section and the tables it names (string
// and symbol tables, hash tables, version needs and definitions,
// relocations, init and fini arrays). A damaged or crafted library whose
// tables point outside the image makes the loader (and later the process)
// read or write at random, or end on an assertion. Checked here first, each
// claim against the image, so such a file is refused with its reason.
//
// This holds against damaged structure, not against hostile code: a sound
// library's own functions run as they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The whole file's bytes (a 64-bit little-endian ELF shared library whose
// headers already lie inside the file). False with the reason in why.
bool elfDynamicIsSound(const uint8_t* data, size_t size, std::string* why);
