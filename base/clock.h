// The one time base of the system and the calling thread's kernel id.
#pragma once

#include <cstdint>

// Wall-clock milliseconds since the Unix epoch.
int64_t getTimeStamp();

// Steady milliseconds from an arbitrary start: for intervals and deadlines,
// which a clock set by hand or by NTP must not move.
int64_t steadyMs();

// Kernel thread id of the calling thread.
int64_t getSysPID();
