// The one time base of the system and the calling thread's kernel id.
#pragma once

#include <cstdint>

// Wall-clock milliseconds since the Unix epoch.
int64_t getTimeStamp();

// Kernel thread id of the calling thread.
int64_t getSysPID();
