// Detaching as a system daemon.
#pragma once

// Forks, detaches and redirects the standard streams; calls init(data) once
// the pid file exists. Returns in the child only.
void daemonize2(void (*init)(void*), void* data);

// Installs the daemon's signal dispositions.
void init(void*);

// The daemon's working directory: "/" unless TAVEX_DAEMON_DIR names another
// (tests run daemons in a temporary folder).
const char* daemonDirectory();
