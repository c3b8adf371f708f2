// Detaching as a system daemon.
#pragma once

// Forks, detaches and redirects the standard streams; calls init(data) once
// the pid file exists. Returns in the child only; the launcher waits until
// the child holds the pid file and exits 0, or 1 when it could not start
// (another instance holds the pid file, ...).
void daemonize2(void (*init)(void*), void* data);

// A daemon's normal end: removes the pid file and command pipe as the
// termination signals do. Does nothing outside daemon mode.
void daemonEnded();

// Installs the daemon's signal dispositions.
void init(void*);

// The daemon's working directory: "/" unless TAVEX_DAEMON_DIR names another
// (tests run daemons in a temporary folder).
const char* daemonDirectory();
