/*
 * Holds one stop query pointer per thread; a nested scope puts back the one it replaced.
 */
#include "base/stop_query.h"

namespace {
thread_local const StopQuery* t_thread_stop = nullptr;
}

const StopQuery* threadStopQuery() { return t_thread_stop; }

ThreadStopScope::ThreadStopScope(const StopQuery* stop) : saved_(t_thread_stop) { t_thread_stop = stop; }

ThreadStopScope::~ThreadStopScope() { t_thread_stop = saved_; }
