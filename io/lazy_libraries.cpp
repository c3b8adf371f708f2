// libcurl, libssh2, libzmq and libsqlite3, opened when a transfer, a ZeroMQ
// link or a database first needs them (see base/lazy_library.h).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sqlite3.h>
#include <zmq.h>

#include <cstdarg>

#include "base/lazy_library.h"

namespace {
// The number at the end of each file name is the library's binary interface version. It has to
// agree with the headers included above, because the wrappers take their types from those headers
// and nothing checks them again at run time.
LazyLibrary g_curl("libcurl.so.4", "libcurl4");
// This handle serves both the session and the SFTP functions, which live in the same shared object
// although they are declared in two headers.
LazyLibrary g_ssh2("libssh2.so.1", "libssh2-1");
// Contexts, sockets and messages all go through this one handle, so the objects passed between the
// calls belong to the same loaded copy.
LazyLibrary g_zmq("libzmq.so.5", "libzmq5");
// Connections and prepared statements are tied to the library that made them, so every sqlite3
// wrapper below names this handle.
LazyLibrary g_sqlite("libsqlite3.so.0", "libsqlite3-0");
}  // namespace

// Each entry gives the library, the return type, the function name, the parameter list and the
// argument names to pass on. The last two are in parentheses so that their commas do not split
// them into further macro arguments. Parameter types must match the header's declaration, or the
// definition conflicts with it. A function taking a variable argument list cannot be forwarded
// from a fixed list of names, which is why curl_easy_setopt and curl_easy_getinfo are written out
// by hand further down.
TAVEX_LAZY_FUNCTION(g_curl, void, curl_easy_cleanup, (CURL* a), (a))
TAVEX_LAZY_FUNCTION(g_curl, char*, curl_easy_escape, (CURL* a, const char* b, int c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_curl, CURL*, curl_easy_init, (void), ())
TAVEX_LAZY_FUNCTION(g_curl, void, curl_easy_reset, (CURL* a), (a))
TAVEX_LAZY_FUNCTION(g_curl, const char*, curl_easy_strerror, (CURLcode a), (a))
TAVEX_LAZY_FUNCTION(g_curl, void, curl_free, (void* a), (a))
TAVEX_LAZY_FUNCTION(g_curl, CURLcode, curl_global_init, (long a), (a))
TAVEX_LAZY_FUNCTION(g_curl, CURLMcode, curl_multi_add_handle, (CURLM* a, CURL* b), (a, b))
TAVEX_LAZY_FUNCTION(g_curl, CURLMcode, curl_multi_cleanup, (CURLM* a), (a))
TAVEX_LAZY_FUNCTION(g_curl, CURLMsg*, curl_multi_info_read, (CURLM* a, int* b), (a, b))
TAVEX_LAZY_FUNCTION(g_curl, CURLM*, curl_multi_init, (void), ())
TAVEX_LAZY_FUNCTION(g_curl, CURLMcode, curl_multi_perform, (CURLM* a, int* b), (a, b))
TAVEX_LAZY_FUNCTION(g_curl, CURLMcode, curl_multi_poll, (CURLM* a, struct curl_waitfd* b, unsigned c, int d, int* e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_curl, CURLMcode, curl_multi_remove_handle, (CURLM* a, CURL* b), (a, b))
TAVEX_LAZY_FUNCTION(g_curl, struct curl_slist*, curl_slist_append, (struct curl_slist* a, const char* b), (a, b))
TAVEX_LAZY_FUNCTION(g_curl, void, curl_slist_free_all, (struct curl_slist* a), (a))

// The value after the option has the type its number says, as libcurl reads
// it: a long, an object or function pointer, a curl_off_t or a blob pointer.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    // The lookup runs on the first call and the static keeps the pointer for later ones; C++
    // guards this initialisation when several threads arrive together. Taking the type from the
    // header's declaration keeps the pointer variadic, so the call below uses the calling
    // convention that libcurl's own function expects.
    static const auto real = reinterpret_cast<decltype(&::curl_easy_setopt)>(g_curl.symbol("curl_easy_setopt"));
    va_list ap;
    // option is the last named parameter, so reading starts with the argument right after it.
    va_start(ap, option);
    // The result is held in a variable because va_end has to run before the function returns.
    CURLcode rc;
    // libcurl numbers its options in bands of 10000 by value type. CURLOPT_TIMEOUT is 13 and is
    // read as a long; CURLOPT_URL is 10002 and is read as a pointer; CURLOPT_INFILESIZE_LARGE is
    // 30115 and is read as a curl_off_t. Blobs start at 40000 and fall to the last branch with the
    // other pointers, function pointers included. Reading a type other than the one passed is
    // undefined, so callers must give a real long, such as 1L, for the first band.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = real(curl, option, va_arg(ap, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        rc = real(curl, option, va_arg(ap, curl_off_t));
    else
        rc = real(curl, option, va_arg(ap, void*));
    // Reached from all three branches, so each va_start has its matching va_end.
    va_end(ap);
    return rc;
}

// Every item takes a pointer to where the answer goes.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    // Resolved once and then reused, in the same way as the setter's pointer.
    static const auto real = reinterpret_cast<decltype(&::curl_easy_getinfo)>(g_curl.symbol("curl_easy_getinfo"));
    va_list ap;
    va_start(ap, info);
    // The answer may be a long, a double, a string or a list, but the argument is an object
    // pointer in each case. One read as void* therefore fits them all, and no split by number is
    // needed as it is for setting options.
    const CURLcode rc = real(curl, info, va_arg(ap, void*));
    // Closes the argument list only after the real call has taken its pointer from it.
    va_end(ap);
    return rc;
}

// Several names here end in _ex because the shorter forms, such as libssh2_session_init and
// libssh2_userauth_password, are macros in the libssh2 headers that expand to these functions.
// Code using the short forms thus ends up in these wrappers. libssh2_sftp_close likewise expands
// to libssh2_sftp_close_handle. A new libssh2 call needs an entry under the name its macro expands
// to, not under the short one.
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_init, (int a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_knownhost_checkp,
                    (LIBSSH2_KNOWNHOSTS * a, const char* b, int c, const char* d, size_t e, int f,
                     struct libssh2_knownhost** g),
                    (a, b, c, d, e, f, g))
TAVEX_LAZY_FUNCTION(g_ssh2, void, libssh2_knownhost_free, (LIBSSH2_KNOWNHOSTS * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, LIBSSH2_KNOWNHOSTS*, libssh2_knownhost_init, (LIBSSH2_SESSION * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_knownhost_readfile, (LIBSSH2_KNOWNHOSTS * a, const char* b, int c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_session_block_directions, (LIBSSH2_SESSION * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_session_disconnect_ex,
                    (LIBSSH2_SESSION * a, int b, const char* c, const char* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_session_free, (LIBSSH2_SESSION * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_session_handshake, (LIBSSH2_SESSION * a, libssh2_socket_t b), (a, b))
TAVEX_LAZY_FUNCTION(g_ssh2, const char*, libssh2_session_hostkey, (LIBSSH2_SESSION * a, size_t* b, int* c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_ssh2, LIBSSH2_SESSION*, libssh2_session_init_ex,
                    (void* (*a)(size_t, void**), void (*b)(void*, void**), void* (*c)(void*, size_t, void**),
                     void* d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_session_last_errno, (LIBSSH2_SESSION * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, void, libssh2_session_set_blocking, (LIBSSH2_SESSION * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_sftp_close_handle, (LIBSSH2_SFTP_HANDLE * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, LIBSSH2_SFTP*, libssh2_sftp_init, (LIBSSH2_SESSION * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, unsigned long, libssh2_sftp_last_error, (LIBSSH2_SFTP * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, LIBSSH2_SFTP_HANDLE*, libssh2_sftp_open_ex,
                    (LIBSSH2_SFTP * a, const char* b, unsigned int c, unsigned long d, long e, int f),
                    (a, b, c, d, e, f))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_sftp_shutdown, (LIBSSH2_SFTP * a), (a))
TAVEX_LAZY_FUNCTION(g_ssh2, ssize_t, libssh2_sftp_write, (LIBSSH2_SFTP_HANDLE * a, const char* b, size_t c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_ssh2, int, libssh2_userauth_password_ex,
                    (LIBSSH2_SESSION * a, const char* b, unsigned int c, const char* d, unsigned int e,
                     void (*f)(LIBSSH2_SESSION*, char**, int*, void**)),
                    (a, b, c, d, e, f))

TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_bind, (void* a, const char* b), (a, b))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_close, (void* a), (a))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_connect, (void* a, const char* b), (a, b))
TAVEX_LAZY_FUNCTION(g_zmq, void*, zmq_ctx_new, (void), ())
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_ctx_term, (void* a), (a))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_errno, (void), ())
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_msg_close, (zmq_msg_t * a), (a))
TAVEX_LAZY_FUNCTION(g_zmq, void*, zmq_msg_data, (zmq_msg_t * a), (a))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_msg_init, (zmq_msg_t * a), (a))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_msg_recv, (zmq_msg_t * a, void* b, int c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_zmq, size_t, zmq_msg_size, (const zmq_msg_t* a), (a))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_poll, (zmq_pollitem_t * a, int b, long c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_send, (void* a, const void* b, size_t c, int d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_zmq, int, zmq_setsockopt, (void* a, int b, const void* c, size_t d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_zmq, void*, zmq_socket, (void* a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_zmq, const char*, zmq_strerror, (int a), (a))

TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_close, (sqlite3 * a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, const char*, sqlite3_errmsg, (sqlite3 * a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_exec,
                    (sqlite3 * a, const char* b, int (*c)(void*, int, char**, char**), void* d, char** e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_sqlite, void, sqlite3_free, (void* a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_open, (const char* a, sqlite3** b), (a, b))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_open_v2, (const char* a, sqlite3** b, int c, const char* d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_sqlite, void, sqlite3_progress_handler, (sqlite3 * a, int b, int (*c)(void*), void* d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_prepare_v2,
                    (sqlite3 * a, const char* b, int c, sqlite3_stmt** d, const char** e), (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_step, (sqlite3_stmt * a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_reset, (sqlite3_stmt * a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_finalize, (sqlite3_stmt * a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_column_count, (sqlite3_stmt * a), (a))
TAVEX_LAZY_FUNCTION(g_sqlite, const char*, sqlite3_column_name, (sqlite3_stmt * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_sqlite, const unsigned char*, sqlite3_column_text, (sqlite3_stmt * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_column_type, (sqlite3_stmt * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_sqlite, int, sqlite3_column_int, (sqlite3_stmt * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_sqlite, const char*, sqlite3_errstr, (int a), (a))
