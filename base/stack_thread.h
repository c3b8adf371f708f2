#pragma once

#include <cstddef>
#include <functional>

// Runs f on a thread of its own with a stack of the given size and waits
// for it: for work that needs more stack than the calling thread has (an
// HTTP worker's is about 100 KiB). False when the thread cannot start.
bool runOnStack(size_t stack_bytes, const std::function<void()>& f);
