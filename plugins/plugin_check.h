// A plug-in library is first opened by a small program of ours
// (tavex_plugin_check, installed beside tavex), never by the program itself:
// code that runs while a library loads (its static constructors) may throw,
// abort, crash or end the process, and an exception that unwinds out of the
// dynamic loader leaves the loader's lock held, so that every later load in
// the process waits for ever. In the check program any of that costs only
// the check, and the user gets one line saying what went wrong. The check
// program ends as a process ends (exit()), so the library's exit code gives
// back what its start-up took before the program opens it.
#pragma once

#include <string>

namespace plugincheck {

// Name of the check program, looked for beside the running executable.
constexpr const char* kProgram = "tavex_plugin_check";
// The descriptor the check program writes its answer to.
constexpr int kAnswerFd = 3;
// Longest answer read (one write, so it arrives whole).
constexpr size_t kAnswerMax = 2048;
// How long a library may take to load and end in the check program.
constexpr int kLoadLimitMs = 30000;

// Written first, alone, once the check program runs: without it, no answer
// means the program never started (its exec or its own libraries failed,
// as when the kernel cannot run a program of another processor).
constexpr char kStarted = 'B';

// First byte of the answer; the rest is text.
constexpr char kLoaded = 'L';    // opened with every symbol bound
constexpr char kRefused = 'R';   // the dynamic loader refused it: its text
constexpr char kThrew = 'T';     // an exception left its start-up code: its text
constexpr char kSignal = 'S';    // loading it ended by a signal: the signal number
constexpr char kExited = 'X';    // its start-up code ended the process
// After kLoaded, a second answer (kThrew, kSignal) says the library's exit
// code failed.

// Uses `program` instead of the one beside the executable (test programs
// live elsewhere); empty restores the default.
void setProgram(const std::string& program);

// Opens path in the check program. True when the library loaded there or
// was refused by the dynamic loader (whose own line the caller gets by
// opening it again); false, with the reason in *why, when loading it threw,
// crashed, ended the program, its exit code threw or crashed, the check
// program did not end in time, the caller's stop interrupted it, or the
// check could not run. Ends when the check program has ended, whatever
// helpers its start-up code left.
bool loadsCleanly(const std::string& path, std::string* why);

} // namespace plugincheck
