// Files the program reads or writes by a name a script gives: only regular
// files, opened without ever waiting on a named pipe or a device, and never
// trusted for more bytes than they hold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct stat;

namespace filecheck {

// The reason given for a path that is a pipe, device, socket or folder.
extern const char* const kNotRegular;

// Opens path with flags (O_RDONLY, or O_WRONLY with O_CREAT, O_TRUNC,
// O_APPEND ...) when it is a regular file, or, with O_CREAT, when nothing is
// there yet. Anything else is refused without being opened (stat first), and
// the open itself never waits (a path swapped for a pipe in between is found
// by fstat and refused too). The descriptor, in blocking mode and closed on
// exec, or -1 with the reason in *why (the system's text or kNotRegular) and
// errno set. st, when given, receives the opened file's status.
int openRegular(const char* path, int flags, mode_t mode = 0644, const char** why = nullptr,
                struct stat* st = nullptr);

// openRegular for reading, as a stdio stream ("rb"); null with *why.
FILE* fopenRegular(const char* path, const char** why = nullptr);

// Bytes between the stream's position and the end of its file: what a
// reader may still allocate for. UINT64_MAX when that cannot be known.
uint64_t bytesLeft(FILE* f);

// Writes `length` bytes to a new file of a unique name beside `path`, then
// renames it into place: a failed or concurrent writer never leaves a mixed
// or cut file. False (and nothing left behind) on any failure.
bool replaceFile(const std::string& path, const char* data, size_t length);

// Reads up to `bytes` at offset `at`, through short reads and signals.
// The bytes read: fewer at the file's end or on an error (errno set).
size_t preadAll(int fd, void* buf, size_t bytes, uint64_t at);

// Writes `bytes` at offset `at`, through short writes and signals. The
// bytes written: fewer on an error (errno set; ENOSPC for a write of 0).
size_t pwriteAll(int fd, const void* buf, size_t bytes, uint64_t at);

} // namespace filecheck
