// Detaching as a system daemon.
#pragma once

// Forks and detaches; calls init(data) once the pid file exists. Returns in
// the child only, its standard streams still the launcher's; the launcher
// waits until the child calls daemonReady(true) and exits 0, or 1 when the
// child could not start (another instance holds the pid file, the boot
// script is missing, ...).
void daemonize2(void (*init)(void*), void* data);

// The daemon has started its work (true) or cannot (false: it ends with
// status 1 and so does its launcher); then the standard streams go to
// /dev/null. Nothing outside daemon mode.
void daemonReady(bool started);

// Removes the daemon's pid file and command pipe; async-signal-safe. Does
// nothing outside the daemon that holds the pid file. Exit handlers and
// crashes remove them too.
void daemonEnded();

// Installs the daemon's signal dispositions: the stop signals stop it as
// they stop the program outside daemon mode (app/stop_signals.h); SIGHUP is
// ignored.
void init(void*);

// The daemon's working directory: "/" unless TAVEX_DAEMON_DIR names another
// (tests run daemons in a temporary folder).
const char* daemonDirectory();
