// libarchive, opened when a script first comes from an archive (see
// base/lazy_library.h).
#include <archive.h>
#include <archive_entry.h>

#include "base/lazy_library.h"

namespace {
// One handle shared by the wrappers below, so they all resolve from the same opened library. The
// first text carries the library's ABI number 13, which must fit the headers this file was built
// with.
LazyLibrary g_archive("libarchive.so.13", "libarchive13");
}  // namespace

// Each entry gives the return type, the name, the parameter list and the matching call list. The
// types have to follow archive.h, and the call list must repeat the parameter names in order, as
// in (a, b, c) for archive_read_data.
TAVEX_LAZY_FUNCTION(g_archive, mode_t, archive_entry_filetype, (struct archive_entry * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, const char*, archive_entry_pathname, (struct archive_entry * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, la_int64_t, archive_entry_size, (struct archive_entry * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_entry_size_is_set, (struct archive_entry * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, const char*, archive_error_string, (struct archive * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, la_ssize_t, archive_read_data, (struct archive * a, void* b, size_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_data_skip, (struct archive * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_free, (struct archive * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, struct archive*, archive_read_new, (void), ())
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_next_header, (struct archive * a, struct archive_entry** b), (a, b))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_open_fd, (struct archive * a, int b, size_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_open_memory, (struct archive * a, const void* b, size_t c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_support_filter_all, (struct archive * a), (a))
TAVEX_LAZY_FUNCTION(g_archive, int, archive_read_support_format_all, (struct archive * a), (a))
