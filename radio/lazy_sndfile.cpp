// libsndfile, opened when a sound or IQ file first needs it (see
// base/lazy_library.h).
#include <sndfile.h>

#include "base/lazy_library.h"

namespace {
// Shared by the wrappers below, so one opened library serves them all. The name carries the major
// version 1 because the prototypes in sndfile.h describe that binary interface.
LazyLibrary g_sndfile("libsndfile.so.1", "libsndfile1");
}  // namespace

// Return type, parameters and argument order have to match the prototype in sndfile.h. Frame
// counts and seek offsets stay sf_count_t, which is 64 bits wide, so long recordings are not cut
// to int.
TAVEX_LAZY_FUNCTION(g_sndfile, int, sf_close, (SNDFILE * a), (a))
TAVEX_LAZY_FUNCTION(g_sndfile, int, sf_command, (SNDFILE * a, int b, void* c, int d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_sndfile, SNDFILE*, sf_open_fd, (int a, int b, SF_INFO* c, int d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_sndfile, sf_count_t, sf_readf_float, (SNDFILE * a, float* b, sf_count_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_sndfile, sf_count_t, sf_readf_short, (SNDFILE * a, short* b, sf_count_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_sndfile, sf_count_t, sf_seek, (SNDFILE * a, sf_count_t b, int c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_sndfile, const char*, sf_strerror, (SNDFILE * a), (a))
TAVEX_LAZY_FUNCTION(g_sndfile, void, sf_write_sync, (SNDFILE * a), (a))
TAVEX_LAZY_FUNCTION(g_sndfile, sf_count_t, sf_writef_float, (SNDFILE * a, const float* b, sf_count_t c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_sndfile, sf_count_t, sf_writef_short, (SNDFILE * a, const short* b, sf_count_t c), (a, b, c))
