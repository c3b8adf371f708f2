// The mailbox functions of every task's global object ("MBox..."), over the
// process-wide post office.
#pragma once

#include <duktape.h>

#include <memory>

class MailBox;
class Message;

duk_ret_t js_MBoxCreate(duk_context* ctx);
duk_ret_t js_MBoxPost(duk_context* ctx);
duk_ret_t js_MBoxCheck(duk_context* ctx);
duk_ret_t js_MBoxSendingMessages(duk_context* ctx);
duk_ret_t js_MBoxExists(duk_context* ctx);
duk_ret_t js_MBoxPop(duk_context* ctx);
duk_ret_t js_MBoxSetCapacity(duk_context* ctx);
duk_ret_t js_MBoxIsFull(duk_context* ctx);
duk_ret_t js_MBoxPopWait(duk_context* ctx);

// Shared with the page scripts' mailbox functions (run under jsbind::guard):
// pushes { msg_valid: false, msg_from: -1 }.
duk_ret_t answerNoMessage(duk_context* ctx);
// Pushes the message object and deletes the message; when the heap cannot
// hold it, the message goes back into box and std::bad_alloc is thrown.
void handOver(duk_context* ctx, MailBox* box, std::unique_ptr<Message> m);
