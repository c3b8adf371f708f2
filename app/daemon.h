// Detaching as a system daemon.
#pragma once

// Forks, detaches and redirects the standard streams; calls init(data) once
// the pid file exists. Returns in the child only; the launcher waits until
// the child holds the pid file and exits 0, or 1 when it could not start
// (another instance holds the pid file, ...).
void daemonize2(void (*init)(void*), void* data);

// Removes the daemon's pid file and command pipe; async-signal-safe. Does
// nothing outside the daemon that holds the pid file. Exit handlers and
// crashes remove them too.
void daemonEnded();

// Installs the daemon's signal dispositions: SIGINT and SIGTERM stop it as
// they stop the program outside daemon mode (app/stop_signals.h).
void init(void*);

// The daemon's working directory: "/" unless TAVEX_DAEMON_DIR names another
// (tests run daemons in a temporary folder).
const char* daemonDirectory();
