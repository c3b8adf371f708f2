/*
 * Creates and frees queue messages with the C allocator, so whatever is stored in text or extra
 * must come from malloc too.
 */
#include "js/codesnippet.h"

#include <cstdlib>
#include <cstring>

CodeSnippet* CodeSnippetMake(int32_t type, const char* text, int64_t length) {
    // Zeroed memory leaves extra and context null, and text and length too when no text is given.
    auto* s = static_cast<CodeSnippet*>(calloc(1, sizeof(CodeSnippet)));
    if (!s) return nullptr;
    s->type = type;
    if (text) {
        s->text = static_cast<char*>(malloc(size_t(length) + 1));
        if (!s->text) {
            free(s);
            return nullptr;
        }
        memcpy(s->text, text, size_t(length));
        s->text[length] = '\0';
        s->length = length;
    }
    return s;
}

void CodeSnippetFree(CodeSnippet* snippet) {
    if (!snippet) return;
    free(snippet->text);
    free(snippet->extra);
    free(snippet);
}
