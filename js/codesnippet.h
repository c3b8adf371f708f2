// Messages on a task's input and console queues.
#pragma once

#include <cstdint>

#include "base/sample_queue.h"

enum : int32_t {
    CS_ERROR = -1,     // task -> consumer: error text
    CS_CONSOLE = 1,    // task -> consumer: one print
    CS_QUIT = 2,       // consumer -> task
    CS_FINISHED = 3,   // task -> consumer: evaluation finished
    CS_LOADED = 4,     // task -> consumer: script-loaded notice
    CS_CALL = 5,       // consumer -> task: call the function on the stack
};

// Malloc'ed by the producer, freed by the consumer with CodeSnippetFree.
struct CodeSnippet {
    int32_t type;
    char* text;        // NUL-terminated heap text, or null
    int64_t length;    // text length; argument count for CS_CALL
    void* extra;       // optional resource path of a source text (malloc'ed)
    void* context;     // CS_FINISHED: the task's engine context, never freed
};

using SnippetQueue = ConsumerProducerQueue<CodeSnippet*>;

// A snippet holding a copy of text (null text allowed); null when memory runs out.
CodeSnippet* CodeSnippetMake(int32_t type, const char* text, int64_t length);
void CodeSnippetFree(CodeSnippet* snippet);
