// Precompiled scripts: the marker byte 0xFF, an engine bytecode dump, and a
// trailer that our own dumps carry. The engine's loader trusts its input, so
// nothing reaches it unless the trailer proves the dump whole and unchanged.
//
// Trailer (24 bytes, little-endian): dump length (u64), engine version (u32),
// CRC-32 of the dump (u32), magic "TVXDUMP1". The trailer proves a dump
// whole, not harmless: anyone can recompute it over a crafted dump, and the
// loader has no defence against one. So a dump runs only from a file this
// process wrote itself (save) or from the trusted folder: setting
// "scripts/precompiled_folder", by default the folder "scripts" beside the
// program.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bytecode {

constexpr unsigned char kMarker = 0xFF;
constexpr size_t kTrailerSize = 24;

// True when a script text is to be treated as precompiled (marker first and
// more than the marker alone).
bool isPrecompiled(const char* text, size_t length);

// Checks a precompiled script text. On success sets the dump's span inside
// text and returns true; otherwise returns false with a static reason text in why.
bool verify(const char* text, size_t length, const char** dump, size_t* dump_length, const char** why);

// Wraps an engine dump (from duk_dump_function) as a precompiled script text.
std::string wrap(const void* dump, size_t length);

// Compiles source text as global code named file_name and returns it as a
// precompiled script text; false with the engine's error in error.
bool compile(const std::string& source, const std::string& file_name, std::string* out, std::string* error);

uint32_t crc32(const void* data, size_t length);

// The folder whose precompiled scripts run (absolute; read once).
const std::string& trustedFolder();
// Whether the file at path, opened with status st, may hold a precompiled
// script that runs: it lies inside trustedFolder(), or it is a file save()
// wrote and nobody changed since.
bool trustedFile(const char* path, const struct stat& st);
// Writes a precompiled script text to path and remembers the file as this
// process's own; false when it cannot be written.
bool save(const std::string& path, const std::string& text);

} // namespace bytecode
