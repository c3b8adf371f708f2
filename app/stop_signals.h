// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and
// SIGALRM) stop the program in order, so that recordings stay whole: the
// handler only notes the signal; a watcher thread then ends every task as a
// kill does (their writers close their files), yet first lets each script
// say its last words (JSTask::stopRequest: its waits end with an error it
// can catch, and it may print for a second), and the main loop ends the
// process once the tasks are gone and the receivers stand still.
// An orderly stop that takes longer than kStopGraceMs ends the process by
// force, yet not before the saves under way are done and every open
// recording has its header (base/exit_hold.h), as far as the disks allow
// within kStopEndMs of the signal: a disk that takes seconds to write (a
// dead USB stick, a network mount) holds the end no longer. A second
// signal ends it within kSecondStopMs, the saves under way and the headers
// given that long. Either way the process ends by the signal it got (a
// shell shows 130 or 143; SIGQUIT may leave a core file), so callers see
// that it was stopped.
#pragma once

#include <functional>

namespace stopsignals {

// From the first signal to the forced end.
constexpr int kStopGraceMs = 1900;
// From the first signal to the end, whatever the disks do.
constexpr int kStopEndMs = 5000;
// From a second signal to the end.
constexpr int kSecondStopMs = 500;

// Every stop signal but SIGHUP.
extern const int kSignals[6];

// The handler: notes the first signal, asks for the forced end at the second.
void handle(int sig);

// Installs the handler for the stop signals; SIGHUP only with hangup (a
// daemon ignores it). With keep_ignored, a signal ignored when the program
// started (a background job of a shell, nohup) stays ignored; a daemon
// takes them all.
// Async-signal-safe to receive from here on.
void install(bool keep_ignored, bool hangup = true);

// Starts the watcher: once a signal came it runs kill_all every 20 ms (tasks
// made meanwhile are ended too) until the process ends. Call once, when
// kill_all can run.
void startWatcher(std::function<void()> kill_all);

// The stop signal received, 0 while none.
int received();

// Waits (up to the grace time since the signal) for idle(), then ends the
// process by the signal received: standard streams flushed, open recordings
// finished, daemon files removed, no exit handlers.
[[noreturn]] void finish(const std::function<bool()>& idle);

} // namespace stopsignals
