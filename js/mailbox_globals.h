// The mailbox functions of every task's global object ("MBox..."), over the
// process-wide post office.
#pragma once

#include <duktape.h>

duk_ret_t js_MBoxCreate(duk_context* ctx);
duk_ret_t js_MBoxPost(duk_context* ctx);
duk_ret_t js_MBoxCheck(duk_context* ctx);
duk_ret_t js_MBoxSendingMessages(duk_context* ctx);
duk_ret_t js_MBoxExists(duk_context* ctx);
duk_ret_t js_MBoxPop(duk_context* ctx);
duk_ret_t js_MBoxSetCapacity(duk_context* ctx);
duk_ret_t js_MBoxIsFull(duk_context* ctx);
duk_ret_t js_MBoxPopWait(duk_context* ctx);
