// The native global functions of every task.
#pragma once

#include <duktape.h>

void bindTaskGlobals(duk_context* ctx);
