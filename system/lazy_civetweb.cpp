// libcivetweb, opened when a script first starts a web server or works on
// the passwords file (see base/lazy_library.h).
#include <civetweb.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/lazy_library.h"

namespace {
LazyLibrary g_civetweb("libcivetweb.so.1", "libcivetweb1");

// The library has no va_list variants of its printf-like functions: the text
// is formatted here, as the library formats it (vsnprintf), and handed over
// whole. The buffer is `small` when the text fits, else taken from the heap
// (*heap, freed by the caller); the length, or negative on failure.
int formatCivet(char* small, size_t small_size, char** heap, const char* fmt, va_list ap) {
    *heap = nullptr;
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, small_size, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) >= small_size) {
        *heap = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        n = *heap ? vsnprintf(*heap, static_cast<size_t>(n) + 1, fmt, again) : -1;
    }
    va_end(again);
    return n;
}
}  // namespace

TAVEX_LAZY_FUNCTION(g_civetweb, unsigned, mg_check_feature, (unsigned a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_close_connection, (struct mg_connection * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, struct mg_context*, mg_get_context, (const struct mg_connection* a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_get_cookie, (const char* a, const char* b, char* c, size_t d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_civetweb, const char*, mg_get_header, (const struct mg_connection* a, const char* b), (a, b))
TAVEX_LAZY_FUNCTION(g_civetweb, const struct mg_request_info*, mg_get_request_info, (const struct mg_connection* a),
                    (a))
TAVEX_LAZY_FUNCTION(g_civetweb, const char*, mg_get_response_code_text, (const struct mg_connection* a, int b),
                    (a, b))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_get_server_ports,
                    (const struct mg_context* a, int b, struct mg_server_port* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_civetweb, void*, mg_get_user_connection_data, (const struct mg_connection* a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, void*, mg_get_user_data, (const struct mg_context* a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_get_var2,
                    (const char* a, size_t b, const char* c, char* d, size_t e, size_t f), (a, b, c, d, e, f))
TAVEX_LAZY_FUNCTION(g_civetweb, unsigned, mg_init_library, (unsigned a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_lock_connection, (struct mg_connection * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_lock_context, (struct mg_context * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_modify_passwords_file, (const char* a, const char* b, const char* c, const char* d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_read, (struct mg_connection * a, void* b, size_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_response_header_add,
                    (struct mg_connection * a, const char* b, const char* c, int d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_response_header_send, (struct mg_connection * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_response_header_start, (struct mg_connection * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_set_auth_handler,
                    (struct mg_context * a, const char* b, mg_authorization_handler c, void* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_set_request_handler,
                    (struct mg_context * a, const char* b, mg_request_handler c, void* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_set_user_connection_data, (const struct mg_connection* a, void* b), (a, b))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_set_websocket_handler,
                    (struct mg_context * a, const char* b, mg_websocket_connect_handler c,
                     mg_websocket_ready_handler d, mg_websocket_data_handler e, mg_websocket_close_handler f, void* g),
                    (a, b, c, d, e, f, g))
TAVEX_LAZY_FUNCTION(g_civetweb, struct mg_context*, mg_start,
                    (const struct mg_callbacks* a, void* b, const char** c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_stop, (struct mg_context * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_unlock_connection, (struct mg_connection * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, void, mg_unlock_context, (struct mg_context * a), (a))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_url_decode, (const char* a, int b, char* c, int d, int e), (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_url_encode, (const char* a, char* b, size_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_websocket_write, (struct mg_connection * a, int b, const char* c, size_t d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_civetweb, int, mg_write, (struct mg_connection * a, const void* b, size_t c), (a, b, c))

// As the library's own: the whole text in one mg_write; nothing is written
// for an empty text or a format error, whose length is the result.
extern "C" int mg_printf(struct mg_connection* conn, const char* fmt, ...) {
    char small[1024];
    char* heap;
    va_list ap;
    va_start(ap, fmt);
    int n = formatCivet(small, sizeof small, &heap, fmt, ap);
    va_end(ap);
    if (n > 0) n = mg_write(conn, heap ? heap : small, static_cast<size_t>(n));
    free(heap);
    return n;
}

// The library appends the text to its own line, cut to its buffer's size, so
// the text made here and passed as "%s" gives the same page. No format adds
// nothing, as an empty text.
extern "C" int mg_send_http_error(struct mg_connection* conn, int status, const char* fmt, ...) {
    static const auto real = reinterpret_cast<decltype(&::mg_send_http_error)>(g_civetweb.symbol("mg_send_http_error"));
    char small[1024];
    char* heap = nullptr;
    int n = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        n = formatCivet(small, sizeof small, &heap, fmt, ap);
        va_end(ap);
    }
    const int rc = real(conn, status, "%s", n > 0 ? (heap ? heap : small) : "");
    free(heap);
    return rc;
}

// The digest of the strings one after the other, up to a null: the same as
// that of their joined text, which has no NUL inside.
extern "C" char* mg_md5(char buf[33], ...) {
    static const auto real = reinterpret_cast<decltype(&::mg_md5)>(g_civetweb.symbol("mg_md5"));
    std::string joined;
    va_list ap;
    va_start(ap, buf);
    while (const char* piece = va_arg(ap, const char*)) joined += piece;
    va_end(ap);
    return real(buf, joined.c_str(), nullptr);
}
